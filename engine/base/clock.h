#pragma once
// The link's one monotonic clock and sleep, so timeouts are reasoned about in one place.
namespace romflash {

double monotonicSeconds();
void sleepSeconds(double seconds);

} // namespace romflash
