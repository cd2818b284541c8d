/* String functions for the ESP32 stub, which links no C library (the ROM's
 * copies are windowed code). Also what the compiler may emit calls to for
 * block copies. Built with -fno-builtin and without loop-to-call
 * transformation so that these do not call themselves. */
#include <string.h>

void* memcpy(void* dst, const void* src, size_t n)
{
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n)
{
    unsigned char* d = dst;
    const unsigned char* s = src;
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    unsigned char* d = dst;
    while (n--)
        *d++ = (unsigned char)c;
    return dst;
}

int memcmp(const void* a, const void* b, size_t n)
{
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

/* Unsigned 32-bit division, which the LX106 instruction set lacks and
 * Debian's libgcc for it leaves to the ESP8266 ROM. Shift and subtract: the
 * stub divides rarely (baud rates, read acknowledgements, Adler-32). */
static unsigned int udivmod(unsigned int n, unsigned int d, unsigned int* rem)
{
    unsigned int q = 0, r = 0;
    int i;
    if (d == 0) {
        *rem = n;
        return 0xFFFFFFFFu;
    }
    for (i = 31; i >= 0; i--) {
        r = (r << 1) | ((n >> i) & 1u);
        if (r >= d) {
            r -= d;
            q |= 1u << i;
        }
    }
    *rem = r;
    return q;
}

unsigned int __udivsi3(unsigned int n, unsigned int d);
unsigned int __umodsi3(unsigned int n, unsigned int d);

unsigned int __udivsi3(unsigned int n, unsigned int d)
{
    unsigned int r;
    return udivmod(n, d, &r);
}

unsigned int __umodsi3(unsigned int n, unsigned int d)
{
    unsigned int r;
    udivmod(n, d, &r);
    return r;
}
