// Writes at the edges: the last bytes of the flash, unaligned single bytes, and inputs
// that are pipes. Each row runs against a flash full of old data and the whole flash
// afterwards must equal the one the row computes: nothing outside the file may change,
// and a refused write changes nothing.
#include "harness.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kFlashSize = 4 * 1024 * 1024;

int firstDifference(const QByteArray& a, const QByteArray& b)
{
    for (int i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return i;
    return a.size() == b.size() ? -1 : std::min(a.size(), b.size());
}

// A FIFO in the simulator's folder, fed by a thread once a reader opens it. The writer
// gives up after a while when nobody reads, so a run that fails early does not hang.
class FifoFeed {
public:
    FifoFeed(const QString& path, const QByteArray& data)
        : path_(path)
    {
        if (::mkfifo(path.toLocal8Bit().constData(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        thread_ = std::thread([this, data] { feed(data); });
    }
    ~FifoFeed()
    {
        stop_ = true;
        thread_.join();
        ::unlink(path_.toLocal8Bit().constData());
    }

private:
    void feed(const QByteArray& data)
    {
        int fd = -1;
        for (int i = 0; i < 3000 && !stop_ && fd < 0; ++i) {
            fd = ::open(path_.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, 0); // blocking from here: the reader is there
        qint64 done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::close(fd);
    }

    QString path_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

struct Input {
    uint32_t address;
    int size;
    bool fifo = false; // given as a FIFO instead of a regular file
    bool sameAsFlash = false; // the bytes the flash already holds there
};

struct EdgeCase {
    const char* name;
    const char* chip;
    std::vector<Input> inputs;
    QStringList before; // options before the command
    QStringList after; // options of write_flash
    bool ok = true;
    const char* message = nullptr; // must appear in the output
    bool erasesAll = false; // the flash is erased before the write (--erase-used erases every used block)
};

const EdgeCase kEdgeCases[] = {
    { "last byte", "esp8266", { { 0x3FFFFF, 1 } }, {}, {} },
    { "last byte uncompressed", "esp8266", { { 0x3FFFFF, 1 } }, {}, { "--no-compress" } },
    { "last five bytes", "esp8266", { { 0x3FFFFB, 5 } }, {}, {} },
    { "last five bytes uncompressed", "esp8266", { { 0x3FFFFB, 5 } }, {}, { "--no-compress" } },
    { "esp32 last byte", "esp32", { { 0x3FFFFF, 1 } }, {}, {} },
    { "esp32 last five bytes uncompressed", "esp32", { { 0x3FFFFB, 5 } }, {}, { "--no-compress" } },
    { "last byte, size keep", "esp8266", { { 0x3FFFFF, 1 } }, {}, { "--flash_size", "keep" } },
    { "last byte, size larger than the chip", "esp8266", { { 0x3FFFFD, 3 } }, {}, { "--flash_size", "16MB" } },
    { "last byte after erasing the used sectors", "esp8266", { { 0x3FFFFF, 1 } }, {}, { "--erase-used" }, true, nullptr,
        true },
    { "mid-word byte after erasing the used sectors", "esp32", { { 0x2003, 1 } }, {}, { "--erase-used" }, true, nullptr,
        true },
    { "one byte mid-word", "esp8266", { { 0x2003, 1 } }, {}, {} },
    { "one byte mid-word uncompressed", "esp32", { { 0x2003, 1 } }, {}, { "--no-compress" } },
    // The file's bytes are already there and the rest of its sectors hold old data: the
    // result must equal --erase-all and a full write.
    { "erase used, skip unchanged, tail of the block", "esp8266", { { 0x10000, 0xFFF0, false, true } }, {},
        { "--erase-used", "--skip-unchanged" }, true, nullptr, true },
    { "erase used, skip unchanged, both ends", "esp32", { { 0x20010, 0xFFE0, false, true } }, {},
        { "--erase-used", "--skip-unchanged" }, true, nullptr, true },
    { "erase used, skip unchanged, new data", "esp8266", { { 0x3003, 0x2000 }, { 0x40000, 0x10000, false, true } }, {},
        { "--erase-used", "--skip-unchanged" }, true, nullptr, true },
    { "two pipes", "esp8266", { { 0x10000, 3000, true }, { 0x11002, 2001, true } }, {}, { "--verify" }, true,
        "Verifying 0x7d1 (2001) bytes @ 0x00011002" },
    { "overlapping pipes", "esp8266", { { 0x10000, 5000, true }, { 0x11000, 100, true } }, {}, {}, false,
        "Detected overlap at address: 0x11000" },
    { "pipe past the end", "esp8266", { { 0x3FFF00, 0x101, true } }, {}, {}, false, "will not fit in" },
    // The stub takes no encrypted blocks: refused before the begin would erase a sector.
    { "esp32 encrypted through the stub", "esp32", { { 0x10000, 100 } }, {},
        { "--encrypt", "--ignore-flash-encryption-efuse-setting" }, false,
        "The flasher stub cannot write encrypted data" },
};

TEST(Edges, WritesLoseNoByteOutsideTheFile)
{
    const QByteArray old = patternFlash(kFlashSize);
    for (const EdgeCase& c : kEdgeCases) {
        SCOPED_TRACE(c.name);
        DevSim sim(DevSim::Options { { "--chip", c.chip }, old, "4MB" });
        QByteArray expected = c.ok && c.erasesAll ? QByteArray(kFlashSize, '\xFF') : old;
        QStringList args = QStringList { "--chip", c.chip, "--port", sim.rfc2217() } + c.before;
        args << "write_flash";
        args += c.after;
        std::vector<std::unique_ptr<FifoFeed>> feeds;
        int n = 0;
        for (const Input& in : c.inputs) {
            const QByteArray data = in.sameAsFlash ? old.mid(static_cast<int>(in.address), in.size)
                                                   : firmwareLike(in.size, in.address + 7);
            const QString path = sim.path(QString("in%1.bin").arg(n++));
            if (in.fifo)
                feeds.push_back(std::make_unique<FifoFeed>(path, data));
            else
                writeFile(path, data);
            args << "0x" + QString::number(in.address, 16) << path;
            if (c.ok)
                expected.replace(static_cast<int>(in.address), data.size(), data);
        }
        const RunResult r = runRomflash(args);
        if (c.ok) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_TRUE(contains(r.out, "Hash of data verified.")) << r.out;
        } else {
            EXPECT_NE(r.exitCode, 0) << r.out << r.err;
        }
        if (c.message)
            EXPECT_TRUE(contains(r.out + r.err, c.message)) << "missing: " << c.message << "\n" << r.out << r.err;
        const int at = firstDifference(sim.flash(), expected);
        EXPECT_EQ(at, -1) << "first changed byte at 0x" << std::hex << at;
    }
}

} // namespace

namespace {

// "all" reads from the address to the flash's end; a start at or past the end has nothing
// to read and must say so, not save an empty file and succeed.
TEST(Edges, ReadToTheEndStartsInsideTheFlash)
{
    const QByteArray old = patternFlash(kFlashSize);
    DevSim sim(DevSim::Options { {}, old, "4MB" });
    const struct {
        const char* address;
        bool ok;
        int bytes;
    } cases[] = { { "0x3ffff0", true, 16 }, { "0x400000", false, 0 }, { "0x500000", false, 0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const QString out = sim.path(QString("read-%1.bin").arg(c.address));
        const RunResult r
            = runRomflash({ "--chip", "esp8266", "--port", sim.rfc2217(), "read_flash", c.address, "all", out });
        if (c.ok) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(readFile(out), old.right(c.bytes));
        } else {
            EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
            EXPECT_TRUE(contains(r.out, "the flash holds 0x400000 bytes, up to 0x003fffff")) << r.out;
            EXPECT_FALSE(QFile::exists(out));
        }
    }
}

} // namespace

namespace {

// Failures on the line name what happened to the chip, not only what the reader saw.
TEST(Edges, LineFailuresSayWhatHappened)
{
    const struct {
        const char* name;
        QStringList devsim;
        QStringList romflash; // before the command
        std::string message;
        std::string holds = {}; // what the flash is said to hold after the failure
    } cases[] = {
        { "stub never starts", { "--stub-fails" }, {},
            "A fatal error occurred: The flasher stub did not start (Timed out waiting for packet header): the chip "
            "took it into its RAM but it never answered." },
        { "reset mid-write", { "--reset-during-write", "3" }, {},
            "A fatal error occurred: The chip stopped answering as a loader while 0x00010000-0x0001ffff was being "
            "written (Invalid head of packet",
            "Write it again. The flash now holds: 0x00010000-0x0001ffff erased or partly written; the device may "
            "not boot until a write completes." },
        { "reset mid-write without the stub", { "--reset-during-write", "3" }, { "--no-stub" },
            "A fatal error occurred: The chip stopped answering as a loader while 0x00010000-0x0001ffff was being "
            "written (Invalid head of packet",
            "Write it again. The flash now holds: 0x00010000-0x000107ff written, 0x00010800-0x0001ffff erased; the "
            "device may not boot until a write completes." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray before = patternFlash(kFlashSize);
        DevSim sim(DevSim::Options { c.devsim, before, "4MB" });
        const QString path = sim.path("fw.bin");
        writeFile(path, firmwareLike(0x10000, 5));
        const RunResult r = runRomflash(QStringList { "--chip", "esp8266", "--port", sim.rfc2217() } + c.romflash
            + QStringList { "write_flash", "--no-compress", "0x10000", path });
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.message)) << "missing: " << c.message << "\n" << r.out << r.err;
        if (c.holds.empty())
            continue;
        // A write cut short says what the flash now holds, and the flash agrees.
        EXPECT_TRUE(contains(r.out, c.holds)) << "missing: " << c.holds << "\n" << r.out;
        const FlashClaims claims = claimsOf(r.out, "The flash now holds: ");
        ASSERT_TRUE(claims.parsed) << r.out;
        expectFlashAsClaimed(claims, before, overlaid(before, 0x10000, readFile(path)), sim.flash());
    }
}

} // namespace
