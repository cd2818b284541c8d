// Runs the shipped ESP8266 stub binary under QEMU's lx106 core with the fake
// boot ROM of tools/emu: the uploaded code and data at their addresses, only
// the stub's register accessors redirected to the emulator's. The chip's UART
// is the emulator's standard input and output; registers, the UART divider
// and the flash stay devsim's.
#pragma once
#include "slip.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace devsim {

struct RamUpload;

struct EmulatorConfig {
    bool enabled = false;
    std::string qemu = "qemu-system-xtensa";
    // Holds lx106_fakerom.elf and stub_esp8266.elf (the ELF the shipped
    // record was made from: its symbols say where the accessors are).
    std::string dir;
    int flashFd = -1; // the flash file, read and written in place
    // Where to keep the fake ROM's counts of the UART's paths into the stub
    // (rewritten as they come; empty: not kept).
    std::string countsFile;
};

// How long the flash's erases take (microseconds); the emulated ROM's erase
// calls last that long, so the UART interrupt keeps receiving meanwhile.
struct EmulatedEraseTimes {
    uint32_t sectorUs = 0, blockUs = 0, chipUs = 0;
    std::optional<uint32_t> readFailAddr; // test fault: SPIRead covering it fails
};

class Emulator {
public:
    struct Hooks {
        std::function<uint32_t(uint32_t)> readReg;
        std::function<void(uint32_t, uint32_t)> writeReg;
        std::function<uint32_t()> getDivider;
        std::function<void(uint32_t)> setDivider;
        std::function<bool()> flashProtected;
        std::function<void(const Bytes&)> output; // bytes the chip sent, in order
    };
    enum class End { Running, Reset, Trap, Returned, Failed };

    // Starts the emulator on the upload; nothing and `error` on failure.
    static std::unique_ptr<Emulator> start(const EmulatorConfig& cfg, const RamUpload& upload,
        const EmulatedEraseTimes& erase, Hooks hooks, std::string& error);
    ~Emulator(); // stops the emulator if it still runs

    // Bytes on their way to the chip's RX.
    void send(const uint8_t* data, size_t len);
    // Moves output, control requests and input as far as possible now.
    void pump();
    End end() const { return end_; }
    const std::string& endReason() const { return reason_; }
    // Descriptors to wait on (with POLLIN; the input one with POLLOUT while
    // input is pending).
    struct Wait {
        int fd;
        bool out;
    };
    std::vector<Wait> waitFds() const;

private:
    Emulator() = default;
    void drainOutput();
    void finish();
    void writeCounts() const;

    Hooks hooks_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, ctl_ = -1, reply_ = -1;
    Bytes pendingIn_;
    Bytes ctlBuf_;
    uint32_t trapReason_ = 0, trapCause_ = 0, trapPc_ = 0;
    bool trapped_ = false;
    std::map<uint32_t, uint32_t> counts_; // EMU_COUNT_*
    std::string countsFile_;
    End end_ = End::Running;
    std::string reason_;
    std::string tmpDir_;
};

} // namespace devsim
