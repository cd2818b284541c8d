// Server side of Telnet with the COM-PORT-OPTION (RFC 2217): turns the byte
// stream from a client into serial data and port settings, and wraps serial
// data for the client.
#pragma once
#include "slip.h"

#include <cstdint>
#include <functional>

namespace devsim {

class ComPortServer {
public:
    struct Handlers {
        std::function<void(const Bytes&)> data; // serial data for the chip
        std::function<void(uint32_t)> baud; // new line rate
        std::function<void(bool dtr, bool rts)> lines; // modem control lines
        std::function<void(bool toChip, bool toHost)> purge;
    };

    explicit ComPortServer(Handlers h);

    // Processes bytes from the client; replies for the client collect in
    // takeOutput().
    void feed(const uint8_t* p, size_t n);
    // Wraps serial data from the chip for the client (IAC doubled).
    void sendData(const Bytes& data);
    Bytes takeOutput();

    uint32_t baud() const { return baud_; }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }

private:
    void handleOption(uint8_t verb, uint8_t opt);
    void handleSub(const Bytes& sb);
    void sendSub(uint8_t cmd, const Bytes& value);
    void sendCmd(uint8_t verb, uint8_t opt);

    Handlers h_;
    Bytes out_;
    enum class St { Data, Iac, Verb, Sb, SbIac } st_ = St::Data;
    uint8_t verb_ = 0;
    Bytes sb_;
    // Options we agreed to: what we do (WILL) and what the client does (DO).
    bool local_[256] = {};
    bool remote_[256] = {};
    uint32_t baud_ = 115200;
    uint8_t dataSize_ = 8, parity_ = 1, stopSize_ = 1;
    bool dtr_ = false, rts_ = false;
    bool linesChanged_ = false; // passed on once the requests that came together are read
    void passLines();
};

} // namespace devsim
