// The real devsim program, reached over its pseudo-terminal and over RFC 2217.
#include "host.h"
#include "stub_protocol.h"
#include "stub_record.h"

#include <gtest/gtest.h>

#include "devsim_process.h"

#include <QProcess>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace devsimtest;

namespace {

constexpr int kWaitMs = 10000; // generous: the machine may be busy

// A scratch directory that is removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/devsim-test-XXXXXX";
        const char* d = mkdtemp(tmpl);
        path = d ? d : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

// Runs a program with stdout on a pipe; stops it with SIGTERM.
class Process {
public:
    explicit Process(std::vector<std::string> argv)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Process()
    {
        stop();
        if (out_ >= 0)
            close(out_);
    }
    // Next line of output, or "" after the timeout.
    std::string line()
    {
        std::string s;
        char c;
        while (true) {
            pollfd p { out_, POLLIN, 0 };
            if (poll(&p, 1, kWaitMs) <= 0 || read(out_, &c, 1) != 1)
                return s;
            if (c == '\n')
                return s;
            s.push_back(c);
        }
    }
    // Sends SIGTERM and returns the exit status (-1 if it did not exit normally).
    int stop()
    {
        if (pid_ <= 0)
            return status_;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
};

testsupport::DevsimProcess::Options devsimOptions(const std::vector<std::string>& extra)
{
    testsupport::DevsimProcess::Options o;
    o.flashSize.clear(); // devsim's own default unless a test names one
    for (const std::string& a : extra)
        o.extraArgs << QString::fromStdString(a);
    return o;
}

// The shared launcher, with its endpoints as these tests use them.
struct Devsim {
    testsupport::DevsimProcess sim;
    std::string dir = sim.dir().toStdString();
    std::string flash = sim.flashPath().toStdString();
    std::string pty = sim.pty().toStdString();
    int port = sim.rfcPort();

    explicit Devsim(const std::vector<std::string>& extra = {})
        : sim(devsimOptions(extra))
    {
    }
};

// Anything that moves bytes to and from the simulated chip.
struct Link {
    virtual ~Link() = default;
    virtual void write(const Bytes& b) = 0;
    virtual Bytes read(int timeoutMs) = 0;

    // Collects responses until `want` arrived or the time is up.
    std::vector<Response> responses(size_t want, int timeoutMs = kWaitMs)
    {
        Reader r;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (r.responses().size() < want && std::chrono::steady_clock::now() < end)
            r.feed(read(50));
        EXPECT_FALSE(r.garbage);
        return r.responses();
    }
    // Syncs as a host does: after a reset the ROM's baud detection takes the
    // first SYNC without an answer.
    bool sync()
    {
        for (int i = 0; i < 2; ++i) {
            write(command(ESP_SYNC, syncPayload()));
            auto rs = responses(8, i == 0 ? 500 : kWaitMs);
            if (!rs.empty())
                return rs.size() == 8 && rs[0].op == ESP_SYNC && rs[0].ok();
        }
        return false;
    }
    uint32_t readReg(uint32_t addr)
    {
        write(command(ESP_READ_REG, words({ addr })));
        auto rs = responses(1);
        EXPECT_EQ(rs.size(), 1u);
        return rs.empty() ? 0xDEADBEEF : rs[0].value;
    }
    void drain()
    {
        while (!read(100).empty()) { }
    }
};

struct PtyLink : Link {
    int fd = -1;
    explicit PtyLink(const std::string& path, speed_t speed = B115200)
    {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0)
            return;
        termios t;
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd, TCSANOW, &t);
        tcflush(fd, TCIOFLUSH);
    }
    ~PtyLink() override
    {
        if (fd >= 0)
            close(fd);
    }
    void write(const Bytes& b) override { ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size())); }
    Bytes read(int timeoutMs) override
    {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, timeoutMs) <= 0)
            return {};
        uint8_t buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        return n > 0 ? Bytes(buf, buf + n) : Bytes {};
    }
};

// Minimal RFC 2217 client: agrees to the COM port option, sets lines and
// rates, and strips Telnet commands from what it receives.
struct TelnetLink : Link {
    int fd = -1;
    int st = 0; // 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB
    Bytes replies; // bodies of the server's COM port answers

    explicit TelnetLink(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        raw({ 255, 251, 44 });
        setBaud(115200);
    }
    ~TelnetLink() override
    {
        if (fd >= 0)
            close(fd);
    }
    void raw(const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
    static Bytes subBytes(uint8_t cmd, const Bytes& v)
    {
        Bytes b { 255, 250, 44, cmd };
        for (uint8_t x : v) {
            b.push_back(x);
            if (x == 255)
                b.push_back(255);
        }
        b.insert(b.end(), { 255, 240 });
        return b;
    }
    void sub(uint8_t cmd, const Bytes& v) { raw(subBytes(cmd, v)); }
    void setBaud(uint32_t baud)
    {
        sub(1, { uint8_t(baud >> 24), uint8_t(baud >> 16), uint8_t(baud >> 8), uint8_t(baud) });
    }
    void setDtr(bool on) { sub(5, { uint8_t(on ? 8 : 9) }); }
    void setRts(bool on) { sub(5, { uint8_t(on ? 11 : 12) }); }
    void purgeInput() { sub(12, { 1 }); }
    void write(const Bytes& data) override
    {
        Bytes b;
        for (uint8_t x : data) {
            b.push_back(x);
            if (x == 255)
                b.push_back(255);
        }
        raw(b);
    }
    Bytes read(int timeoutMs) override
    {
        pollfd p { fd, POLLIN, 0 };
        if (poll(&p, 1, timeoutMs) <= 0)
            return {};
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        Bytes out;
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t c = buf[i];
            switch (st) {
            case 0:
                if (c == 255)
                    st = 1;
                else
                    out.push_back(c);
                break;
            case 1:
                if (c == 255) {
                    out.push_back(255);
                    st = 0;
                } else if (c == 250)
                    st = 3;
                else if (c >= 251)
                    st = 2;
                else
                    st = 0;
                break;
            case 2:
                st = 0;
                break;
            case 3:
                if (c == 255)
                    st = 4;
                else
                    replies.push_back(c);
                break;
            case 4:
                if (c == 255) {
                    replies.push_back(255);
                    st = 3;
                } else
                    st = 0;
                break;
            }
        }
        return out;
    }
};

// Resets the chip the way hosts do: EN low, then DTR before RTS, GPIO0 held.
void resetIntoLoader(TelnetLink& t)
{
    t.setDtr(false);
    t.setRts(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // DTR on, then RTS off; sent in one write so a busy test machine cannot
    // stretch the gap between them past the chip's latch window.
    Bytes both = TelnetLink::subBytes(5, { 8 });
    Bytes rtsOff = TelnetLink::subBytes(5, { 12 });
    both.insert(both.end(), rtsOff.begin(), rtsOff.end());
    t.raw(both);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.setDtr(false);
}

TEST(DevsimProgram, PtyAnswersAcrossReopens)
{
    Devsim d({ "--mac", "ac:d0:74:01:02:03", "--flash-size", "1MB" });
    ASSERT_FALSE(d.pty.empty());
    {
        PtyLink p(d.pty);
        ASSERT_GE(p.fd, 0);
        ASSERT_TRUE(p.sync());
        EXPECT_EQ(p.readReg(0x60000078), 0x00062000u);
    }
    {
        PtyLink p(d.pty);
        ASSERT_TRUE(p.sync());
        EXPECT_EQ(p.readReg(0x3FF00054), 0x00010102u);
    }
    struct stat st;
    ASSERT_EQ(stat(d.flash.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_EQ(d.sim.stop(), 0);
}

TEST(DevsimProgram, Rfc2217ServesOneClientAfterAnother)
{
    Devsim d;
    ASSERT_GT(d.port, 0);
    for (int round = 0; round < 2; ++round) {
        TelnetLink t(d.port);
        ASSERT_GE(t.fd, 0);
        ASSERT_TRUE(t.sync()) << "round " << round;
        EXPECT_EQ(t.readReg(0x60000078), 0x00062000u);
        // The server acknowledged the baud rate with its own code.
        ASSERT_GE(t.replies.size(), 6u);
        EXPECT_EQ(t.replies[0], 44);
        EXPECT_EQ(t.replies[1], 101);
    }
}

TEST(DevsimProgram, Rfc2217ResetLinesPickTheBootMode)
{
    Devsim d;
    TelnetLink t(d.port);
    // Hard reset: EN pulse with GPIO0 high boots the (blank) flash; the boot
    // text at 74880 baud arrives as garbage at 115200.
    t.setDtr(false);
    t.setRts(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t.setRts(false);
    Bytes junk;
    for (int i = 0; i < 20 && junk.size() < 10; ++i) {
        Bytes b = t.read(100);
        junk.insert(junk.end(), b.begin(), b.end());
    }
    ASSERT_FALSE(junk.empty());
    EXPECT_NE(junk[0], 0xC0);
    t.write(command(ESP_SYNC, syncPayload()));
    Reader r;
    r.feed(t.read(300));
    EXPECT_TRUE(r.responses().empty());

    resetIntoLoader(t);
    t.drain();
    t.purgeInput();
    EXPECT_TRUE(t.sync());
}

TEST(DevsimProgram, FlashFileFollowsWritesWhileRunning)
{
    Devsim d({ "--flash-size", "1MB" });
    PtyLink p(d.pty);
    ASSERT_TRUE(p.sync());
    const uint32_t off = 0x3000;
    Bytes block(1024);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i ^ 0x5A);
    p.write(command(ESP_FLASH_BEGIN, words({ correctedEraseSize(off, 1024), 1, 1024, off })));
    ASSERT_TRUE(p.responses(1).at(0).ok());
    p.write(blockCommand(ESP_FLASH_DATA, block, 0));
    ASSERT_TRUE(p.responses(1).at(0).ok());

    std::ifstream f(d.flash, std::ios::binary);
    Bytes contents((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(contents.size(), 1u << 20);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), contents.begin() + off));
    EXPECT_EQ(contents[off - 1], 0xFF);
    EXPECT_EQ(d.sim.stop(), 0);
}

TEST(DevsimProgram, FirmwareConsoleOverThePty)
{
    const unsigned char img[]
        = { 0xE9, 1, 0, 0x40, 0x04, 0x10, 0x10, 0x40, 0x00, 0x00, 0x10, 0x40, 4, 0, 0, 0, 'a', 'b', 'c', 'd' };
    TempDir tmp;
    const std::string log = tmp.path + "/console.log";
    testsupport::DevsimProcess::Options o;
    o.initialFlash = QByteArray(reinterpret_cast<const char*>(img), sizeof img);
    o.flashSize = "512KB";
    o.extraArgs = QStringList { "--ip", "10.0.0.7", "--console-log", QString::fromStdString(log) };
    testsupport::DevsimProcess sim(o);
    std::string pty = sim.pty().toStdString();
    PtyLink p(pty);
    ASSERT_TRUE(p.sync());
    // Leave the loader into the application.
    p.write(command(ESP_FLASH_BEGIN, words({ 0, 0, 1024, 0 })));
    ASSERT_TRUE(p.responses(1).at(0).ok());
    p.write(command(ESP_FLASH_END, words({ 1 })));
    ASSERT_TRUE(p.responses(1).at(0).ok());

    std::string q = "IPAddress1\n";
    p.write(Bytes(q.begin(), q.end()));
    std::string got;
    for (int i = 0; i < 100 && got.find(")\r\n") == std::string::npos; ++i) {
        Bytes b = p.read(100);
        got.append(b.begin(), b.end());
    }
    EXPECT_EQ(got, "IPAddress1 = (10.0.0.7)\r\n");

    std::string cfg = "backlog module 18\n";
    p.write(Bytes(cfg.begin(), cfg.end()));
    std::string logged;
    for (int i = 0; i < 100 && logged.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream l(log);
        std::getline(l, logged);
    }
    EXPECT_EQ(logged, "backlog module 18");

    // The pty's line rate reaches the chip: at 57600 the 115200 console
    // neither understands the query nor is understood.
    PtyLink slow(pty, B57600);
    slow.write(Bytes(q.begin(), q.end()));
    std::string noise;
    for (int i = 0; i < 5; ++i) {
        Bytes b = slow.read(100);
        noise.append(b.begin(), b.end());
    }
    EXPECT_EQ(noise.find("10.0.0.7"), std::string::npos);
    EXPECT_EQ(sim.stop(), 0);
}

// ser2net (4.x) can put devsim's pty behind its own RFC 2217 port; data and
// rate settings pass, modem lines do not (a pty has none).
TEST(DevsimProgram, Ser2netBridgesThePty)
{
    const char* ser2net = "/usr/sbin/ser2net";
    if (access(ser2net, X_OK) != 0)
        GTEST_SKIP() << "ser2net not installed";
    Devsim d;
    // A free port: bind to 0, note it, release it.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(probe);

    std::string conf = d.dir + "/ser2net.yaml";
    {
        std::ofstream f(conf);
        f << "%YAML 1.1\n---\n"
          << "connection: &devsim\n"
          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << port << "\n"
          << "  connector: serialdev," << d.pty << ",115200n81,local\n"
          << "  options:\n"
          << "    kickolduser: true\n";
    }
    Process bridge({ ser2net, "-n", "-u", "-P", d.dir + "/ser2net.pid", "-c", conf });
    ASSERT_TRUE(bridge.running());
    std::unique_ptr<TelnetLink> t;
    for (int i = 0; i < 100; ++i) {
        t = std::make_unique<TelnetLink>(port);
        if (t->fd >= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(t->fd, 0) << "ser2net did not listen";
    ASSERT_TRUE(t->sync());
    EXPECT_EQ(t->readReg(0x60000078), 0x00062000u);
    // A rate set through ser2net reaches the pty: the loader, which measured
    // 115200 at the first SYNC and keeps it (nothing can reset it through a pty),
    // no longer understands the host, and does again once the rate is back.
    t->replies.clear();
    t->setBaud(230400);
    for (int i = 0; i < 200 && t->replies.size() < 6; ++i)
        t->read(50);
    ASSERT_GE(t->replies.size(), 6u);
    EXPECT_EQ(t->replies[1], 101);
    t->write(command(ESP_SYNC, syncPayload()));
    Reader garbled;
    garbled.feed(t->read(300));
    EXPECT_TRUE(garbled.responses().empty());
    t->setBaud(115200);
    t->drain();
    EXPECT_EQ(t->readReg(0x60000014), 0x1C4u);
    t.reset();

    // A second client after the first left.
    TelnetLink again(port);
    ASSERT_GE(again.fd, 0);
    ASSERT_TRUE(again.sync());
    EXPECT_EQ(again.readReg(0x3FF00050) >> 24, 0xC3u);
}

// Loads a segment into RAM through the ROM loader.
void loadRam(Link& l, uint32_t addr, const unsigned char* p, size_t n)
{
    const uint32_t bs = STUB_RAM_BLOCK;
    const uint32_t blocks = uint32_t((n + bs - 1) / bs);
    l.write(command(ESP_MEM_BEGIN, words({ uint32_t(n), blocks, bs, addr })));
    ASSERT_EQ(l.responses(1).size(), 1u);
    for (uint32_t i = 0; i < blocks; ++i) {
        size_t from = size_t(i) * bs, to = std::min(n, from + bs);
        l.write(blockCommand(ESP_MEM_DATA, Bytes(p + from, p + to), i));
        auto rs = l.responses(1);
        ASSERT_EQ(rs.size(), 1u);
        ASSERT_TRUE(rs[0].ok());
    }
}

// Uploads and starts the shipped stub through the ROM loader; true once it greeted.
bool startStub(PtyLink& p)
{
    if (!p.sync())
        return false;
    const stub_record& rec = lumorizer_stub_esp8266;
    loadRam(p, rec.text_start, rec.text, rec.text_len);
    loadRam(p, rec.data_start, rec.data, rec.data_len);
    p.write(command(ESP_MEM_END, words({ 0, rec.entry })));
    Reader greet;
    for (int i = 0; i < kWaitMs / 50 && greet.frames.size() < 2; ++i)
        greet.feed(p.read(50));
    // The ROM's answer to the jump, then the stub's greeting.
    return greet.frames.size() == 2 && greet.frames[0].size() > 1 && uint8_t(greet.frames[0][1]) == ESP_MEM_END
        && std::string(greet.frames[1].begin(), greet.frames[1].end()) == STUB_GREETING;
}

// Asks the stub for a new rate (answered at the old one) and sets the pty to it.
void changeBaud(PtyLink& p, uint32_t from, uint32_t to, speed_t termiosRate)
{
    p.write(command(ESP_CHANGE_BAUDRATE, words({ to, from })));
    auto rs = p.responses(1);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_TRUE(rs[0].ok());
    termios t;
    tcgetattr(p.fd, &t);
    cfsetispeed(&t, termiosRate);
    cfsetospeed(&t, termiosRate);
    tcsetattr(p.fd, TCSADRAIN, &t);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(DevsimProgram, StubRunsOverThePtyFollowsItsBaudChangeAndWritesTheFile)
{
    Devsim d({ "--flash-size", "1MB" });
    PtyLink p(d.pty);
    ASSERT_GE(p.fd, 0);
    ASSERT_TRUE(startStub(p));

    // Answered at 115200, then both sides run at 230400.
    changeBaud(p, 115200, 230400, B230400);
    p.write(command(ESP_SYNC, syncPayload()));
    auto rs = p.responses(1);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_TRUE(rs[0].ok());

    Bytes block(0x4000);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 13 + 1);
    const uint32_t offset = 0x20000;
    p.write(command(ESP_FLASH_BEGIN, words({ uint32_t(block.size()), 1, uint32_t(block.size()), offset })));
    p.write(blockCommand(ESP_FLASH_DATA, block, 0));
    p.write(command(ESP_FLASH_END, words({ 1 })));
    rs = p.responses(3);
    ASSERT_EQ(rs.size(), 3u);
    for (const auto& r : rs)
        EXPECT_TRUE(r.ok()) << int(r.op);
    // The flash file is mapped: the stub's writes are in it while devsim runs.
    std::ifstream f(d.flash, std::ios::binary);
    f.seekg(offset);
    Bytes got(block.size());
    f.read(reinterpret_cast<char*>(got.data()), std::streamsize(got.size()));
    EXPECT_EQ(got, block);
    EXPECT_EQ(d.sim.stop(), 0);
}

// An adapter limited to 230400 follows a change up to its limit; above it the
// chip and the adapter run at different rates and no answer gets through.
TEST(DevsimProgram, MaxBaudGarblesTheLineAboveTheAdapterRate)
{
    const struct {
        uint32_t rate;
        speed_t termiosRate;
        bool answered;
    } cases[] = { { 230400, B230400, true }, { 460800, B460800, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        Devsim d({ "--flash-size", "1MB", "--max-baud", "230400" });
        PtyLink p(d.pty);
        ASSERT_GE(p.fd, 0);
        ASSERT_TRUE(startStub(p));
        changeBaud(p, 115200, c.rate, c.termiosRate);
        p.write(command(ESP_SYNC, syncPayload()));
        Reader r;
        for (int i = 0; i < (c.answered ? kWaitMs : 1000) / 50 && r.responses().empty(); ++i)
            r.feed(p.read(50));
        EXPECT_EQ(r.responses().size(), c.answered ? 1u : 0u);
    }
}

TEST(DevsimProgram, Esp32AnswersWithItsEfusesAndFourStatusBytes)
{
    Devsim d({ "--chip", "esp32", "--efuse", "3=0xA000", "--efuse", "5=0x100000", "--reg", "0x3FF6607C=0x80000000" });
    TelnetLink t(d.port);
    ASSERT_GE(t.fd, 0);
    t.write(command(ESP_SYNC, syncPayload()));
    auto rs = t.responses(8);
    ASSERT_EQ(rs.size(), 8u);
    EXPECT_EQ(rs[0].data, (Bytes { 0, 0, 0, 0 }));
    EXPECT_EQ(t.readReg(0x60000078), 0x15122500u);
    EXPECT_EQ(t.readReg(0x6001A00C), 0xA000u);
    EXPECT_EQ(t.readReg(0x6001A014), 0x100000u);
    EXPECT_EQ(t.readReg(0x3FF6607C), 0x80000000u);
    // 115200 x divider / 1e6 gives the default 40 MHz crystal.
    EXPECT_NEAR(115200.0 * t.readReg(0x3FF40014) / 1e6, 40.0, 0.5);
}

struct ProgramRun {
    int status = -1;
    QString out, err;
};

ProgramRun runDevsim(const QStringList& args)
{
    QProcess p;
    p.start(DEVSIM_BIN, args);
    ProgramRun r;
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.status = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST(DevsimProgram, RejectsBadArguments)
{
    for (const QStringList& args : { QStringList { "--pty" }, { "--flash", "/tmp/x.bin" },
             { "--flash", "/tmp/x.bin", "--pty", "--flash-size", "3MB" },
             { "--flash", "/tmp/x.bin", "--pty", "--crystal", "24" },
             { "--flash", "/tmp/x.bin", "--pty", "--chip", "esp32", "--efuse", "3" },
             { "--flash", "/tmp/x.bin", "--pty", "--chip", "esp31" },
             { "--flash", "/tmp/x.bin", "--pty", "--max-baud", "fast" }, { "--pty", "--halp" } }) {
        const ProgramRun r = runDevsim(args);
        EXPECT_EQ(r.status, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.startsWith("devsim: ") && r.err.contains("usage: devsim")) << r.err.toStdString();
    }
}

TEST(DevsimProgram, HelpPrintsTheUsage)
{
    // Help wins over everything else on the line, even a missing --flash.
    for (const QStringList& args : { QStringList { "--help" }, { "-h" }, { "--pty", "-h", "--bogus" } }) {
        const ProgramRun r = runDevsim(args);
        EXPECT_EQ(r.status, 0) << args.join(' ').toStdString();
        EXPECT_TRUE(r.out.startsWith("usage: devsim")) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains("--flash FILE") && r.out.contains("--emulate")) << r.out.toStdString();
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
