/*
 * Opens a pseudo-terminal master, optionally prepares its slave, and moves bytes through the
 * master with blocking writes and time-limited reads. The descriptors belong to the object and are
 * closed with it, though the master can be closed earlier to play a vanished device.
 */
#include "pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace testsupport {

Pty::Pty(Options options)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        // The destructor does not run when a constructor throws, so the master must be closed
        // here.
        closeMaster();
        throw std::runtime_error("cannot create a pseudo-terminal");
    }
    slave_ = ptsname(master_);
    if (!options.raw && !options.keepSlaveOpen)
        return;
    const int slave = ::open(slave_.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        closeMaster();
        throw std::runtime_error("cannot open the pseudo-terminal's slave " + slave_);
    }
    if (options.raw) {
        termios t {};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    if (options.keepSlaveOpen)
        slaveKeeper_ = slave;
    else
        ::close(slave);
}

Pty::~Pty()
{
    if (slaveKeeper_ >= 0)
        ::close(slaveKeeper_);
    closeMaster();
}

void Pty::closeMaster()
{
    if (master_ >= 0)
        ::close(master_);
    // Marks the master as closed, so the destructor does not close a descriptor number that may
    // have been reused.
    master_ = -1;
}

bool Pty::tryWrite(const QByteArray& data)
{
    const char* p = data.constData();
    size_t left = size_t(data.size());
    while (left > 0) {
        const ssize_t n = ::write(master_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take only part: if 4 of 10 bytes go, the next pass sends the other 6. A
        // false result can therefore follow a partial send.
        p += n;
        left -= size_t(n);
    }
    return true;
}

void Pty::write(const QByteArray& data)
{
    if (!tryWrite(data))
        throw std::runtime_error("pty write failed");
}

QByteArray Pty::read(size_t n, int ms)
{
    QByteArray out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (size_t(out.size()) < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd { master_, POLLIN, 0 };
        // A timeout or an interrupted poll goes back to the deadline check, so signals do not
        // extend the wait.
        if (poll(&pfd, 1, int(left.count())) <= 0)
            continue;
        char buf[4096];
        // Never takes more than was asked for: with n = 5000, at most 4096 bytes and then the
        // rest, leaving later bytes for the next call.
        const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - size_t(out.size())));
        // End of file or an error returns what has come so far, so callers must check the size.
        if (got <= 0)
            break;
        out.append(buf, int(got));
    }
    return out;
}

} // namespace testsupport
