#pragma once
#include <cstdint>

namespace devsim {
// Line rate set on a pseudo-terminal pair (query the master; the pair shares
// its settings). 0 when it cannot be read.
uint32_t ptyBaud(int masterFd);
} // namespace devsim
