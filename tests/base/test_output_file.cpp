// The one output writer: what a failed write leaves (nothing new, the old file whole),
// what a replaced file keeps (its permissions, a symlink to it), and the reasons it
// reports.
#include "base/output_file.h"

#include <QDir>
#include <QTemporaryDir>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace romflash;

namespace {

QByteArray contents(const std::string& path)
{
    return readInputFile(path);
}

// Hidden names are listed too, so a leftover temporary file with a leading dot would show up.
// Sorting by name makes the result comparable with a fixed vector.
std::vector<std::string> entries(const QTemporaryDir& dir)
{
    std::vector<std::string> names;
    for (const QString& n :
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name))
        names.push_back(n.toStdString());
    return names;
}

// Writes beyond `limit` bytes into any file fail with EFBIG while this lives.
class FileSizeLimit {
public:
    // Only the soft limit is lowered. The hard limit keeps its old value, because an unprivileged
    // process could not raise it again afterwards. The limit covers the whole process, so keep the
    // object's scope short.
    explicit FileSizeLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write call
        // returns an error that the writer can report.
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim { limit, previous_.rlim_max };
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit previous_ {};
    sighandler_t oldHandler_;
};

} // namespace

TEST(OutputFile, ReplacesARegularFileWholeKeepingItsPermissions)
{
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/out.bin";
    writeOutputFile(path, "old");
    // The mode is changed between the two writes, so the second one has to carry over a mode it
    // did not choose itself.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    writeOutputFile(path, QByteArray(100000, 'n'));
    EXPECT_EQ(contents(path), QByteArray(100000, 'n'));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir), std::vector<std::string> { "out.bin" });
}

TEST(OutputFile, ASymlinkStaysAndItsTargetGetsTheBytes)
{
    QTemporaryDir dir;
    const std::string target = dir.path().toStdString() + "/target.bin";
    const std::string link = dir.path().toStdString() + "/link.bin";
    writeOutputFile(target, "old");
    // A relative link target is resolved from the link's own directory, not from the working
    // directory.
    ASSERT_EQ(::symlink("target.bin", link.c_str()), 0);
    writeOutputFile(link, "new contents");
    struct stat st;
    // lstat looks at the link itself. stat would follow it, and S_ISLNK could never be true.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(contents(target), QByteArray("new contents"));
}

TEST(OutputFile, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile)
{
    struct Case {
        const char* name;
        bool existing;
    };
    for (const Case c : { Case { "new file", false }, Case { "existing file", true } }) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const std::string path = dir.path().toStdString() + "/out.bin";
        if (c.existing)
            writeOutputFile(path, "kept");
        try {
            // 8192 bytes against a limit of 4096 fail only after part of the data could be
            // written. The limit ends with the try block, so the checks below run without it.
            FileSizeLimit limit(4096);
            writeOutputFile(path, QByteArray(8192, 'x'));
            ADD_FAILURE() << "the write did not fail";
        } catch (const OSFileError& e) {
            EXPECT_EQ(e.errorNumber(), EFBIG);
            EXPECT_EQ(std::string(e.what()), "[Errno 27] File too large: '" + path + "'");
        }
        // A new file must leave the directory empty, and an existing one must still be its only
        // entry.
        EXPECT_EQ(entries(dir), c.existing ? std::vector<std::string> { "out.bin" } : std::vector<std::string> {});
        if (c.existing)
            EXPECT_EQ(contents(path), QByteArray("kept"));
    }
}

TEST(OutputFile, UncommittedFilesAreDropped)
{
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/out.bin";
    writeOutputFile(path, "kept");
    {
        // The inner block destroys the object with no commit call, so the checks see what its
        // destructor leaves.
        OutputFile f(path);
        f.write("half of it");
    }
    EXPECT_EQ(contents(path), QByteArray("kept"));
    EXPECT_EQ(entries(dir), std::vector<std::string> { "out.bin" });
}

TEST(OutputFile, ReasonsNameTheFile)
{
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    struct Case {
        std::string path;
        int err;
    };
    const Case cases[] = {
        { d + "/missing/out.bin", ENOENT },
        { d, EISDIR },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            writeOutputFile(c.path, "x");
            ADD_FAILURE() << "no error";
        } catch (const OSFileError& e) {
            EXPECT_EQ(e.errorNumber(), c.err);
            // The error must carry the path the caller passed, not the name of some intermediate
            // file.
            EXPECT_EQ(e.filename(), c.path);
            EXPECT_NE(std::string(e.what()).find("'" + c.path + "'"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(readInputFile(d + "/absent"), OSFileError);
}
