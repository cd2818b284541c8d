// The simulated ESP8266 module as seen from the serial adapter: reset circuit,
// boot ROM (boot text, download-mode loader), registers, SPI flash, and the
// application console. Time is passed in by the caller (seconds, monotonic),
// so the model runs the same under a real clock and under a test's clock.
//
// One class, one source file per concern:
//   chip.cpp         event loop, the UART as the host sees it
//   boot.cpp         reset circuit, boot-pin latch, boot text, booting the flash
//   rom_loader.cpp   the ROM's serial loader: framing and the shared commands
//   rom_esp8266.cpp  rom_esp32.cpp   what each family's loader does its own way
//   registers.cpp    register map, efuses, SPI controller
//   stubrun.cpp      RAM code: the flasher stub (host build or emulated)
//   console.cpp      the firmware's console
#pragma once
#include "emulator.h"
#include "slip.h"
#include "spiflash.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

enum class Variant { ESP8266, ESP8285, ESP32 };

enum class Mode {
    Reset, // EN held low
    Strapping, // EN released; boot pins not yet latched
    Download, // ROM serial loader
    Booting, // ROM loading the application from flash
    Firmware, // application running, console at 115200
    BootFailed, // flash holds no valid image; the ROM sits
    Crashed, // jumped into RAM code that does not answer
    Stub, // the flasher stub runs from RAM
};

const char* modeName(Mode m);

struct ChipConfig {
    Variant variant = Variant::ESP8266;
    std::array<uint8_t, 6> mac { 0x18, 0xFE, 0x34, 0xA1, 0xB2, 0xC3 };
    int crystalMHz = 26;
    bool pace = false; // every byte and flash operation costs real time
    std::string ip = "192.168.4.1";
    // ESP32 efuse words (index -> value) set over the defaults, and
    // registers that read as given until written (address -> value; any chip).
    std::map<uint32_t, uint32_t> efuse;
    std::map<uint32_t, uint32_t> presetRegs;
    // Receives each console line that starts with "backlog".
    std::function<void(const std::string&)> consoleLine;

    // Injected faults (all off by default).
    std::optional<uint32_t> flashId; // JEDEC ID the flash reports
    uint16_t flashStatus = 0; // the flash's status registers at power-on (SR1 | SR2 << 8)
    bool flashWpLow = false; // the flash's /WP pin held low
    int failOp = -1; // answer this command with a failure ...
    uint32_t failNth = 1; // ... the failNth time it arrives
    bool failOnward = false; // ... and every time after that
    uint32_t failTimes = 1; // ... or this many times in a row from there
    uint32_t resetDuringWrite = 0; // power glitch when this flash data block arrives (1-based)
    int stubLacksOp = -1; // the stub answers this opcode as one it does not know

    // Timing of the ROM and the board (seconds); defaults as on real boards.
    double memEndDelay = 0.006; // ESP_MEM_END with an entry: the ROM's answer this late ...
    double greetingDelay = 0.050; // ... and the started code this much after the answer
    uint32_t syncDrop = 0; // lose this one (1-8) of the eight SYNC answers
    double strapLatch = 0.001; // boot pins sampled this long after EN rises
    double controlLatency = 0; // each modem-line change applied this late, one after another
    bool stubFails = false; // the uploaded stub crashes as it starts: it never greets
    std::optional<uint32_t> flashReadFail; // the stub's flash reads covering this address fail

    // Where the chip's event counts go (empty: nowhere), rewritten whole at each count.
    std::string statsFile;

    // Run the shipped ESP8266 stub binary under an emulator instead of its host build.
    EmulatorConfig emulator;
};

// How often the host brought the chip through the steps of a connection; a test aid.
struct ChipCounts {
    uint32_t loaderEntries = 0; // resets into the ROM's download mode
    uint32_t syncsAnswered = 0; // SYNC commands the ROM answered
    uint32_t ramCodeStarts = 0; // RAM downloads started with an entry (stub uploads)
};

struct RamSegment {
    uint32_t addr = 0;
    Bytes data;
};

// What was downloaded into RAM before ESP_MEM_END started it.
struct RamUpload {
    std::vector<RamSegment> segments;
    uint32_t entry = 0;
};

// Register addresses the model gives meaning to.
constexpr uint32_t kUartClkdivReg = 0x60000014;
constexpr uint32_t kUartDateReg = 0x60000078;
constexpr uint32_t kUartDateValue = 0x00062000;
constexpr uint32_t kEfuse0 = 0x3FF00050;
constexpr uint32_t kSpiBase = 0x60000200;
constexpr uint32_t kSpiCmd = kSpiBase + 0x00;
constexpr uint32_t kSpiUsr = kSpiBase + 0x1C;
constexpr uint32_t kSpiUsr1 = kSpiBase + 0x20;
constexpr uint32_t kSpiUsr2 = kSpiBase + 0x24;
constexpr uint32_t kSpiW0 = kSpiBase + 0x40;
constexpr uint32_t kSpiCmdUsr = 1u << 18;

// The ESP32's registers.
constexpr uint32_t kEsp32DateValue = 0x15122500; // at kUartDateReg
constexpr uint32_t kEsp32UartClkdivReg = 0x3FF40014;
constexpr uint32_t kEsp32EfuseBase = 0x6001A000;
constexpr uint32_t kEsp32EfuseWords = 64;
constexpr uint32_t kEsp32SysconRevReg = 0x3FF6607C; // bit 31: revision bit 2
constexpr uint32_t kEsp32VddSdioReg = 0x3FF48074;
constexpr uint32_t kEsp32SpiBase = 0x60002000;
constexpr uint32_t kEsp32SpiMosiDlen = kEsp32SpiBase + 0x28;
constexpr uint32_t kEsp32SpiMisoDlen = kEsp32SpiBase + 0x2C;
constexpr uint32_t kEsp32SpiW0 = kEsp32SpiBase + 0x80;
constexpr uint32_t kEsp32ImageOffset = 0x1000; // where the ROM looks for the bootloader
// The ESP8266 ROM's download buffer, then its data and stack, up to the end of DRAM.
constexpr uint32_t kEsp8266RomRamStart = 0x3FFFA000;
constexpr uint32_t kEsp32RomDefaultFlash = 2u << 20;

// Second status byte of a failed ROM command. These are the codes Espressif
// documents for its ROM loaders; the ESP8266 ROM is assumed to use the same.
constexpr uint8_t kErrInvalidMessage = 0x05; // unknown or malformed command
constexpr uint8_t kErrFailedAction = 0x06; // command out of sequence / out of range
constexpr uint8_t kErrBadChecksum = 0x07;
constexpr uint8_t kErrFlashWrite = 0x08;
constexpr uint8_t kErrFlashRead = 0x09;
constexpr uint8_t kErrDeflate = 0x0B;

// The value field of the ROM's SYNC answers (a public ESP8266 trace [T2]; the
// ESP32 ROM is taken to answer alike, inferred).
constexpr uint32_t kSyncAnswerValue = 0x20120707;

class Chip {
public:
    static constexpr double kNever = std::numeric_limits<double>::infinity();

    Chip(ChipConfig cfg, SpiFlash& flash);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Host side of the serial line.
    void setHostBaud(uint32_t baud, double now);
    void setLines(bool dtr, bool rts, double now);
    void hostWrite(const uint8_t* data, size_t len, double now);
    void hostWrite(const Bytes& data, double now) { hostWrite(data.data(), data.size(), now); }
    Bytes hostRead(double now); // bytes that have reached the host by `now`
    void purge(bool toChip, bool toHost, double now);
    // A new host session: the injected command faults count from zero again.
    void restartFaults();

    void advance(double now);
    double nextEventTime() const;
    // Descriptors whose readiness is a chip event (the emulator's, while it runs).
    std::vector<Emulator::Wait> waitFds() const;

    // Introspection.
    Mode mode() const { return mode_; }
    bool en() const { return en_; }
    bool gpio0() const { return gpio0_; }
    uint32_t hostBaud() const { return hostBaud_; }
    uint32_t readRegister(uint32_t addr) const;
    const std::vector<RamUpload>& startedRamCode() const { return started_; }
    const ChipCounts& counts() const { return counts_; }
    // Rate of the chip's UART as it is now.
    double uartBaud() const { return chipUartBaud(); }
    SpiFlash& flash() { return flash_; }
    bool isEsp32() const { return cfg_.variant == Variant::ESP32; }
    // Baud rate the ROM prints its boot text with (a divider meant for 115200
    // at 40 MHz, clocked from twice the crystal).
    double romBootBaud() const { return cfg_.crystalMHz * 2e6 / 694; }

private:
    struct RxByte {
        double t;
        uint8_t b;
    };
    struct TxByte {
        double t;
        uint8_t b;
    };

    double chipUartBaud() const; // rate of the chip's UART now (follows the host in the loader)
    void advanceTo(double now); // runs the chip up to `now`, line changes aside
    void applyLines(bool dtr, bool rts, double t);
    void uartSend(const Bytes& bytes, double t, double baud);
    void uartSend(const std::string& text, double t, double baud);
    void releaseReset(double t);
    void holdReset(double now);
    void latchBootMode(double t);
    void startDownloadMode(double t, bool banner);
    void bootFromFlash(double t, bool banner);
    void softwareReboot(double t);
    // The end of a flash download: a software reboot, or (reboot false) a jump to the
    // application in flash without the ROM's boot text. Runs after the answer was sent.
    void leaveLoader(bool reboot);
    void resetRomState();
    void processByte(uint8_t b, double t);
    void handlePacket(const Bytes& p, double t);
    void reply(uint8_t op, uint32_t value, uint8_t err, double t);
    void replyData(uint8_t op, uint32_t value, const Bytes& data, uint8_t err, double t);
    bool handleEsp8266Packet(uint8_t op, const uint8_t* d, size_t n, double t);
    bool handleEsp32Packet(uint8_t op, const uint8_t* d, size_t n, uint32_t chk, double t);
    double romEraseRange(uint32_t offset, uint32_t size);
    uint8_t inflateInto(const uint8_t* d, size_t n, double& c);
    struct SpiLayout {
        uint32_t base, w0;
        bool dlenRegs;
    };
    SpiLayout spiLayout() const;
    void initEfuses();
    uint32_t romFlashLimit() const; // end of the flash the ROM's own commands reach
    void writeRegister(uint32_t addr, uint32_t value, uint32_t mask);
    void writeRam(uint32_t addr, const uint8_t* data, size_t len);
    void runSpiUserCommand(const SpiLayout& spi);
    double romEraseForBegin(uint32_t eraseSize, uint32_t offset);
    double eraseSectors(uint32_t sec, uint32_t end);
    // Entering code downloaded into RAM: the shipped stub record runs, anything
    // else behaves as a chip that crashed.
    void startRamCode(const RamUpload& upload, double t);

    // Injected command faults. commandFault() counts the request and says
    // what happens to it.
    enum class Fault { None, Fail, Reset };
    Fault commandFault(const Bytes& packet);
    void powerGlitch(double t);
    void stubFeedFiltered(uint8_t b, double t);

    // The flasher stub, run by its host build. Its main loop has its own
    // clock: a step starts when the loop is free and is charged for the flash
    // work and the serial output it waits on; received bytes reach its frame
    // slots at their arrival times, whatever the loop is doing (the UART
    // interrupt on the chip).
    struct StubRun;
    bool advanceStub(double now);
    void stubStep();
    // Queued stub output leaves from the main loop's time (which waits while the
    // transmit FIFO is full), or from time t.
    void stubFlushOutput();
    bool stubFlushOutput(double t);
    void stopStub();
    void stubFlashOp(int op, uint32_t addr, uint32_t len);
    double readWorkInstructions(uint32_t addr, uint32_t len) const;
    void stubChargeDeflate();
    uint32_t stubTxFifoUsed();
    void stubChangeBaud(uint32_t newBaud, uint32_t oldBaud);
    void stubLeave(int how, uint32_t entry);
    double uartClock() const; // what the UART divider divides
    uint32_t clkdivReg() const;
    void consoleByte(uint8_t b, double t);
    double cost(double seconds) const { return cfg_.pace ? seconds : 0.0; }

    // The stub under the emulator (the StubRun then only keeps its line rate).
    void startEmulated(const RamUpload& upload, double t);
    void advanceEmulated(double now);
    std::unique_ptr<Emulator> emu_;
    double emuNow_ = 0;

    ChipConfig cfg_;
    SpiFlash& flash_;
    std::array<uint32_t, 4> efuse_ {};
    std::array<uint32_t, kEsp32EfuseWords> efuse32_ {};

    // Line state.
    uint32_t hostBaud_ = 115200;
    bool dtr_ = false, rts_ = false;
    bool en_ = true, gpio0_ = true;
    Mode mode_ = Mode::Download;
    bool latchedDownload_ = true;
    bool strapPending_ = false;
    struct LineChange {
        double t;
        bool dtr, rts;
    };
    std::deque<LineChange> lineQueue_; // requested, not yet applied by the adapter
    double lineFree_ = 0; // the adapter is done with earlier changes from here on
    bool autobaudPending_ = false; // the loader still has to measure the host's rate (set by a reset)
    double enRise_ = 0;
    double appStartAt_ = kNever;

    std::deque<RxByte> rx_;
    std::deque<TxByte> tx_;
    double lastRxEnd_ = 0;
    double lastTxEnd_ = 0;
    double busyUntil_ = 0;

    // ROM loader state.
    SlipDecoder slip_;
    std::map<uint32_t, uint32_t> regs_; // everything written, word-addressed
    uint32_t fixedUartBaud_ = 0; // set by a CLKDIV write; 0 = autobaud
    uint32_t measuredBaud_ = 0; // the ESP8266 ROM's baud detection, once per loader entry; 0 = not yet
    bool memActive_ = false;
    uint32_t memSize_ = 0, memBlockSize_ = 0, memAddr_ = 0;
    RamUpload upload_;
    bool flashActive_ = false;
    uint32_t romChipSize_ = kEsp32RomDefaultFlash; // the ROM's flash size record
    uint32_t flashBlockSize_ = 0, flashOffset_ = 0;
    std::vector<RamUpload> started_;
    ChipCounts counts_;
    void count(uint32_t ChipCounts::*which);
    // ESP32 compressed write.
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;

    std::string consoleLine_;

    std::unique_ptr<StubRun> stub_;

    // Fault bookkeeping of the current host session.
    uint32_t failOpSeen_ = 0;
    bool stubWriteFailed_ = false; // a data block of the stub's open session was failed
    uint32_t dataBlocksSeen_ = 0;
    bool stubFrameOpen_ = false;
    Bytes stubFrame_; // a frame held back from the stub until it is complete
};

} // namespace devsim
