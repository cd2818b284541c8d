#pragma once
// A scripted peer on the master side of a pseudo-terminal: it decodes the SLIP frames
// the engine sends and answers each with whatever the test's handler returns (already
// framed raw bytes, so a test can send garbage, split frames or nothing at all).
#include "pty.h"

#include "base/job.h"
#include "link/serial.h"

#include <QByteArray>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeDevice {
public:
    // Receives one decoded packet, returns raw bytes to write back (may be empty).
    using Handler = std::function<QByteArray(const QByteArray& packet)>;

    explicit FakeDevice(Handler handler);
    ~FakeDevice();

    const std::string& slaveName() const { return pty_.slavePath(); }
    // Writes raw bytes to the engine side at once.
    void send(const QByteArray& raw);
    // Every packet received so far.
    std::vector<QByteArray> packets();

    static QByteArray slip(const QByteArray& packet);
    // A response packet: direction 1, opcode, length, value, data.
    static QByteArray response(uint8_t op, uint32_t value, const QByteArray& data);

private:
    void loop();
    // Raw from the start: the engine's first bytes must not be echoed back or mapped.
    testsupport::Pty pty_ { testsupport::Pty::Options { true, false } };
    Handler handler_;
    std::thread thread_;
    std::atomic<bool> stop_ { false };
    std::mutex mutex_;
    std::vector<QByteArray> packets_;
};

// Captures what a loader prints, and cancels its work on request.
class ConsoleCapture : public romflash::JobObserver {
public:
    void log(const std::string& s) override
    {
        std::lock_guard<std::mutex> lock(m_);
        text_ += s;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(m_);
        return text_;
    }
    romflash::Job job() { return romflash::Job(this, &cancel); }
    romflash::CancelToken cancel;

private:
    std::mutex m_;
    std::string text_;
};

// The engine's side of the fake device's line, as a loader opens it.
std::shared_ptr<romflash::SerialPort> openSlave(const FakeDevice& dev);
