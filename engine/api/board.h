#pragma once
// One board's connection: its port, its loader (the ROM's, then the stub's), what was
// learnt about the chip and its flash. A Session holds one and turns its errors into
// api::Error; romflash holds one directly, since its exit statuses and texts tell the
// engine's own errors (FatalError, SerialError) apart.
#include "api/engine.h"
#include "api/flash_operations.h"

#include <memory>
#include <string>
#include <vector>

namespace romflash {

class ESPLoader;
class SerialPort;

// "default_reset", "no_reset" or "no_reset_no_sync".
const char* beforeName(api::BeforeReset before);

class Board {
public:
    Board(const api::SessionOptions& options, const Job& job);
    ~Board(); // releases the port
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Opens the port and connects at the connect baud (reset and sync; with chip "auto"
    // the family is detected). When it fails the port is released again.
    void connect(const std::string& portName);
    // Tries each port from the last to the first until one connects, reporting each
    // try and each failure; throws FatalError(NoAnswer) when none does. A cancel ends
    // the search at once.
    void connectFirst(const std::vector<std::string>& ports);
    bool connected() const { return esp_ != nullptr; }
    const std::string& portName() const { return portName_; }
    // After connect: identifies the chip, starts the stub, switches to the work baud
    // (with the fallback when asked: reset, connect again, stay at the connect baud),
    // attaches the SPI flash and configures its size.
    void prepare();
    void close();

    ESPLoader& esp();
    const api::ChipInfo& chip() const { return chip_; }
    const FlashSizeState& flash() const { return flash_; }
    int baud() const { return baud_; } // the rate the loader listens at

private:
    std::unique_ptr<ESPLoader> open(const std::string& portName);

    api::SessionOptions options_;
    Job job_;
    std::string portName_;
    std::shared_ptr<SerialPort> port_;
    std::unique_ptr<ESPLoader> esp_;
    api::ChipInfo chip_;
    FlashSizeState flash_;
    int baud_ = 0;
};

} // namespace romflash
