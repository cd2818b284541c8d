// Resetting the chip into its loader through DTR/RTS, synchronising, and the resets
// that end a run.
#include "link/loader.h"

#include "base/clock.h"
#include "base/console.h"
#include "base/errors.h"
#include "link/hooks.h"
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

void ESPLoader::sync()
{
    QByteArray payload("\x07\x07\x12\x20", 4);
    payload.append(QByteArray(32, 0x55));
    command(ESP_SYNC, payload, 0, true, SYNC_TIMEOUT);
    for (int i = 0; i < 7; ++i)
        command(std::nullopt, {}, 0, true, DEFAULT_TIMEOUT);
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
        _setDTR(true); // IO0 low
        _setRTS(false); // EN high: chip out of reset, samples IO0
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
        } catch (const FatalError& e) {
            print(esp32r0Delay ? "_" : ".");
            sleepSeconds(0.05);
            lastError = e.what();
        }
    }
    return lastError;
}

void ESPLoader::connect(const std::string& mode)
{
    print("Connecting...");
    reportConnectionState("Connecting...");
    std::optional<std::string> lastError;
    try {
        for (int cycle = 0; cycle < 7; ++cycle) {
            if (!shouldContinue())
                continue;
            lastError = _connect_attempt(mode, false);
            if (!lastError) {
                println("");
                return;
            }
            lastError = _connect_attempt(mode, true);
            if (!lastError) {
                println("");
                return;
            }
        }
    } catch (...) {
        println("");
        throw;
    }
    println("");
    throw FatalError(strfmt("Failed to connect to %s: %s", CHIP_NAME().c_str(),
        lastError ? lastError->c_str() : "Connection aborted before any attempt"));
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
        command(ESP_RUN_USER_CODE, {}, 0, false);
    }
}

} // namespace romflash
