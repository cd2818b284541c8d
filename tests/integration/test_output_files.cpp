// Every file romflash writes: a full disk or a failing write ends the command with the
// system's reason and a failure status, leaving neither the file nor a temporary one;
// device nodes and FIFOs are written in place and stay what they are; errors of the
// operating system about a file read the same everywhere.
#include "harness.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kFlashSize = 1024 * 1024;

// romflash with a limit on the size of any file it writes, as `ulimit -f` sets one: a
// write beyond it raises SIGXFSZ, whose default ends the process, and fails with EFBIG.
class LimitedProcess : public QProcess {
public:
    explicit LimitedProcess(rlim_t limit)
        : limit_(limit)
    {
    }

protected:
    void setupChildProcess() override
    {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit lim { limit_, limit_ };
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }

private:
    rlim_t limit_;
};

RunResult runLimited(const QStringList& args, rlim_t limit)
{
    LimitedProcess p(limit);
    p.start(ROMFLASH_BIN, args);
    RunResult r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

// A tmpfs of a few pages, filled up to the last byte: every further write fails with
// ENOSPC. Needs the right to mount; without it the cases using it are skipped.
class FullDisk {
public:
    FullDisk()
    {
        if (::mount("tmpfs", qPrintable(dir_.path()), "tmpfs", 0, "size=64k") != 0)
            return;
        mounted_ = true;
        const int fd = ::open(qPrintable(dir_.path() + "/filler"), O_WRONLY | O_CREAT, 0644);
        const QByteArray chunk(4096, 'f');
        while (fd >= 0 && ::write(fd, chunk.constData(), static_cast<size_t>(chunk.size())) > 0) { }
        const QByteArray one(1, 'f');
        while (fd >= 0 && ::write(fd, one.constData(), 1) > 0) { }
        if (fd >= 0)
            ::close(fd);
    }
    ~FullDisk()
    {
        if (mounted_)
            ::umount2(qPrintable(dir_.path()), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

TEST(OutputFiles, FailedWritesLeaveNoFileAndReportTheReason)
{
    DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "1MB" });
    QTemporaryDir inputs;
    const QString segment = inputs.path() + "/seg.bin";
    writeFile(segment, firmwareLike(3000, 5));
    const QString elf8266 = QString(FIXTURES_DIR) + "/app8266.elf";
    const QString elf32 = QString(FIXTURES_DIR) + "/app32.elf";
    const QStringList chip { "--chip", "esp8266", "--port", sim.rfc2217() };

    struct Command {
        const char* name;
        std::function<QStringList(const QString& dir)> args;
        const char* written; // the file name the message names, relative to the folder
    };
    const Command commands[] = {
        { "read_flash",
            [&](const QString& d) {
                return chip + QStringList { "read_flash", "0", "0x4000", d + "/b.bin" };
            },
            "b.bin" },
        { "dump_mem",
            [&](const QString& d) {
                return chip + QStringList { "--no-stub", "dump_mem", "0x3FFE8000", "4096", d + "/m.bin" };
            },
            "m.bin" },
        { "elf2image v1",
            [&](const QString& d) {
                return QStringList { "--chip", "esp8266", "elf2image", "--version", "1", "--output", d + "/v1-",
                    elf8266 };
            },
            "v1-0x" }, // two files; either may be the one that fails first
        { "elf2image v2",
            [&](const QString& d) {
                return QStringList { "--chip", "esp8266", "elf2image", "--version", "2", "--output", d + "/v2.bin",
                    elf8266 };
            },
            "v2.bin" },
        { "elf2image esp32",
            [&](const QString& d) {
                return QStringList { "--chip", "esp32", "elf2image", "--output", d + "/e32.bin", elf32 };
            },
            "e32.bin" },
        { "make_image",
            [&](const QString& d) {
                return QStringList { "--chip", "esp8266", "make_image", "--segfile", segment, "--segaddr", "0x40100000",
                    d + "/mk-" };
            },
            "mk-0x00000.bin" },
    };

    bool tmpfsSkipped = false;
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("full tmpfs");
            FullDisk disk;
            if (!disk.mounted()) {
                tmpfsSkipped = true;
            } else {
                const QStringList before = entries(disk.path());
                const RunResult r = runRomflash(c.args(disk.path()));
                EXPECT_NE(r.exitCode, 0) << r.out << r.err;
                EXPECT_NE(r.exitCode, -1) << "crashed or hung";
                EXPECT_HAS(
                    r.err, "[Errno 28] No space left on device: '" + disk.path().toStdString() + "/" + c.written);
                EXPECT_FALSE(contains(r.out, "Done!")) << r.out;
                EXPECT_FALSE(contains(r.out, "Read 16384 bytes")) << r.out;
                EXPECT_FALSE(contains(r.out, "A fatal error occurred")) << r.out;
                EXPECT_EQ(entries(disk.path()), before) << "an output or temporary file was left";
            }
        }
        {
            SCOPED_TRACE("file size limit");
            QTemporaryDir dir;
            const RunResult r = runLimited(c.args(dir.path()), 64);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_HAS(r.err, "[Errno 27] File too large: '" + dir.path().toStdString() + "/" + c.written);
            EXPECT_FALSE(contains(r.out, "Done!")) << r.out;
            EXPECT_EQ(entries(dir.path()), QStringList {}) << "an output or temporary file was left";
        }
    }
    if (tmpfsSkipped)
        GTEST_SKIP() << "no right to mount a tmpfs here: only the file size limit cases ran";
}

TEST(OutputFiles, DeviceNodesAndFifosAreWrittenInPlace)
{
    const QByteArray flash = patternFlash(kFlashSize);
    DevSim sim(DevSim::Options { {}, flash, "1MB" });
    QTemporaryDir dir;
    const QStringList read { "--chip", "esp8266", "--port", sim.rfc2217(), "read_flash", "0", "0x1000" };

    // A FIFO with a reader.
    {
        const QString fifo = dir.path() + "/fifo";
        ASSERT_EQ(::mkfifo(qPrintable(fifo), 0600), 0);
        QByteArray received;
        std::thread reader([&] {
            const int fd = ::open(qPrintable(fifo), O_RDONLY);
            char buf[4096];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
                received.append(buf, static_cast<int>(n));
            if (fd >= 0)
                ::close(fd);
        });
        // A second name for the FIFO, so that the reader can be let go even if romflash
        // never opened it (or replaced the first name with a file).
        const QString spare = dir.path() + "/fifo.spare";
        ASSERT_EQ(::link(qPrintable(fifo), qPrintable(spare)), 0);
        const RunResult r = runRomflash(read + QStringList { fifo });
        const int release = ::open(qPrintable(spare), O_WRONLY | O_NONBLOCK);
        if (release >= 0)
            ::close(release);
        reader.join();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        struct stat st;
        ASSERT_EQ(::lstat(qPrintable(fifo), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        EXPECT_EQ(received, flash.left(0x1000));
    }

    // A character device node made with mknod: the memory driver's null device, which
    // takes every byte. It must still be that device afterwards, and nothing else may
    // have appeared next to it.
    {
        QTemporaryDir devDir;
        const QString node = devDir.path() + "/sink";
        if (::mknod(qPrintable(node), S_IFCHR | 0600, makedev(1, 3)) != 0)
            GTEST_SKIP() << "mknod is not permitted here; the FIFO case above ran";
        const RunResult r = runRomflash(read + QStringList { node });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_HAS(r.out, "Read 4096 bytes at 0x0");
        struct stat st;
        ASSERT_EQ(::lstat(qPrintable(node), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        EXPECT_EQ(entries(devDir.path()), QStringList { "sink" });
    }
}

// Paths that lead the output elsewhere: a dangling symlink is written through, whole or
// not at all, and stays a symlink; a FIFO that nobody reads is reported before the chip
// is touched, after a wait that a signal ends.
TEST(OutputFiles, SymlinksAndFifosWithoutReaders)
{
    const QByteArray flash = patternFlash(kFlashSize);
    DevSim sim(DevSim::Options { {}, flash, "1MB" });
    const QStringList read { "--chip", "esp8266", "--port", sim.rfc2217(), "read_flash", "0", "0x1000" };
    {
        SCOPED_TRACE("dangling symlink");
        QTemporaryDir links, targets;
        const QString link = links.path() + "/backup.bin";
        ASSERT_EQ(::symlink(qPrintable(targets.path() + "/real.bin"), qPrintable(link)), 0);
        const RunResult r = runRomflash(read + QStringList { link });
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(QFileInfo(link).symLinkTarget(), targets.path() + "/real.bin");
        EXPECT_EQ(readFile(targets.path() + "/real.bin"), flash.left(0x1000));
        EXPECT_EQ(entries(targets.path()), QStringList { "real.bin" });
        EXPECT_EQ(entries(links.path()), QStringList { "backup.bin" });
    }
    {
        SCOPED_TRACE("dangling symlink into a full tmpfs");
        FullDisk disk;
        QTemporaryDir links;
        if (disk.mounted()) {
            const QString link = links.path() + "/backup.bin";
            ASSERT_EQ(::symlink(qPrintable(disk.path() + "/real.bin"), qPrintable(link)), 0);
            const QStringList before = entries(disk.path());
            const RunResult r = runRomflash(read + QStringList { link });
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_HAS(r.err, "[Errno 28] No space left on device: '" + link.toStdString() + "'");
            EXPECT_EQ(entries(disk.path()), before) << "a partial target or a temporary file was left";
        }
    }
    QTemporaryDir dir;
    const QString fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(qPrintable(fifo), 0600), 0);
    {
        SCOPED_TRACE("FIFO without a reader");
        const RunResult r = runRomflash(read + QStringList { fifo });
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_HAS(r.err, "No program reads from the FIFO '" + fifo.toStdString() + "' (waited 10 s");
        EXPECT_FALSE(contains(r.out, "Connecting")) << "the chip was contacted first:\n" << r.out;
    }
    {
        SCOPED_TRACE("FIFO without a reader, interrupted");
        QProcess p;
        p.start(ROMFLASH_BIN, read + QStringList { fifo });
        ASSERT_TRUE(p.waitForStarted());
        QThread::msleep(1000);
        ::kill(static_cast<pid_t>(p.processId()), SIGINT);
        ASSERT_TRUE(p.waitForFinished(5000)) << "the wait for a reader did not stop at the signal";
        EXPECT_EQ(p.exitCode(), 130) << p.readAllStandardOutput().toStdString();
        struct stat st;
        ASSERT_EQ(::lstat(qPrintable(fifo), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

TEST(OutputFiles, SystemErrorsNameTheFileOnStandardError)
{
    DevSim sim(DevSim::Options { {}, patternFlash(kFlashSize), "1MB" });
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    const QString missing = dir.path() + "/absent.bin";
    const QString noFolder = dir.path() + "/no/such/folder/out.bin";
    const QStringList chip { "--chip", "esp8266", "--port", sim.rfc2217() };
    struct Case {
        const char* name;
        QStringList args;
        int status;
        std::string text;
    };
    const Case cases[] = {
        { "image_info of a missing file", { "image_info", missing }, 1,
            "[Errno 2] No such file or directory: '" + d + "/absent.bin'" },
        { "image_info of a folder", { "image_info", dir.path() }, 1, "[Errno 21] Is a directory: '" + d + "'" },
        { "elf2image into a missing folder",
            { "--chip", "esp32", "elf2image", "--output", noFolder, QString(FIXTURES_DIR) + "/app32.elf" }, 1,
            "[Errno 2] No such file or directory: '" + d + "/no/such/folder/out.bin'" },
        { "make_image of a missing segment file", { "make_image", "--segfile", missing, "--segaddr", "0", "x" }, 1,
            "[Errno 2] No such file or directory: '" + d + "/absent.bin'" },
        // Reported before the flash is read.
        { "read_flash into a missing folder", chip + QStringList { "read_flash", "0", "0x1000", noFolder }, 1,
            "[Errno 2] No such file or directory: '" + d + "/no/such/folder/out.bin'" },
        // An argument error: the same text in the parser's error line.
        { "write_flash of a missing file", chip + QStringList { "write_flash", "0", missing }, 2,
            "[Errno 2] No such file or directory: '" + d + "/absent.bin'" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = runRomflash(c.args);
        EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
        EXPECT_HAS(r.err, c.text);
        EXPECT_FALSE(contains(r.out, "Read ")) << r.out;
        EXPECT_FALSE(contains(r.out, "A fatal error occurred")) << r.out;
    }
}

// A dump whose chip stops answering part way keeps the words read so far, as the chip
// gave them, and says that the file is partial.
TEST(OutputFiles, FailedDumpKeepsThePartRead)
{
    DevSim sim(DevSim::Options { { "--stall-after", "3000", "--stall-ms", "20000" }, {}, "1MB" });
    const QString out = sim.path("m.bin");
    const RunResult r = runRomflash(
        { "--chip", "esp8266", "--port", sim.rfc2217(), "--no-stub", "dump_mem", "0x3ffe8000", "4096", out });
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    const qint64 kept = QFileInfo(out).size();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 4096);
    EXPECT_EQ(kept % 4, 0);
    EXPECT_HAS(r.out, "(partial: " + std::to_string(kept) + " of 4096 bytes)");
}
