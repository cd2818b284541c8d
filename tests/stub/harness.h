// Drives the stub's host build the way the engine drives the chip: SLIP frames
// in, SLIP frames out. The SLIP code here is the test's own, so that a framing
// fault in the stub cannot cancel out against the same fault on this side.
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "stub_host.h"
#include "stub_protocol.h"

using Bytes = std::vector<uint8_t>;

Bytes le32(std::initializer_list<uint32_t> words);
uint32_t rd32(const uint8_t* p);
uint8_t xorChecksum(const Bytes& data);
Bytes slipEncode(const Bytes& packet);
Bytes randomBytes(size_t n, uint32_t seed);
// Something shaped like firmware: code-like repeats, strings, tables, padding.
Bytes firmwareLike(size_t n, uint32_t seed);
Bytes zlibCompress(const Bytes& data, int level);
std::string md5Hex(const uint8_t* data, size_t n);
std::string hex(const uint8_t* data, size_t n);

struct Response {
    uint8_t op = 0;
    uint32_t value = 0;
    Bytes data; // result bytes without the status
    uint8_t status0 = 0xFF;
    uint8_t status1 = 0xFF;
    bool ok() const { return status0 == 0 && status1 == 0; }
};

struct FlashOp {
    stub_host_flash_op op;
    uint32_t addr;
    uint32_t len;
};

class StubRig {
public:
    // smallFifo: the UART's 128-byte transmit FIFO is modelled (tx_fifo_used), and
    // each time the stub asks, 40 more bytes have left it; otherwise it never fills.
    explicit StubRig(uint32_t flashSize = 1u << 20, uint8_t fill = 0xFF, bool smallFifo = false);
    ~StubRig();
    StubRig(const StubRig&) = delete;
    StubRig& operator=(const StubRig&) = delete;

    // Feeds raw bytes and lets the stub work until it is idle.
    void feed(const Bytes& raw, bool runToIdle = true);
    void sendPacket(const Bytes& packet, bool runToIdle = true) { feed(slipEncode(packet), runToIdle); }
    void sendCommand(uint8_t op, const Bytes& data, uint32_t chk = 0, bool runToIdle = true);
    void run() { stub_host_run(host, 100000000); }
    // Collects output and returns every complete frame received so far.
    std::deque<Bytes>& frames();
    Response parseResponse(const Bytes& frame);
    // Sends one command and expects exactly one response to it.
    Response command(uint8_t op, const Bytes& data = {}, uint32_t chk = 0);
    Response dataBlock(uint8_t op, const Bytes& block, uint32_t seq);

    // Compressed write of the whole image, cut into blocks like the engine does.
    void writeCompressed(const Bytes& image, uint32_t offset, int level, size_t blockSize = STUB_FLASH_WRITE_SIZE);
    void writePlain(const Bytes& image, uint32_t offset);

    // Replaces the flash contents in place (the stub holds a pointer to them).
    void setFlash(const Bytes& b) { std::copy(b.begin(), b.end(), flash.begin()); }
    Bytes flashAt(uint32_t addr, size_t n) const { return Bytes(flash.begin() + addr, flash.begin() + addr + n); }

    Bytes flash;
    stub_host* host = nullptr;
    std::vector<FlashOp> ops;
    uint32_t newBaud = 0, oldBaud = 0;
    size_t outputAtBaudChange = 0;
    std::vector<std::pair<uint32_t, Bytes>> memWrites;
    std::vector<uint32_t> entries;
    int userCodeRuns = 0;
    uint64_t delayedUs = 0;
    size_t fifoAsked = 0; // times the stub asked for the FIFO's fill (smallFifo)
    uint64_t fifoLeft = 0; // output bytes that have left the FIFO (smallFifo)
    uint64_t fifoSlowdown = 1; // the FIFO moves on at every Nth question only (smallFifo)
    uint64_t taken = 0; // output bytes collected from the stub

private:
    void pump();
    std::deque<Bytes> frames_;
    Bytes partial_;
    bool inFrame_ = false;
    bool escape_ = false;
};
