#pragma once
// Opening a board: the steps of a Session's start, shared with the command line, which
// scans several ports and prints between the steps. They throw the engine's own errors.
#include "api/engine.h"
#include "api/flash_operations.h"

#include <memory>
#include <string>

namespace romflash {

class ESPLoader;
class SerialPort;

// "default_reset", "no_reset" or "no_reset_no_sync".
const char* beforeName(api::BeforeReset before);

// Opens the port and connects at the connect baud (reset and sync; with chip "auto"
// the family is detected). The open port is handed out at once so the caller can
// release it when connecting fails.
std::unique_ptr<ESPLoader> connectOn(const std::string& portName, const api::SessionOptions& options, const Job& job,
    std::shared_ptr<SerialPort>& portOut);

// After connectOn: identifies the chip, starts the stub, switches to the work baud (with
// the fallback when asked: reset, connect again, stay at the connect baud), attaches the
// SPI flash and configures its size. `esp` and `port` are replaced where a step replaces
// them (the stub's loader, a reconnect).
void prepareBoard(std::unique_ptr<ESPLoader>& esp, std::shared_ptr<SerialPort>& port, const std::string& portName,
    const api::SessionOptions& options, const Job& job, api::ChipInfo& chip, FlashSizeState& flash);

} // namespace romflash
