// The flasher stub running inside the chip model: only the shipped record
// starts it, it answers the stub protocol over the simulated line, its flash
// work lands in the flash buffer, and under --pace its timing shows how it
// overlaps reception with flash work.
#include "firmware_like.h"
#include "sim.h"
#include "stub_protocol.h"
#include "stub_record.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

using namespace devsim;
using namespace devsimtest;

namespace {

struct StubImage {
    uint32_t textStart = 0;
    Bytes text;
    uint32_t dataStart = 0;
    Bytes data;
    uint32_t entry = 0;
};

StubImage genuine()
{
    const stub_record& r = lumorizer_stub_esp8266;
    StubImage s;
    s.textStart = r.text_start;
    s.text.assign(r.text, r.text + r.text_len);
    s.dataStart = r.data_start;
    if (r.data)
        s.data.assign(r.data, r.data + r.data_len);
    s.entry = r.entry;
    return s;
}

// Steps the clock in small increments until `count` frames reached the
// reader or `limit` seconds passed; returns the clock then.
double waitFrames(Sim& s, Reader& rd, size_t count, double limit = 5.0, double step = 0.0005)
{
    const double end = s.t + limit;
    while (rd.frames.size() < count && s.t < end)
        rd.feed(s.run(step));
    return s.t;
}

void loadSegment(Sim& s, uint32_t addr, const Bytes& seg)
{
    const uint32_t bs = STUB_RAM_BLOCK;
    const uint32_t blocks = uint32_t((seg.size() + bs - 1) / bs);
    Reader rd;
    s.send(command(ESP_MEM_BEGIN, words({ uint32_t(seg.size()), blocks, bs, addr })));
    waitFrames(s, rd, 1);
    for (uint32_t i = 0; i < blocks; ++i) {
        size_t from = size_t(i) * bs, to = std::min(seg.size(), from + bs);
        s.send(blockCommand(ESP_MEM_DATA, Bytes(seg.begin() + from, seg.begin() + to), i));
        waitFrames(s, rd, i + 2);
    }
    auto rs = rd.responses();
    ASSERT_EQ(rs.size(), blocks + 1);
    for (const auto& r : rs)
        ASSERT_TRUE(r.ok());
}

// Downloads the image through the ROM loader and jumps to it; returns the
// frames that came back within `wait` seconds after the ROM's answer.
std::vector<Bytes> start(Sim& s, const StubImage& img, double wait = 0.1)
{
    loadSegment(s, img.textStart, img.text);
    if (!img.data.empty())
        loadSegment(s, img.dataStart, img.data);
    s.send(command(ESP_MEM_END, words({ 0, img.entry })));
    Reader rd;
    rd.feed(s.run(wait));
    EXPECT_FALSE(rd.garbage);
    std::vector<Bytes> frames = rd.frames;
    // The ROM answers before it jumps.
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
        EXPECT_EQ(frames[0], (Bytes { ESP_DIR_RESPONSE, ESP_MEM_END, 2, 0, 0, 0, 0, 0, 0, 0 }));
        frames.erase(frames.begin());
    }
    return frames;
}

void startGenuine(Sim& s)
{
    auto frames = start(s, genuine());
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(text(frames[0]), STUB_GREETING);
    ASSERT_EQ(s.chip.mode(), Mode::Stub);
}

Bytes pattern(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Runs of repeated bytes mixed with noise, so deflate has work to do.
        b[i] = (i / 64) % 3 == 0 ? uint8_t(x >> 24) : uint8_t(i / 64);
    }
    return b;
}

Bytes md5(const uint8_t* p, size_t n)
{
    QByteArray d
        = QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(p), int(n)), QCryptographicHash::Md5);
    return Bytes(d.begin(), d.end());
}

Bytes deflate(const Bytes& in)
{
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), 9), Z_OK);
    out.resize(n);
    return out;
}

// ------------------------------------------------------------------ start

TEST(StubStart, GenuineRecordGreetsAndAnswersWithTwoStatusBytes)
{
    Sim s;
    startGenuine(s);
    auto sync = s.exchange(command(ESP_SYNC, syncPayload()));
    ASSERT_EQ(sync.size(), 1u); // the stub answers a sync once, not eight times
    EXPECT_EQ(sync[0].data, (Bytes { 0, 0 }));

    // Registers still reach the chip's register model under the stub.
    Sim rom;
    const uint32_t efuse0 = rom.readReg(kEfuse0);
    auto r = s.one(ESP_READ_REG, words({ kEfuse0 }));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value, efuse0);
    EXPECT_EQ(s.one(ESP_READ_REG, words({ kUartDateReg })).value, kUartDateValue);

    // Commands the ROM lacks are the stub's own.
    auto bad = s.one(0x55, {});
    EXPECT_EQ(bad.data, (Bytes { 1, STUB_ERR_INVALID_COMMAND }));
}

struct Tamper {
    const char* name;
    std::function<void(StubImage&)> apply;
    std::function<void(ChipConfig&)> config = {}; // devsim options of the case
};

class StubRefused : public ::testing::TestWithParam<Tamper> { };

TEST_P(StubRefused, AnythingButTheRecordCrashesSilently)
{
    ChipConfig cfg;
    if (GetParam().config)
        GetParam().config(cfg);
    Sim s(cfg);
    StubImage img = genuine();
    GetParam().apply(img);
    EXPECT_TRUE(start(s, img, 0.2).empty());
    EXPECT_EQ(s.chip.mode(), Mode::Crashed);
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, syncPayload()), 0.2).empty());

    // A reset with GPIO0 low brings the ROM loader back.
    s.resetIntoLoader();
    EXPECT_EQ(s.chip.mode(), Mode::Download);
    EXPECT_EQ(s.syncAfterReset().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Uploads, StubRefused,
    ::testing::Values(Tamper { "FlippedTextByte", [](StubImage& i) { i.text[i.text.size() / 2] ^= 0x01; } },
        Tamper { "FlippedDataByte", [](StubImage& i) { i.data.back() ^= 0x80; } },
        Tamper { "OtherEntry", [](StubImage& i) { i.entry += 4; } },
        Tamper { "TextAtAnotherAddress", [](StubImage& i) { i.textStart += 0x100; } },
        Tamper { "TextCutShort", [](StubImage& i) { i.text.resize(i.text.size() - 4); } },
        Tamper { "DataMissing", [](StubImage& i) { i.data.clear(); } },
        // --stub-fails: even the shipped record crashes as it starts.
        Tamper { "RecordWithStubFails", [](StubImage&) {}, [](ChipConfig& c) { c.stubFails = true; } }),
    [](const ::testing::TestParamInfo<Tamper>& info) { return std::string(info.param.name); });

// The ROM answers the jump after its delay and the stub greets after its own;
// nothing of either comes early.
TEST(StubStart, RomAnswersTheJumpThenTheStubGreetsAtTheirDelays)
{
    const struct {
        double memEnd, greeting;
    } cases[] = { { 0.006, 0.05 }, { 0.08, 0.05 }, { 0.3, 0.02 } };
    for (const auto& c : cases) {
        ChipConfig cfg;
        cfg.memEndDelay = c.memEnd;
        cfg.greetingDelay = c.greeting;
        Sim s(cfg);
        StubImage img = genuine();
        loadSegment(s, img.textStart, img.text);
        loadSegment(s, img.dataStart, img.data);
        s.send(command(ESP_MEM_END, words({ 0, img.entry })));
        Reader rd;
        rd.feed(s.run(c.memEnd - 0.001));
        EXPECT_TRUE(rd.frames.empty()) << c.memEnd;
        rd.feed(s.run(0.002));
        ASSERT_EQ(rd.frames.size(), 1u) << c.memEnd;
        EXPECT_EQ(rd.frames[0][1], ESP_MEM_END);
        rd.feed(s.run(c.greeting - 0.003));
        EXPECT_EQ(rd.frames.size(), 1u) << c.memEnd;
        rd.feed(s.run(0.003));
        ASSERT_EQ(rd.frames.size(), 2u) << c.memEnd;
        EXPECT_EQ(text(rd.frames[1]), STUB_GREETING);
    }
}

// The ROM enters the stub with its UART interrupt live: a command that arrives
// after the ROM's answer but before the stub runs goes to the ROM's handler and is
// never answered; the same command after the greeting is.
TEST(StubStart, BytesBeforeTheStubRunsGoToTheRomsHandler)
{
    Sim s;
    StubImage img = genuine();
    loadSegment(s, img.textStart, img.text);
    loadSegment(s, img.dataStart, img.data);
    s.send(command(ESP_MEM_END, words({ 0, img.entry })));
    Reader rd;
    rd.feed(s.run(0.010));
    ASSERT_EQ(rd.frames.size(), 1u);
    s.send(command(ESP_READ_REG, words({ kUartDateReg })));
    rd.feed(s.run(0.2));
    ASSERT_EQ(rd.frames.size(), 2u);
    EXPECT_EQ(text(rd.frames[1]), STUB_GREETING);
    EXPECT_EQ(s.chip.mode(), Mode::Stub);
    s.send(command(ESP_READ_REG, words({ kUartDateReg })));
    rd.feed(s.run(0.05));
    ASSERT_EQ(rd.frames.size(), 3u);
    EXPECT_EQ(rd.frames[2][1], ESP_READ_REG);
}

TEST(StubStart, ResetLeavesTheStubForTheRomLoader)
{
    Sim s;
    startGenuine(s);
    s.resetIntoLoader();
    EXPECT_EQ(s.chip.mode(), Mode::Download);
    EXPECT_EQ(s.syncAfterReset().size(), 8u);
    // The stub's commands are gone with it.
    EXPECT_EQ(s.one(ESP_SPI_FLASH_MD5, words({ 0, 0x1000, 0, 0 })).data, (Bytes { 1, kErrInvalidMessage }));
}

// ------------------------------------------------------------------ flash

TEST(StubFlash, StreamedReadAndMd5MatchTheFlash)
{
    Sim s;
    for (size_t i = 0; i < s.mem.size(); ++i)
        s.mem[i] = uint8_t(i * 7 + (i >> 10));
    startGenuine(s);

    const uint32_t addr = 0x2100, len = 10000, packet = 0x1000;
    Reader rd;
    s.send(command(ESP_READ_FLASH, words({ addr, len, packet, 2 })));
    Bytes got;
    size_t seen = 0;
    // Acknowledge every packet with the running byte count, as a host does.
    for (int guard = 0; guard < 100 && got.size() < len; ++guard) {
        rd.feed(s.run(0.001));
        for (; seen < rd.frames.size(); ++seen) {
            if (seen == 0) {
                ASSERT_EQ(rd.responses().at(0).op, ESP_READ_FLASH);
                ASSERT_TRUE(rd.responses().at(0).ok());
                continue;
            }
            got.insert(got.end(), rd.frames[seen].begin(), rd.frames[seen].end());
            s.send(frame(words({ uint32_t(got.size()) })));
        }
    }
    ASSERT_EQ(got, Bytes(s.mem.begin() + addr, s.mem.begin() + addr + len));
    waitFrames(s, rd, seen + 1, 0.1);
    ASSERT_EQ(rd.frames.size(), seen + 1);
    EXPECT_EQ(rd.frames.back(), md5(s.mem.data() + addr, len));

    auto r = s.one(ESP_SPI_FLASH_MD5, words({ 0x1000, 0x3000, 0, 0 }));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end() - 2), md5(s.mem.data() + 0x1000, 0x3000));
}

TEST(StubFlash, CompressedWriteLandsInTheFlashAndLeavesTheRestAlone)
{
    Sim s;
    std::fill(s.mem.begin(), s.mem.end(), 0x5A);
    startGenuine(s);

    const uint32_t offset = 0x10000;
    const Bytes data = pattern(50000, 3);
    const Bytes z = deflate(data);
    const uint32_t bs = STUB_FLASH_WRITE_SIZE;
    const uint32_t blocks = uint32_t((z.size() + bs - 1) / bs);
    ASSERT_TRUE(s.one(ESP_FLASH_DEFL_BEGIN, words({ uint32_t(data.size()), blocks, bs, offset })).ok());
    for (uint32_t i = 0; i < blocks; ++i) {
        size_t from = size_t(i) * bs, to = std::min(z.size(), from + bs);
        auto rs = s.exchange(blockCommand(ESP_FLASH_DEFL_DATA, Bytes(z.begin() + from, z.begin() + to), i));
        ASSERT_EQ(rs.size(), 1u);
        ASSERT_TRUE(rs[0].ok()) << int(rs[0].error());
    }
    EXPECT_TRUE(s.one(ESP_FLASH_DEFL_END, words({ 1 })).ok());
    auto md = s.one(ESP_SPI_FLASH_MD5, words({ offset, uint32_t(data.size()), 0, 0 }));
    ASSERT_TRUE(md.ok());
    EXPECT_EQ(Bytes(md.data.begin(), md.data.end() - 2), md5(data.data(), data.size()));

    EXPECT_EQ(Bytes(s.mem.begin() + offset, s.mem.begin() + offset + data.size()), data);
    // The rest of the last sector is erased; nothing outside the sectors changes.
    const uint32_t end = offset + uint32_t(data.size()), sectorEnd = (end + 0xFFF) & ~0xFFFu;
    EXPECT_TRUE(std::all_of(s.mem.begin() + end, s.mem.begin() + sectorEnd, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(s.mem.begin(), s.mem.begin() + offset, [](uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(s.mem.begin() + sectorEnd, s.mem.end(), [](uint8_t b) { return b == 0x5A; }));
    EXPECT_EQ(s.chip.mode(), Mode::Stub);
}

class StubRunUserCode : public ::testing::TestWithParam<bool> { };

// The stub's restart is a software reset: the boot mode latched when the chip
// entered the loader holds whatever GPIO0 does now; only an EN reset boots
// the firmware.
TEST_P(StubRunUserCode, RestartKeepsTheLatchedBootMode)
{
    const bool gpio0Low = GetParam();
    Sim s;
    // A minimal image without segments: the ROM starts the application at once.
    Bytes img { 0xE9, 0, 0, 0x20, 0x04, 0x00, 0x10, 0x40 };
    std::copy(img.begin(), img.end(), s.mem.begin());
    s.resetIntoLoader();
    startGenuine(s);
    if (gpio0Low)
        s.chip.setLines(true, false, s.t); // DTR alone pulls GPIO0 low, EN stays high
    s.send(command(ESP_RUN_USER_CODE, {}));
    s.run(0.5);
    EXPECT_EQ(s.chip.mode(), Mode::Download);
    EXPECT_EQ(s.syncAfterReset().size(), 8u); // the ROM loader, not the stub

    s.hardReset(); // EN pulse with both lines released: GPIO0 high at the latch
    EXPECT_EQ(s.chip.mode(), Mode::Firmware);
}

INSTANTIATE_TEST_SUITE_P(Gpio0, StubRunUserCode, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Low" : "High"; });

// ------------------------------------------------------------------ line rate

TEST(StubBaud, ReplyAtTheOldRateThenTheUartSwitches)
{
    ChipConfig cfg;
    cfg.pace = true;
    Sim s(cfg);
    startGenuine(s);
    Reader rd;
    s.send(command(ESP_CHANGE_BAUDRATE, words({ 460800, 115200 })));
    waitFrames(s, rd, 1, 0.1);
    ASSERT_EQ(rd.responses().size(), 1u);
    EXPECT_TRUE(rd.responses()[0].ok());
    EXPECT_FALSE(rd.garbage);
    s.run(0.01);
    EXPECT_NEAR(s.chip.uartBaud(), 460800, 460800 * 0.01);

    // Still at 115200 the host's bytes are garbage to the chip.
    EXPECT_TRUE(s.exchange(command(ESP_SYNC, syncPayload()), 0.1).empty());
    s.chip.setHostBaud(460800, s.t);
    auto rs = s.exchange(command(ESP_SYNC, syncPayload()), 0.1);
    // The garbage may have opened a frame that the sync's first END closes;
    // the stub answers that one too.
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs.back().op, ESP_SYNC);
    EXPECT_TRUE(rs.back().ok());
}

// ------------------------------------------------------------------ pacing

// Under --pace a data block is answered once it has arrived and been checked;
// its erase and writes run while the next block comes in.
TEST(StubPace, DataBlocksAreAnsweredBeforeTheirFlashWorkEnds)
{
    ChipConfig cfg;
    cfg.pace = true;
    Sim s(cfg);
    startGenuine(s);
    const uint32_t bs = STUB_FLASH_WRITE_SIZE;
    const Bytes data = pattern(2 * bs, 9);
    Reader rd;
    s.send(command(ESP_FLASH_BEGIN, words({ 2 * bs, 2, bs, 0 })));
    waitFrames(s, rd, 1, 0.1);
    ASSERT_TRUE(rd.responses().at(0).ok());

    const double perByte = 10.0 / 115200;
    for (uint32_t i = 0; i < 2; ++i) {
        Bytes req = blockCommand(ESP_FLASH_DATA, Bytes(data.begin() + i * bs, data.begin() + (i + 1) * bs), i);
        const double arrived = s.t + req.size() * perByte;
        s.send(req);
        const double answered = waitFrames(s, rd, i + 2, 5.0);
        ASSERT_EQ(rd.frames.size(), i + 2u);
        ASSERT_TRUE(rd.responses().back().ok());
        // Reply (about 14 bytes) right after the block: no erase or page time in between.
        EXPECT_GE(answered, arrived);
        EXPECT_LT(answered, arrived + 0.01);
        // The block's 64 page programs are still going on.
        EXPECT_NE(Bytes(s.mem.begin() + (i + 1) * bs - 1024, s.mem.begin() + (i + 1) * bs),
            Bytes(data.begin() + (i + 1) * bs - 1024, data.begin() + (i + 1) * bs));
    }
    s.run(0.5);
    EXPECT_EQ(Bytes(s.mem.begin(), s.mem.begin() + data.size()), data);
    auto end = s.exchange(command(ESP_FLASH_END, words({ 1 })), 0.05);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_TRUE(end[0].ok());
}

// The stub has two frame slots, and a data block keeps its slot until its
// flash work is done: a third frame arriving meanwhile is lost, as on the chip.
TEST(StubPace, AFrameFindingBothSlotsBusyIsLost)
{
    ChipConfig cfg;
    cfg.pace = true;
    Sim s(cfg);
    startGenuine(s);
    const uint32_t bs = STUB_FLASH_WRITE_SIZE;
    Reader rd;
    s.send(command(ESP_FLASH_BEGIN, words({ bs, 1, bs, 0 })));
    waitFrames(s, rd, 1, 0.1);
    ASSERT_TRUE(rd.responses().at(0).ok());

    // The block, then two register reads right behind it.
    Bytes burst = blockCommand(ESP_FLASH_DATA, pattern(bs, 4), 0);
    for (uint32_t addr : { kUartDateReg, kEfuse0 }) {
        Bytes r = command(ESP_READ_REG, words({ addr }));
        burst.insert(burst.end(), r.begin(), r.end());
    }
    s.send(burst);
    waitFrames(s, rd, 4, 3.0);
    auto rs = rd.responses();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[1].op, ESP_FLASH_DATA);
    EXPECT_EQ(rs[2].op, ESP_READ_REG);
    EXPECT_EQ(rs[2].value, kUartDateValue); // the first read, answered after the block's writes

    // The stub goes on answering.
    Reader again;
    s.send(command(ESP_READ_REG, words({ kUartDateReg })));
    waitFrames(s, again, 1, 0.1);
    ASSERT_EQ(again.responses().size(), 1u);
    EXPECT_EQ(again.responses()[0].value, kUartDateValue);
}

// The receive interrupt answers a complete data block itself: the answer
// leaves when the block has arrived, even while the main loop is inside the
// 64 KB block erase (0.15 s) it started ahead of the data.
TEST(StubPace, DataBlockIsAnsweredWhileTheMainLoopErases)
{
    ChipConfig cfg;
    cfg.pace = true;
    Sim s(cfg);
    startGenuine(s);
    const uint32_t bs = STUB_FLASH_WRITE_SIZE;
    const Bytes z = deflate(pattern(0x20000, 6));
    ASSERT_GT(z.size(), 1000u);
    Reader rd;
    s.send(command(ESP_FLASH_DEFL_BEGIN, words({ 0x20000, uint32_t((z.size() + bs - 1) / bs), bs, 0x10000 })));
    const double begun = waitFrames(s, rd, 1, 0.1);
    ASSERT_TRUE(rd.responses().at(0).ok());

    // A short first block (about 90 ms on the line) arrives during the erase.
    Bytes req = blockCommand(ESP_FLASH_DEFL_DATA, Bytes(z.begin(), z.begin() + 1000), 0);
    const double arrived = s.t + req.size() * 10.0 / 115200;
    s.send(req);
    const double answered = waitFrames(s, rd, 2, 1.0);
    ASSERT_EQ(rd.frames.size(), 2u);
    EXPECT_TRUE(rd.responses().back().ok());
    EXPECT_GE(answered, arrived);
    EXPECT_LT(answered, arrived + 0.01);
    EXPECT_LT(answered, begun + 0.15) << "the answer waited for the erase";
}

TEST(StubPace, EraseRegionIsAnsweredAfterTheErase)
{
    ChipConfig cfg;
    cfg.pace = true;
    Sim s(cfg);
    startGenuine(s);
    Reader rd;
    // One aligned 64 KiB block (0.15 s) and one sector (0.045 s).
    s.send(command(ESP_ERASE_REGION, words({ 0x10000, 0x11000 })));
    const double sent = s.t;
    const double answered = waitFrames(s, rd, 1, 2.0);
    ASSERT_EQ(rd.responses().size(), 1u);
    EXPECT_TRUE(rd.responses()[0].ok());
    EXPECT_GE(answered - sent, 0.195);
    EXPECT_LT(answered - sent, 0.25);
}

// Work inside the chip (MD5, the blank scan, compressing, reading the flash into
// the stub) costs the chip time the README's table gives; the bounds here are a
// little below that model, and far above the line time of the exchange. Without
// --pace the same exchanges take no simulated time to speak of.
struct ChipWorkCase {
    const char* name;
    uint8_t op;
    Bytes args;
    double atLeast; // simulated seconds under --pace
};

class StubChipWork : public ::testing::TestWithParam<bool> { };

// Sends the request and steps the clock until it is answered in full; a streamed
// read is acknowledged as a host does and its stream is returned, then its MD5.
double exchangeWork(Sim& s, const ChipWorkCase& c, Bytes& stream, Bytes& answer)
{
    const double start = s.t;
    Reader rd;
    s.send(command(c.op, c.args));
    const bool streamed = c.op == ESP_READ_FLASH || c.op == ESP_READ_FLASH_DEFL;
    const uint32_t packet = streamed ? c.args[8] | c.args[9] << 8 : 0;
    size_t seen = 0;
    bool streamEnded = !streamed;
    for (double end = s.t + 30; s.t < end;) {
        rd.feed(s.run(0.002));
        for (; seen < rd.frames.size(); ++seen) {
            if (seen == 0) {
                EXPECT_EQ(rd.responses().at(0).op, c.op);
                EXPECT_TRUE(rd.responses().at(0).ok());
                if (!streamed) {
                    answer = rd.responses().at(0).data;
                    return s.t - start;
                }
                continue;
            }
            const Bytes& f = rd.frames[seen];
            if (streamEnded) {
                answer = f; // the range's MD5
                return s.t - start;
            }
            stream.insert(stream.end(), f.begin(), f.end());
            s.send(frame(words({ uint32_t(stream.size()) })));
            streamEnded = f.size() < packet;
        }
    }
    ADD_FAILURE() << c.name << ": no complete answer";
    return s.t - start;
}

TEST_P(StubChipWork, WorkInsideTheChipTakesItsTimeOnlyUnderPace)
{
    const uint32_t MiB = 1u << 20;
    const ChipWorkCase cases[] = {
        // SPI reads 0.47 s, MD5 0.30 s.
        { "MD5 of 1 MB", ESP_SPI_FLASH_MD5, words({ 0, MiB, 0, 0 }), 0.7 },
        // SPI reads 1.9 s; the blank scan of 3 MB 0.08 s; the MD5 of the 1.25 MB in use
        // 0.37 s.
        { "blank map of 4 MB", ESP_BLANK_MAP, words({ 0, 4 * MiB }), 2.2 },
        // 256 KB of zeros: deflate and MD5 1.28 s, SPI reads 0.12 s; the stream is
        // 2 KB (0.2 s of line at 115200).
        { "compressed read of 256 KB", ESP_READ_FLASH_DEFL, words({ MiB, MiB / 4, 4096, 2 }), 1.0 },
    };
    const bool paced = GetParam();
    for (const ChipWorkCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChipConfig cfg;
        cfg.pace = paced;
        Sim s(cfg, 4 * MiB);
        const Bytes firmware = pattern(MiB, 5);
        std::copy(firmware.begin(), firmware.end(), s.mem.begin());
        std::fill(s.mem.begin() + MiB, s.mem.begin() + MiB + MiB / 4, 0);
        startGenuine(s);
        Bytes stream, answer;
        const double took = exchangeWork(s, c, stream, answer);
        if (paced)
            EXPECT_GE(took, c.atLeast);
        else
            EXPECT_LT(took, 0.1); // simulated time: the same answers at once
        // The answers are right either way.
        if (c.op == ESP_SPI_FLASH_MD5) {
            ASSERT_EQ(answer.size(), 18u);
            EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 16), md5(s.mem.data(), MiB));
        } else if (c.op == ESP_BLANK_MAP) {
            ASSERT_EQ(answer.size(), 128u + 16u + 2u);
            EXPECT_EQ(Bytes(answer.begin() + 128, answer.begin() + 144), md5(s.mem.data(), MiB + MiB / 4));
            // Pieces 0-255 hold the firmware and the zeros up to piece 319: not blank.
            EXPECT_EQ(answer[0], 0x00);
            EXPECT_EQ(answer[39], 0x00);
            EXPECT_EQ(answer[40], 0xFF);
            EXPECT_EQ(answer[127], 0xFF);
        } else {
            Bytes plain(MiB / 4 + 1);
            uLongf n = uLongf(plain.size());
            ASSERT_EQ(uncompress(plain.data(), &n, stream.data(), uLong(stream.size())), Z_OK);
            EXPECT_EQ(n, MiB / 4);
            EXPECT_TRUE(std::all_of(plain.begin(), plain.begin() + n, [](uint8_t b) { return b == 0; }));
            EXPECT_EQ(answer, md5(s.mem.data() + MiB, MiB / 4));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pace, StubChipWork, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "paced" : "unpaced"; });

// A compressed read at 921600: the stub tops the UART's FIFO up while it reads
// and deflates, so the line keeps going meanwhile and the read takes well under
// the sum of its chip time and its line time (without that it takes the sum).
// Chip time from the README's table: MD5 14.7 and deflate 240 instructions per
// byte at 52 MHz, SPI reads of 32 bytes at 20 MHz.
TEST(StubPace, CompressedReadKeepsTheLineBusyWhileItDeflates)
{
    const uint32_t len = 512u << 10;
    ChipConfig cfg;
    cfg.pace = true;
    Sim s(cfg, 4u << 20);
    const QByteArray fw = firmwareLikeBytes(int(len), 1234, 5, false, "\x00\x00\x00\x00");
    std::copy(fw.begin(), fw.end(), s.mem.begin());
    startGenuine(s);
    Reader baud;
    s.send(command(ESP_CHANGE_BAUDRATE, words({ 921600, 115200 })));
    waitFrames(s, baud, 1, 0.1);
    ASSERT_EQ(baud.responses().size(), 1u);
    s.run(0.01);
    s.chip.setHostBaud(921600, s.t);

    const double start = s.t;
    s.send(command(ESP_READ_FLASH_DEFL, words({ 0, len, 4096, 64 })));
    Reader rd;
    Bytes stream, digest;
    size_t seen = 0, lineBytes = 0;
    bool ended = false;
    while (digest.empty() && s.t < start + 30) {
        const Bytes got = s.run(0.001);
        lineBytes += got.size();
        rd.feed(got);
        for (; seen < rd.frames.size(); ++seen) {
            const Bytes& f = rd.frames[seen];
            if (seen == 0) {
                ASSERT_EQ(rd.responses().at(0).op, ESP_READ_FLASH_DEFL);
                ASSERT_TRUE(rd.responses().at(0).ok());
            } else if (ended) {
                digest = f;
            } else {
                stream.insert(stream.end(), f.begin(), f.end());
                s.send(frame(words({ uint32_t(stream.size()) })));
                ended = f.size() < 4096;
            }
        }
    }
    const double took = s.t - start;
    ASSERT_EQ(digest, md5(s.mem.data(), len));
    Bytes plain(len + 1);
    uLongf n = uLongf(plain.size());
    ASSERT_EQ(uncompress(plain.data(), &n, stream.data(), uLong(stream.size())), Z_OK);
    ASSERT_EQ(n, len);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + n, s.mem.begin()));

    const double chip = len * (14.7 + 240.0) / 52e6 + (len / 32 * 32.0 + len * 8.0) / 20e6;
    const double line = lineBytes * 10.0 / 921600;
    EXPECT_GT(stream.size(), len / 2); // the line is the longer part
    EXPECT_GE(took, line);
    EXPECT_LE(took, 0.85 * (chip + line)) << "chip " << chip << " s, line " << line << " s";
}

// --stub-lacks: a stub from before a command answers it as any opcode it does not
// know, and everything else as usual.
TEST(StubLacks, AnswersAsTheStubAnswersAnUnknownOpcode)
{
    Sim plain;
    startGenuine(plain);
    const Response unknown = plain.one(0x5F, words({ 0, 0x1000 }));
    ASSERT_EQ(unknown.data, (Bytes { 1, STUB_ERR_INVALID_COMMAND }));

    ChipConfig cfg;
    cfg.stubLacksOp = ESP_BLANK_MAP;
    Sim s(cfg);
    startGenuine(s);
    const Response lacked = s.one(ESP_BLANK_MAP, words({ 0, 0x1000 }));
    EXPECT_EQ(lacked.dir, unknown.dir);
    EXPECT_EQ(lacked.op, ESP_BLANK_MAP);
    EXPECT_EQ(lacked.value, unknown.value);
    EXPECT_EQ(lacked.data, unknown.data);
    const Response md = s.one(ESP_SPI_FLASH_MD5, words({ 0, 0x1000, 0, 0 }));
    ASSERT_TRUE(md.ok());
    EXPECT_EQ(Bytes(md.data.begin(), md.data.end() - 2), md5(s.mem.data(), 0x1000));
}

} // namespace
