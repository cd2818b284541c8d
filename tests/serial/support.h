#pragma once
// Test doubles that are real: a pseudo-terminal whose master side plays the device,
// and a TCP server on 127.0.0.1 that plays a raw or RFC 2217 serial bridge.
#include "pty.h"

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace serialtest {

long ptyOutputSpeed(int fd);

using testsupport::Pty;

// Waits (polling) until pred() holds or `ms` passed; returns pred().
bool eventually(const std::function<bool()>& pred, int ms = 10000);

// One-connection TCP server. In telnet mode it takes the RFC 2217 stream apart,
// records commands and subnegotiations, and (when answering) accepts the COM port
// option, BINARY and SGA and echoes each COM port request back as its answer.
class TestServer {
public:
    struct Options {
        bool telnet = false;
        bool answer = true; // reply to negotiation and settings
        bool refuseComPort = false; // answer WILL COM-PORT-OPTION with DONT
        uint32_t fixedBaudAnswer = 0; // nonzero: always report this rate
        QByteArray beforePurgeAnswer; // data sent just ahead of each purge answer
    };
    explicit TestServer(Options options);
    ~TestServer();

    int port() const { return port_; }
    std::string address(const char* scheme) const;

    void send(const QByteArray& wire);
    void closeClient();
    bool connected() const { return client_ >= 0; }

    QByteArray wire() const;
    QByteArray data() const;
    std::vector<QByteArray> subs() const;
    std::vector<std::pair<uint8_t, uint8_t>> commands() const;
    void clearRecords();

private:
    void run();
    void feed(const QByteArray& chunk);
    void sendLocked(const QByteArray& wire);

    Options opt_;
    int listen_ = -1;
    std::atomic<int> client_ { -1 };
    int port_ = 0;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
    mutable std::mutex mu_;
    std::mutex sendMu_;
    QByteArray wire_, data_, sub_;
    std::vector<QByteArray> subs_;
    std::vector<std::pair<uint8_t, uint8_t>> commands_;
    int state_ = 0;
    uint8_t verb_ = 0;
};

// A port number on 127.0.0.1 on which nothing listens.
int unusedPort();

} // namespace serialtest
