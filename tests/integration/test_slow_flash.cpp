// A flash part at its datasheet maxima (devsim --flash-timing max, time charged with
// --pace): a highly compressible 1 MB image reaches the stub in a few blocks, and the
// stub then erases and programs for most of a minute before it can hash. The engine's
// timeouts must allow for that, through both stubs.
#include "harness.h"

#include <gtest/gtest.h>

namespace {

class SlowFlash : public ::testing::TestWithParam<const char*> { };

TEST_P(SlowFlash, CompressibleMegabyteCompletesAndVerifies)
{
    DevSim::Options o;
    o.extraArgs << "--chip" << GetParam() << "--pace"
                << "--flash-timing"
                << "max";
    DevSim sim(o);
    QByteArray image(1 << 20, '\0');
    for (int i = 0; i < image.size(); i += 4096)
        image[i] = static_cast<char>(i >> 12); // one byte per sector: still compresses to a few KB
    writeFile(sim.path("image.bin"), image);
    const RunResult r = runRomflash(
        { "--chip", GetParam(), "--port", sim.rfc2217(), "write_flash", "0x100000", sim.path("image.bin") }, 300000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Hash of data verified."), std::string::npos) << r.out;
    EXPECT_TRUE(sim.flash().mid(0x100000, image.size()) == image);
}

INSTANTIATE_TEST_SUITE_P(Stubs, SlowFlash, ::testing::Values("esp8266", "esp32"));

} // namespace
