/* A flasher stub image as the engine uploads it: code and initialised data with
 * their RAM load addresses, and the entry point. One record per chip family is
 * generated from the stub's ELF file by stub/tools/mkrecord.py into resources/ and
 * compiled into the engine, which uploads it, and into devsim, which recognises an
 * upload of it and runs the stub's host build in its place. */
#ifndef LUMORIZER_STUB_RECORD_H
#define LUMORIZER_STUB_RECORD_H

#ifdef __cplusplus
extern "C" {
#endif

struct stub_record {
    const unsigned char* text;
    unsigned int text_len;
    unsigned int text_start;
    const unsigned char* data; /* may be 0 when the stub has no initialised data */
    unsigned int data_len;
    unsigned int data_start;
    unsigned int entry;
};

/* Defined by resources/stub_esp8266.c and resources/stub_esp32.c. */
extern const struct stub_record lumorizer_stub_esp8266;
extern const struct stub_record lumorizer_stub_esp32;

#ifdef __cplusplus
}
#endif

#endif
