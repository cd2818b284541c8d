// The chip's event counts, for tests that check how a host connects (how many resets,
// syncs and stub uploads a job cost) from outside devsim's process.
#include "chip.h"

#include <cstdio>

namespace devsim {

void Chip::count(uint32_t ChipCounts::*which)
{
    ++(counts_.*which);
    if (cfg_.statsFile.empty())
        return;
    const std::string tmp = cfg_.statsFile + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f, "loader_entries %u\nsyncs_answered %u\nram_code_starts %u\n", counts_.loaderEntries,
        counts_.syncsAnswered, counts_.ramCodeStarts);
    if (std::fclose(f) == 0)
        std::rename(tmp.c_str(), cfg_.statsFile.c_str()); // readers never see half a file
}

} // namespace devsim
