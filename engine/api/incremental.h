#pragma once
// Flash work that touches only what needs it: erasing the blocks that are not blank,
// finding the sectors of an image that the flash does not hold yet, and checking that
// the line works after a baud change.
#include <QByteArray>
#include <cstdint>
#include <utility>
#include <vector>

namespace romflash {

class ESPLoader;
struct FlashSizeState;

// A range of flash addresses, [start, end).
using FlashRange = std::pair<uint32_t, uint32_t>;

// The size of the flash chip itself, from its JEDEC identification (a chip erase
// clears all of it, whatever --flash_size says about the image); an unknown
// identification falls back to the size configured, else 4 MB.
uint32_t detected_flash_bytes(ESPLoader& esp, const FlashSizeState& flash);

// Leaves the whole flash reading 0xFF, as a chip erase does, by erasing only the 64 KB
// blocks whose MD5 is not that of a blank block. Blocks lying wholly inside `skip` are
// neither checked nor erased (the write that follows erases them itself). Reports
// "erase" progress per block and stops early when the job is cancelled.
void erase_used(ESPLoader& esp, const FlashSizeState& flash, const std::vector<FlashRange>& skip);

// The ranges of `image` (to be written at `address`) whose flash contents differ from
// it, as flash address ranges: 64 KB blocks are compared by MD5 first, then the sectors
// of each block that differs. Adjacent differing sectors form one range.
std::vector<FlashRange> changed_ranges(ESPLoader& esp, uint32_t address, const QByteArray& image);

// One short exchange at the port's current rate; false when no valid answer came.
bool link_works(ESPLoader& esp);

} // namespace romflash
