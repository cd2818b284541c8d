// The firmware's console: what the application in flash answers at 115200.
#include "chip_internal.h"

namespace devsim {

void Chip::consoleByte(uint8_t b, double t)
{
    if (b != '\n') {
        if (consoleLine_.size() < kMaxConsoleLine)
            consoleLine_.push_back(char(b));
        return;
    }
    std::string line;
    line.swap(consoleLine_);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line == "IPAddress1") {
        uartSend("IPAddress1 = (" + cfg_.ip + ")\r\n", t, kAppBaud);
    } else if (line.rfind("backlog", 0) == 0) {
        if (cfg_.consoleLine)
            cfg_.consoleLine(line);
    }
}

} // namespace devsim
