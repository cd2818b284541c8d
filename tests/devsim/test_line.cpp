// The serial line pieces: UART rate mismatch and the RFC 2217 server.
#include "rfc2217.h"
#include "slip.h"
#include "uart.h"

#include <gtest/gtest.h>

#include <string>

using namespace devsim;

namespace {

Bytes b(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

TEST(Uart, SameRateWithinToleranceIsExact)
{
    Bytes data = b("\r\n ets Jan  8 2013\xc0\xff");
    EXPECT_EQ(resampleUart(data, 115200, 115200), data);
    EXPECT_EQ(resampleUart(data, 115274, 115200), data);
    EXPECT_EQ(resampleUart(data, 74928, 74880), data);
}

TEST(Uart, WrongRateGarblesDeterministically)
{
    Bytes data = b("\r\n ets Jan  8 2013,rst cause:2, boot mode:(3,6)\r\n");
    for (auto [tx, rx] : { std::pair<double, double> { 74880, 115200 }, { 115200, 74880 }, { 115200, 9600 } }) {
        Bytes seen = resampleUart(data, tx, rx);
        EXPECT_NE(seen, data) << tx << "->" << rx;
        EXPECT_EQ(seen, resampleUart(data, tx, rx));
    }
    // A slow sender seen by a fast receiver yields more (wrong) bytes, a fast
    // one seen by a slow receiver fewer.
    EXPECT_GT(resampleUart(data, 74880, 115200).size(), 0u);
    EXPECT_LT(resampleUart(data, 115200, 9600).size(), data.size());
}

TEST(Uart, SingleByteSampledByHand)
{
    // 0x0F at 74880 read at 115200. On the line: start 0, data 1,1,1,1,0,0,0,0
    // (LSB first), stop 1. A read bit lasts 0.65 sent bits, so read data bit i
    // is sampled at (1.5 + i) * 0.65 sent bits: 0.98, 1.63, 2.28, 2.93, 3.58,
    // 4.23, 4.88, 5.53 -> line slots 0,1,2,2,3,4,4,5 (slot 0 is the start bit)
    // -> levels 0,1,1,1,1,1,1,0 -> 0x7E; nothing after it looks like a start.
    EXPECT_EQ(resampleUart(Bytes { 0x0F }, 74880, 115200), (Bytes { 0x7E }));
}

TEST(Slip, BrokenOrOversizedFramesAreDroppedAndTheNextOneCounts)
{
    auto decode = [](const Bytes& wire) {
        SlipDecoder d;
        std::vector<Bytes> out;
        for (uint8_t x : wire)
            if (d.feed(x))
                out.push_back(d.packet());
        return out;
    };
    EXPECT_EQ(decode({ 0xC0, 0xDB, 0xDD, 0xDB, 0xDC, 0xC0 }), (std::vector<Bytes> { { 0xDB, 0xC0 } }));
    EXPECT_EQ(decode({ 0xC0, 0x01, 0xDB, 0x02, 0xC0, 0xC0, 0x03, 0xC0 }), (std::vector<Bytes> { { 0x03 } }));
    Bytes huge { 0xC0 };
    huge.insert(huge.end(), 70000, 0x11);
    huge.insert(huge.end(), { 0xC0, 0xC0, 0x04, 0xC0 });
    EXPECT_EQ(decode(huge), (std::vector<Bytes> { { 0x04 } }));
    EXPECT_EQ(slipEncode({ 0xDB, 0xC0 }), (Bytes { 0xC0, 0xDB, 0xDD, 0xDB, 0xDC, 0xC0 }));
}

struct Events {
    Bytes data;
    std::vector<uint32_t> bauds;
    std::vector<std::pair<bool, bool>> lines;
    std::vector<std::pair<bool, bool>> purges;
};

ComPortServer makeServer(Events& ev)
{
    ComPortServer::Handlers h;
    h.data = [&ev](const Bytes& d) { ev.data.insert(ev.data.end(), d.begin(), d.end()); };
    h.baud = [&ev](uint32_t v) { ev.bauds.push_back(v); };
    h.lines = [&ev](bool d, bool r) { ev.lines.push_back({ d, r }); };
    h.purge = [&ev](bool c, bool h) { ev.purges.push_back({ c, h }); };
    return ComPortServer(h);
}

void feed(ComPortServer& s, const Bytes& in)
{
    s.feed(in.data(), in.size());
}

TEST(ComPort, NegotiatesOnlyWhatItSupportsAndNeverLoops)
{
    Events ev;
    ComPortServer s = makeServer(ev);
    feed(s, { 255, 251, 44, 255, 253, 44, 255, 251, 0, 255, 253, 3 });
    EXPECT_EQ(s.takeOutput(), (Bytes { 255, 253, 44, 255, 251, 44, 255, 253, 0, 255, 251, 3 }));
    // Repeating an agreed option needs no answer; unknown ones are refused.
    feed(s, { 255, 251, 44, 255, 251, 1, 255, 253, 24 });
    EXPECT_EQ(s.takeOutput(), (Bytes { 255, 254, 1, 255, 252, 24 }));
    feed(s, { 255, 252, 44 });
    EXPECT_EQ(s.takeOutput(), (Bytes { 255, 254, 44 }));
}

TEST(ComPort, SettingsAreAnsweredWithServerCodes)
{
    Events ev;
    ComPortServer s = makeServer(ev);
    // SET-BAUDRATE 74880 (0x00012480), split across two reads.
    feed(s, { 255, 250, 44, 1, 0, 1 });
    feed(s, { 0x24, 0x80, 255, 240 });
    EXPECT_EQ(ev.bauds, (std::vector<uint32_t> { 74880 }));
    EXPECT_EQ(s.takeOutput(), (Bytes { 255, 250, 44, 101, 0, 1, 0x24, 0x80, 255, 240 }));
    // Query (0) answers with the current rate and changes nothing.
    feed(s, { 255, 250, 44, 1, 0, 0, 0, 0, 255, 240 });
    EXPECT_EQ(s.takeOutput(), (Bytes { 255, 250, 44, 101, 0, 1, 0x24, 0x80, 255, 240 }));
    EXPECT_EQ(ev.bauds.size(), 1u);

    struct {
        uint8_t code;
        std::pair<bool, bool> lines;
    } controls[] = { { 8, { true, false } }, { 11, { true, true } }, { 9, { false, true } }, { 12, { false, false } } };
    for (auto c : controls) {
        feed(s, { 255, 250, 44, 5, c.code, 255, 240 });
        EXPECT_EQ(ev.lines.back(), c.lines) << int(c.code);
        EXPECT_EQ(s.takeOutput(), (Bytes { 255, 250, 44, 105, c.code, 255, 240 }));
    }
    feed(s, { 255, 250, 44, 5, 7, 255, 240 }); // DTR state request
    EXPECT_EQ(s.takeOutput(), (Bytes { 255, 250, 44, 105, 9, 255, 240 }));

    feed(s, { 255, 250, 44, 2, 8, 255, 240, 255, 250, 44, 3, 1, 255, 240, 255, 250, 44, 4, 1, 255, 240 });
    EXPECT_EQ(s.takeOutput(),
        (Bytes { 255, 250, 44, 102, 8, 255, 240, 255, 250, 44, 103, 1, 255, 240, 255, 250, 44, 104, 1, 255, 240 }));

    feed(s, { 255, 250, 44, 12, 1, 255, 240, 255, 250, 44, 12, 2, 255, 240 });
    EXPECT_EQ(ev.purges, (std::vector<std::pair<bool, bool>> { { false, true }, { true, false } }));
    EXPECT_EQ(s.takeOutput(), (Bytes { 255, 250, 44, 112, 1, 255, 240, 255, 250, 44, 112, 2, 255, 240 }));
}

TEST(ComPort, IacIsDoubledBothWays)
{
    Events ev;
    ComPortServer s = makeServer(ev);
    feed(s, { 0xC0, 255, 255, 0x01, 255, 241, 0x02 });
    EXPECT_EQ(ev.data, (Bytes { 0xC0, 0xFF, 0x01, 0x02 }));
    s.sendData({ 0x00, 0xFF, 0xC0 });
    EXPECT_EQ(s.takeOutput(), (Bytes { 0x00, 0xFF, 0xFF, 0xC0 }));
    // A rate containing 0xFF is escaped inside the subnegotiation too.
    feed(s, { 255, 250, 44, 1, 0, 0, 0xFF, 0xFF, 0x10, 255, 240 });
    EXPECT_EQ(ev.bauds.back(), 0xFF10u);
    EXPECT_EQ(s.takeOutput(), (Bytes { 255, 250, 44, 101, 0, 0, 0xFF, 0xFF, 0x10, 255, 240 }));
}

} // namespace
