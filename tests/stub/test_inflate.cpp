// The streaming inflater on its own: zlib streams of every level, fed in
// random pieces, with the unconsumed tail carried into the next piece the way
// the stub carries it from one data block to the next.
#include <gtest/gtest.h>

#include <random>

#include "harness.h"

extern "C" {
#include "inflate.h"
}

namespace {

struct InflateOutcome {
    int last = INFL_NEED_INPUT;
    Bytes out;
    size_t maxCarry = 0;
};

// Feeds `z` in pieces of random size (1..maxPiece), draining the window in
// random amounts so that wrap-around and output-full stops are exercised.
InflateOutcome inflatePieces(const Bytes& z, uint32_t seed, size_t maxPiece)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> window(INFL_WINDOW_SIZE);
    inflater s;
    infl_init(&s, window.data());
    InflateOutcome o;
    Bytes pending; // carried tail plus the new piece
    size_t pos = 0;
    for (int guard = 0; guard < 10000000; ++guard) {
        if (pos < z.size() && (pending.empty() || rng() % 2)) {
            size_t n = std::min(z.size() - pos, size_t(1 + rng() % maxPiece));
            pending.insert(pending.end(), z.begin() + pos, z.begin() + pos + n);
            pos += n;
        }
        uint32_t used = 0;
        uint32_t quota = 1 + rng() % 9000;
        o.last = infl_run(&s, pending.data(), uint32_t(pending.size()), &used, quota);
        pending.erase(pending.begin(), pending.begin() + used);
        // Drain some or all of the produced output.
        uint32_t avail = s.total_out - s.flushed;
        uint32_t take = (o.last == INFL_OUTPUT_FULL || rng() % 2) ? avail : avail / 2;
        for (uint32_t i = 0; i < take; ++i)
            o.out.push_back(window[(s.flushed + i) & INFL_WINDOW_MASK]);
        s.flushed += take;
        if (o.last == INFL_NEED_INPUT)
            o.maxCarry = std::max(o.maxCarry, pending.size());
        if (o.last == INFL_DONE || o.last == INFL_ERROR)
            break;
        if (o.last == INFL_NEED_INPUT && pos == z.size())
            break; // truncated stream
    }
    for (uint32_t i = s.flushed; i != s.total_out; ++i)
        o.out.push_back(window[i & INFL_WINDOW_MASK]);
    return o;
}

struct Kind {
    const char* name;
    Bytes (*make)(size_t, uint32_t);
};

Bytes zeros(size_t n, uint32_t)
{
    return Bytes(n, 0);
}

const Kind kinds[] = { { "random", randomBytes }, { "firmware", firmwareLike }, { "zeros", zeros } };

class InflateLevels : public ::testing::TestWithParam<int> { };

TEST_P(InflateLevels, MatchesZlibForEveryKindAndChunking)
{
    int level = GetParam();
    for (const Kind& k : kinds) {
        for (size_t size : { size_t(0), size_t(1), size_t(1000), size_t(70001), size_t(300000) }) {
            Bytes data = k.make(size, uint32_t(size * 7 + level));
            Bytes z = zlibCompress(data, level);
            for (size_t maxPiece : { size_t(1), size_t(7), size_t(700), size_t(16384) }) {
                if (maxPiece == 1 && size > 70001)
                    continue; // byte-by-byte over 300 KB adds nothing but time
                InflateOutcome o = inflatePieces(z, uint32_t(level * 1000 + maxPiece), maxPiece);
                ASSERT_EQ(o.last, INFL_DONE) << k.name << " size " << size << " piece " << maxPiece;
                ASSERT_TRUE(o.out == data) << k.name << " size " << size << " piece " << maxPiece;
                EXPECT_LE(o.maxCarry, INFL_MAX_STEP_INPUT);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, InflateLevels, ::testing::Range(0, 10));

TEST(Inflate, DetectsDamagedStreams)
{
    Bytes data = firmwareLike(50000, 3);
    Bytes z = zlibCompress(data, 9);

    Bytes badAdler = z;
    badAdler.back() ^= 1;
    EXPECT_EQ(inflatePieces(badAdler, 1, 999).last, INFL_ERROR);

    Bytes badHeader = z;
    badHeader[0] = 0x79; // compression method 9
    EXPECT_EQ(inflatePieces(badHeader, 1, 999).last, INFL_ERROR);

    Bytes badCheck = z;
    badCheck[1] ^= 1; // header check bits no longer a multiple of 31
    EXPECT_EQ(inflatePieces(badCheck, 1, 999).last, INFL_ERROR);

    Bytes truncated(z.begin(), z.end() - 10);
    InflateOutcome t = inflatePieces(truncated, 1, 999);
    EXPECT_EQ(t.last, INFL_NEED_INPUT);

    // Reserved block type 3 right after the header.
    Bytes reserved { 0x78, 0x9C, 0x07 };
    EXPECT_EQ(inflatePieces(reserved, 1, 999).last, INFL_ERROR);

    // A stored block whose length check fails.
    Bytes stored { 0x78, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o' };
    EXPECT_EQ(inflatePieces(stored, 1, 999).last, INFL_ERROR);

    // Random garbage after a valid header must never be taken as good data.
    for (uint32_t seed = 0; seed < 200; ++seed) {
        Bytes g = randomBytes(3000, seed);
        g[0] = 0x78;
        g[1] = 0x9C;
        EXPECT_NE(inflatePieces(g, seed, 512).last, INFL_DONE) << seed;
    }
}

TEST(Inflate, DistanceBeforeStartIsAnError)
{
    // Fixed-Huffman block: match length 3 at distance 1 with no output before it.
    // Bits (LSB first): BFINAL=1, BTYPE=01, then length code 257 (0000001, 7 bits),
    // distance code 0 (00000, 5 bits).
    Bytes z { 0x78, 0x01, 0x03, 0x02, 0x00, 0x00 };
    EXPECT_EQ(inflatePieces(z, 1, 999).last, INFL_ERROR);
}

} // namespace
