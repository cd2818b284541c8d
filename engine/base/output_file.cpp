#include "base/output_file.h"

#include "base/text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sys/stat.h>
#include <thread>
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

// A reader that went away, or a file-size limit (ulimit -f), must end in an error with
// the system's reason, not kill the process with SIGPIPE or SIGXFSZ. Blocked, the signal
// stays pending and the write returns EPIPE or EFBIG; the pending signal is then taken
// off again before the mask is restored.
class WriteSignalsBlocked {
public:
    WriteSignalsBlocked()
    {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGPIPE);
        sigaddset(&signals_, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &signals_, &old_);
    }
    ~WriteSignalsBlocked()
    {
        if (raised_) {
            const timespec zero {};
            while (sigtimedwait(&signals_, nullptr, &zero) > 0) { }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t signals_;
    sigset_t old_;
    bool raised_ = false;
};

// The temporary files being written, so that a signal handler that ends the process at
// once can remove them (unlink is async-signal-safe; nothing here allocates).
constexpr int kTempSlots = 16;
constexpr size_t kTempNameMax = 4096;
char tempNames[kTempSlots][kTempNameMax];
std::atomic<bool> tempClaimed[kTempSlots];
std::atomic<bool> tempListed[kTempSlots];

int listTemporary(const std::string& name)
{
    if (name.size() >= kTempNameMax)
        return -1;
    for (int i = 0; i < kTempSlots; ++i) {
        bool expected = false;
        if (tempClaimed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(tempNames[i], name.c_str(), name.size() + 1);
            tempListed[i].store(true);
            return i;
        }
    }
    return -1; // more files at once than slots: that one is not removed by a second signal
}

void unlistTemporary(int slot)
{
    if (slot < 0)
        return;
    tempListed[slot].store(false);
    tempClaimed[slot].store(false);
}

// Where a path ends up when written through: a symlink chain is followed to its last
// link's target, even when that does not exist yet. Relative links count from their
// own folder.
std::string finalTarget(const std::string& path)
{
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
        if (n < 0)
            return current;
        buf[n] = '\0';
        const std::string link(buf);
        current = link.front() == '/' ? link : dirName(current) + "/" + link;
    }
    return current; // a loop: the open reports it (ELOOP)
}

} // namespace

OSFileError::OSFileError(int errorNumber, const std::string& filename)
    : std::runtime_error(errorText(errorNumber, filename))
    , errno_(errorNumber)
    , filename_(filename)
{
}

OSFileError::OSFileError(const std::string& message, int errorNumber, const std::string& filename)
    : std::runtime_error(message)
    , errno_(errorNumber)
    , filename_(filename)
{
}

void removeTemporaryOutputs() noexcept
{
    for (int i = 0; i < kTempSlots; ++i)
        if (tempListed[i].load())
            ::unlink(tempNames[i]);
}

OutputFile::OutputFile(const std::string& path, const CancelToken* cancel)
    : path_(path)
{
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        throw OSFileError(errno, path);
    if (exists && !S_ISREG(st.st_mode))
        inPlace_ = true;

    if (inPlace_) {
        openInPlace(S_ISFIFO(st.st_mode), cancel);
        return;
    }

    // A dangling symlink: the file it names is made whole beside it and renamed into place.
    target_ = exists ? resolved(path) : finalTarget(path);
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
    tempSlot_ = listTemporary(temp_);
    if (exists)
        (void)::fchmod(fd_, st.st_mode & 07777); // a replaced file keeps its permissions
}

void OutputFile::openInPlace(bool fifo, const CancelToken* cancel)
{
    if (!fifo) {
        do
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0)
            throw OSFileError(errno, path_);
        return;
    }
    // Opening a FIFO for writing blocks until a reader comes, where no signal would stop
    // it; without blocking it fails with ENXIO until then, so wait by polling.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0)
            break;
        if (errno != ENXIO && errno != EINTR)
            throw OSFileError(errno, path_);
        if (cancel && cancel->cancelled())
            throw OSFileError(
                strfmt("No program read from the FIFO '%s'; stopped waiting for one", path_.c_str()), ENXIO, path_);
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(FIFO_READER_WAIT_MS))
            throw OSFileError(strfmt("No program reads from the FIFO '%s' (waited %d s for one to open it)",
                                  path_.c_str(), FIFO_READER_WAIT_MS / 1000),
                ENXIO, path_);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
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
    unlistTemporary(tempSlot_);
    tempSlot_ = -1;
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
    WriteSignalsBlocked guard;
    const char* p = data.constData();
    size_t left = static_cast<size_t>(data.size());
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            if (err == EPIPE || err == EFBIG)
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
    unlistTemporary(tempSlot_);
    tempSlot_ = -1;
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
