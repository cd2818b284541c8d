/* The few string functions the portable code uses (libc.c); the stub has no
 * C library. */
#ifndef STUB_ESP32_STRING_H
#define STUB_ESP32_STRING_H

#include <stddef.h>

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);

#endif
