#pragma once
// romflash as a library: one Session per board.
//
//     romflash::api::SessionOptions options;
//     options.workBaud = 921600;
//     MyObserver observer;                 // a JobObserver: log lines, stages, progress
//     romflash::CancelToken cancel;        // cancel() from any thread stops the work
//     romflash::api::Session board("rfc2217://127.0.0.1:4000", options, observer, cancel);
//     board.writeFlash(request);           // throws romflash::api::Error on failure
//     board.reset(romflash::api::ResetMode::Hard);
//
// A Session owns its port, its loader, its stub and flash state, and reports only to
// its own observer; sessions share nothing mutable, so several boards run at once in
// one process, each session on its own thread. One session is used from one thread at
// a time; its CancelToken may be set from any thread (or a signal handler).
//
// Every failure is thrown as Error: a kind to choose advice or a next step by, and the
// engine's message text for people. A cancelled operation throws the kind Cancelled;
// the chip is then left where the work stopped and the port is released with the
// session.
#include "base/errors.h"
#include "base/job.h"

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace romflash {

class Board;
class ESPLoader;

namespace api {

using romflash::CancelToken;
using romflash::ErrorKind;
using romflash::JobObserver;
using romflash::Stage;

// The engine's version, as romflash prints it ("romflash v2.8").
constexpr const char* VERSION = "2.8";

// The one error type of the API.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& message)
        : std::runtime_error(message)
        , kind_(kind)
    {
    }
    ErrorKind kind() const { return kind_; }

private:
    ErrorKind kind_;
};

// A short name of the kind ("port", "no answer", ...), for logs and tests.
const char* kindName(ErrorKind kind);

// Writes a whole file the way the engine writes its own output (a backup, a download):
// the bytes reach the real name only once all of them are on disk. Throws Error(FileIO).
void writeFile(const std::string& path, const QByteArray& data);

enum class BeforeReset {
    Default, // pulse DTR/RTS into the boot ROM loader, then sync
    NoReset, // sync without touching the lines
    NoResetNoSync, // the chip listens already (at the work baud)
};

struct SessionOptions {
    std::string chip = "auto"; // "auto", "esp8266" or "esp32"
    int connectBaud = 115200; // the ROM loader's rate, used to sync
    int workBaud = 115200; // switched to once connected, when higher
    bool baudFallback = false; // on a line that fails at workBaud: reset, reconnect, stay at connectBaud
    // How often a command or flash data block whose answer is lost or damaged is sent
    // again (only those that can be repeated safely); 0 sends everything once.
    int retries = 0;
    BeforeReset before = BeforeReset::Default;
    bool stub = true; // upload and run the flasher stub
    // The flash size: "detect" (from its JEDEC identification), "keep" (leave image
    // headers alone) or a size name such as "4MB". Unset: the flash is not configured
    // (operations that need its size detect it when they need it).
    std::optional<std::string> flashSize = std::string("detect");
    std::optional<uint32_t> spiConnection; // ESP32 only: a non-default SPI pin set
    std::optional<std::string> overrideVddsdio; // ESP32 only: "1.8V", "1.9V" or "OFF"
    bool trace = false; // every packet to the observer's log
    // Where a session opened without a port looks for its board, in name order from
    // the last to the first, the first that connects winning; empty: the serial ports
    // the system lists, as romflash searches them.
    std::vector<std::string> searchPorts;
};

// What the session learned while connecting.
struct ChipInfo {
    std::string description; // e.g. "ESP8266EX"
    std::vector<std::string> features;
    int crystalMhz = 0;
    std::string mac; // "5c:cf:7f:aa:bb:cc"
    std::string chipName; // the family: "ESP8266" or "ESP32"
};

// ---- Requests ----

struct FlashImage {
    uint32_t address = 0;
    QByteArray data;
    std::string name; // shown in messages, e.g. the file name
};

enum class EraseMode {
    None, // erase only what the write covers
    All, // chip erase first
    Used, // leave the flash as after a chip erase, erasing only blocks in use
};

enum class Compression {
    Default, // zlib with the stub, none without it
    None,
    Zlib,
    Libdeflate, // about 1 % fewer bytes than zlib at the same speed
};

// The flash settings written into a bootloader image's header ("keep" leaves one as
// the image has it). The size comes from the session's flash size.
struct FlashHeader {
    std::string mode = "keep"; // qio, qout, dio, dout
    std::string freq = "keep"; // 40m, 26m, 20m, 80m
};

struct WriteFlashRequest {
    std::vector<FlashImage> images;
    EraseMode erase = EraseMode::None;
    Compression compression = Compression::Default;
    bool skipUnchanged = false; // write only the sectors that differ from the flash
    bool verify = false; // an extra MD5 comparison after all images (each is checked anyway)
    bool encrypt = false; // ESP32 flash encryption
    bool ignoreEncryptionEfuse = false;
    bool consoleProgress = true; // self-rewriting progress lines on a terminal observer
    FlashHeader header;
};

// What a write did, for callers that tell the user more than "done".
struct WriteResult {
    uint64_t written = 0; // bytes sent to the flash, uncompressed
    uint64_t unchanged = 0; // bytes left alone because the flash already held them
};

struct ReadFlashRequest {
    uint32_t address = 0;
    uint32_t size = 0;
    bool toEnd = false; // from address to the end of the flash, ignoring size
    bool consoleProgress = true;
    // Ask the stub which 4 KB sectors are all 0xFF and read only the others; the whole
    // range's MD5 is still checked. Without the stub every byte is read.
    bool skipBlank = false;
    // Have the stub send what it reads as a zlib stream, inflated here.
    bool compress = false;
    // Contents this flash may already hold: earlier backups of the board, the image last
    // written to it. A 64 KB block of the range (counted from its start) whose MD5 on the
    // chip equals that of a 64 KB piece of one of them (counted from the file's start, a
    // short last piece padded with 0xFF as erased flash) is taken from the file and does
    // not cross the line. Needs the stub; the whole range's MD5 is checked as always.
    std::vector<QByteArray> reuse;
};

struct VerifyRequest {
    std::vector<FlashImage> images;
    bool showDifferences = false; // read the flash back and list each differing byte
    FlashHeader header;
};

enum class ResetMode {
    Hard, // pulse RTS: the chip starts its firmware
    Soft, // the loader restarts the chip
    Stay, // stay in the loader
};

class Session {
public:
    // Opens the port (an OS device, "rfc2217://HOST:PORT" or "socket://HOST:PORT"; an
    // empty one: the first port of the search that connects, see searchPorts), resets
    // and syncs, identifies the chip, starts the stub, changes the baud rate
    // (with the fallback if asked) and configures the flash as the options say. The
    // observer and the token must outlive the session.
    Session(const std::string& port, const SessionOptions& options, JobObserver& observer, CancelToken& cancel);
    ~Session(); // releases the port
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const ChipInfo& chip() const;
    const std::string& portName() const { return portName_; }
    bool stubRunning() const;
    uint32_t flashId();
    // The flash size name as configured or detected (e.g. "4MB"); "keep" or "detect"
    // while unknown.
    const std::string& flashSizeName() const;
    // The flash size in bytes as its identification tells; nothing when unknown.
    std::optional<uint32_t> flashBytes();
    // The line rate the session works at: the work baud, or the connect baud when the
    // line failed at the work baud (baudFallback) or the loader cannot change it.
    int baud() const;

    WriteResult writeFlash(const WriteFlashRequest& request);
    QByteArray readFlash(const ReadFlashRequest& request);
    void eraseFlash();
    void eraseRegion(uint32_t address, uint32_t size);
    // Throws Error(VerifyMismatch) when an image differs from the flash.
    void verify(const VerifyRequest& request);
    std::string md5(uint32_t address, uint32_t size); // lower-case hex
    uint32_t readRegister(uint32_t address);
    void writeRegister(uint32_t address, uint32_t value, uint32_t mask = 0xFFFFFFFF);
    void reset(ResetMode mode);
    void close(); // releases the port now; later calls fail

    // The connected loader, for the engine's own tools (memory and diagnostic commands)
    // that no request covers; its errors are the engine's own, not Error.
    ESPLoader& loader();

private:
    template <typename F> auto run(F&& work, bool cancellable = true) -> decltype(work());

    std::string portName_;
    CancelToken& cancel_;
    std::unique_ptr<Board> board_;
};

} // namespace api
} // namespace romflash
