// rfc2217://HOST:PORT: Telnet with the COM-PORT-OPTION, which carries the baud rate,
// the modem lines and purges to the server.
#include "base/errors.h"
#include "base/text.h"
#include "link/serial_transports.h"

namespace romflash {

namespace {

// How long settings wait for the server's answer. A server that never answers costs
// this once at open; later changes then do not wait at all.
constexpr int ANSWER_TIMEOUT_MS = 1000;

// Telnet bytes.
constexpr quint8 IAC = 255;
constexpr quint8 DONT = 254;
constexpr quint8 DO = 253;
constexpr quint8 WONT = 252;
constexpr quint8 WILL = 251;
constexpr quint8 SB = 250;
constexpr quint8 SE = 240;
constexpr quint8 OPT_BINARY = 0;
constexpr quint8 OPT_SGA = 3;
constexpr quint8 OPT_COM_PORT = 44;

// COM-PORT-OPTION requests; the server answers each with the code plus 100.
constexpr quint8 SET_BAUDRATE = 1;
constexpr quint8 SET_DATASIZE = 2;
constexpr quint8 SET_PARITY = 3;
constexpr quint8 SET_STOPSIZE = 4;
constexpr quint8 SET_CONTROL = 5;
constexpr quint8 NOTIFY_LINESTATE = 6;
constexpr quint8 NOTIFY_MODEMSTATE = 7;
constexpr quint8 PURGE_DATA = 12;
constexpr quint8 SERVER_OFFSET = 100;

constexpr quint8 CONTROL_DTR_ON = 8;
constexpr quint8 CONTROL_DTR_OFF = 9;
constexpr quint8 CONTROL_RTS_ON = 11;
constexpr quint8 CONTROL_RTS_OFF = 12;
constexpr quint8 PURGE_RECEIVE = 1;
constexpr quint8 PURGE_TRANSMIT = 2;
constexpr quint8 PURGE_BOTH = 3;

// A subnegotiation longer than this is not one of ours; the excess is dropped so a
// misbehaving server cannot grow it without bound.
constexpr int MAX_SUBNEGOTIATION = 64;

QByteArray escapeIac(const QByteArray& data)
{
    if (!data.contains(char(IAC)))
        return data;
    QByteArray out;
    out.reserve(data.size() + 16);
    for (char c : data) {
        out.append(c);
        if (quint8(c) == IAC)
            out.append(c);
    }
    return out;
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

} // namespace

// ---------------------------------------------------------------------------------

Rfc2217SerialPort::Rfc2217SerialPort(const std::string& address)
    : NetSerialPort(address, "rfc2217")
{
    const QDeadlineTimer deadline(ANSWER_TIMEOUT_MS);
    try {
        options_[OPT_COM_PORT].localPending = true;
        sendCommand(WILL, OPT_COM_PORT);
        // Binary in both directions keeps CR and NUL bytes untouched.
        for (quint8 opt : { OPT_BINARY, OPT_SGA }) {
            options_[opt].localPending = true;
            sendCommand(WILL, opt);
            options_[opt].remotePending = true;
            sendCommand(DO, opt);
        }
        sock_.flush();
        waitUntil(deadline, [&] { return options_[OPT_COM_PORT].local || comPortRefused_; });
        if (comPortRefused_)
            throw SerialError(
                strfmt("Could not open port %s: the server refused the COM port option (RFC 2217)", address.c_str()));

        const auto before = acks_;
        sendBaud(SERIAL_DEFAULT_BAUD);
        sendSubnegotiation(SET_DATASIZE, QByteArray(1, char(8)));
        sendSubnegotiation(SET_PARITY, QByteArray(1, char(1))); // none
        sendSubnegotiation(SET_STOPSIZE, QByteArray(1, char(1))); // one stop bit
        sendSubnegotiation(SET_CONTROL, QByteArray(1, char(CONTROL_DTR_ON)));
        sendSubnegotiation(SET_CONTROL, QByteArray(1, char(CONTROL_RTS_ON)));
        sendSubnegotiation(PURGE_DATA, QByteArray(1, char(PURGE_BOTH)));
        const quint8 awaited[] = { SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, PURGE_DATA };
        waitUntil(deadline, [&] {
            for (const quint8 code : awaited)
                if (acks_[code] <= before[code])
                    return false;
            return true;
        });
        serverAnswers_ = acks_[SET_BAUDRATE] > before[SET_BAUDRATE];
        serverAnswersPurge_ = acks_[PURGE_DATA] > before[PURGE_DATA];
        if (serverAnswers_)
            checkBaudAck(SERIAL_DEFAULT_BAUD);
        // What came before the purge answer is stale.
        rx_.clear();
    } catch (...) {
        close();
        throw;
    }
    if (peerClosed_) {
        close();
        throw SerialError(strfmt("Could not open port %s: the connection was closed by the peer", address.c_str()));
    }
}

template <typename Pred> bool Rfc2217SerialPort::waitUntil(const QDeadlineTimer& deadline, Pred done)
{
    pump(QDeadlineTimer(0));
    while (!done() && !peerClosed_ && !deadline.hasExpired())
        pump(deadline);
    return done();
}

void Rfc2217SerialPort::sendCommand(quint8 verb, quint8 option)
{
    QByteArray cmd;
    cmd.append(char(IAC)).append(char(verb)).append(char(option));
    sock_.write(cmd);
}

void Rfc2217SerialPort::sendSubnegotiation(quint8 code, const QByteArray& payload)
{
    QByteArray body;
    body.append(char(OPT_COM_PORT)).append(char(code)).append(payload);
    QByteArray wire;
    wire.append(char(IAC)).append(char(SB)).append(escapeIac(body)).append(char(IAC)).append(char(SE));
    sendWire(wire, serialDeadline(writeTimeout_));
}

void Rfc2217SerialPort::sendBaud(int baud)
{
    sendSubnegotiation(SET_BAUDRATE, be32(quint32(baud)));
}

void Rfc2217SerialPort::checkBaudAck(int baud) const
{
    if (lastBaudAck_ != quint32(baud))
        throw SerialError(strfmt("Could not set baud rate %d on port %s: the server reports %u", baud, name_.c_str(),
            unsigned(lastBaudAck_)));
}

void Rfc2217SerialPort::setBaudrate(int baud)
{
    ensureOpen();
    if (baud <= 0)
        throw SerialError(strfmt("Could not set baud rate %d on port %s: invalid rate", baud, name_.c_str()));
    const unsigned before = acks_[SET_BAUDRATE];
    sendBaud(baud);
    if (serverAnswers_) {
        // A bounded wait: the rate must be in effect before the caller talks at it.
        if (waitUntil(QDeadlineTimer(ANSWER_TIMEOUT_MS), [&] { return acks_[SET_BAUDRATE] > before; }))
            checkBaudAck(baud);
        else if (peerClosed_)
            throwPeerClosed();
    }
    baud_ = baud;
}

void Rfc2217SerialPort::write(const QByteArray& data)
{
    ensureOpen();
    if (data.isEmpty())
        return;
    sendWire(escapeIac(data), serialDeadline(writeTimeout_));
}

void Rfc2217SerialPort::resetInputBuffer()
{
    ensureOpen();
    pump(QDeadlineTimer(0));
    rx_.clear();
    sendSubnegotiation(PURGE_DATA, QByteArray(1, char(PURGE_RECEIVE)));
    if (serverAnswersPurge_) {
        // Whatever the server sent before its answer predates the purge; the answer
        // handler drops it, so only newer bytes stay.
        ++pendingInputPurges_;
        if (!waitUntil(QDeadlineTimer(ANSWER_TIMEOUT_MS), [&] { return pendingInputPurges_ == 0; })) {
            pendingInputPurges_ = 0;
            rx_.clear();
        }
    }
}

void Rfc2217SerialPort::resetOutputBuffer()
{
    ensureOpen();
    sendSubnegotiation(PURGE_DATA, QByteArray(1, char(PURGE_TRANSMIT)));
}

void Rfc2217SerialPort::setDTR(bool on)
{
    ensureOpen();
    sendSubnegotiation(SET_CONTROL, QByteArray(1, char(on ? CONTROL_DTR_ON : CONTROL_DTR_OFF)));
    dtr_ = on;
}

void Rfc2217SerialPort::setRTS(bool on)
{
    ensureOpen();
    sendSubnegotiation(SET_CONTROL, QByteArray(1, char(on ? CONTROL_RTS_ON : CONTROL_RTS_OFF)));
    rts_ = on;
}

void Rfc2217SerialPort::setDtrRts(bool dtr, bool rts)
{
    ensureOpen();
    // Both requests in one write, so the server gets them together.
    QByteArray wire;
    for (quint8 code :
        { quint8(dtr ? CONTROL_DTR_ON : CONTROL_DTR_OFF), quint8(rts ? CONTROL_RTS_ON : CONTROL_RTS_OFF) }) {
        QByteArray body;
        body.append(char(OPT_COM_PORT)).append(char(SET_CONTROL)).append(char(code));
        wire.append(char(IAC)).append(char(SB)).append(escapeIac(body)).append(char(IAC)).append(char(SE));
    }
    sendWire(wire, serialDeadline(writeTimeout_));
    dtr_ = dtr;
    rts_ = rts;
}

void Rfc2217SerialPort::negotiate(quint8 verb, quint8 option)
{
    OptionState& st = options_[option];
    const bool wanted = option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
    switch (verb) {
    case DO:
        if (wanted) {
            if (!st.local && !st.localPending)
                sendCommand(WILL, option);
            st.local = true;
            st.localPending = false;
        } else {
            sendCommand(WONT, option);
        }
        break;
    case DONT:
        if (option == OPT_COM_PORT)
            comPortRefused_ = true;
        if (st.local && !st.localPending)
            sendCommand(WONT, option);
        st.local = false;
        st.localPending = false;
        break;
    case WILL:
        if (wanted) {
            if (!st.remote && !st.remotePending)
                sendCommand(DO, option);
            st.remote = true;
            st.remotePending = false;
        } else {
            sendCommand(DONT, option);
        }
        break;
    case WONT:
        if (st.remote && !st.remotePending)
            sendCommand(DONT, option);
        st.remote = false;
        st.remotePending = false;
        break;
    }
    sock_.flush();
}

void Rfc2217SerialPort::handleSubnegotiation(const QByteArray& sub)
{
    if (sub.size() < 2 || quint8(sub[0]) != OPT_COM_PORT)
        return;
    const quint8 code = quint8(sub[1]);
    if (code < SERVER_OFFSET || code >= SERVER_OFFSET + acks_.size())
        return;
    const quint8 request = code - SERVER_OFFSET;
    const QByteArray value = sub.mid(2);
    switch (request) {
    case SET_BAUDRATE:
        if (value.size() >= 4)
            lastBaudAck_ = (quint32(quint8(value[0])) << 24) | (quint32(quint8(value[1])) << 16)
                | (quint32(quint8(value[2])) << 8) | quint32(quint8(value[3]));
        break;
    case NOTIFY_LINESTATE:
    case NOTIFY_MODEMSTATE:
        // Line and modem state reports need no answer and nothing here reads them.
        // The flow-control requests (suspend/resume) are ignored too: the engine's
        // exchanges are short and the server buffers.
        return;
    case PURGE_DATA:
        if (pendingInputPurges_ > 0 && !value.isEmpty()
            && (quint8(value[0]) == PURGE_RECEIVE || quint8(value[0]) == PURGE_BOTH)) {
            --pendingInputPurges_;
            rx_.clear();
        }
        break;
    default:
        break;
    }
    ++acks_[request];
}

void Rfc2217SerialPort::ingest(const QByteArray& raw)
{
    // A byte-wise state machine, so commands split over any number of TCP segments
    // are taken apart correctly; only data bytes reach rx_.
    QByteArray data;
    data.reserve(raw.size());
    for (char ch : raw) {
        const quint8 b = quint8(ch);
        switch (rxState_) {
        case RxState::Data:
            if (b == IAC)
                rxState_ = RxState::Iac;
            else
                data.append(ch);
            break;
        case RxState::Iac:
            if (b == IAC) {
                data.append(ch);
                rxState_ = RxState::Data;
            } else if (b == SB) {
                sub_.clear();
                rxState_ = RxState::Sub;
            } else if (b >= WILL) { // WILL, WONT, DO, DONT
                rxVerb_ = b;
                rxState_ = RxState::Option;
            } else {
                // NOP, GA, DM, a stray SE and the like carry nothing for us.
                rxState_ = RxState::Data;
            }
            break;
        case RxState::Option:
            // Answers go out in order with the data consumed so far kept aside.
            rx_.append(data);
            data.clear();
            negotiate(rxVerb_, b);
            rxState_ = RxState::Data;
            break;
        case RxState::Sub:
            if (b == IAC)
                rxState_ = RxState::SubIac;
            else if (sub_.size() < MAX_SUBNEGOTIATION)
                sub_.append(ch);
            break;
        case RxState::SubIac:
            if (b == SE) {
                rx_.append(data);
                data.clear();
                handleSubnegotiation(sub_);
                sub_.clear();
                rxState_ = RxState::Data;
            } else if (b == IAC) {
                if (sub_.size() < MAX_SUBNEGOTIATION)
                    sub_.append(ch);
                rxState_ = RxState::Sub;
            } else {
                // IAC followed by anything else ends a malformed subnegotiation;
                // the byte is read as the command it is.
                sub_.clear();
                rxState_ = RxState::Iac;
                if (b == SB) {
                    rxState_ = RxState::Sub;
                } else if (b >= WILL) {
                    rxVerb_ = b;
                    rxState_ = RxState::Option;
                } else {
                    rxState_ = RxState::Data;
                }
            }
            break;
        }
    }
    rx_.append(data);
}

} // namespace romflash
