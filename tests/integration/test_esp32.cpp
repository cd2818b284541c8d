// romflash against the simulated ESP32 boot ROM loader.
#include "harness.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace {

// Simulator options shared by the ESP32 tests. The MAC is given in upper case here, while the tool
// prints it in lower case, so the expected strings further down are lower case.
const QStringList kEsp32 { "--chip", "esp32", "--mac", "24:0A:C4:12:34:56" };

// Opens the command line for runs that stay on the ROM loader. Callers append the subcommand and
// its arguments; tests that need the stub or chip detection build their own list instead.
QStringList rom(const DevSim& sim)
{
    return { "--chip", "esp32", "--port", sim.rfc2217(), "--no-stub" };
}

// A small ESP32 image made by our own elf2image from the Xtensa-built fixture.
QByteArray esp32Image(const DevSim& sim)
{
    // The image stays in the simulator's directory under this name. Later commands pass
    // sim.path("app32.bin") again, so calling this function matters for the file as well as for
    // the returned bytes.
    const QString out = sim.path("app32.bin");
    const RunResult r
        = runRomflash({ "--chip", "esp32", "elf2image", "--output", out, QString(FIXTURES_DIR) + "/app32.elf" });
    // An ASSERT would not compile in a function that returns a value, so a failed conversion is
    // only recorded here.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return readFile(out);
}

} // namespace

TEST(Esp32Chip, DetectionDescriptionAndFeatures)
{
    struct Case {
        QStringList fuses;
        std::string description;
        std::string features;
    };
    // Each row pairs simulated fuses, and in the last row a register, with the text they must
    // produce. The empty list covers the simulator's defaults.
    const Case cases[] = {
        { {}, "ESP32D0WDQ6 (revision 1)", "WiFi, BT, Dual Core, Coding Scheme None" },
        { { "--efuse", "3=0x8A00", "--efuse", "5=0x100000" }, "ESP32-PICO-D4 (revision 2)",
            "WiFi, BT, Dual Core, Embedded Flash, Coding Scheme None" },
        { { "--efuse", "3=0xB003", "--efuse", "5=0x100000", "--reg", "0x3FF6607C=0x80000000", "--efuse", "6=1" },
            "ESP32D0WDQ6 (revision 3)", "WiFi, Single Core, 160MHz, Coding Scheme 3/4" },
    };
    for (const Case& c : cases) {
        // The fuses are handed over when the simulator is built, so each row gets its own.
        DevSim sim(DevSim::Options { kEsp32 + c.fuses, {}, "4MB" });
        // No --chip is given, because the run has to detect the chip itself. That is why rom() is
        // not used here.
        const RunResult r = runRomflash({ "--port", sim.rfc2217(), "--no-stub", "read_mac" });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "Detecting chip type... ESP32\n");
        // The newline closes the match, so extra text after the revision, or after the last
        // feature below, fails the test.
        EXPECT_HAS(r.out, "Chip is " + c.description + "\n");
        EXPECT_HAS(r.out, "Features: " + c.features + "\n");
        EXPECT_HAS(r.out, "Crystal is 40MHz");
        EXPECT_HAS(r.out, "MAC: 24:0a:c4:12:34:56");
    }
}

TEST(Esp32Chip, ChipIdFallsBackToMacAndFlashId)
{
    DevSim sim(DevSim::Options { kEsp32, {}, "4MB" });
    RunResult r = runRomflash(rom(sim) + QStringList { "chip_id" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Both lines are in one string, so the MAC has to follow the warning directly.
    EXPECT_HAS(r.out, "Warning: ESP32 has no Chip ID. Reading MAC instead.\nMAC: 24:0a:c4:12:34:56\n");
    EXPECT_FALSE(contains(r.out, "Chip ID: 0x"));
    r = runRomflash(rom(sim) + QStringList { "flash_id" });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Detected flash size: 4MB");
}

TEST(Esp32Chip, RomCompressedWriteWithHeaderPatchAndBaudChange)
{
    DevSim sim(DevSim::Options { kEsp32, {}, "4MB" });
    const QByteArray image = esp32Image(sim);
    // Stops before the digest offset is computed from the size: with an empty image it would be
    // -32.
    ASSERT_FALSE(image.isEmpty());
    RunResult r = runRomflash(rom(sim)
        + QStringList { "--baud", "921600", "write_flash", "--compress", "--flash_mode", "dio", "--flash_freq", "80m",
            "0x1000", sim.path("app32.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Changing baud rate to 921600\nChanged.\n");
    EXPECT_HAS(r.out, "Compressed ");
    EXPECT_HAS(r.out, "Took ");
    EXPECT_HAS(r.out, "Hash of data verified.");
    const QByteArray flash = sim.flash();
    // The image starts at 0x1000, so its header bytes 2 and 3, the ones the flash options change,
    // lie at 0x1002 and 0x1003.
    EXPECT_EQ(static_cast<uint8_t>(flash[0x1002]), 2) << "dio";
    // The frequency comes from the option. The command names no flash size, and the 4MB nibble
    // matches the simulated part.
    EXPECT_EQ(static_cast<uint8_t>(flash[0x1003]), 0x2F) << "4MB (0x20) + 80m (0xF)";
    // The appended digest was recomputed over the patched header.
    const int digestAt = image.size() - 32;
    // Compares the body alone. It starts at byte 4 to pass over the patched header bytes and ends
    // before the 32-byte SHA-256 digest, which must differ from the one in the file.
    EXPECT_EQ(flash.mid(0x1004, digestAt - 4), image.mid(4, digestAt - 4));
    // The digest is computed over what the flash holds, patched header included, so a digest
    // copied unchanged from the file would not match.
    EXPECT_EQ(flash.mid(0x1000 + digestAt, 32),
        QCryptographicHash::hash(flash.mid(0x1000, digestAt), QCryptographicHash::Sha256));

    // The ROM hashes flash too, so verify works without the stub.
    r = runRomflash(rom(sim)
        + QStringList {
            "verify_flash", "--flash_mode", "dio", "--flash_freq", "80m", "0x1000", sim.path("app32.bin") });
    // The verify run repeats the mode and frequency of the write, since the flash holds the
    // patched header and not the one elf2image produced.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "-- verify OK (digest matched)");
    // Reading needs the stub.
    r = runRomflash(rom(sim) + QStringList { "read_flash", "0", "16", sim.path("x.bin") });
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.out, "ESP32 ROM does not support function read_flash.");
}

TEST(Esp32Chip, SpiConnectionValues)
{
    DevSim sim(DevSim::Options { kEsp32, {}, "4MB" });
    // Two named connections and one explicit list of five pins, all run against the same
    // simulator.
    for (const char* value : { "SPI", "HSPI", "6,17,8,11,16" }) {
        const RunResult r = runRomflash(rom(sim) + QStringList { "flash_id", "--spi-connection", value });
        EXPECT_EQ(r.exitCode, 0) << value << r.out << r.err;
        EXPECT_HAS(r.out, "Configuring SPI flash mode...");
        // The option has to replace the default setup, not run in addition to it.
        EXPECT_FALSE(contains(r.out, "Enabling default SPI flash mode..."));
    }
    DevSim esp8266;
    const RunResult r = runRomflash(
        { "--chip", "esp8266", "--port", esp8266.rfc2217(), "--no-stub", "flash_id", "--spi-connection", "HSPI" });
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.out, "Chip ESP8266 does not support --spi-connection option.");
}

TEST(Esp32Chip, VddsdioOverrideReachesTheRegister)
{
    // The expected register values share the low bits 0x00600000 and differ in the top byte: 0x80,
    // 0xfe and 0x00.
    const std::pair<QString, std::string> cases[] = { { "1.8V", "0x3ff48074 = 0x80600000" },
        { "1.9V", "0x3ff48074 = 0xfe600000" }, { "OFF", "0x3ff48074 = 0x00600000" } };
    for (const auto& [value, expected] : cases) {
        DevSim sim(DevSim::Options { kEsp32, {}, "4MB" });
        // The override and read_mem share one command, so the register is read in the session that
        // changed it. A new simulator for each value keeps one setting from showing up in the
        // next.
        RunResult r = runRomflash({ "--chip", "esp32", "--port", sim.rfc2217(), "--no-stub", "--override-vddsdio",
            value, "--after", "no_reset", "read_mem", "0x3ff48074" });
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "VDDSDIO regulator set to " + value.toStdString());
        EXPECT_HAS(r.out, expected);
    }
    DevSim esp8266;
    const RunResult r = runRomflash(
        { "--chip", "esp8266", "--port", esp8266.rfc2217(), "--no-stub", "--override-vddsdio", "1.8V", "read_mac" });
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.out, "Overriding VDDSDIO setting only applies to ESP32");
}

// Four set-ups, each with its own simulator: unprogrammed efuses, programmed efuses, the check
// overridden by option, and a chip without flash encryption.
TEST(Esp32Chip, EncryptedWriteNeedsTheEfuseSetUp)
{
    const QByteArray data(4096, '\x5A');
    {
        DevSim sim(DevSim::Options { kEsp32, {}, "4MB" });
        writeFile(sim.path("d.bin"), data);
        // Taken before the run, so that the refusal can be shown to leave the flash as it was.
        const QByteArray before = sim.flash();
        const RunResult r
            = runRomflash(rom(sim) + QStringList { "write_flash", "--encrypt", "0x10000", sim.path("d.bin") });
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_HAS(r.out, "WARNING: Unexpected FLASH_CRYPT_CONFIG value 0x0");
        EXPECT_HAS(r.out, "Flash encryption key is not programmed");
        EXPECT_HAS(r.out, "A fatal error occurred: Incorrect efuse setting: aborting flash write");
        EXPECT_EQ(sim.flash(), before) << "nothing was written";
    }
    {
        // Crypt configuration read-protected (reads as 0xF) and a key programmed.
        DevSim sim(DevSim::Options { kEsp32 + QStringList { "--efuse", "0=0x80000", "--efuse", "14=1" }, {}, "4MB" });
        writeFile(sim.path("d.bin"), data);
        const RunResult r
            = runRomflash(rom(sim) + QStringList { "write_flash", "--encrypt", "0x10000", sim.path("d.bin") });
        // Here the log only has to show that the run passed the efuse check and got as far as
        // erasing; the exit code is not part of this check.
        EXPECT_FALSE(contains(r.out, "Incorrect efuse setting")) << r.out;
        EXPECT_FALSE(contains(r.out, "Unexpected FLASH_CRYPT_CONFIG"));
        EXPECT_HAS(r.out, "Erasing flash...");
    }
    {
        DevSim sim(DevSim::Options { kEsp32, {}, "4MB" });
        writeFile(sim.path("d.bin"), data);
        const RunResult r = runRomflash(rom(sim)
            + QStringList {
                "write_flash", "--encrypt", "--ignore-flash-encryption-efuse-setting", "0x10000", sim.path("d.bin") });
        // The option lifts the abort but not the warning, so the first message is still expected
        // and the second is not.
        EXPECT_HAS(r.out, "WARNING: Unexpected FLASH_CRYPT_CONFIG value 0x0");
        EXPECT_FALSE(contains(r.out, "Incorrect efuse setting"));
    }
    DevSim esp8266;
    writeFile(esp8266.path("d.bin"), data);
    const RunResult r = runRomflash({ "--chip", "esp8266", "--port", esp8266.rfc2217(), "--no-stub", "write_flash",
        "--encrypt", "0x10000", esp8266.path("d.bin") });
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_HAS(r.out, "Encrypted writes need flash encryption, which ESP8266 does not have.");
}

TEST(Esp32Chip, StubWriteReadAndVerify)
{
    DevSim sim(DevSim::Options { kEsp32, {}, "4MB" });
    const QByteArray image = esp32Image(sim);
    // Without --no-stub the tool uploads its stub, which read_flash needs.
    const QStringList stub { "--chip", "esp32", "--port", sim.rfc2217() };
    RunResult r
        = runRomflash(stub + QStringList { "write_flash", "--flash_mode", "dout", "0x1000", sim.path("app32.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "Stub running...");
    // The two header bytes as one number: 0x03 is byte 2 (dout) and 0x20 is byte 3, the same
    // values patched into the expected image below.
    EXPECT_HAS(r.out, "Flash params set to 0x0320");
    EXPECT_HAS(r.out, "Hash of data verified.");

    r = runRomflash(stub + QStringList { "read_flash", "0x1000", QString::number(image.size()), sim.path("back.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Rebuilds by hand what the write should have stored. The header bytes must be set before the
    // digest is computed, because the hash covers them.
    QByteArray expected = image;
    expected[2] = 3;
    expected[3] = 0x20;
    const int digestAt = expected.size() - 32;
    expected.replace(digestAt, 32, QCryptographicHash::hash(expected.left(digestAt), QCryptographicHash::Sha256));
    // The read asked for exactly image.size() bytes, so the whole file can be compared, digest
    // included.
    EXPECT_EQ(readFile(sim.path("back.bin")), expected);

    r = runRomflash(stub + QStringList { "verify_flash", "--flash_mode", "dout", "0x1000", sim.path("app32.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "-- verify OK (digest matched)");
}
