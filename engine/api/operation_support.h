#pragma once
// Helpers that the flash operations share.
#include "api/flash_operations.h"
#include "base/job.h"

#include <QByteArray>
#include <cstdint>
#include <string>

namespace romflash {

std::string md5Hex(const QByteArray& data);

// Refuses a range that goes past the end of the detected flash before anything is sent
// for it: the chip would only answer with a bare status code or not at all.
void checkInsideFlash(const FlashExtent& flash, const std::string& what, uint32_t address, uint64_t size);

// A line that rewrites itself on a person's terminal while data moves.
class ConsoleProgress {
public:
    ConsoleProgress(const Job& job, bool enabled)
        : job_(job)
        , enabled_(enabled && job.isTerminal())
    {
    }
    void show(const std::string& text)
    {
        if (enabled_)
            job_.print("\r" + text);
    }

private:
    const Job& job_;
    bool enabled_;
};

} // namespace romflash
