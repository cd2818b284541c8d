// Kept apart: <asm/termbits.h> (needed for arbitrary rates) clashes with <termios.h>.
#include "ptybaud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace devsim {

uint32_t ptyBaud(int masterFd)
{
    struct termios2 t;
    if (ioctl(masterFd, TCGETS2, &t) != 0)
        return 0;
    return t.c_ospeed;
}

} // namespace devsim
