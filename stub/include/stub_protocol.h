/* What the host engine and the flasher stub agree on: opcodes, sizes, greeting.
 * Plain C so that the stub (built for the chip and for the host) and the C++
 * engine include the same definitions. */
#ifndef LUMORIZER_STUB_PROTOCOL_H
#define LUMORIZER_STUB_PROTOCOL_H

/* Packet directions. */
#define ESP_DIR_REQUEST 0x00
#define ESP_DIR_RESPONSE 0x01

/* Opcodes understood by the boot ROM loader (and the stub). */
#define ESP_FLASH_BEGIN 0x02
#define ESP_FLASH_DATA 0x03
#define ESP_FLASH_END 0x04
#define ESP_MEM_BEGIN 0x05
#define ESP_MEM_END 0x06
#define ESP_MEM_DATA 0x07
#define ESP_SYNC 0x08
#define ESP_WRITE_REG 0x09
#define ESP_READ_REG 0x0A
#define ESP_SPI_SET_PARAMS 0x0B
#define ESP_SPI_ATTACH 0x0D
#define ESP_CHANGE_BAUDRATE 0x0F
#define ESP_FLASH_DEFL_BEGIN 0x10
#define ESP_FLASH_DEFL_DATA 0x11
#define ESP_FLASH_DEFL_END 0x12
#define ESP_SPI_FLASH_MD5 0x13

/* Opcodes only the stub understands. */
#define ESP_ERASE_FLASH 0xD0
#define ESP_ERASE_REGION 0xD1
#define ESP_READ_FLASH 0xD2
#define ESP_RUN_USER_CODE 0xD3
#define ESP_FLASH_ENCRYPT_DATA 0xD4
/* Which 4 KB pieces of a range hold nothing but 0xFF, so that a read can skip
 * them. Arguments: offset, length (u32 each; at most STUB_BLANK_MAP_MAX_SECTORS
 * pieces). The range is cut into 4 KB pieces from its offset, the last one
 * shorter if the length ends inside one; the answer's value field is the number
 * of pieces, its data one bit per piece (bit i % 8 of byte i / 8, set when
 * piece i is all 0xFF), then the MD5 of the pieces that are not blank, in
 * order (16 bytes), then the status bytes. The scan reads every byte anyway: a
 * reader that fills the blank pieces and reads the others checks what it put
 * together against the digest and the map without a second pass over the flash
 * (a piece the map shows wrongly, either way, changes what the reader hashes).
 * With a third argument STUB_MAP_BLOCK_DIGESTS the digest is followed by the MD5
 * of each whole 64 KB block of the range (from its offset, the last one shorter
 * if the range ends inside one) that holds a piece that is not blank, in order
 * (16 bytes each): a reader that knows some blocks from files needs no second
 * pass over them. */
#define ESP_BLANK_MAP 0xD5
#define STUB_MAP_BLOCK_DIGESTS 0x4B4C4244u
#define STUB_MAP_BLOCK_SIZE 0x10000u
/* A streamed read whose data are one zlib stream (fixed-Huffman deflate) of
 * the range. Arguments as ESP_READ_FLASH: offset, length, packet size (16 to
 * 4096), packets in flight. Packets of the stream follow, each the packet size
 * but the last, acknowledged with the total of stream bytes received; once the
 * stream's end is acknowledged, the MD5 of the uncompressed range. A flash call
 * that fails ends the stream with a failure response one byte longer than a
 * packet: value the address of the data, first data byte the call's result. */
#define ESP_READ_FLASH_DEFL 0xD6
/* Ends a streamed read (ESP_READ_FLASH or ESP_READ_FLASH_DEFL) early. Like any
 * command it stops the stream after the packet being sent; its answer, the last
 * frame of the stream, tells the host that the line is quiet again. Answered
 * (0, 0) when no stream runs too. */
#define ESP_READ_STOP 0xD7

/* Optional fifth argument of both streamed reads: flags. With
 * STUB_READ_CHECKED each data packet carries 4 more bytes, the check of its
 * bytes (STUB_PACKET_CHECK below), so that the host can tell a damaged packet
 * and resume the read from the last good one. The final MD5 is unchanged. */
#define STUB_READ_CHECKED 1u
/* With STUB_READ_SKIP_BLANK (compressed reads only) each 4 KB chunk of the
 * range (from its offset, the last one shorter if the range ends inside one)
 * that holds nothing but 0xFF goes as a block of matches, without passing
 * through the deflater, and the final MD5 is of the chunks that are not
 * blank, in order, as the blank map's digest: a reader checks what it got the
 * same way, and a chunk on either side of the line taken for blank wrongly
 * changes what it hashes. While the line is busy the stub reads the chunks
 * ahead, so that a blank one costs no wait when its turn comes. */
#define STUB_READ_SKIP_BLANK 2u
/* The check: s1 and s2 start at 0; for each byte b, s1 += b, s2 += s1 (32-bit
 * arithmetic); the check is (s1 & 0xFFFF) | (s2 << 16), sent little-endian. */

/* The stub's greeting, sent once as one SLIP frame right after it starts. */
#define STUB_GREETING "OHAI"
#define STUB_GREETING_LEN 4

/* The stub answers with two status bytes: (0, 0) on success, (1, code) on failure. */
#define STUB_STATUS_BYTES 2

/* Block sizes. */
#define STUB_FLASH_WRITE_SIZE 0x4000 /* data bytes per flash (or compressed) block */
#define STUB_ROM_FLASH_WRITE_SIZE 0x400
#define STUB_RAM_BLOCK 0x1800
#define STUB_FLASH_SECTOR_SIZE 0x1000
#define STUB_FLASH_BLOCK_SIZE 0x10000
#define STUB_FLASH_PAGE_SIZE 0x100
#define STUB_READ_MAX_IN_FLIGHT 64
#define STUB_READ_PACKET_SIZE 0x1000
#define STUB_BLANK_MAP_MAX_SECTORS 4096u /* 16 MB per blank map command */

/* Failure codes the stub puts in its second status byte. */
#define STUB_ERR_BAD_DATA_LEN 0xC0
#define STUB_ERR_BAD_DATA_CHECKSUM 0xC1
#define STUB_ERR_BAD_BLOCKSIZE 0xC2
#define STUB_ERR_INVALID_COMMAND 0xC3
#define STUB_ERR_FAILED_SPI_OP 0xC4
#define STUB_ERR_FAILED_SPI_UNLOCK 0xC5
#define STUB_ERR_NOT_IN_FLASH_MODE 0xC6
#define STUB_ERR_INFLATE_ERROR 0xC7
#define STUB_ERR_NOT_ENOUGH_DATA 0xC8
#define STUB_ERR_TOO_MUCH_DATA 0xC9
/* Every answer to a flash data block (ESP_FLASH_DATA, ESP_FLASH_DEFL_DATA)
 * carries in its value field the bytes of data blocks the session has taken
 * since its begin, so that a host that lost an answer, or sends a block again
 * in a smaller size, knows where the next block starts. */

/* A flash data block's header is its length, sequence number and two words that
 * the ROM loaders take as zero. The stub reads a nonzero fourth word as
 * STUB_BLOCK_CHECKED: the third is then the check (that of a read packet, above)
 * of the sequence number's four bytes followed by the block's data. It sees damage
 * the XOR checksum cannot (two flips of the same bit, or a damaged sequence
 * number); a block failing it is answered STUB_ERR_BAD_DATA_CHECKSUM. */
#define STUB_BLOCK_CHECKED 0x4B434843u

/* A command that is no data block may carry in its checksum field (which the
 * ROM loaders ignore for such commands) the check of its command byte followed
 * by its arguments; the stub refuses one that does not match with
 * STUB_ERR_BAD_DATA_CHECKSUM and does nothing. The command byte is covered
 * because one flipped bit turns a read (0xD2) into a chip erase (0xD0) with the
 * same arguments. 0 means no check. */

/* A flash data block whose sequence number is neither the next one nor the last one
 * taken. Like a bad length or checksum (0xC0, 0xC1) it means the block came damaged:
 * nothing was written, the session stays open, and the host may send it again. */
#define STUB_ERR_BAD_SEQUENCE 0xCE

#endif
