// A flash chip smaller than its identification claims: devsim's part reports 2 MB but
// its array holds 1 MB, so a write at 0x1FC000 would land on 0xFC000. The engine must
// find that before anything is erased, and leave a genuine 2 MB part alone.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

constexpr int kClaimed = 2 << 20;
constexpr int kHigh = 0x1FC000, kLanding = 0xFC000, kImage = 0x4000;

struct Case {
    const char* name;
    const char* chip;
    bool stub;
    bool wraps; // --flash-array-size 1MB
    bool erased; // the board is empty: nothing to tell a wrap by
};

// Every loader but the ESP8266 ROM's can hash the flash.
bool hashes(const Case& c)
{
    return c.stub || std::string(c.chip) == "esp32";
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Firmware at the bottom and just below 1 MB (where a wrapped write would land).
QByteArray boardFlash(bool erased)
{
    QByteArray f(kClaimed, '\xFF');
    if (erased)
        return f;
    f.replace(0, 0x30000, firmwareLike(0x30000, 7));
    f.replace(kLanding, kImage, firmwareLike(kImage, 8));
    return f;
}

class WrappingFlash : public ::testing::TestWithParam<Case> {
protected:
    DevSim::Options options() const
    {
        const Case& c = GetParam();
        DevSim::Options o;
        o.flashSize = "2MB";
        o.initialFlash = boardFlash(c.erased);
        o.extraArgs << "--chip" << c.chip;
        if (c.wraps)
            o.extraArgs << "--flash-array-size"
                        << "1MB";
        return o;
    }
    QStringList prefix(const DevSim& sim) const
    {
        QStringList a { "--chip", GetParam().chip, "--port", sim.rfc2217() };
        if (!GetParam().stub)
            a << "--no-stub";
        return a;
    }
};

const char* const kRefusal = "The flash chip reports 2MB but seems to hold only 1MB";

TEST_P(WrappingFlash, WriteAboveTheRealSizeStopsBeforeWriting)
{
    const Case& c = GetParam();
    DevSim sim(options());
    const QByteArray before = sim.flash();
    const QByteArray image = firmwareLike(kImage, 99);
    writeFile(sim.path("image.bin"), image);
    const RunResult r
        = runRomflash(prefix(sim) << "write_flash" << QString::number(kHigh) << sim.path("image.bin"), 120000);
    const QByteArray after = sim.flash();
    const std::string all = r.out + r.err;
    if (c.wraps && !c.erased && hashes(c)) {
        EXPECT_EQ(r.exitCode, 2) << all;
        EXPECT_TRUE(contains(all, kRefusal)) << all;
        EXPECT_TRUE(contains(all, "a write at 0x001fc000 would overwrite 0x000fc000")) << all;
        EXPECT_TRUE(after == before) << "the flash changed";
        return;
    }
    ASSERT_EQ(r.exitCode, 0) << all;
    EXPECT_FALSE(contains(all, "seems to hold only")) << all;
    EXPECT_TRUE(after.mid(kHigh, kImage) == image);
    if (hashes(c))
        EXPECT_TRUE(contains(r.out, "Hash of data verified.")) << r.out;
    else
        EXPECT_TRUE(contains(r.out, "cannot check that the flash really holds 2MB")) << r.out;
    if (c.wraps) // the part decodes 20 address bits: the write landed 1 MB lower
        EXPECT_TRUE(after.mid(kLanding, kImage) == image) << "the write did not wrap";
    else
        EXPECT_TRUE(after.left(kHigh) == before.left(kHigh)) << "bytes below the write changed";
}

TEST_P(WrappingFlash, FlashIdTellsOfTheWrap)
{
    const Case& c = GetParam();
    DevSim sim(options());
    const RunResult r = runRomflash(prefix(sim) << "flash_id", 60000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Detected flash size: 2MB")) << r.out;
    if (c.wraps && !c.erased && hashes(c))
        EXPECT_TRUE(contains(r.out, "Warning: the flash seems to hold only 1MB: from 0x00100000 up")) << r.out;
    else
        EXPECT_FALSE(contains(r.out, "seems to hold only")) << r.out;
}

// The ESP8266 ROM can neither read nor hash the flash: it warns and writes (through
// the wrap). An empty board mirrors trivially and is not refused.
const Case kCases[] = {
    { "Esp8266StubWraps", "esp8266", true, true, false },
    { "Esp8266StubGenuine", "esp8266", true, false, false },
    { "Esp8266StubWrapsErased", "esp8266", true, true, true },
    { "Esp32StubWraps", "esp32", true, true, false },
    { "Esp32StubGenuine", "esp32", true, false, false },
    { "Esp32RomWraps", "esp32", false, true, false },
    { "Esp8266RomWraps", "esp8266", false, true, false },
};

INSTANTIATE_TEST_SUITE_P(
    Parts, WrappingFlash, ::testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

} // namespace
