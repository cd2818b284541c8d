// Reads that take from files what the flash already holds: a 64 KB block (or, beside a
// block that matched, a 4 KB sector) whose MD5 on the chip equals a piece of a given file
// does not cross the line, and the file still equals the flash.
#include "harness.h"

#include "api/engine.h"

#include <gtest/gtest.h>

namespace {

constexpr int kFlashSize = 4 * 1024 * 1024;
constexpr int kBlock = 0x10000;
constexpr int kSector = 0x1000;
constexpr int kRead = 1024 * 1024;

QStringList prefix(const DevSim& sim)
{
    return { "--chip", "esp8266", "--port", sim.rfc2217(), "--baud", "921600" };
}

QByteArray flipped(QByteArray data, int at)
{
    data[at] = static_cast<char>(~data[at]);
    return data;
}

} // namespace

// The flash holds a 600 KB image at 0 with erased flash after it and older data from
// 768 KB on. Each row gives the files and what must be taken, read and skipped.
TEST(ReuseReads, TakesWhatFilesHoldAndReadsTheRest)
{
    const QByteArray image = firmwareLike(600 * 1024 + 123, 5);
    QByteArray flash = patternFlash(kFlashSize);
    flash.replace(0, 768 * 1024, QByteArray(768 * 1024, '\xFF'));
    flash.replace(0, image.size(), image);
    // The image's first sector on the flash differs (a header patched on the way).
    flash = flipped(flash, 3);
    const QByteArray backup = flash.left(kRead); // an earlier backup of this very flash

    const int imageBlocks = (image.size() + kBlock - 1) / kBlock; // 10, the last one padded
    const int imageSectors = (image.size() + kSector - 1) / kSector; // 151
    const int blank = 768 * 1024 - imageSectors * kSector; // sectors the blank map skips
    const int older = kRead - 768 * 1024;
    struct Case {
        const char* name;
        std::vector<QByteArray> files;
        bool skipBlank;
        int taken, read; // bytes
        bool readsNothing; // devsim refuses any read command
    };
    const Case cases[] = {
        // Blocks 1-9 match the image (block 9 through its 0xFF padding); block 0 borders
        // them, so its sectors are asked one by one: sector 0 is read, 15 are taken.
        { "the image", { image }, true, (imageSectors - 1) * kSector, kSector + older, false },
        // Erased blocks match no piece of the image and are read.
        { "the image, erased sectors read too", { image }, false, imageBlocks * kBlock - kSector,
            kRead - imageBlocks * kBlock + kSector, false },
        { "an earlier backup among other files", { QByteArray("short"), backup, image }, true, kRead - blank, 0, true },
        // Blocks are matched wherever they sit in the file.
        { "the older data alone", { flash.mid(768 * 1024, older) }, true, older, imageSectors * kSector, false },
        { "a file the flash does not hold", { firmwareLike(kRead, 99) }, true, 0, kRead - blank, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList sim_args;
        if (c.readsNothing)
            sim_args << "--fail-command"
                     << "0xD2";
        DevSim sim(DevSim::Options { sim_args, flash, "4MB" });
        QStringList args = prefix(sim) + QStringList { "read_flash", "0", QString::number(kRead), sim.path("out.bin") };
        if (c.skipBlank)
            args << "--skip-blank";
        for (size_t i = 0; i < c.files.size(); ++i) {
            const QString path = sim.path(QString("known%1.bin").arg(i));
            writeFile(path, c.files[i]);
            args << "--reuse" << path;
        }
        const RunResult r = runRomflash(args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "took " + std::to_string(c.taken) + " from files, read " + std::to_string(c.read) + ".");
        EXPECT_TRUE(readFile(sim.path("out.bin")) == backup) << "the file differs from the flash";
    }
}

// The blank map's pass brings the MD5 of each 64 KB block in use: a read that takes
// every block from an earlier backup asks the chip for no digest of its own, so a devsim
// that refuses every MD5 request does not stop it.
TEST(ReuseReads, TheBlankMapBringsTheBlockDigests)
{
    QByteArray flash(kFlashSize, '\xFF');
    flash.replace(0, 600 * 1024, firmwareLike(600 * 1024, 9));
    flash[kRead - 5] = 0x42; // a block whose only piece in use is its last
    const QByteArray backup = flash.left(kRead);
    DevSim sim(DevSim::Options { { "--fail-command", "0x13:1+" }, flash, "4MB" });
    writeFile(sim.path("earlier.bin"), backup);
    const RunResult r = runRomflash(prefix(sim)
        + QStringList { "read_flash", "0", QString::number(kRead), sim.path("out.bin"), "--skip-blank", "--reuse",
            sim.path("earlier.bin") });
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "took " + std::to_string(600 * 1024 + kSector) + " from files, read 0.");
    EXPECT_TRUE(readFile(sim.path("out.bin")) == backup) << "the file differs from the flash";
}

namespace {

class Log : public romflash::JobObserver {
public:
    void log(const std::string& text) override { text_ += text; }
    std::string text_;
};

} // namespace

// The desktop's job in one session: a backup of the whole flash, then a write that erases
// the used blocks and skips unchanged sectors. Both compare with what the backup read
// instead of asking the chip for digests; the devsim refuses the second MD5 request, so
// only the write's own final check may ask. A write makes what was read stale: the same
// image again is then compared with the flash itself, and nothing is written.
TEST(ReuseReads, AWriteAfterABackupComparesWithWhatItRead)
{
    QByteArray flash(kFlashSize, '\xFF');
    flash.replace(0, kRead, patternFlash(kRead));
    const QByteArray image = firmwareLike(300 * 1024, 8);
    romflash::api::SessionOptions options;
    options.chip = "esp8266";
    options.workBaud = 921600;
    romflash::api::WriteFlashRequest write;
    write.images.push_back({ 0, image, "image" });
    write.erase = romflash::api::EraseMode::Used;
    write.skipUnchanged = true;
    romflash::api::ReadFlashRequest backup;
    backup.toEnd = true;
    backup.skipBlank = true;
    QByteArray expected(kFlashSize, '\xFF');
    expected.replace(0, image.size(), image);
    {
        DevSim sim(DevSim::Options { { "--fail-command", "0x13:2" }, flash, "4MB" });
        Log log;
        romflash::CancelToken cancel;
        romflash::api::Session session(sim.rfc2217().toStdString(), options, log, cancel);
        EXPECT_TRUE(session.readFlash(backup) == flash);
        session.writeFlash(write);
        session.close();
        // The old data after the image goes with the write as far as the image is long;
        // the six blocks after that are erased first.
        EXPECT_HAS(log.text_, "goes on through 0x0004b000-0x0009ffff");
        EXPECT_HAS(log.text_, "Erased 6 of 54 checked 64 KB blocks");
        EXPECT_HAS(log.text_, "Hash of data verified.");
        EXPECT_TRUE(sim.flash() == expected) << log.text_;
    }
    {
        DevSim sim(DevSim::Options { {}, flash, "4MB" });
        Log log;
        romflash::CancelToken cancel;
        romflash::api::Session session(sim.rfc2217().toStdString(), options, log, cancel);
        session.readFlash(backup);
        session.writeFlash(write);
        const size_t first = log.text_.size();
        session.writeFlash(write);
        EXPECT_HAS(log.text_.substr(first), "The flash already holds all");
        session.close();
        EXPECT_TRUE(sim.flash() == expected) << log.text_;
    }
}
