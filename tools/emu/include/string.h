/* The few string functions the fake ROM's C code uses (implemented in
 * fakerom.c; the cross compiler comes without a C library). */
#ifndef LUMORIZER_EMU_STRING_H
#define LUMORIZER_EMU_STRING_H
#include <stddef.h>
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
void* memmove(void* dst, const void* src, size_t n);
int memcmp(const void* a, const void* b, size_t n);
#endif
