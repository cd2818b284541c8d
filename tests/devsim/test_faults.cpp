// Injected faults: the damaged line and the command faults of the chip model.
#include "faults.h"
#include "options.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace devsimtest;
using devsim::FaultyLine;
using devsim::LineFaults;
using devsim::Mode;

namespace {

// The values wrap after 255, so byte 256 is 0 again. Neighbouring bytes always differ, which makes
// a lost byte show up as a jump.
Bytes counting(size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t(0));
    return b;
}

// Feeds the bytes one call at a time, as the server loop would.
Bytes passAll(FaultyLine& line, const Bytes& in, double now = 0)
{
    Bytes out;
    // Each call gets seven bytes and the last one what remains: 1000 bytes make 142 full calls and
    // one of six. All calls carry the same time.
    for (size_t i = 0; i < in.size(); i += 7) {
        Bytes part(in.begin() + i, in.begin() + std::min(in.size(), i + 7));
        Bytes got = line.pass(part, now);
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

TEST(FaultyLine, WithoutFaultsBytesPassUnchanged)
{
    FaultyLine line;
    Bytes in = counting(1000);
    EXPECT_EQ(passAll(line, in), in);
    EXPECT_FALSE(line.hungUp());
}

struct RateCase {
    const char* name;
    // Chances per byte between 0 and 1, also used as the expected share of lost or damaged bytes.
    double drop, corrupt;
    // The number of leading bytes that must pass intact.
    uint64_t after;
};

class FaultyLineRates : public ::testing::TestWithParam<RateCase> { };

TEST_P(FaultyLineRates, SameSeedSameDamageAndNothingBeforeTheStart)
{
    const RateCase& c = GetParam();
    LineFaults f;
    f.dropRate = c.drop;
    f.corruptRate = c.corrupt;
    f.after = c.after;
    f.seed = 42;
    const Bytes in = counting(20000);
    // Two separate lines with equal settings must agree, so the damage may depend only on the
    // settings and the bytes' positions.
    FaultyLine a(f), b(f);
    Bytes outA = passAll(a, in), outB = passAll(b, in);
    EXPECT_EQ(outA, outB);
    // A new session meets the same faults again.
    a.restart();
    // This holds only if restart puts back both the random sequence and the byte count; otherwise
    // the second pass would meet other faults.
    EXPECT_EQ(passAll(a, in), outA);
    // The head before `after` is intact.
    ASSERT_GE(outA.size(), c.after);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + c.after, outA.begin()));
    // Only bytes after the intact head can be hit, so the rates are measured against these.
    const size_t tail = in.size() - c.after;
    // Drops shorten the stream by about rate x bytes.
    const double lost = double(in.size() - outA.size()) / tail;
    // The margin grows with the rate: for 0.1 it is 0.04, so between 6 and 14 percent may be lost.
    EXPECT_NEAR(lost, c.drop, 0.02 + c.drop * 0.2);
    // Once bytes are dropped, equal indexes no longer refer to the same byte, so damage is counted
    // only without drops.
    if (c.drop == 0) {
        // Same length: count damaged bytes, each a single flipped bit.
        size_t damaged = 0;
        for (size_t i = c.after; i < in.size(); ++i) {
            uint8_t x = in[i] ^ outA[i];
            if (x) {
                ++damaged;
                // x & (x - 1) clears the lowest set bit, so it is zero only if a single bit was
                // flipped: 0x10 & 0x0F is 0, but 0x18 & 0x17 is 0x10.
                EXPECT_EQ(x & (x - 1), 0) << "more than one bit flipped at " << i;
            }
        }
        EXPECT_NEAR(double(damaged) / tail, c.corrupt, 0.02 + c.corrupt * 0.2);
    }
    // Another seed damages other bytes.
    f.seed = 43;
    FaultyLine other(f);
    EXPECT_NE(passAll(other, in), outA);
}

// A replay meets the same faults at the same byte offsets however the bytes are cut
// into calls and whenever they come: the draws go by byte, not by call or time.
TEST(FaultyLine, SameFaultsWhateverTheTiming)
{
    LineFaults f;
    f.dropRate = 0.01;
    f.corruptRate = 0.01;
    f.after = 2000;
    f.seed = 17;
    const Bytes in = counting(30000);
    FaultyLine whole(f);
    const Bytes once = whole.pass(in, 0);
    // Without any damage the comparisons below would pass trivially.
    ASSERT_NE(once, in);
    // Single bytes, an odd size and a large one. With 4096 the first call already contains byte
    // 2000, where faults begin, so the start must be found inside a call.
    for (size_t cut : { size_t(1), size_t(13), size_t(4096) }) {
        FaultyLine line(f);
        Bytes out;
        double now = 0;
        for (size_t i = 0; i < in.size(); i += cut) {
            const Bytes part(in.begin() + long(i), in.begin() + long(std::min(in.size(), i + cut)));
            const Bytes got = line.pass(part, now);
            out.insert(out.end(), got.begin(), got.end());
            now += 0.37 * double(i % 5); // uneven gaps between calls
        }
        EXPECT_EQ(out, once) << "calls of " << cut << " bytes";
    }
}

// The case with both faults checks the loss rate and repeatability but skips the count of flipped
// bits.
INSTANTIATE_TEST_SUITE_P(Cases, FaultyLineRates,
    ::testing::Values(RateCase { "drop", 0.1, 0, 0 }, RateCase { "corrupt", 0, 0.05, 0 },
        RateCase { "corruptAfter", 0, 0.5, 3000 }, RateCase { "both", 0.2, 0.2, 100 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultyLine, StallHoldsBytesForItsTimeThenDeliversThemAll)
{
    LineFaults f;
    f.stallAfter = 10;
    f.stallSeconds = 2.0;
    FaultyLine line(f);
    const Bytes in = counting(30);
    Bytes got = line.pass(in, 5.0);
    EXPECT_EQ(got, Bytes(in.begin(), in.begin() + 10));
    // The stall begins when byte 10 is reached at time 5.0 and lasts 2 seconds, so release is due
    // at 7.0.
    EXPECT_DOUBLE_EQ(line.nextRelease(), 7.0);
    EXPECT_TRUE(line.pass({}, 6.9).empty());
    // A byte that arrives during the stall must queue behind the held ones and not overtake them.
    EXPECT_TRUE(line.pass({ 99 }, 6.99).empty());
    // Release happens at the due time itself, and an empty call is enough to collect the held
    // bytes.
    Bytes rest = line.pass({}, 7.0);
    Bytes want(in.begin() + 10, in.end());
    want.push_back(99);
    EXPECT_EQ(rest, want);
    // It stalls once per session.
    EXPECT_EQ(line.pass(counting(50), 8.0), counting(50));
    EXPECT_EQ(line.nextRelease(), FaultyLine::kNever);
}

TEST(FaultyLine, HangUpAfterExactlyNBytesUntilTheNextSession)
{
    LineFaults f;
    f.closeAfter = 25;
    FaultyLine line(f);
    // In calls of seven bytes the limit of 25 falls inside the fourth call, of which only four
    // bytes may pass.
    Bytes got = passAll(line, counting(100));
    EXPECT_EQ(got, counting(25));
    EXPECT_TRUE(line.hungUp());
    EXPECT_TRUE(line.pass(counting(5), 1).empty());
    line.restart();
    EXPECT_FALSE(line.hungUp());
    // 20 bytes stay under the limit of 25, so the line stays up only if restart has also reset the
    // count.
    EXPECT_EQ(line.pass(counting(20), 2), counting(20));
    EXPECT_FALSE(line.hungUp());
}

// --- command faults in the ROM loader

Bytes flashBegin(uint32_t size, uint32_t blocks, uint32_t offset)
{
    // The block size is fixed at 0x400, so size should be blocks * 0x400.
    return words({ size, blocks, 0x400, offset });
}

TEST(CommandFault, NthCommandOfTheOpcodeFailsOthersSucceed)
{
    ChipConfig cfg;
    cfg.failOp = ESP_READ_REG;
    // Counting starts at 1 and covers only commands with the opcode in failOp.
    cfg.failNth = 3;
    Sim s(cfg);
    for (int i = 1; i <= 5; ++i) {
        Response r = s.one(ESP_READ_REG, words({ 0x60000078 }));
        EXPECT_EQ(r.op, ESP_READ_REG);
        EXPECT_EQ(r.ok(), i != 3) << "read number " << i;
        if (i == 3)
            EXPECT_NE(r.error(), 0);
    }
    // A new session counts from the start.
    s.chip.restartFaults();
    // Two successes and then a failure show that the count went back to zero; five reads came
    // before.
    EXPECT_TRUE(s.one(ESP_READ_REG, words({ 0x60000078 })).ok());
    EXPECT_TRUE(s.one(ESP_READ_REG, words({ 0x60000078 })).ok());
    EXPECT_FALSE(s.one(ESP_READ_REG, words({ 0x60000078 })).ok());
}

TEST(CommandFault, FromTheNthOnEveryOneFails)
{
    ChipConfig cfg;
    cfg.failOp = ESP_READ_REG;
    cfg.failNth = 2;
    // Without this flag only the second read would fail; with it, reads 2, 3 and 4 do.
    cfg.failOnward = true;
    Sim s(cfg);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(s.one(ESP_READ_REG, words({ 0x60000078 })).ok(), i == 1) << "read number " << i;
}

TEST(CommandFault, FailedFlashDataBlockIsNotWritten)
{
    ChipConfig cfg;
    cfg.failOp = ESP_FLASH_DATA;
    cfg.failNth = 2;
    Sim s(cfg);
    ASSERT_TRUE(s.one(ESP_FLASH_BEGIN, flashBegin(0x800, 2, 0)).ok());
    Bytes a(0x400, 0x11), b(0x400, 0x22);
    // at(0) throws if there was no reply, which fails the test instead of reading past an empty
    // vector.
    EXPECT_TRUE(s.exchange(blockCommand(ESP_FLASH_DATA, a, 0)).at(0).ok());
    auto r = s.exchange(blockCommand(ESP_FLASH_DATA, b, 1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].ok());
    EXPECT_EQ(s.mem[0], 0x11);
    // The begin command erased both blocks, so 0xFF means that the refused block never reached the
    // flash.
    EXPECT_EQ(s.mem[0x400], 0xFF);
}

TEST(CommandFault, ResetDuringWriteDropsTheBlockAndRestartsTheChip)
{
    ChipConfig cfg;
    // Counts data blocks from 1, so the first block is still written and answered.
    cfg.resetDuringWrite = 2;
    Sim s(cfg);
    ASSERT_TRUE(s.one(ESP_FLASH_BEGIN, flashBegin(0x800, 2, 0)).ok());
    EXPECT_TRUE(s.exchange(blockCommand(ESP_FLASH_DATA, Bytes(0x400, 0x11), 0)).at(0).ok());
    // Sent without waiting for a reply; the output of the next half second is then searched for
    // responses, and none may be there.
    s.send(blockCommand(ESP_FLASH_DATA, Bytes(0x400, 0x22), 1));
    Bytes after = s.run(0.5);
    Reader rd;
    rd.feed(after);
    EXPECT_TRUE(rd.responses().empty()) << "the glitched block was answered";
    // Lines released: the chip boots the flash (no image there).
    EXPECT_EQ(s.chip.mode(), Mode::BootFailed);
    EXPECT_EQ(s.mem[0x400], 0xFF);
    // A reset into the loader works as ever.
    s.resetIntoLoader();
    EXPECT_EQ(s.chip.mode(), Mode::Download);
}

TEST(CommandFault, FlashIdIsReported)
{
    ChipConfig cfg;
    cfg.flashId = 0x123456;
    Sim s(cfg);
    // Reads 24 bits with no data out, so only the low 24 bits of the result are compared.
    EXPECT_EQ(s.spiCommand(0x9F, {}, 24) & 0xFFFFFF, 0x123456u);
}

// --- options

struct OptCase {
    std::vector<const char*> args;
    bool ok;
};

class FaultOptions : public ::testing::TestWithParam<OptCase> { };

TEST_P(FaultOptions, ParseOrRefuse)
{
    // parseOptions takes char**, hence the const_cast below. The pointers lead to string literals,
    // which must not be written to.
    std::vector<const char*> argv { "devsim", "--flash", "f.bin", "--pty" };
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    std::string err;
    auto o = devsim::parseOptions(int(argv.size()), const_cast<char**>(argv.data()), err);
    EXPECT_EQ(bool(o), GetParam().ok) << err;
}

// The rows mark the limits: a rate of 1 is accepted and 1.5 is not, and each stall option needs
// the other. A flash ID has at most 24 bits and an opcode at most 8. In --fail-command the count
// starts at 1, and a plus sign is valid only after a count.
INSTANTIATE_TEST_SUITE_P(Table, FaultOptions,
    ::testing::Values(OptCase { { "--drop-rate", "0.01", "--fault-after", "500", "--fault-seed", "7" }, true },
        OptCase { { "--corrupt-rate", "1" }, true }, OptCase { { "--corrupt-rate", "1.5" }, false },
        OptCase { { "--drop-rate", "-0.1" }, false }, OptCase { { "--drop-rate", "x" }, false },
        OptCase { { "--stall-after", "10", "--stall-ms", "500" }, true }, OptCase { { "--stall-after", "10" }, false },
        OptCase { { "--stall-ms", "10" }, false }, OptCase { { "--close-after", "0" }, true },
        OptCase { { "--reset-during-write", "0" }, false }, OptCase { { "--reset-during-write", "3" }, true },
        OptCase { { "--flash-id", "0x1640EF" }, true }, OptCase { { "--flash-id", "0x1000000" }, false },
        OptCase { { "--fail-command", "0x11" }, true }, OptCase { { "--fail-command", "0x11:4" }, true },
        OptCase { { "--fail-command", "0x11:0" }, false }, OptCase { { "--fail-command", "0x100" }, false },
        OptCase { { "--fail-command", "3:" }, false }, OptCase { { "--fail-command", "0x11:2+" }, true },
        OptCase { { "--fail-command", "0x11+" }, false }, OptCase { { "--fail-command", "0x11:+" }, false },
        OptCase { { "--fault-direction", "both" }, true }, OptCase { { "--fault-direction", "to-chip" }, true },
        OptCase { { "--fault-direction", "up" }, false }));

TEST(FaultOptions, ValuesLandInTheConfig)
{
    std::vector<const char*> argv { "devsim", "--flash", "f.bin", "--pty", "--fail-command", "0xD2:2", "--flash-id",
        "0xABCDEF", "--close-after", "99", "--fault-seed", "5", "--stub-fails" };
    std::string err;
    auto o = devsim::parseOptions(int(argv.size()), const_cast<char**>(argv.data()), err);
    ASSERT_TRUE(o) << err;
    EXPECT_EQ(o->chip.failOp, 0xD2);
    EXPECT_EQ(o->chip.failNth, 2u);
    // The argument 0xD2:2 has no trailing plus, so only the second command is to fail.
    EXPECT_FALSE(o->chip.failOnward);
    EXPECT_EQ(*o->chip.flashId, 0xABCDEFu);
    EXPECT_EQ(*o->line.closeAfter, 99u);
    EXPECT_EQ(o->line.seed, 5u);
    EXPECT_TRUE(o->chip.stubFails);
}

} // namespace
