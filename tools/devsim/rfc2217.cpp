/*
 * A small state machine in feed() splits the incoming bytes into plain data, option verbs and
 * subnegotiations. Data goes out through the handlers, while handleOption() and handleSub() update
 * the stored settings and append their answers to one output buffer, which the caller must drain
 * with takeOutput(). Data from the chip is queued in that same buffer, so it leaves in sequence
 * with the answers. Parser state survives between calls, so a command may be split over several
 * feed() calls. Data and modem-line changes are held back briefly but reach the handlers in the
 * order they arrived.
 */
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
    : h_(std::move(h))
{
}

Bytes ComPortServer::takeOutput()
{
    Bytes out;
    // The swap leaves out_ empty, so each queued byte is handed out once.
    out.swap(out_);
    return out;
}

void ComPortServer::sendCmd(uint8_t verb, uint8_t opt)
{
    out_.insert(out_.end(), { IAC, verb, opt });
}

void ComPortServer::sendData(const Bytes& data)
{
    // A data byte of 255 would read as the start of a command, so it goes out twice: FF 41 becomes
    // FF FF 41. sendSub() relies on this too, or a value containing 255 could end its
    // subnegotiation early.
    for (uint8_t b : data) {
        out_.push_back(b);
        if (b == IAC)
            out_.push_back(IAC);
    }
}

void ComPortServer::sendSub(uint8_t cmd, const Bytes& value)
{
    // Answers carry the request's code plus 100, so SET-BAUDRATE (1) is answered as 101.
    out_.insert(out_.end(), { IAC, SB, OPT_COM_PORT, uint8_t(cmd + SERVER_OFFSET) });
    sendData(value);
    out_.insert(out_.end(), { IAC, SE });
}

void ComPortServer::handleOption(uint8_t verb, uint8_t opt)
{
    // Answer only changes of state, so the two sides never loop (RFC 854).
    switch (verb) {
    case WILL:
        if (supported(opt)) {
            if (!remote_[opt]) {
                remote_[opt] = true;
                sendCmd(DO, opt);
            }
        } else {
            // A refusal leaves no state behind, so every repeated offer of an unsupported option
            // is refused again.
            sendCmd(DONT, opt);
        }
        break;
    case WONT:
        if (remote_[opt]) {
            remote_[opt] = false;
            sendCmd(DONT, opt);
        }
        break;
    case DO:
        if (supported(opt)) {
            if (!local_[opt]) {
                local_[opt] = true;
                sendCmd(WILL, opt);
            }
        } else {
            sendCmd(WONT, opt);
        }
        break;
    case DONT:
        if (local_[opt]) {
            local_[opt] = false;
            sendCmd(WONT, opt);
        }
        break;
    }
}

void ComPortServer::handleSub(const Bytes& sb)
{
    // A request that sets DTR or RTS leaves an earlier change pending so that both merge: 8
    // followed directly by 11 gives one lines(true, true). Any other subnegotiation, even a query
    // of DTR, first passes on what is pending.
    const bool setsLine = sb.size() >= 3 && sb[1] == 5 && (sb[2] == 8 || sb[2] == 9 || sb[2] == 11 || sb[2] == 12);
    if (!setsLine)
        passLines();
    if (sb.size() < 2 || sb[0] != OPT_COM_PORT)
        return;
    const uint8_t cmd = sb[1];
    // May be empty, as two bytes are enough to get here; each case has to check before reading
    // v[0].
    const Bytes v(sb.begin() + 2, sb.end());
    switch (cmd) {
    case 1: { // SET-BAUDRATE (0 asks for the current rate)
        if (v.size() >= 4) {
            // Most significant byte first: 00 01 C2 00 gives 0x1C200, which is 115200.
            uint32_t b = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
            if (b) {
                baud_ = b;
                if (h_.baud)
                    h_.baud(b);
            }
        }
        // Reports the stored rate, so a zero or a value shorter than four bytes works as a query
        // and changes nothing.
        sendSub(cmd, { uint8_t(baud_ >> 24), uint8_t(baud_ >> 16), uint8_t(baud_ >> 8), uint8_t(baud_) });
        break;
    }
    case 2: // SET-DATASIZE
        // Zero or a missing value keeps the setting and only reports it. Data size, parity and
        // stop size are stored for these answers and reach no handler.
        if (!v.empty() && v[0])
            dataSize_ = v[0];
        sendSub(cmd, { dataSize_ });
        break;
    case 3: // SET-PARITY
        if (!v.empty() && v[0])
            parity_ = v[0];
        sendSub(cmd, { parity_ });
        break;
    case 4: // SET-STOPSIZE
        if (!v.empty() && v[0])
            stopSize_ = v[0];
        sendSub(cmd, { stopSize_ });
        break;
    case 5: { // SET-CONTROL
        uint8_t c = v.empty() ? 0 : v[0];
        // Echoes the request unless a case below replaces it with the actual state.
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
            answer = dtr_ ? 8 : 9;
            break;
        case 8:
            dtr_ = true;
            break;
        case 9:
            dtr_ = false;
            break;
        case 10:
            answer = rts_ ? 11 : 12;
            break;
        case 11:
            rts_ = true;
            break;
        case 12:
            rts_ = false;
            break;
        case 13:
        case 14:
            answer = 14;
            break; // inbound flow control: none
        default:
            break;
        }
        // Marks a change even if the line already had that level, so the handler is called for
        // repeated requests too.
        if (c == 8 || c == 9 || c == 11 || c == 12)
            linesChanged_ = true;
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
        // The value is a bit mask, so 3 purges both directions; anything outside 1 to 3 is echoed
        // without a purge.
        if (h_.purge && what >= 1 && what <= 3)
            h_.purge(what & 2, what & 1);
        sendSub(cmd, { what });
        break;
    }
    default:
        break;
    }
}

void ComPortServer::feed(const uint8_t* p, size_t n)
{
    // Collects consecutive data bytes so the handler gets them as one block. It lives only for
    // this call, hence the flush at the end.
    Bytes data;
    auto flushData = [&] {
        if (!data.empty() && h_.data)
            h_.data(data);
        data.clear();
    };
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (st_) {
        case St::Data:
            if (b == IAC) {
                st_ = St::Iac;
            } else {
                // A pending line change came before this byte. handleSub() runs only after a
                // flush, so no older data is waiting here and the order holds.
                passLines();
                data.push_back(b);
            }
            break;
        case St::Iac:
            if (b == IAC) {
                passLines();
                data.push_back(IAC);
                st_ = St::Data;
            } else if (b >= WILL) {
                verb_ = b;
                st_ = St::Verb;
            } else if (b == SB) {
                sb_.clear();
                st_ = St::Sb;
            } else {
                st_ = St::Data; // NOP, GA and friends carry nothing
            }
            break;
        case St::Verb:
            flushData(); // keep data and settings in the order they came
            passLines();
            handleOption(verb_, b);
            st_ = St::Data;
            break;
        case St::Sb:
            if (b == IAC)
                st_ = St::SbIac;
            else if (sb_.size() < 64)
                sb_.push_back(b);
            break;
        case St::SbIac:
            if (b == IAC) {
                // Content beyond 64 bytes is dropped, which bounds the buffer, but parsing goes on
                // until the closing IAC.
                if (sb_.size() < 64)
                    sb_.push_back(IAC);
                st_ = St::Sb;
            } else {
                // SE (or a broken subnegotiation): act on what we have.
                flushData();
                handleSub(sb_);
                st_ = St::Data;
            }
            break;
        }
    }
    flushData();
    // Line changes are not held over to the next call: DTR and RTS requests merge only when they
    // arrive in the same feed().
    passLines();
}

// DTR and RTS requests that arrive together reach the adapter as one change
// (what a single modem-control call does on a local port).
void ComPortServer::passLines()
{
    if (linesChanged_ && h_.lines)
        h_.lines(dtr_, rts_);
    linesChanged_ = false;
}

} // namespace devsim
