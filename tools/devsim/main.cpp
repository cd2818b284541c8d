// devsim: an ESP8266 on a simulated serial line, served over a pseudo-terminal
// and/or an RFC 2217 TCP port, until SIGTERM or SIGINT.
#include "chip.h"
#include "faults.h"
#include "options.h"
#include "ptybaud.h"
#include "rfc2217.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace devsim;

namespace {

// Limit in bytes (1 MiB) for each queue of output waiting for a slow or stopped reader.
constexpr size_t kMaxPending = 1 << 20;

// Seconds on a clock that setting the system time does not move. Every `now` handed to the chip
// and the fault lines comes from here, so their times can be compared.
double monoNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Exits with status 1; a bad command line gives 2 instead.
[[noreturn]] void die(const std::string& msg)
{
    std::fprintf(stderr, "devsim: %s\n", msg.c_str());
    std::exit(1);
}

void setNonBlocking(int fd)
{
    // Keeps the descriptor's other status flags and adds only this one.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes as much of `buf` as the descriptor takes now. False on a hard error.
bool drain(int fd, Bytes& buf)
{
    while (!buf.empty()) {
        ssize_t w = ::write(fd, buf.data(), buf.size());
        if (w > 0) {
            // A short write is normal on a non-blocking descriptor: drop what went out and try the
            // rest.
            buf.erase(buf.begin(), buf.begin() + w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        // A full descriptor is no error: the rest stays in `buf`, and the main loop then polls for
        // POLLOUT.
        return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Adds all of `more` or none of it. With 1,048,000 bytes queued, 1,000 more would pass 1,048,576
// and are dropped whole, while a later chunk of 500 still fits.
void append(Bytes& buf, const Bytes& more)
{
    if (buf.size() + more.size() <= kMaxPending)
        buf.insert(buf.end(), more.begin(), more.end());
}

// The flash file, mapped so every change is visible to readers at once.
struct FlashFile {
    int fd = -1;
    uint8_t* mem = nullptr;
    uint32_t size = 0;

    void open(const std::string& path, uint32_t wanted)
    {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            die("cannot open flash file " + path + ": " + std::strerror(errno));
        struct stat st;
        fstat(fd, &st);
        // Refused rather than cut, so a wrong size option cannot destroy part of an image.
        if (uint64_t(st.st_size) > wanted)
            die("flash file " + path + " is larger than the flash size");
        if (uint64_t(st.st_size) < wanted) {
            // Missing or short: the rest of the chip is erased.
            Bytes ff(wanted - st.st_size, 0xFF);
            // Written at the old end, so existing content stays: a 1 MB file for a 4 MB flash
            // gains 3 MB of 0xFF. This has to precede the mapping, since touching mapped pages
            // beyond the end of the file raises SIGBUS.
            if (pwrite(fd, ff.data(), ff.size(), st.st_size) != ssize_t(ff.size()))
                die("cannot extend flash file " + path + ": " + std::strerror(errno));
        }
        size = wanted;
        // MAP_SHARED carries changes into the file itself; a private mapping would keep them in
        // this process, away from the emulator, which works on the same descriptor.
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            die("cannot map flash file " + path + ": " + std::strerror(errno));
        mem = static_cast<uint8_t*>(p);
    }
    void close()
    {
        if (mem) {
            // Waits until the changed pages are written, while the mapping still exists.
            msync(mem, size, MS_SYNC);
            munmap(mem, size);
        }
        if (fd >= 0) {
            fsync(fd);
            ::close(fd);
        }
    }
};

struct Pty {
    int master = -1;
    // Worked out from poll results, as opening the other end sends no event of its own.
    bool hostAttached = false; // a host holds the other end open
    // Earliest time to poll the master again while no host is attached.
    double nextProbe = 0;
    Bytes out;

    // Creates the master side and returns the path a host opens.
    std::string open()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            die(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        setNonBlocking(master);
        termios t;
        tcgetattr(master, &t);
        // Without raw mode the terminal layer would echo bytes and translate line ends, which
        // ruins binary traffic.
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        tcsetattr(master, TCSANOW, &t);
        // ptsname() returns a static buffer; the conversion to std::string copies it.
        return ptsname(master);
    }
};

// The single RFC 2217 connection; fd -1 means none. `out` holds bytes already encoded by `server`.
struct Client {
    int fd = -1;
    std::unique_ptr<ComPortServer> server;
    Bytes out;
};

} // namespace

int main(int argc, char** argv)
{
    std::string error;
    auto opts = parseOptions(argc, argv, error);
    if (!opts) {
        std::fprintf(stderr, "devsim: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (opts->help) {
        std::printf("%s", kUsage);
        return 0;
    }

    FlashFile flashFile;
    flashFile.open(opts->flashPath, opts->flashSize);

    FILE* consoleLog = nullptr;
    if (!opts->consoleLog.empty()) {
        consoleLog = std::fopen(opts->consoleLog.c_str(), "a");
        if (!consoleLog)
            die("cannot open console log " + opts->consoleLog + ": " + std::strerror(errno));
        // Flushed per line so that a reader following the log sees each line at once.
        opts->chip.consoleLine = [consoleLog](const std::string& line) {
            std::fprintf(consoleLog, "%s\n", line.c_str());
            std::fflush(consoleLog);
        };
    }

    if (opts->chip.emulator.enabled) {
        // The fake ROM and the stub ELF sit in emu/ next to this program.
        if (opts->chip.emulator.dir.empty()) {
            char self[4096];
            // readlink() adds no terminator, so the string below is built from the returned
            // length.
            ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            std::string exe = n > 0 ? std::string(self, size_t(n)) : std::string(argv[0]);
            // "/opt/devsim" gives "/opt/emu". Without a slash, npos + 1 wraps to 0 and leaves the
            // relative path "emu".
            opts->chip.emulator.dir = exe.substr(0, exe.rfind('/') + 1) + "emu";
        }
        for (const char* f : { "/lx106_fakerom.elf", "/stub_esp8266.elf" })
            if (access((opts->chip.emulator.dir + f).c_str(), R_OK) != 0)
                die("--emulate: cannot read " + opts->chip.emulator.dir + f);
        // The emulator uses this descriptor, so it stays open until the main loop has ended.
        opts->chip.emulator.flashFd = flashFile.fd;
    }

    SpiFlash flash(flashFile.mem, flashFile.size, *opts->flashPart);
    if (opts->flashArraySize)
        flash.setArraySize(opts->flashArraySize);
    if (opts->flashTimingMax)
        flash.timing = opts->flashPart->maximum;
    FILE* flashTrace = nullptr;
    if (!opts->flashTrace.empty()) {
        flashTrace = std::fopen(opts->flashTrace.c_str(), "a");
        if (!flashTrace)
            die("cannot open flash trace " + opts->flashTrace + ": " + std::strerror(errno));
        // One line per call, in hex, command first: 0x01 with data 00 02 is written as "01 00 02".
        flash.onStatusWrite = [flashTrace](uint8_t cmd, const Bytes& data) {
            std::fprintf(flashTrace, "%02X", cmd);
            for (uint8_t b : data)
                std::fprintf(flashTrace, " %02X", b);
            std::fprintf(flashTrace, "\n");
            std::fflush(flashTrace);
        };
    }
    // Built only after the console callback, emulator directory and flash descriptor have been put
    // into opts->chip.
    Chip chip(opts->chip, flash);

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    // Blocked signals no longer kill the process; they make sigFd readable, so the loop ends
    // normally and the flash file is synced.
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    int sigFd = signalfd(-1, &sigs, SFD_NONBLOCK | SFD_CLOEXEC);
    // Writing to a connection the peer has closed then fails with EPIPE, which drain() reports,
    // instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);

    Pty pty;
    if (opts->pty)
        std::printf("pty %s\n", pty.open().c_str());

    int listenFd = -1;
    if (opts->rfc2217Port) {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(*opts->rfc2217Port);
        // Loopback only: other machines cannot connect.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd, 4) != 0)
            die("cannot listen on 127.0.0.1:" + std::to_string(*opts->rfc2217Port) + ": " + std::strerror(errno));
        // Reads the bound port back, because port 0 lets the kernel choose one.
        socklen_t len = sizeof a;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        std::printf("rfc2217 127.0.0.1:%u\n", unsigned(ntohs(a.sin_port)));
    }
    // Piped stdout is block-buffered; without this, a script waiting for the pty or port line
    // would hang.
    std::fflush(stdout);

    // Bytes the chip sends; drops and flips only where they go to the host.
    LineFaults toHost = opts->line;
    // Only the random faults are switched off; a stall or hang-up still applies in this direction.
    if (!opts->faultsToHost)
        toHost.dropRate = toHost.corruptRate = 0;
    FaultyLine line(toHost);
    const bool lineFaults = toHost.any();
    // Bytes the host sends: drops and flips from a sequence of their own (another
    // seed), counted from the session's first byte the host sends.
    LineFaults toChip;
    if (opts->faultsToChip) {
        toChip.dropRate = opts->line.dropRate;
        toChip.corruptRate = opts->line.corruptRate;
        toChip.after = opts->line.after;
        // With the same seed both directions would draw the same sequence and be hit at the same
        // byte positions.
        toChip.seed = opts->line.seed ^ 0x5DEECE66Dull;
    }
    FaultyLine inbound(toChip);
    const bool inboundFaults = toChip.any();
    // Restarts both byte counts and random sequences together with the chip's own faults, so each
    // session meets the same ones.
    auto newSession = [&]() {
        line.restart();
        inbound.restart();
        chip.restartFaults();
    };
    auto hostWrite = [&](const uint8_t* p, size_t n, double now) {
        if (!inboundFaults) {
            chip.hostWrite(p, n, now);
            return;
        }
        // `toChip` has no stall, so survivors come back at once; if every byte was dropped, the
        // chip is not called.
        const Bytes passed = inbound.pass(Bytes(p, p + n), now);
        if (!passed.empty())
            chip.hostWrite(passed.data(), passed.size(), now);
    };

    // The rate the adapter really runs at when the host asks for `asked`.
    auto adapterBaud = [max = opts->maxBaud](uint32_t asked) { return max && asked > max ? max : asked; };

    Client client;
    auto closeClient = [&](double now) {
        ::close(client.fd);
        // Drops unsent output and protocol state too, and fd -1 makes the loop poll the listener
        // again.
        client = Client();
        // Closing the adapter releases both modem lines.
        chip.setLines(false, false, now);
    };

    uint8_t buf[65536];
    bool running = true;
    // One pass settles the line rate, moves chip output towards the hosts, sleeps until something
    // is due, then takes input. Replies queued during input go out on the next pass.
    while (running) {
        double now = monoNow();

        // The host's line rate: the RFC 2217 client's while one is connected,
        // else whatever the pty's user set.
        if (client.fd >= 0) {
            if (chip.hostBaud() != adapterBaud(client.server->baud()))
                chip.setHostBaud(adapterBaud(client.server->baud()), now);
        } else if (pty.master >= 0) {
            // A rate of 0 is ignored and the chip keeps the one it has.
            uint32_t b = adapterBaud(ptyBaud(pty.master));
            if (b && b != chip.hostBaud())
                chip.setHostBaud(b, now);
        }

        Bytes out = chip.hostRead(now);
        // Called even when `out` is empty, since that is how bytes held by a stall get released
        // once it is over.
        if (lineFaults)
            out = line.pass(out, now);
        if (!out.empty()) {
            if (client.fd >= 0) {
                client.server->sendData(out);
                append(client.out, client.server->takeOutput());
            }
            if (pty.master >= 0 && pty.hostAttached)
                append(pty.out, out); // nobody hears a closed port
        }
        // Draining comes first, so bytes sent before the cut are offered to the socket before the
        // hang-up closes it.
        if (client.fd >= 0 && !drain(client.fd, client.out))
            closeClient(now);
        else if (client.fd >= 0 && line.hungUp())
            closeClient(now); // the injected hang-up; a pty just goes quiet
        if (pty.master >= 0 && pty.hostAttached && !drain(pty.master, pty.out))
            pty.out.clear();

        // Wake for the chip's next event; a pty is re-checked every few ms
        // because its user changes the line rate without telling anyone.
        double wait = chip.nextEventTime() - now;
        double cap = pty.master >= 0 ? 0.01 : 1.0;
        // With the next event 0.25 s away, a pty cuts the wait to 0.01 s; without one it stays
        // 0.25 s. An overdue event gives 0, and kNever is infinite, so it never wins the minimum.
        wait = std::max(0.0, std::min({ wait, cap, line.nextRelease() - now }));

        pollfd fds[8];
        int nfds = 0;
        // Has to stay in slot 0, where the check after the poll expects it.
        fds[nfds++] = { sigFd, POLLIN, 0 };
        // -1 marks a descriptor that is not polled in this pass, so its handler below is skipped.
        int ptyIdx = -1, listenIdx = -1, clientIdx = -1;
        // A pty without a host reports POLLHUP at once, every time, so it is polled only when its
        // probe is due.
        if (pty.master >= 0 && (pty.hostAttached || now >= pty.nextProbe)) {
            ptyIdx = nfds;
            fds[nfds++] = { pty.master, short(POLLIN | (pty.out.empty() ? 0 : POLLOUT)), 0 };
        }
        // One client at a time: further connections wait in the listen queue until this one
        // closes.
        if (listenFd >= 0 && client.fd < 0) {
            listenIdx = nfds;
            fds[nfds++] = { listenFd, POLLIN, 0 };
        }
        if (client.fd >= 0) {
            clientIdx = nfds;
            fds[nfds++] = { client.fd, short(POLLIN | (client.out.empty() ? 0 : POLLOUT)), 0 };
        }
        // These only end the sleep; their results are not looked at here, and the next pass calls
        // the chip anyway. At most three slots are taken before them, leaving five.
        for (const Emulator::Wait& w : chip.waitFds())
            if (nfds < 8)
                fds[nfds++] = { w.fd, short(POLLIN | (w.out ? POLLOUT : 0)), 0 };
        timespec ts;
        ts.tv_sec = time_t(wait);
        // The fraction in nanoseconds: a wait of 0.25 s gives 0 s and 250,000,000 ns.
        ts.tv_nsec = long((wait - double(ts.tv_sec)) * 1e9);
        int r = ppoll(fds, nfds, &ts, nullptr);
        if (r < 0 && errno != EINTR)
            die(std::string("poll: ") + std::strerror(errno));
        now = monoNow();
        // After an interrupted poll the revents fields hold no results.
        if (r < 0)
            continue;

        if (fds[0].revents & POLLIN)
            running = false;

        if (ptyIdx >= 0) {
            short ev = fds[ptyIdx].revents;
            bool hup = ev & (POLLHUP | POLLERR);
            // Read before the hang-up is handled, so the last bytes of a host that has just closed
            // still reach the chip.
            if (ev & POLLIN) {
                ssize_t n = ::read(pty.master, buf, sizeof buf);
                if (n > 0) {
                    // The host may have changed the rate just before writing, so it is read again
                    // before these bytes are passed on. A connected RFC 2217 client's rate takes
                    // precedence.
                    uint32_t b = adapterBaud(ptyBaud(pty.master));
                    if (b && client.fd < 0)
                        chip.setHostBaud(b, now);
                    if (!pty.hostAttached && client.fd < 0) {
                        // A new session starts with its first byte, so its faults too.
                        newSession();
                        // Set before the bytes are passed on; otherwise the branch below would
                        // start the session again after they had been counted.
                        pty.hostAttached = true;
                    }
                    hostWrite(buf, size_t(n), now);
                } else if (n < 0 && errno == EIO) {
                    // Linux reports EIO on the master when nobody holds the other end open.
                    hup = true;
                }
            }
            if (hup) {
                // No host has the port open: look again shortly rather than
                // spin on the hang-up.
                pty.hostAttached = false;
                // Output meant for the previous host must not greet the next one.
                pty.out.clear();
                pty.nextProbe = now + 0.01;
            } else {
                // No hang-up means a host has the port open, even if it has sent nothing and the
                // poll merely timed out.
                if (!pty.hostAttached && client.fd < 0)
                    newSession();
                pty.hostAttached = true;
            }
        }

        if (listenIdx >= 0 && (fds[listenIdx].revents & POLLIN)) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                // Sends small replies at once rather than holding them back to fill a packet.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                client.fd = fd;
                newSession();
                ComPortServer::Handlers h;
                // The handlers read the clock themselves because this pass's `now` would be stale
                // in later calls. The captured references are safe to keep: `client` is declared
                // after what they refer to and is destroyed first.
                h.data = [&hostWrite](const Bytes& d) { hostWrite(d.data(), d.size(), monoNow()); };
                h.baud = [&chip, adapterBaud](uint32_t b) { chip.setHostBaud(adapterBaud(b), monoNow()); };
                h.lines = [&chip](bool dtr, bool rts) { chip.setLines(dtr, rts, monoNow()); };
                h.purge = [&chip](bool toChip, bool toHost) { chip.purge(toChip, toHost, monoNow()); };
                client.server = std::make_unique<ComPortServer>(h);
                // The client has not asked for a rate yet, so the chip gets the server's initial
                // one.
                chip.setHostBaud(adapterBaud(client.server->baud()), now);
            }
        }

        // A client accepted in this pass has no poll slot yet and is first read in the next one.
        if (clientIdx >= 0 && client.fd >= 0) {
            short ev = fds[clientIdx].revents;
            // Hang-ups and errors go through read() as well: it hands over remaining data first,
            // then reports the end or the error.
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(client.fd, buf, sizeof buf);
                if (n > 0) {
                    client.server->feed(buf, size_t(n));
                    append(client.out, client.server->takeOutput());
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    closeClient(now);
                }
            }
        }
    }

    if (client.fd >= 0)
        ::close(client.fd);
    if (consoleLog)
        std::fclose(consoleLog);
    // Comes after the loop because the mapping is gone afterwards and flash memory must not be
    // touched again.
    flashFile.close();
    return 0;
}
