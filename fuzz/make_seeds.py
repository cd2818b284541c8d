#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small valid (and a few nearly valid) inputs, so the fuzzers start from
the shapes the program really meets. Run again after changing an input format:
    python3 fuzz/make_seeds.py
"""
import hashlib
import os
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")
FIXTURES = os.path.join(ROOT, "tests", "images", "fixtures")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- slip_command: header, operations, then bursts of "chip" bytes ----
# header: loader kind (0 bare, 1 ESP8266, 2 ESP8266 stub, 3 ESP32, 4 ESP32 stub),
# flags (bit 0 trace, bits 1-2 standing timeout), chunking, operation count - 1;
# each operation: kind + 6 * opcode index, timeout/payload byte[, u16 read length];
# then bursts: u16 length and bytes; a burst boundary is a read timeout.
OPS = {"command": 0, "noop": 1, "check": 2, "read_reg": 3, "md5": 4, "read_flash": 5}
OPCODES = [0x02, 0x03, 0x06, 0x08, 0x0A, 0x0D, 0x13, 0xD2, 0xD0, 0xC0, 0xDB, 0x00]


def slip(packet):
    return b"\xc0" + packet.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc") + b"\xc0"


def response(op, value=0, data=b"\x00\x00"):
    return struct.pack("<BBHI", 1, op, len(data), value) + data


def op(kind, opcode=0x08, t=0, length=None):
    out = bytes([OPS[kind] + 6 * OPCODES.index(opcode), t])
    if length is not None:
        out += struct.pack("<H", length)
    return out


def script(kind, flags, chunking, ops, bursts):
    out = bytes([kind, flags, chunking, len(ops) - 1]) + b"".join(ops)
    for b in bursts:
        out += struct.pack("<H", len(b)) + b
    return out


put("slip_command", "sync_reply", script(1, 0, 0xFF, [op("command", 0x08)],
                                          [slip(response(0x08)) * 3]))
put("slip_command", "stale_then_real", script(1, 2, 0x1B, [op("check", 0x02)],
                                               [slip(response(0x08)) + slip(response(0x02, 0, b"\x00\x00"))]))
put("slip_command", "status_failure", script(0, 4, 0xE4, [op("check", 0x0D, 0x31)],
                                              [slip(response(0x0D, 0, b"\x01\x05"))]))
put("slip_command", "escapes", script(1, 1, 0x55, [op("command", 0x0A)],
                                       [slip(response(0x0A, 0xC0DBC0DB, b"\xc0\xdb\x00\x00"))]))
put("slip_command", "garbage_head", script(1, 0, 0xFF, [op("command", 0x08), op("command", 0x08)],
                                            [b"ets Jan  8 2013" + slip(response(0x08)), slip(response(0x08))]))
put("slip_command", "silence_inside", script(1, 6, 0xFF, [op("read_reg", 0x0A), op("noop")],
                                              [b"\xc0\x01\x0a", b"\x00\x00", slip(response(0x0A, 0x1234))]))
put("slip_command", "esp32_status4", script(3, 0, 0xFF, [op("check", 0x0D), op("md5", 0x13)],
                                             [slip(response(0x0D, 0, b"\x00\x00\x00\x00")) +
                                              slip(response(0x13, 0, b"0123456789abcdef0123456789abcdef" + b"\x00" * 4))]))
put("slip_command", "stub_md5", script(2, 0, 0xFF, [op("md5", 0x13)],
                                        [slip(response(0x13, 0, bytes(range(16)) + b"\x00\x00"))]))
put("slip_command", "mem_end_greeting", script(1, 0, 0xFF, [op("check", 0x06), op("noop")],
                                                [slip(b"OHAI")]))
flash = bytes((i * 7) & 0xFF for i in range(4096 + 100))
stream = slip(response(0xD2)) + slip(flash[:4096]) + slip(flash[4096:]) + slip(hashlib.md5(flash).digest())
put("slip_command", "stub_read_flash", script(2, 0, 0xFF, [op("read_flash", 0xD2, 0, len(flash))], [stream]))
put("slip_command", "stub_read_flash_short", script(4, 0, 0x1E, [op("read_flash", 0xD2, 0, 300)],
                                                    [slip(response(0xD2)) + slip(flash[:300]) +
                                                     slip(hashlib.md5(flash[:300]).digest())]))


# ---- firmware_image: chip selector byte (0 auto, 1 esp8266, 2 esp32), then the file ----
def seg(addr, data):
    return struct.pack("<II", addr, len(data)) + data


def checksum(segs):
    c = 0xEF
    for _, d in segs:
        for b in d:
            c ^= b
    return c


def finish(body, cs):
    pad = 15 - (len(body) % 16)
    return body + b"\x00" * pad + bytes([cs])


def v1(segs, entry=0x40100004, mode=0, sf=0x20):
    body = struct.pack("<BBBBI", 0xE9, len(segs), mode, sf, entry) + b"".join(seg(a, d) for a, d in segs)
    return finish(body, checksum(segs))


def v2(irom, segs, entry=0x40100004):
    body = struct.pack("<BBBBI", 0xEA, 4, 2, 0x40, entry) + seg(0, irom)
    body += struct.pack("<BBBBI", 0xE9, len(segs), 2, 0x40, entry) + b"".join(seg(a, d) for a, d in segs)
    out = finish(body, checksum(segs))
    c = zlib.crc32(out) & 0xFFFFFFFF
    c = c ^ 0xFFFFFFFF if c & 0x80000000 else c + 1
    return out + struct.pack("<I", c)


def esp32(segs, entry=0x40080000, digest=True):
    ext = bytes([0xEE, 0, 0, 0, 0, 0, 0]) + b"\x00" * 8 + bytes([1 if digest else 0])
    body = struct.pack("<BBBBI", 0xE9, len(segs), 2, 0x20, entry) + ext + b"".join(seg(a, d) for a, d in segs)
    out = finish(body, checksum(segs))
    return out + (hashlib.sha256(out).digest() if digest else b"")


ram = [(0x40100000, bytes(range(1, 41))), (0x3FFE8000, b"\x11\x22\x33\x44" * 3)]
put("firmware_image", "v1_two_segments", b"\x01" + v1(ram))
put("firmware_image", "v1_with_irom", b"\x00" + v1(ram + [(0x40210000, b"\xaa" * 12)]))
put("firmware_image", "v1_odd_at_zero", b"\x00" + v1([(0, b"\x01\x02\x03")]))
put("firmware_image", "v2_image", b"\x00" + v2(b"\x55" * 32, ram))
put("firmware_image", "esp32_digest", b"\x02" + esp32([(0x3F400020, b"\x99" * 16), (0x3FFB0000, b"\x42" * 8)]))
put("firmware_image", "esp32_no_digest", b"\x02" + esp32([(0x40080000, b"\x01" * 8)], digest=False))


# ---- ELF inputs from the image tests' fixtures ----
for name in ("app8266.elf", "app32.elf"):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        elf = f.read()
    put("elf_reader", name, elf)
    # elf2image: options byte (bits 0-1 chip, 2 version 2, 3 secure pad, 4-5 size, 6 named
    # output), digest offset / 4 (0: none), then the ELF file.
    chip = 2 if "32" in name else 1
    put("elf2image", name + ".v1", bytes([chip, 0]) + elf)
    put("elf2image", name + ".named", bytes([chip | 0x40 | 0x04, 0]) + elf)
    put("elf2image", name + ".secure", bytes([chip | 0x08, 0]) + elf)

# ---- word splitter ----
put("shell_words", "plain", "--port /dev/ttyUSB0 write_flash 0x0 app.bin\n")
put("shell_words", "quotes", "-p 'my port' write_flash 0x1000 \"file with blank.bin\"\n")
put("shell_words", "escapes", "a\\ b 'it'\\''s' \"x\\\"y\" \\\nnext line\n")
put("shell_words", "open_quote", "a 'b\nc\n")

# ---- conversions: selector (0 auto int, 1 uint32, 2 decimal, 3/4 flash size, 5 spi) ----
for i, (sel, text) in enumerate([(0, "0x00000"), (0, "-0b1_0_1"), (0, " 115200 "), (0, "010"),
                                 (1, "0xFFFFFFFF"), (1, "0o777"), (2, "+007"), (3, "32m"), (4, "detect"),
                                 (3, "4MB-c1"), (5, "6,17,8,11,16"), (5, "hspi"), (5, "1,2,x,4,5")]):
    put("conversions", "seed%02d" % i, bytes([sel]) + text.encode())

# ---- parse_args: arguments separated by zero bytes (the target works in a directory
# holding a.bin of 5000 bytes, b.bin of 4096 and c of 1) ----
for i, argv in enumerate([
        ["--port", "x", "write_flash", "0x1000", "a.bin", "0x3000", "b.bin"],
        ["write_flash", "-fs", "32m", "--spi-connection", "6,17,8,11,16", "0", "c"],
        ["-c", "esp32", "elf2image", "--version", "2", "-fs", "16MB", "in.elf"],
        ["read_flash", "0", "0x100000", "out.bin", "--no-progress"],
        ["write_flash", "-z", "-u", "0", "a.bin"],
        ["read_flash_status", "--bytes", "3"],
        ["make_image", "-f", "a.bin", "-a", "0x40100000", "-e", "0x40100004", "out"],
        ["--baud=921600", "-a", "soft_reset", "erase_region", "0x1000", "0x2000"],
        ["verify_flash", "--diff", "yes", "0x0", "a.bin", "0x1000", "b.bin"],
        ["write_flash", "-h"]]):
    put("parse_args", "seed%02d" % i, "\0".join(argv))

# ---- feed documents ----
put("feed", "release", '{"release-1.0": [{"binary": "lumora.bin", "filesize": 583680, '
                        '"otaurl": "http://example.invalid/lumora.bin"}, {"binary": "b.bin", "filesize": 1023, '
                        '"otaurl": "http://example.invalid/b.bin"}]}')
put("feed", "empty_list", '{"dev-1.2-xYZ": []}')
put("feed", "two_members", '{"b": [], "a": [{"binary": "x", "filesize": 1, "otaurl": "y"}]}')
put("feed", "not_object", '[1, 2, 3]')
put("feed", "bad_json", '{"release": [')

# ---- stub_core: a script of host actions for the stub's core ----
# Each step is a selector byte (value % 18) and its arguments; every frame sent takes a
# line byte first (bits 0-2 how the bytes are cut: 0-2 whole, 3 single bytes, 4 pieces
# of 1-16, 5 pieces of 64-2111, 6-7 each piece's size from the input; bits 3-5 main-loop
# steps between pieces, 7: from the next byte). Exhausted input reads as zeros.
SYNC, READ_REG, BEGIN, DATA, END, DEFL_BEGIN, DEFL_DATA, DEFL_END, MD5, ERASE_REGION, \
    ERASE_FLASH, READ_FLASH, NOISE, TRUNCATED, PLAIN_WRITE, DEFL_WRITE, STEPS, PROTECT = range(18)


def line(cut=0, steps=0):
    return bytes([cut | steps << 3])


def u32(v):
    return struct.pack("<I", v)


def u16(v):
    return struct.pack("<H", v)


def data_kind(kind, seed=0x1234567, fill=b""):
    # 0 noise, 1 the given bytes repeated, 2 firmware-like, 3 one value
    out = bytes([kind]) + u32(seed)
    if kind == 1:
        out += bytes([len(fill) - 1]) + fill
    return out


def whole_write(compressed, size, offset, kind, level=6, block=0, pad=True, lines=b""):
    # block 0: full 16 KB blocks; else 1 + block % 16384
    out = bytes([DEFL_WRITE if compressed else PLAIN_WRITE, 0]) + u32(size) + u32(offset) + kind
    if compressed:
        out += bytes([level])
    out += (b"\x00" if block == 0 else b"\x80" + u16(block - 1)) + (b"\x01" if pad else b"\x00")
    return out + lines


def in_flash(v):
    return b"\x00" + u32(v)  # an address or length below the flash size (taken modulo)


put("stub_core", "sync_and_register", bytes([SYNC, 4]) + b"\x07\x07\x12\x20" + line() +
    bytes([READ_REG]) + u32(0x60000078) + line(3, 1))
put("stub_core", "compressed_write_whole", whole_write(True, 40000, 0x10000, data_kind(0), level=0,
                                                        lines=line() * 5))
put("stub_core", "compressed_write_cut", whole_write(True, 36000, 0x2345, data_kind(2, 99), level=9, block=1000,
                                                      lines=line(3, 2) + line(4, 1) + b"\x05" + line(5, 6) +
                                                      u16(700) + line(6, 3) + u16(100) + u16(5000) + u16(9) +
                                                      line() * 4))
# Blocks shorter than a dynamic block header: the inflater must carry input over.
put("stub_core", "compressed_small_blocks", whole_write(True, 6000, 0x30001, data_kind(2, 3), level=9, block=50,
                                                         lines=line(0, 1) * 64))
put("stub_core", "plain_write_cut", whole_write(False, 20000, 0x1236, data_kind(1, fill=b"Lumora\xc0\xdb"),
                                                block=4000, lines=line(3, 3) + line(4, 0) + b"\x0f" +
                                                line(5, 6) + u16(300) + line() * 4))
put("stub_core", "plain_write_unpadded", whole_write(False, 5000, 0x3F000, data_kind(3, 0xFF00FF),
                                                     block=1024, pad=False))
put("stub_core", "read_flash", bytes([READ_FLASH]) + u32(0x100) + u32(10000) + b"\x00\x02\x01\x00" + line() +
    bytes([READ_FLASH]) + u32(0x3FFF3) + u32(7777) + b"\x80" + u16(999) + b"\x00\x03\x13" + line(3, 1))
put("stub_core", "session_by_hand",
    bytes([DEFL_BEGIN]) + in_flash(0x8000) + in_flash(30000) + b"\x00" + data_kind(0, 7) + b"\x06" + u16(3) +
    line() + (bytes([DEFL_DATA, 0]) + u16(999) + b"\x00" + line(4, 2) + b"\x03") * 3 +
    bytes([STEPS, 40]) + bytes([DEFL_END, 0]) + line() + bytes([MD5]) + in_flash(0x8000) + in_flash(30000) + line())
put("stub_core", "broken_blocks",
    bytes([BEGIN]) + in_flash(0x4000) + in_flash(4096) + b"\x00" + u16(2) + line() +
    # data block: mode (bit 5 full size, bit 6 raw input bytes, bit 7 broken: 1 + mode % 3 =
    # checksum, block length, command length), [u16 size], data, sequence, [broken by]
    bytes([DATA, 0x81]) + u16(4095) + data_kind(0) + b"\x00\x05" + line() +
    bytes([DATA, 0x82]) + u16(16) + data_kind(2) + b"\x01\x01" + line() +
    bytes([DATA, 0x83]) + u16(16) + data_kind(3) + b"\x02\x01" + line(3) +
    bytes([DATA, 0xC0]) + u16(4) + b"\xc0\xdb\xc0\xdb" + b"\x03\x09" + line() +
    bytes([DATA, 0x20]) + data_kind(2) + b"\x00" + line(5, 1) + u16(100) +
    bytes([END, 0]) + line())
put("stub_core", "noise_truncated_erase",
    bytes([NOISE, 19]) + b"ets Jan  8 2013,rst " + line() +
    bytes([TRUNCATED, 0, 30]) + bytes(range(46)) + b"\x07" + u16(20) + line(3) +
    bytes([ERASE_REGION, 220, 3, 220, 2]) + line() +
    bytes([ERASE_REGION]) + in_flash(0x1001) + in_flash(0x1000) + line() + bytes([SYNC, 0]) + line())
put("stub_core", "protected_flash", bytes([PROTECT]) + whole_write(True, 9000, 0x20000, data_kind(2, 5)) +
    line() * 4 + bytes([PROTECT, ERASE_FLASH, 0]) + line())


# ---- hand-made regression inputs (fuzz/regressions/<target>/) ----
# A RAM segment smaller than the gap before a flash segment: the saver uses it up as
# filler and must then drop it, not keep writing empty pieces of it.
REGRESSIONS = os.path.join(HERE, "regressions")
os.makedirs(os.path.join(REGRESSIONS, "firmware_image"), exist_ok=True)
with open(os.path.join(REGRESSIONS, "firmware_image", "esp32_ram_filler_used_up"), "wb") as f:
    f.write(b"\x02" + esp32([(0x400D0018, b"\x77" * 16), (0x3FFB0000, b"\x42" * 0x100)]))
