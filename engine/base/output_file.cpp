#include "base/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace romflash {

namespace {

std::string errorText(int err, const std::string& filename)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "[Errno %d] ", err);
    return buf + std::string(std::strerror(err)) + ": '" + filename + "'";
}

std::string dirName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The final target of a symlink chain, or the path itself.
std::string resolved(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string out(real);
    std::free(real);
    return out;
}

// A reader that went away must end in an error, not kill the process with SIGPIPE.
class SigpipeBlocked {
public:
    SigpipeBlocked()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlocked()
    {
        if (raised_) {
            const timespec zero {};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) { }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool raised_ = false;
};

} // namespace

OSFileError::OSFileError(int errorNumber, const std::string& filename)
    : std::runtime_error(errorText(errorNumber, filename))
    , errno_(errorNumber)
    , filename_(filename)
{
}

OutputFile::OutputFile(const std::string& path)
    : path_(path)
{
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        throw OSFileError(errno, path);
    if (!exists) {
        struct stat lst;
        // A dangling symlink: whatever it points at is created through it.
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            inPlace_ = true;
    } else if (!S_ISREG(st.st_mode)) {
        inPlace_ = true;
    }

    if (inPlace_) {
        const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (exists ? 0 : O_CREAT | O_TRUNC);
        do
            fd_ = ::open(path.c_str(), flags, 0666);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0)
            throw OSFileError(errno, path);
        return;
    }

    target_ = exists ? resolved(path) : path;
    const std::string stem = dirName(target_) + "/." + baseName(target_) + ".tmp-";
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%06x", static_cast<unsigned>(rng() & 0xFFFFFF));
        temp_ = stem + suffix;
        // 0666 lets the umask decide, as for any file the user creates.
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST && errno != EINTR)
            break;
    }
    if (fd_ < 0) {
        const int err = errno;
        temp_.clear();
        throw OSFileError(err, path);
    }
    if (exists)
        (void)::fchmod(fd_, st.st_mode & 07777); // a replaced file keeps its permissions
}

OutputFile::~OutputFile()
{
    discard();
}

void OutputFile::discard()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty() && !committed_) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

void OutputFile::fail(int err)
{
    discard();
    throw OSFileError(err, path_);
}

void OutputFile::write(const QByteArray& data)
{
    if (fd_ < 0)
        throw OSFileError(EBADF, path_);
    SigpipeBlocked guard;
    const char* p = data.constData();
    size_t left = static_cast<size_t>(data.size());
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            if (err == EPIPE)
                guard.raised();
            fail(err);
        }
        if (n == 0)
            fail(ENOSPC); // a write that makes no progress is a full medium
        p += n;
        left -= static_cast<size_t>(n);
        written_ += n;
    }
}

void OutputFile::commit()
{
    if (fd_ < 0)
        throw OSFileError(EBADF, path_);
    if (::fsync(fd_) != 0) {
        // Terminals, pipes and /dev/null-like nodes cannot be synced; that is no failure.
        const bool unsyncable = errno == EINVAL || errno == EROFS || errno == ENOTSUP;
        if (!inPlace_ || !unsyncable)
            fail(errno);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
        fail(errno);
    if (inPlace_) {
        committed_ = true;
        return;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        fail(errno);
    committed_ = true;
    // Make the rename itself durable; a folder that cannot be synced is no failure.
    const int dir = ::open(dirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

void writeOutputFile(const std::string& path, const QByteArray& data)
{
    OutputFile file(path);
    file.write(data);
    file.commit();
}

QByteArray readInputFile(const std::string& path)
{
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw OSFileError(errno, path);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw OSFileError(EISDIR, path);
    }
    QByteArray data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            throw OSFileError(err, path);
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<int>(n));
    }
    ::close(fd);
    return data;
}

} // namespace romflash
