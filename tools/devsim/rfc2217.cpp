#include "rfc2217.h"

namespace devsim {

namespace {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44;
constexpr uint8_t SERVER_OFFSET = 100;

bool supported(uint8_t opt)
{
    return opt == OPT_BINARY || opt == OPT_SGA || opt == OPT_COM_PORT;
}
} // namespace

ComPortServer::ComPortServer(Handlers h)
    : m_h(std::move(h))
{
}

Bytes ComPortServer::takeOutput()
{
    Bytes out;
    out.swap(m_out);
    return out;
}

void ComPortServer::sendCmd(uint8_t verb, uint8_t opt)
{
    m_out.insert(m_out.end(), { IAC, verb, opt });
}

void ComPortServer::sendData(const Bytes& data)
{
    for (uint8_t b : data) {
        m_out.push_back(b);
        if (b == IAC)
            m_out.push_back(IAC);
    }
}

void ComPortServer::sendSub(uint8_t cmd, const Bytes& value)
{
    m_out.insert(m_out.end(), { IAC, SB, OPT_COM_PORT, uint8_t(cmd + SERVER_OFFSET) });
    sendData(value);
    m_out.insert(m_out.end(), { IAC, SE });
}

void ComPortServer::handleOption(uint8_t verb, uint8_t opt)
{
    // Answer only changes of state, so the two sides never loop (RFC 854).
    switch (verb) {
    case WILL:
        if (supported(opt)) {
            if (!m_remote[opt]) {
                m_remote[opt] = true;
                sendCmd(DO, opt);
            }
        } else {
            sendCmd(DONT, opt);
        }
        break;
    case WONT:
        if (m_remote[opt]) {
            m_remote[opt] = false;
            sendCmd(DONT, opt);
        }
        break;
    case DO:
        if (supported(opt)) {
            if (!m_local[opt]) {
                m_local[opt] = true;
                sendCmd(WILL, opt);
            }
        } else {
            sendCmd(WONT, opt);
        }
        break;
    case DONT:
        if (m_local[opt]) {
            m_local[opt] = false;
            sendCmd(WONT, opt);
        }
        break;
    }
}

void ComPortServer::handleSub(const Bytes& sb)
{
    if (sb.size() < 2 || sb[0] != OPT_COM_PORT)
        return;
    const uint8_t cmd = sb[1];
    const Bytes v(sb.begin() + 2, sb.end());
    switch (cmd) {
    case 1: { // SET-BAUDRATE (0 asks for the current rate)
        if (v.size() >= 4) {
            uint32_t b = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
            if (b) {
                m_baud = b;
                if (m_h.baud)
                    m_h.baud(b);
            }
        }
        sendSub(cmd, { uint8_t(m_baud >> 24), uint8_t(m_baud >> 16), uint8_t(m_baud >> 8), uint8_t(m_baud) });
        break;
    }
    case 2: // SET-DATASIZE
        if (!v.empty() && v[0])
            m_dataSize = v[0];
        sendSub(cmd, { m_dataSize });
        break;
    case 3: // SET-PARITY
        if (!v.empty() && v[0])
            m_parity = v[0];
        sendSub(cmd, { m_parity });
        break;
    case 4: // SET-STOPSIZE
        if (!v.empty() && v[0])
            m_stopSize = v[0];
        sendSub(cmd, { m_stopSize });
        break;
    case 5: { // SET-CONTROL
        uint8_t c = v.empty() ? 0 : v[0];
        uint8_t answer = c;
        switch (c) {
        case 0:
        case 1:
            answer = 1;
            break; // flow control: none
        case 4:
        case 6:
            answer = 6;
            break; // break: off
        case 7:
            answer = m_dtr ? 8 : 9;
            break;
        case 8:
            m_dtr = true;
            break;
        case 9:
            m_dtr = false;
            break;
        case 10:
            answer = m_rts ? 11 : 12;
            break;
        case 11:
            m_rts = true;
            break;
        case 12:
            m_rts = false;
            break;
        case 13:
        case 14:
            answer = 14;
            break; // inbound flow control: none
        default:
            break;
        }
        if ((c == 8 || c == 9 || c == 11 || c == 12) && m_h.lines)
            m_h.lines(m_dtr, m_rts);
        sendSub(cmd, { answer });
        break;
    }
    case 6:
    case 10:
    case 11: // line state / modem state masks, notifications
        sendSub(cmd, v.empty() ? Bytes { 0 } : Bytes { v[0] });
        break;
    case 8:
    case 9: // flow control suspend / resume
        sendSub(cmd, {});
        break;
    case 12: { // PURGE-DATA: 1 = our receive buffer (to the client), 2 = transmit (to the chip)
        uint8_t what = v.empty() ? 0 : v[0];
        if (m_h.purge && what >= 1 && what <= 3)
            m_h.purge(what & 2, what & 1);
        sendSub(cmd, { what });
        break;
    }
    default:
        break;
    }
}

void ComPortServer::feed(const uint8_t* p, size_t n)
{
    Bytes data;
    auto flushData = [&] {
        if (!data.empty() && m_h.data)
            m_h.data(data);
        data.clear();
    };
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (m_st) {
        case St::Data:
            if (b == IAC)
                m_st = St::Iac;
            else
                data.push_back(b);
            break;
        case St::Iac:
            if (b == IAC) {
                data.push_back(IAC);
                m_st = St::Data;
            } else if (b >= WILL) {
                m_verb = b;
                m_st = St::Verb;
            } else if (b == SB) {
                m_sb.clear();
                m_st = St::Sb;
            } else {
                m_st = St::Data; // NOP, GA and friends carry nothing
            }
            break;
        case St::Verb:
            flushData(); // keep data and settings in the order they came
            handleOption(m_verb, b);
            m_st = St::Data;
            break;
        case St::Sb:
            if (b == IAC)
                m_st = St::SbIac;
            else if (m_sb.size() < 64)
                m_sb.push_back(b);
            break;
        case St::SbIac:
            if (b == IAC) {
                if (m_sb.size() < 64)
                    m_sb.push_back(IAC);
                m_st = St::Sb;
            } else {
                // SE (or a broken subnegotiation): act on what we have.
                flushData();
                handleSub(m_sb);
                m_st = St::Data;
            }
            break;
        }
    }
    flushData();
}

} // namespace devsim
