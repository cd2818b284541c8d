/*
 * Wraps outgoing packets in SLIP frames and cuts the port's byte stream back into packets. The
 * reader buffers whatever the port delivers and decodes it byte by byte, so one read may end in
 * the middle of a frame or hold several frames; bytes left over after a full packet wait for the
 * following call. Both a timeout and invalid data clear the partial frame and the escape state
 * before throwing, so a later call starts by looking for a new frame head.
 */
#include "link/slip.h"

#include "base/errors.h"
#include "base/text.h"

namespace romflash {

QByteArray slipEncode(const QByteArray& packet)
{
    QByteArray frame;
    // Room for the two delimiters and six escaped bytes; further escapes just make the array grow.
    frame.reserve(packet.size() + 8);
    frame.append(char(0xC0));
    for (char c : packet) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0xDB)
            frame.append("\xDB\xDD", 2);
        else if (b == 0xC0)
            frame.append("\xDB\xDC", 2);
        else
            frame.append(c);
    }
    frame.append(char(0xC0));
    return frame;
}

void SlipReader::invalid(const std::string& message)
{
    // Whatever is waiting now belongs to the broken stream: read and drop it.
    const bool tracing = traceOn_();
    if (tracing)
        trace_("Read invalid data: " + HexFormatter(pending_).str());
    const size_t waiting = port_->inWaiting();
    const QByteArray rest = waiting ? port_->read(waiting) : QByteArray();
    if (tracing)
        trace_("Remaining data in serial buffer: " + HexFormatter(rest).str());
    partial_.reset();
    inEscape_ = false;
    pending_.clear();
    pendingPos_ = 0;
    throw InvalidPacketError(message);
}

QByteArray SlipReader::next()
{
    for (;;) {
        if (pendingPos_ >= pending_.size()) {
            const size_t waiting = port_->inWaiting();
            // An empty result counts as a timeout, so with nothing waiting one byte is requested
            // instead of zero.
            pending_ = port_->read(waiting ? waiting : 1);
            pendingPos_ = 0;
            if (pending_.isEmpty()) {
                const char* what = partial_ ? "content" : "header";
                if (traceOn_())
                    trace_(strfmt("Timed out waiting for packet %s", what));
                partial_.reset();
                inEscape_ = false;
                throw FatalError(strfmt("Timed out waiting for packet %s", what), ErrorKind::LinkLost);
            }
            if (traceOn_())
                trace_(strfmt("Read %d bytes: %s", pending_.size(), HexFormatter(pending_).str().c_str()));
        }
        while (pendingPos_ < pending_.size()) {
            const auto b = static_cast<unsigned char>(pending_[pendingPos_++]);
            // A disengaged optional means no frame has begun, an engaged but empty array means the
            // head was seen. Two 0xC0 in a row therefore return an empty packet.
            if (!partial_) {
                if (b == 0xC0)
                    partial_ = QByteArray();
                else
                    invalid(strfmt("Invalid head of packet (0x%02X)", b));
            } else if (inEscape_) {
                inEscape_ = false;
                if (b == 0xDC)
                    partial_->append(char(0xC0));
                else if (b == 0xDD)
                    partial_->append(char(0xDB));
                else
                    invalid(strfmt("Invalid SLIP escape (0xdb, 0x%02X)", b));
            } else if (b == 0xDB) {
                inEscape_ = true;
            } else if (b == 0xC0) {
                QByteArray packet = std::move(*partial_);
                // A moved-from optional still counts as engaged, so it must be reset.
                partial_.reset();
                if (traceOn_())
                    trace_("Received full packet: " + HexFormatter(packet).str());
                return packet;
            } else {
                partial_->append(static_cast<char>(b));
            }
        }
    }
}

} // namespace romflash
