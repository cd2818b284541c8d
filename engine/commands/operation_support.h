#pragma once
// Helpers that the flash operations share.
#include "base/console.h"
#include "commands/args.h"
#include "commands/operations.h"

#include <QByteArray>
#include <cstdint>
#include <string>

namespace romflash {

std::string md5Hex(const QByteArray& data);

// The whole file of an address/file pair (read from its start; left at its start).
QByteArray readAll(AddrFilename& pair);

// Refuses a range that goes past the end of the detected flash before anything is sent
// for it: the chip would only answer with a bare status code or not at all.
void checkInsideFlash(const FlashExtent& flash, const std::string& what, uint32_t address, uint64_t size);

// A line that rewrites itself on a person's terminal while data moves.
class ConsoleProgress {
public:
    ConsoleProgress(bool enabled)
        : enabled_(enabled && consoleIsTerminal())
    {
    }
    void show(const std::string& text)
    {
        if (enabled_)
            print("\r" + text);
    }

private:
    bool enabled_;
};

} // namespace romflash
