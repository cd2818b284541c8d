#pragma once
// ESPLoader: the host side of the boot ROM loader's (and our flasher stub's) serial
// protocol. Chip families derive from it and supply their constants through the
// virtual accessors below; the stub loaders derive from their family's ROM class.
#include "base/bytes.h"
#include "base/chipdefs.h"
#include "base/errors.h"
#include "base/job.h"
#include "link/flash_geometry.h"
#include "link/serial.h"
#include "link/slip.h"
#include "base/text.h"

#include <QByteArray>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct stub_record;

namespace romflash {

// Timeouts in seconds.
constexpr double DEFAULT_TIMEOUT = 3;
constexpr double SYNC_TIMEOUT = 0.1;
constexpr double MD5_TIMEOUT_PER_MB = 8;
// Worst-case flash chip times from datasheet maxima, W25Q32 class (docs/chip-facts.md,
// section 8, F3): 4 KB sector erase 400 ms, 64 KB block erase 2 s, page program 3 ms.
// Typical times are several times shorter; timeouts from them fail a slow healthy part.
constexpr double FLASH_MAX_SECTOR_ERASE = 0.4;
constexpr double FLASH_MAX_BLOCK_ERASE = 2.0;
constexpr double FLASH_MAX_PAGE_PROGRAM = 0.003;
// Chip erase at worst: 50 s for the W25Q32's 4 MB; the family's larger parts list
// theirs in proportion to their size (W25Q64 100 s, W25Q128 200 s).
constexpr double FLASH_MAX_CHIP_ERASE_PER_4MB = 50.0;
// The largest flash the chips address (24-bit addresses).
constexpr uint32_t FLASH_LARGEST = 16u << 20;
// Erasing a whole flash of `size` bytes at worst, with half as much again and
// DEFAULT_TIMEOUT for the link.
constexpr double chip_erase_timeout(uint32_t size)
{
    return DEFAULT_TIMEOUT + 1.5 * FLASH_MAX_CHIP_ERASE_PER_4MB * (double(size) / double(4u << 20));
}
// No command waits longer than a chip erase of the largest flash.
constexpr double MAX_TIMEOUT = chip_erase_timeout(FLASH_LARGEST);
// Erasing `size` bytes at worst: 64 KB blocks, and up to 15 sectors at either end
// where a block does not fit; with half as much again and DEFAULT_TIMEOUT for the link.
double flash_erase_timeout(uint32_t size);
// Erasing `size` bytes and programming them page by page, at worst (as above).
double flash_write_timeout(uint32_t size);
// The bytes of `data` in 4 KB chunks (from its start, the last one shorter) that hold
// nothing but 0xFF: what a compressed read that skips blank chunks sent without
// deflating, and left out of its MD5.
uint32_t blank_chunk_bytes(const QByteArray& data);
constexpr double MEM_END_ROM_TIMEOUT = 0.05;
constexpr double DEFAULT_SERIAL_WRITE_TIMEOUT = 10;

// Silence allowed before each single port read outside a command: the stub's greeting
// and the streamed flash read. A live stub never pauses more than a few milliseconds
// between bytes of those streams (its slowest step is reading one 4 KB packet from
// flash), so 5 s only ever expires on a chip that has gone silent or was reset; without
// a bound the engine would hang forever on an unplugged board.
constexpr double STANDING_READ_TIMEOUT = 5;

constexpr const char* DEFAULT_PORT = "/dev/ttyUSB0";
constexpr int ESP_ROM_BAUD = 115200;
constexpr uint32_t UART_DATA_REG_ADDR = 0x60000078;
constexpr uint32_t UART_CLKDIV_MASK = 0xFFFFF;
constexpr uint32_t MAX_UINT24 = 0xFFFFFF;

struct CommandResponse {
    uint32_t value = 0;
    QByteArray data;
};

class ESPLoader {
public:
    // Opens the port by address (or takes an open one), sets baud and write timeout.
    ESPLoader(const std::string& port, int baud = ESP_ROM_BAUD, bool traceEnabled = false);
    ESPLoader(std::shared_ptr<SerialPort> port, int baud = ESP_ROM_BAUD, bool traceEnabled = false);
    virtual ~ESPLoader() = default;
    ESPLoader(const ESPLoader&) = delete;
    ESPLoader& operator=(const ESPLoader&) = delete;

    // ---- Class constants (overridden by the chip families) ----
    virtual std::string CHIP_NAME() const { return "Espressif device"; }
    virtual bool IS_STUB() const { return false; }
    virtual int STATUS_BYTES_LENGTH() const { return 2; }
    virtual uint32_t FLASH_WRITE_SIZE() const { return 0x400; }
    static constexpr uint32_t ESP_RAM_BLOCK = 0x1800;
    virtual uint32_t UART_CLKDIV_REG() const { return 0; }
    virtual uint32_t XTAL_CLK_DIVIDER() const { return 1; }
    virtual uint32_t SPI_REG_BASE() const { return 0; }
    virtual uint32_t SPI_W0_OFFS() const { return 0; }
    virtual bool SPI_HAS_MOSI_DLEN_REG() const { return false; }
    // Family constants shared with the image code; nullptr for the bare detecting loader.
    virtual const ChipFamily* family() const { return nullptr; }
    bool isFamily(const ChipFamily& f) const { return family() == &f; }
    // A capability of this chip's family (false for the bare detecting loader), e.g.
    // has(&ChipFamily::hasFlashEncryption).
    bool has(bool ChipFamily::*capability) const { return family() && family()->*capability; }
    // Whether this loader answers MD5, compressed-write and baud-change commands: the
    // stub always does, a ROM loader where its family's ROM has them.
    bool hasStubCommands() const { return IS_STUB() || has(&ChipFamily::romHasStubCommands); }
    virtual const stub_record* STUB_CODE() const { return nullptr; }
    virtual uint32_t get_erase_size(uint32_t offset, uint32_t size) const { return size; }

    // ---- The job this loader works for: its observer and cancel token ----
    const Job& job() const { return job_; }
    void setJob(const Job& job) { job_ = job; }

    // ---- Serial link and SLIP ----
    SerialPort& port() { return *port_; }
    std::shared_ptr<SerialPort> sharedPort() const { return port_; }
    bool traceEnabled() const { return traceEnabled_; }
    void _set_port_baudrate(int baud);
    void write(const QByteArray& packet);
    QByteArray read();
    void flush_input();
    // Whether anything had to be sent again or a read resumed: the line damages bytes.
    bool sawBadLine() const { return sawBadLine_; }
    void trace(const std::string& message);

    // ---- Command exchange ----
    static uint8_t checksum(const QByteArray& data, uint8_t state = ESP_CHECKSUM_MAGIC);
    static double timeout_per_mb(double secondsPerMb, uint32_t sizeBytes);
    static int _mask_to_shift(uint32_t mask);
    // Sends `op` (unless absent) and returns the matching response; std::nullopt when
    // not waiting for one.
    std::optional<CommandResponse> command(std::optional<uint8_t> op, const QByteArray& data = {}, uint32_t chk = 0,
        bool waitResponse = true, double timeout = DEFAULT_TIMEOUT);
    // Runs the command and checks the status; returns the response with the status
    // bytes removed from its data.
    CommandResponse check_command(const std::string& opDescription, uint8_t op, const QByteArray& data = {},
        uint32_t chk = 0, double timeout = DEFAULT_TIMEOUT);
    // How often a command that can be repeated safely (see `repeatable` in loader.cpp)
    // is sent again after a missing or damaged answer; 0 sends every command once.
    int retries() const { return retries_; }
    void setRetries(int retries) { retries_ = retries; }

    // ---- Connecting and resetting ----
    void _setDTR(bool state);
    void _setRTS(bool state);
    void sync();
    // Returns the last sync error, or nothing on success.
    std::optional<std::string> _connect_attempt(const std::string& mode = "default_reset", bool esp32r0Delay = false);
    void connect(const std::string& mode = "default_reset");
    void hard_reset();
    void soft_reset(bool stayInBootloader);

    // ---- Registers, RAM and stub ----
    uint32_t read_reg(uint32_t addr);
    CommandResponse write_reg(uint32_t addr, uint32_t value, uint32_t mask = 0xFFFFFFFF, uint32_t delayUs = 0);
    uint32_t update_reg(uint32_t addr, uint32_t mask, uint32_t newValue);
    void mem_begin(uint32_t size, uint32_t blocks, uint32_t blocksize, uint32_t offset);
    void mem_block(const QByteArray& data, uint32_t seq);
    void mem_finish(uint32_t entrypoint = 0);
    // Uploads and starts the flasher stub; returns the loader that speaks to it.
    std::unique_ptr<ESPLoader> run_stub(const stub_record* stub = nullptr);
    void change_baud(int baud);
    void run(bool reboot = false);
    virtual void flash_spi_attach(uint32_t hspiArg);
    virtual void flash_set_parameters(uint32_t size);
    int get_crystal_freq();

    // ---- Flash transfer ----
    uint32_t flash_begin(uint32_t size, uint32_t offset);
    // A write whose sectors the caller has already erased: the loader is told to erase
    // nothing, so its own erase (and any fault in it) cannot reach other sectors.
    uint32_t flash_begin_erased(uint32_t size, uint32_t offset);
    void flash_block(const QByteArray& data, uint32_t seq, double timeout = DEFAULT_TIMEOUT);
    void flash_encrypt_block(const QByteArray& data, uint32_t seq, double timeout = DEFAULT_TIMEOUT);
    void flash_finish(bool reboot = false);
    uint32_t flash_defl_begin(uint32_t size, uint32_t compsize, uint32_t offset);
    void flash_defl_block(const QByteArray& data, uint32_t seq, double timeout = DEFAULT_TIMEOUT);
    void flash_defl_finish(bool reboot = false);
    // Sends data block `seq` of a flash session (`op` ESP_FLASH_DATA or
    // ESP_FLASH_DEFL_DATA), `block` being the session's data from byte `pos` on; returns
    // how far the loader holds the data now. With retries the stub may be given less
    // than `block` (smaller blocks on a bad line, see dataBlockSize()).
    uint32_t flash_data(uint8_t op, const std::string& opDescription, const QByteArray& block, uint32_t seq,
        uint32_t pos, double timeout);
    // The size of the next data block: the write size, smaller on a bad line.
    uint32_t dataBlockSize() const;
    // `pendingWork`: seconds of flash work the stub may still have queued before it
    // can hash (it answers data blocks before writing them).
    std::string flash_md5sum(uint32_t addr, uint32_t size, double pendingWork = 0);
    void erase_flash();
    void erase_region(uint32_t offset, uint32_t size);
    using ProgressFn = std::function<void(size_t, size_t)>;
    QByteArray read_flash(uint32_t offset, uint32_t length, const ProgressFn& progress = nullptr);
    // The same bytes, sent by the stub as one zlib stream and inflated here; the MD5 of
    // the range is checked as in read_flash. `streamBytes` gets the stream's length.
    // `skipBlank`: the stub sends each 4 KB chunk of 0xFF (from `offset`) as a few bytes
    // of matches without reading it twice, and its MD5 leaves such chunks out.
    QByteArray read_flash_defl(uint32_t offset, uint32_t length, const ProgressFn& progress = nullptr,
        uint32_t* streamBytes = nullptr, bool skipBlank = false);
    // What the stub finds scanning a range: which 4 KB pieces (counted from `offset`)
    // hold only 0xFF, and for each `chunkBytes` part of the range in order (the last one
    // shorter) the MD5 of its pieces that are not blank, from the same pass.
    struct BlankMap {
        std::vector<bool> blank;
        std::vector<std::string> digests; // lower-case hex
        uint32_t chunkBytes = 0;
        // With `blockDigests`: the MD5 (lower-case hex) of each whole 64 KB block from
        // the offset that holds a piece that is not blank, by the block's number.
        std::map<uint32_t, std::string> blockDigests;
    };
    // std::nullopt when the stub does not know the command.
    std::optional<BlankMap> blank_map(uint32_t offset, uint32_t length, bool blockDigests = false);
    uint8_t parse_flash_size_arg(const std::string& name) const;

    // What a checked read found in the flash, kept until a command that could change the
    // flash is sent (anything but the commands that only read), so that later steps of
    // the session compare with it instead of asking the chip again.
    void rememberFlash(uint32_t address, const QByteArray& data);
    // The remembered bytes of [address, address + size), or a null array when they are
    // not all known.
    QByteArray knownFlash(uint32_t address, uint32_t size) const;

    // ---- SPI flash commands ----
    uint32_t run_spiflash_command(uint8_t spiflashCommand, const QByteArray& data = {}, int readBits = 0);
    uint32_t flash_id();
    uint32_t read_status(int numBytes = 2);
    void write_status(uint32_t newStatus, int numBytes = 2, bool setNonVolatile = false);
    // Polls status register 1 until the flash chip's busy bit (bit 0) clears or
    // `timeout` seconds pass; returns the last value read.
    uint32_t wait_flash_idle(double timeout);
    // Clears the flash chip's block-protect bits, keeping its quad-enable bit; throws
    // FatalError when they stay set. The stub does this itself; the ROM loaders do not.
    void unprotect_flash();
    // Why a flash that keeps its protection cannot be written.
    static const char* flashStaysProtected();
    // The status word of flash part `id` (SR2 only where it has one), and a write of it
    // in the form the part takes, waiting for the write to end.
    uint32_t read_part_status(uint32_t id);
    void write_part_status(uint32_t id, uint32_t want, uint32_t was);

    // ---- Chip family operations (the base has none) ----
    virtual std::string get_chip_description();
    virtual std::vector<std::string> get_chip_features();
    virtual QByteArray read_mac();
    virtual uint32_t chip_id();
    virtual void override_vddsdio(const std::string& newVoltage);
    virtual uint32_t get_flash_crypt_config();
    virtual bool is_flash_encryption_key_valid();

protected:
    // Takes over the port and trace flag of `rom` (used by the stub loaders).
    struct TakeOver { };
    ESPLoader(TakeOver, ESPLoader& rom);
    // STUB_CLASS: builds the stub loader from this ROM loader.
    virtual std::unique_ptr<ESPLoader> makeStubLoader();
    // Raises NotImplementedInROMError unless a stub runs (or, for `orRom`, the family's
    // ROM has the stub's extra commands).
    void requireStub(const char* function, bool orRom = false) const;

private:
    void init(int baud, bool traceEnabled);
    void newReader();
    std::shared_ptr<SerialPort> port_;
    std::unique_ptr<SlipReader> reader_;
    // Packets a command read but that belong to a later read (the stub's greeting
    // arriving before, or instead of, the ROM's answer to the jump).
    std::vector<QByteArray> unread_;
    uint32_t knownAddress_ = 0;
    QByteArray known_;
    // The ESP8266 ROM zeroes status register 1 with a one-byte write at each flash
    // begin, quad enable with it on parts that keep it in SR1 (Macronix, ISSI) or clear
    // SR2 on such a write (GD25Q16); the flash's id and status before the first begin,
    // put back without protection after each (flash_begin, flash_begin_erased).
    void keepStatusBeforeRomBegin();
    void restoreStatusAfterRomBegin();
    std::optional<std::pair<uint32_t, uint32_t>> romFlashStatus_;
    bool traceEnabled_ = false;
    int retries_ = 0;
    bool strictAnswer_ = false; // any packet but the answer counts as a damaged answer
    // Why an answer to `op` calls for sending the command again ("no answer",
    // "damaged"), or nothing when it is to be taken as it is.
    std::optional<std::string> resendReason(uint8_t op, const QByteArray& data, const CommandResponse& r) const;
    CommandResponse checkStatus(const std::string& opDescription, uint8_t op, CommandResponse r);
    // command() for one answer, sent again as `retries_` and `repeatable` allow; the
    // answer's status is left to the caller.
    CommandResponse commandResending(
        uint8_t op, const QByteArray& data = {}, uint32_t chk = 0, double timeout = DEFAULT_TIMEOUT);
    // One try of a command: nothing when its answer `r` is to be taken, else why it is
    // to be sent again (only when `mayResend`; otherwise a failure throws).
    std::optional<std::string> sendOnce(uint8_t op, const QByteArray& data, uint32_t chk, double timeout,
        bool mayResend, std::optional<InvalidPacketError>& noise, CommandResponse& r);
    // Whether the answer is a stub failure other than `last` (which it becomes): to be
    // asked again before it is believed.
    bool unconfirmedRefusal(const QByteArray& answer, QByteArray& last) const;
    // Says that `op` goes out again, and drops what is left of its answer.
    void saySent(uint8_t op, const QByteArray& data, const std::string& why);
    bool shrinkBlocks();
    void blockWentThrough();
    void uploadShrinking(const QByteArray& image, uint32_t start);
    uint32_t blockSize_ = 0; // data blocks on a bad line; 0 for the write size
    int cleanBlocks_ = 0; // blocks in a row that went through at the first try
    bool saidBlocks_ = false;
    // The MD5 digest that ends a streamed read, compared with the bytes received.
    void checkStreamDigest(const QByteArray& data, bool skipBlank = false);
    // Streamed reads with retries: checked packets, resumed after a lost or damaged one.
    QByteArray readResuming(uint8_t op, uint32_t offset, uint32_t length, const ProgressFn& progress,
        uint32_t* streamBytes, bool skipBlank = false);
    void resumeAfter(const char* why, uint32_t offset, uint32_t have, int& fruitless, bool& resumed);
    void stopStream(uint32_t packet);
    bool flashHas(uint32_t offset, const QByteArray& data);
    double streamTimeout(uint32_t packet) const;
    uint32_t readPacket_ = FLASH_SECTOR_SIZE; // smaller after a resume on a bad line
    bool saidReadPackets_ = false;
    bool sawBadLine_ = false;
    std::optional<double> lastTrace_;
    Job job_;
};

// Builds a trace line lazily: the arguments are only evaluated when tracing is on.
#define ROMFLASH_TRACE(loader, ...)                                                                                    \
    do {                                                                                                               \
        if ((loader).traceEnabled())                                                                                   \
            (loader).trace(::romflash::strfmt(__VA_ARGS__));                                                           \
    } while (0)

} // namespace romflash
