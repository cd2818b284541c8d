#include "api/incremental.h"

#include "api/flash_operations.h"
#include "api/operation_support.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "link/loader.h"
#include "stub_protocol.h"

#include <QCryptographicHash>
#include <algorithm>

namespace romflash {

uint32_t detected_flash_bytes(ESPLoader& esp, const FlashSizeState& flash)
{
    if (const FlashExtent extent = detected_flash(esp, flash))
        return extent->second;
    if (flash.name != "keep" && flash.name != "detect")
        return flash_size_bytes(flash.name);
    return 4u << 20;
}

namespace {

// The parts of [from, to) that no range of `cover` covers, in address order.
std::vector<FlashRange> uncovered(const std::vector<FlashRange>& cover, uint32_t from, uint32_t to)
{
    std::vector<FlashRange> out;
    uint32_t at = from;
    while (at < to) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const FlashRange& r : cover)
                if (r.first <= at && at < r.second) {
                    at = r.second;
                    moved = true;
                }
        }
        if (at >= to)
            break;
        uint32_t next = to;
        for (const FlashRange& r : cover)
            if (r.first > at && r.first < next)
                next = r.first;
        out.emplace_back(at, next);
        at = next;
    }
    return out;
}

} // namespace

void erase_used(ESPLoader& esp, const FlashSizeState& flash, const std::vector<FlashRange>& skip)
{
    const Job& job = esp.job();
    if (!job.shouldContinue())
        return;
    job.stage(Stage::Erasing);
    const uint32_t flashSize = detected_flash_bytes(esp, flash);
    const uint32_t blocks = flashSize / FLASH_BLOCK_SIZE;
    const std::string blank = md5Hex(QByteArray(FLASH_BLOCK_SIZE, '\xFF'));
    job.println("Erasing the used blocks of the flash...");
    const double t0 = monotonicSeconds();
    uint32_t erased = 0, checked = 0;
    for (uint32_t b = 0; b < blocks && job.shouldContinue(); ++b) {
        const uint32_t start = b * FLASH_BLOCK_SIZE;
        // Only what the writes leave alone: the written sectors are erased by their write,
        // or, when unchanged sectors are skipped, already hold what they must; erasing them
        // here would make a re-flash of the same image write them all again.
        const std::vector<FlashRange> parts = uncovered(skip, start, start + FLASH_BLOCK_SIZE);
        if (!parts.empty())
            ++checked;
        bool any = false;
        for (const FlashRange& part : parts) {
            const uint32_t size = part.second - part.first;
            const QByteArray known = esp.knownFlash(part.first, size);
            const std::string partBlank
                = size == FLASH_BLOCK_SIZE ? blank : md5Hex(QByteArray(static_cast<int>(size), '\xFF'));
            const bool used = known.isNull() ? esp.flash_md5sum(part.first, size) != partBlank
                                             : known.count('\xFF') != known.size();
            if (used) {
                esp.erase_region(part.first, size);
                any = true;
            }
        }
        erased += any ? 1 : 0;
        job.progress("erase", static_cast<int>(100 * (b + 1) / blocks));
    }
    job.printfmt("Erased %u of %u checked 64 KB blocks in %.1fs\n", erased, checked, monotonicSeconds() - t0);
}

std::vector<FlashRange> changed_ranges(ESPLoader& esp, uint32_t address, const QByteArray& image)
{
    std::vector<FlashRange> out;
    const uint32_t end = address + static_cast<uint32_t>(image.size());
    const auto differs = [&](uint32_t from, uint32_t to) {
        const QByteArray part = image.mid(static_cast<int>(from - address), static_cast<int>(to - from));
        const QByteArray known = esp.knownFlash(from, to - from);
        return known.isNull() ? esp.flash_md5sum(from, to - from) != md5Hex(part) : known != part;
    };
    const auto add = [&](uint32_t from, uint32_t to) {
        if (!out.empty() && out.back().second == from)
            out.back().second = to;
        else
            out.emplace_back(from, to);
    };
    // Pieces are aligned to flash blocks and sectors, so a changed sector is rewritten
    // as a whole unit of erase.
    for (uint32_t block = address; block < end;) {
        const uint32_t blockEnd = std::min(end, (block / FLASH_BLOCK_SIZE + 1) * FLASH_BLOCK_SIZE);
        if (differs(block, blockEnd)) {
            for (uint32_t sector = block; sector < blockEnd;) {
                const uint32_t sectorEnd = std::min(blockEnd, (sector / FLASH_SECTOR_SIZE + 1) * FLASH_SECTOR_SIZE);
                if (differs(sector, sectorEnd))
                    add(sector, sectorEnd);
                sector = sectorEnd;
            }
        }
        block = blockEnd;
    }
    return out;
}

bool link_works(ESPLoader& esp)
{
    try {
        // A register read is answered at once by the ROM loader and the stub alike.
        const std::optional<CommandResponse> r
            = esp.command(ESP_READ_REG, packU32({ UART_DATA_REG_ADDR }), 0, true, 0.5);
        return r.has_value();
    } catch (const FatalError&) {
        return false;
    }
}

} // namespace romflash
