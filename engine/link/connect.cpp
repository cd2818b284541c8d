// Resetting the chip into its loader through DTR/RTS, synchronising, and the resets
// that end a run.
#include "link/loader.h"

#include "base/clock.h"
#include "base/errors.h"
#include "stub_protocol.h"

namespace romflash {

void ESPLoader::_setDTR(bool state)
{
    port_->setDTR(state);
}

void ESPLoader::_setRTS(bool state)
{
    port_->setRTS(state);
    // Some USB adapters only apply RTS together with a DTR write.
    port_->setDTR(port_->dtr());
}

namespace {
// The value field of the ROM's SYNC answers; a flasher stub answers with 0.
constexpr uint32_t ROM_SYNC_VALUE = 0x20120707;

// A flasher stub still running from an earlier session, where the ROM loader
// was expected: retrying cannot help, so connecting ends at once.
class StaleStubError : public FatalError {
public:
    StaleStubError()
        : FatalError("The chip answers as a flasher stub that is still running (an earlier run ended with "
                     "--after no_reset), not as its ROM loader. Reset the chip (--before default_reset on a port "
                     "with DTR/RTS wired to the board, or press its reset button or power-cycle it) and try again.")
    {
    }
};
} // namespace

void ESPLoader::sync()
{
    QByteArray payload("\x07\x07\x12\x20", 4);
    payload.append(QByteArray(32, 0x55));
    const CommandResponse first = *command(ESP_SYNC, payload, 0, true, SYNC_TIMEOUT);
    // The ROM sends seven more copies of its answer back to back. They are
    // drained here; a copy lost on the line ends the draining instead of
    // failing the sync after a long wait.
    int copies = 0;
    for (; copies < 7; ++copies) {
        try {
            command(std::nullopt, {}, 0, true, SYNC_TIMEOUT);
        } catch (const FatalError&) {
            break;
        }
    }
    if (copies == 0 && first.value != ROM_SYNC_VALUE)
        throw StaleStubError();
}

std::optional<std::string> ESPLoader::_connect_attempt(const std::string& mode, bool esp32r0Delay)
{
    if (mode == "no_reset_no_sync")
        return std::nullopt;
    if (mode != "no_reset") {
        _setDTR(false); // IO0 high
        _setRTS(true); // EN low: chip held in reset
        sleepSeconds(0.1);
        if (esp32r0Delay)
            sleepSeconds(1.2);
        // Both lines in one step: set one after the other, a slow adapter
        // releases EN while IO0 is still high, and the chip boots its flash.
        port_->setDtrRts(true, false); // IO0 low, EN high: chip out of reset, samples IO0
        if (esp32r0Delay)
            sleepSeconds(0.4);
        sleepSeconds(0.05);
        _setDTR(false); // IO0 released
    }
    std::optional<std::string> lastError;
    for (int i = 0; i < 5; ++i) {
        try {
            flush_input();
            port_->resetOutputBuffer();
            sync();
            return std::nullopt;
        } catch (const StaleStubError&) {
            throw;
        } catch (const FatalError& e) {
            job_.print(esp32r0Delay ? "_" : ".");
            sleepSeconds(0.05);
            lastError = e.what();
        }
    }
    return lastError;
}

void ESPLoader::connect(const std::string& mode)
{
    job_.print("Connecting...");
    job_.connectionState("Connecting...");
    job_.stage(Stage::Connecting);
    std::optional<std::string> lastError;
    try {
        for (int cycle = 0; cycle < 7; ++cycle) {
            if (!job_.shouldContinue())
                continue;
            lastError = _connect_attempt(mode, false);
            if (!lastError) {
                job_.println("");
                return;
            }
            lastError = _connect_attempt(mode, true);
            if (!lastError) {
                job_.println("");
                return;
            }
        }
    } catch (...) {
        job_.println("");
        throw;
    }
    job_.println("");
    throw FatalError(strfmt("Failed to connect to %s: %s", CHIP_NAME().c_str(),
                         lastError ? lastError->c_str() : "Connection aborted before any attempt"),
        job_.shouldContinue() ? ErrorKind::NoAnswer : ErrorKind::Cancelled);
}

void ESPLoader::hard_reset()
{
    _setRTS(true); // EN low
    sleepSeconds(0.1);
    _setRTS(false);
}

void ESPLoader::soft_reset(bool stayInBootloader)
{
    if (!IS_STUB()) {
        if (stayInBootloader)
            return;
        flash_begin(0, 0);
        flash_finish(false);
    } else if (stayInBootloader) {
        flash_begin(0, 0);
        flash_finish(true);
    } else if (!isFamily(esp8266Family())) {
        throw FatalError("Soft resetting is currently only supported on ESP8266");
    } else {
        // The stub's restart is a software reset, and an ESP8266 keeps the boot
        // mode latched at its last EN or power-on reset: one that entered the
        // loader comes back in it. Only an EN reset starts the firmware.
        job_.println("A soft reset would leave the ESP8266 in its loader; resetting via RTS pin instead.");
        hard_reset();
    }
}

} // namespace romflash
