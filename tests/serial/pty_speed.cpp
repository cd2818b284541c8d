// Kept apart from everything else: <asm/termbits.h> (needed for arbitrary rates)
// clashes with glibc's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace serialtest {

// The line speed the other end of a pseudo-terminal has set, or -1.
long ptyOutputSpeed(int fd)
{
    struct termios2 t { };
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    return static_cast<long>(t.c_ospeed);
}

} // namespace serialtest
