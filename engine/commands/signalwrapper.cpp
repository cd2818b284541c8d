#include "commands/signalwrapper.h"

namespace romflash {

SignalWrapper& sw()
{
    static SignalWrapper* instance = new SignalWrapper(); // lives for the whole process
    return *instance;
}

} // namespace romflash
