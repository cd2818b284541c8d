/*
 * Plays the chip's end of the line on a thread of its own: bytes from the pseudo-terminal are
 * unescaped into packets, each packet is stored and handed to the test's handler, and the
 * handler's reply is written back unchanged. The stored list is shared between the two threads
 * under a mutex, while the handler runs without it, so a handler has to guard its own data. Static
 * helpers build well-formed frames for handlers to return.
 */
#include "fake_device.h"

#include "link/loader.h"

#include <poll.h>
#include <unistd.h>

FakeDevice::FakeDevice(Handler handler)
    : handler_(std::move(handler))
{
    // Started in the body, not the initialiser list: stop_, mutex_ and packets_ are declared after
    // thread_ and must exist before loop() uses them.
    thread_ = std::thread([this] { loop(); });
}

FakeDevice::~FakeDevice()
{
    // The join follows within about one poll interval, and afterwards no handler runs.
    stop_ = true;
    thread_.join();
}

void FakeDevice::send(const QByteArray& raw)
{
    // The engine may have closed the port already; what it misses is the test's to see.
    pty_.tryWrite(raw);
}

std::vector<QByteArray> FakeDevice::packets()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

QByteArray FakeDevice::slip(const QByteArray& packet)
{
    QByteArray out(1, char(0xC0));
    for (char c : packet) {
        if (static_cast<unsigned char>(c) == 0xC0)
            out.append("\xDB\xDC", 2);
        else if (static_cast<unsigned char>(c) == 0xDB)
            out.append("\xDB\xDD", 2);
        else
            out.append(c);
    }
    out.append(char(0xC0));
    return out;
}

QByteArray FakeDevice::response(uint8_t op, uint32_t value, const QByteArray& data)
{
    QByteArray p;
    p.append(char(1));
    p.append(static_cast<char>(op));
    // The length is 16 bits, low byte first, and so is the order of the value's four bytes: 0x1234
    // goes out as 34 12 00 00.
    p.append(static_cast<char>(data.size() & 0xFF));
    p.append(static_cast<char>(data.size() >> 8));
    for (int i = 0; i < 4; ++i)
        p.append(static_cast<char>((value >> (8 * i)) & 0xFF));
    p.append(data);
    return slip(p);
}

void FakeDevice::loop()
{
    QByteArray current;
    bool inFrame = false, escape = false;
    while (!stop_) {
        pollfd pfd { pty_.master(), POLLIN, 0 };
        // The 20 ms limit lets the loop notice stop_ on a silent line.
        if (poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN))
            continue;
        char buf[4096];
        const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
        if (n <= 0)
            continue;
        for (ssize_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(buf[i]);
            if (!inFrame) {
                if (b == 0xC0) {
                    inFrame = true;
                    current.clear();
                }
                continue;
            }
            if (escape) {
                escape = false;
                current.append(b == 0xDC ? char(0xC0) : b == 0xDD ? char(0xDB) : char(b));
            } else if (b == 0xDB) {
                escape = true;
            } else if (b == 0xC0) {
                if (current.isEmpty())
                    continue; // back-to-back delimiters: treat as the start of the next frame
                inFrame = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    packets_.push_back(current);
                }
                // The packet is stored before the reply goes out, so a test that has seen the
                // answer also finds the request in packets().
                const QByteArray reply = handler_(current);
                if (!reply.isEmpty())
                    send(reply);
            } else {
                current.append(static_cast<char>(b));
            }
        }
    }
}

std::shared_ptr<romflash::SerialPort> openSlave(const FakeDevice& dev)
{
    std::shared_ptr<romflash::SerialPort> port = romflash::SerialPort::open(dev.slaveName());
    port->setTimeout(romflash::STANDING_READ_TIMEOUT);
    return port;
}
