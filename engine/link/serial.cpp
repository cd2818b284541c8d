/*
 * Picks a transport from the address prefix, lists the system's ports, and turns timeouts in
 * seconds into deadlines that blocking read and write loops convert back to milliseconds before
 * each wait.
 */
#include "link/serial.h"

#include "link/serial_transports.h"

#include <QSerialPortInfo>
#include <algorithm>
#include <cmath>
#include <limits>

namespace romflash {

std::unique_ptr<SerialPort> SerialPort::open(const std::string& address)
{
    // compare() clamps to the address's length, so an address shorter than the prefix simply fails
    // to match; matching is case-sensitive.
    auto startsWith
        = [&](const char* prefix) { return address.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; };
    if (startsWith("rfc2217://"))
        return std::make_unique<Rfc2217SerialPort>(address);
    if (startsWith("socket://"))
        return std::make_unique<RawTcpSerialPort>(address);
    return std::make_unique<DeviceSerialPort>(address);
}

std::vector<std::string> SerialPort::listPorts()
{
    std::vector<std::string> names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names.push_back(info.systemLocation().toStdString());
    // unique() drops only adjacent duplicates, so the sort must come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

QDeadlineTimer serialDeadline(std::optional<double> seconds)
{
    if (!seconds)
        return QDeadlineTimer(QDeadlineTimer::Forever);
    // Rounding up keeps a tiny timeout from becoming no wait: 0.0004 s gives 1 ms, not 0.
    double ms = std::ceil(*seconds * 1000.0);
    if (!(ms > 0)) // also catches NaN
        ms = 0;
    // Anything beyond a few weeks is as good as forever for a serial read.
    constexpr double cap = 1e9;
    // Capping before the cast matters: converting an infinite or huge double to qint64 is
    // undefined.
    return QDeadlineTimer(static_cast<qint64>(std::min(ms, cap)));
}

int serialRemainingMs(const QDeadlineTimer& deadline)
{
    // Qt's waitFor* calls take -1 as no time limit.
    if (deadline.isForever())
        return -1;
    qint64 left = deadline.remainingTime();
    if (left < 0)
        return -1;
    return static_cast<int>(std::min<qint64>(left, std::numeric_limits<int>::max()));
}

} // namespace romflash
