/*
 * Plays the far end of a network serial port for tests: a loopback TCP server whose own thread
 * accepts one client, reads what it sends and hands the bytes to a parser. The parser keeps the
 * raw stream and, in telnet mode, splits it into payload, option commands and subnegotiations, and
 * it gathers replies that go out after the record lock is released. A test thread meanwhile sends
 * through the same guarded path and takes copies of the records. One mutex covers the records,
 * another the writing to and closing of the client socket. Since records fill in on the server's
 * thread, tests wait for them with the polling helper.
 */
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace serialtest {

namespace {
constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
}

bool eventually(const std::function<bool()>& pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        // The last look after the deadline counts a condition that came true during the final
        // sleep.
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int unusedPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field is still 0, so the kernel picks a free port; getsockname() then tells which.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s); // bound but never listening, and now closed: connections are refused
    return ntohs(a.sin_port);
}

TestServer::TestServer(Options options)
    : opt_(options)
{
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: run() needs the listening socket, and through feed() the mutexes and records
    // declared after thread_. A client may connect before accept() runs, as the kernel queues it.
    thread_ = std::thread([this] { run(); });
}

TestServer::~TestServer()
{
    // run() sees the flag within one 20 ms poll. The sockets are closed after the join, so the
    // thread cannot poll a descriptor number that was freed here.
    stop_ = true;
    thread_.join();
    closeClient();
    ::close(listen_);
}

std::string TestServer::address(const char* scheme) const
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

void TestServer::run()
{
    while (!stop_ && client_ < 0) {
        pollfd pfd { listen_, POLLIN, 0 };
        if (poll(&pfd, 1, 20) > 0) {
            int c = accept(listen_, nullptr, nullptr);
            if (c >= 0) {
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                client_ = c;
            }
        }
    }
    while (!stop_) {
        // Read afresh on each pass: closeClient() on another thread sets it to -1, which ends the
        // loop. There is no second accept.
        int c = client_;
        if (c < 0)
            break;
        pollfd pfd { c, POLLIN, 0 };
        if (poll(&pfd, 1, 20) <= 0)
            continue;
        char buf[4096];
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        feed(QByteArray(buf, int(n)));
    }
}

// Takes sendMu_ itself, so callers must not hold it. The lock keeps a parser reply and a test's
// send from mixing, and the socket from being closed under a send. Without a client the bytes are
// dropped.
void TestServer::sendLocked(const QByteArray& wire)
{
    std::lock_guard<std::mutex> lock(sendMu_);
    int c = client_;
    if (c >= 0)
        ::send(c, wire.constData(), size_t(wire.size()), MSG_NOSIGNAL);
}

void TestServer::send(const QByteArray& wire)
{
    sendLocked(wire);
}

void TestServer::closeClient()
{
    std::lock_guard<std::mutex> lock(sendMu_);
    // The exchange lets one caller get the descriptor; a second call finds -1 and does nothing.
    int c = client_.exchange(-1);
    if (c >= 0) {
        shutdown(c, SHUT_RDWR);
        ::close(c);
    }
}

// state_, verb_ and sub_ outlive the call, so a command split between two reads still parses: FF
// may end one chunk and FB 2C begin the next.
void TestServer::feed(const QByteArray& chunk)
{
    QByteArray replies;
    {
        std::lock_guard<std::mutex> lock(mu_);
        wire_.append(chunk);
        if (!opt_.telnet) {
            data_.append(chunk);
            return;
        }
        for (char ch : chunk) {
            const uint8_t b = uint8_t(ch);
            switch (state_) {
            case 0: // data
                if (b == IAC)
                    state_ = 1;
                else
                    data_.append(ch);
                break;
            case 1: // after IAC
                if (b == IAC) {
                    data_.append(ch);
                    state_ = 0;
                } else if (b == SB) {
                    sub_.clear();
                    state_ = 3;
                } else if (b >= WILL) {
                    // IAC was handled above, so b is 251 to 254 here: WILL, WONT, DO or DONT.
                    verb_ = b;
                    state_ = 2;
                } else {
                    state_ = 0;
                }
                break;
            case 2: { // option byte
                commands_.emplace_back(verb_, b);
                state_ = 0;
                if (!opt_.answer)
                    break;
                // BINARY, SGA and the COM port option. An offer FF FB 2C is answered FF FD 2C, or
                // FF FE 2C when refusing; other options get no reply.
                const bool known = b == 0 || b == 3 || b == 44;
                if (verb_ == WILL && known)
                    replies.append(char(IAC)).append(char(b == 44 && opt_.refuseComPort ? DONT : DO)).append(char(b));
                else if (verb_ == DO && (b == 0 || b == 3))
                    replies.append(char(IAC)).append(char(WILL)).append(char(b));
                break;
            }
            case 3: // subnegotiation body
                if (b == IAC)
                    state_ = 4;
                else
                    sub_.append(ch);
                break;
            case 4:
                if (b == IAC) {
                    sub_.append(ch);
                    state_ = 3;
                    break;
                }
                subs_.push_back(sub_);
                state_ = 0;
                if (opt_.answer && sub_.size() >= 2 && uint8_t(sub_[0]) == 44 && uint8_t(sub_[1]) < 100) {
                    QByteArray body = sub_;
                    // An answer carries the request's code plus 100: 2C 01 00 00 25 80 goes back
                    // as 2C 65 00 00 25 80.
                    body[1] = char(uint8_t(sub_[1]) + 100);
                    if (uint8_t(sub_[1]) == 1 && opt_.fixedBaudAnswer) {
                        const uint32_t v = opt_.fixedBaudAnswer;
                        body = QByteArray("\x2c\x65", 2);
                        body.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
                    }
                    // Goes out as it stands, ahead of the answer in the same buffer; a test must
                    // double a 0xFF in it itself.
                    if (uint8_t(sub_[1]) == 12)
                        replies.append(opt_.beforePurgeAnswer);
                    replies.append(char(IAC)).append(char(SB));
                    for (char c : body) {
                        replies.append(c);
                        if (uint8_t(c) == IAC)
                            replies.append(c);
                    }
                    replies.append(char(IAC)).append(char(SE));
                }
                break;
            }
        }
    }
    // Sent with mu_ released, so the two locks are not nested and a slow send does not hold up a
    // test reading records.
    if (!replies.isEmpty())
        sendLocked(replies);
}

QByteArray TestServer::wire() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return wire_;
}

QByteArray TestServer::data() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
}

std::vector<QByteArray> TestServer::subs() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return subs_;
}

std::vector<std::pair<uint8_t, uint8_t>> TestServer::commands() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

// Leaves the parser's state alone, so clearing in the middle of a command does not derail the
// bytes that follow.
void TestServer::clearRecords()
{
    std::lock_guard<std::mutex> lock(mu_);
    wire_.clear();
    data_.clear();
    subs_.clear();
    commands_.clear();
}

} // namespace serialtest
