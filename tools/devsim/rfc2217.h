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

    uint32_t baud() const { return m_baud; }
    bool dtr() const { return m_dtr; }
    bool rts() const { return m_rts; }

private:
    void handleOption(uint8_t verb, uint8_t opt);
    void handleSub(const Bytes& sb);
    void sendSub(uint8_t cmd, const Bytes& value);
    void sendCmd(uint8_t verb, uint8_t opt);

    Handlers m_h;
    Bytes m_out;
    enum class St { Data, Iac, Verb, Sb, SbIac } m_st = St::Data;
    uint8_t m_verb = 0;
    Bytes m_sb;
    // Options we agreed to: what we do (WILL) and what the client does (DO).
    bool m_local[256] = {};
    bool m_remote[256] = {};
    uint32_t m_baud = 115200;
    uint8_t m_dataSize = 8, m_parity = 1, m_stopSize = 1;
    bool m_dtr = false, m_rts = false;
};

} // namespace devsim
