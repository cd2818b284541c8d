#include "commands/signalwrapper.h"

#include "link/hooks.h"

namespace romflash {

SignalWrapper& sw()
{
    static SignalWrapper* instance = [] {
        auto* s = new SignalWrapper(); // lives for the whole process
        // The link reports its state and reads the continue flag through these.
        setLinkHooks({ [s](const std::string& text) { emit s->connection_state(QString::fromStdString(text)); },
            [s] { return s->continueFlag(); } });
        return s;
    }();
    return *instance;
}

} // namespace romflash
