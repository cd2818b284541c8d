// Command line of the devsim program.
#pragma once
#include "chip.h"
#include "faults.h"
#include "flashparts.h"

#include <optional>
#include <string>

namespace devsim {

struct Options {
    ChipConfig chip;
    std::string flashPath;
    uint32_t flashSize = 4u << 20;
    const FlashPart* flashPart = &defaultFlashPart();
    // The part's real array when smaller than flashSize (its ID still claims flashSize);
    // 0: the whole size.
    uint32_t flashArraySize = 0;
    // --flash-timing max: erase and program take the part's datasheet maxima.
    bool flashTimingMax = false;
    // Each status register write command the flash receives is appended here.
    std::string flashTrace;
    bool pty = false;
    std::optional<uint16_t> rfc2217Port;
    std::string consoleLog;
    LineFaults line; // faults on the bytes the chip sends
    // Which way the drops and bit flips of `line` go (stall and hang-up always hit
    // the bytes the chip sends).
    bool faultsToHost = true;
    bool faultsToChip = false;
    // The adapter's fastest rate (0: no limit). Asked for more, it runs at
    // this rate, so chip and adapter no longer agree and the line garbles.
    uint32_t maxBaud = 0;
    bool help = false; // -h or --help: print the usage and do nothing else
};

// Parses argv; on a usage error returns nothing and fills `error`.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error);

// "4MB" -> bytes; 0 for an unknown name.
uint32_t flashSizeFromName(const std::string& name);

extern const char* const kUsage;

} // namespace devsim
