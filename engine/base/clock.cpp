/*
 * Reads steady_clock, so differences between readings survive wall-clock changes; zero or negative
 * sleeps return at once.
 */
#include "base/clock.h"

#include <chrono>
#include <thread>

namespace romflash {

double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleepSeconds(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace romflash
