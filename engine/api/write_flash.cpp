// write_flash: files into the flash, with or without the stub, compressed or not,
// keeping the bytes of partly covered sectors and checking the result by MD5.
//
// Four steps: the plan checks everything that can be checked before the flash changes
// (so a refused write leaves it as it was) and settles how to write; the encoding
// turns each file into what the flash must hold and the pieces to send; the transfer
// sends them; the verification compares the flash's MD5 with the file's.
#include "api/flash_operations.h"

#include "api/incremental.h"
#include "api/operation_support.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "images/firmware_image.h"
#include "link/chips.h"

#include <QFile>
#include <algorithm>
#include <libdeflate.h>
#include <map>
#include <optional>
#include <zlib.h>

namespace romflash {

namespace {

QByteArray zlibCompress(const QByteArray& data)
{
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    QByteArray out(static_cast<int>(bound), '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
        reinterpret_cast<const Bytef*>(data.constData()), static_cast<uLong>(data.size()), 9);
    if (rc != Z_OK)
        throw FatalError(strfmt("Could not compress the image (zlib error %d)", rc));
    out.resize(static_cast<int>(bound));
    return out;
}

// libdeflate's slowest level still compresses firmware faster than zlib's level 9, and
// into about 1 % fewer bytes; the stub inflates any zlib-format stream.
QByteArray libdeflateCompress(const QByteArray& data)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    if (!c)
        throw FatalError("Could not compress the image (libdeflate could not allocate its compressor)");
    QByteArray out(static_cast<int>(libdeflate_zlib_compress_bound(c, static_cast<size_t>(data.size()))), '\0');
    const size_t n = libdeflate_zlib_compress(
        c, data.constData(), static_cast<size_t>(data.size()), out.data(), static_cast<size_t>(out.size()));
    libdeflate_free_compressor(c);
    if (n == 0)
        throw FatalError("Could not compress the image (libdeflate)");
    out.resize(static_cast<int>(n));
    return out;
}

// Waits until the flash chip has finished its erase or program cycle.
void waitFlashIdle(ESPLoader& esp, uint32_t address, double timeout)
{
    if (esp.wait_flash_idle(timeout) & 1)
        throw FatalError(strfmt("The flash chip was still busy %.0f s after erasing at 0x%08x", timeout, address));
}

// Erases sectors [first, end) with the flash chip's own erase commands: a 64 KB block
// erase where a whole block lies inside, sector erases for the rest. Used where the
// loader's own erase cannot be made to cover exactly these sectors.
void eraseSectorsBySpi(ESPLoader& esp, uint32_t first, uint32_t end)
{
    while (first < end) {
        const bool block = first % FLASH_SECTORS_PER_BLOCK == 0 && first + FLASH_SECTORS_PER_BLOCK <= end;
        const uint32_t address = first * FLASH_SECTOR_SIZE;
        QByteArray addressBytes; // most significant byte first, as the flash takes it
        addressBytes.append(static_cast<char>(address >> 16));
        addressBytes.append(static_cast<char>(address >> 8));
        addressBytes.append(static_cast<char>(address));
        esp.run_spiflash_command(FLASH_CMD_WREN);
        esp.run_spiflash_command(block ? FLASH_CMD_BE : FLASH_CMD_SE, addressBytes);
        waitFlashIdle(esp, address, DEFAULT_TIMEOUT + 1.5 * (block ? FLASH_MAX_BLOCK_ERASE : FLASH_MAX_SECTOR_ERASE));
        first += block ? FLASH_SECTORS_PER_BLOCK : 1;
    }
}

// How the whole write goes, settled before anything reaches the flash.
struct WritePlan {
    bool viaRom = false; // no stub: the ROM loader erases as it writes and cannot read back
    bool compress = false;
    bool libdeflate = false;
    // Compression was asked for an encrypted write, which the loader takes plain only.
    bool compressionDropped = false;
    // The ROM's own erase would spill past the written sectors: erase them by SPI first.
    bool exactRomErase = false;
    // The stub erases whole sectors: the rest of a partly covered sector is read and
    // written back with the file. Not after an erase (it reads 0xFF anyway) and not
    // for encrypted writes (the read returns the ciphertext).
    bool keepNeighbours = false;
    std::optional<uint32_t> flashEnd; // the flash's size when it is known (not "keep")
    // EraseMode::Used: the sectors the writes cover, which they erase themselves.
    std::vector<FlashRange> writtenSectors;
    // EraseMode::Used with unchanged sectors skipped: by a file's address, where its write
    // ends when it goes on through the flash in use right after the file, as 0xFF.
    std::map<uint32_t, uint32_t> usedTails;
    std::vector<FlashRange> blankAfterFiles; // found blank while looking for those tails
};

void checkEncryption(ESPLoader& esp, const api::WriteFlashRequest& request)
{
    const Job& job = esp.job();
    if (!esp.has(&ChipFamily::hasFlashEncryption))
        throw FatalError(
            strfmt("Encrypted writes need flash encryption, which %s does not have.", esp.CHIP_NAME().c_str()));
    bool refused = false;
    const uint32_t cryptConfig = esp.get_flash_crypt_config();
    if (cryptConfig != 0xF) {
        job.printfmt("\nWARNING: Unexpected FLASH_CRYPT_CONFIG value 0x%x\n", cryptConfig);
        job.println("\nMake sure flash encryption is enabled correctly, refer to Flash Encryption documentation");
        refused = true;
    }
    if (!esp.is_flash_encryption_key_valid()) {
        job.println("\nFlash encryption key is not programmed");
        job.println("\nMake sure flash encryption is enabled correctly, refer to Flash Encryption documentation");
        refused = true;
    }
    if (refused && !request.ignoreEncryptionEfuse)
        throw FatalError("Incorrect efuse setting: aborting flash write");
}

// A chip smaller than its ID claims would take a write in its upper half at a low
// address, where the firmware lives, and read it back there for the MD5 check too.
void checkNotWrapping(ESPLoader& esp, const api::WriteFlashRequest& request, const FlashSizeState& flash)
{
    const Job& job = esp.job();
    const FlashExtent extent = detected_flash(esp, flash);
    if (!extent || !job.shouldContinue())
        return;
    const uint32_t half = extent->second / 2;
    const api::FlashImage* high = nullptr;
    for (const api::FlashImage& pair : request.images)
        if (!high && uint64_t(pair.address) + static_cast<uint64_t>(pair.data.size()) > half)
            high = &pair;
    if (!high)
        return;
    const uint32_t start = std::max(high->address, half);
    const uint32_t length = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t(high->address) + static_cast<uint64_t>(high->data.size()), extent->second) - start);
    try {
        if (const std::optional<uint32_t> real = wrappingFlashSize(esp, extent->second, start - half, length))
            throw FatalError(strfmt("The flash chip reports %s but seems to hold only %s: its upper part reads "
                                    "as a copy of the lower, so a write at 0x%08x would overwrite 0x%08x. "
                                    "Nothing was written; give --flash-size %s or write below 0x%08x.",
                                 extent->first.c_str(), sizeName(*real).c_str(), start, start % *real,
                                 sizeName(*real).c_str(), *real),
                ErrorKind::OutOfRange);
    } catch (const NotImplementedInROMError&) {
        job.printfmt("Warning: the ROM loader cannot read the flash, so it cannot check that the flash really "
                     "holds %s; if it is smaller, a write at 0x%08x lands on a lower address.\n",
            extent->first.c_str(), start);
    }
}

WritePlan planWrite(ESPLoader& esp, const api::WriteFlashRequest& request, const FlashSizeState& flash)
{
    WritePlan plan;
    plan.viaRom = !esp.IS_STUB();
    plan.compress = request.compression == api::Compression::Default ? !plan.viaRom
                                                                     : request.compression != api::Compression::None;
    plan.libdeflate = request.compression == api::Compression::Libdeflate;

    if (request.encrypt) {
        checkEncryption(esp, request);
        // Our stub has no encrypted-block command: the begin would erase, then every
        // block be refused.
        if (!plan.viaRom)
            throw FatalError("The flasher stub cannot write encrypted data; nothing was written or erased. Write "
                             "encrypted images through the ROM loader (--no-stub).");
    }

    // The ROM loaders cannot read the flash, so the bytes below an unaligned start could
    // not be kept: their sector is erased whole.
    if (plan.viaRom) {
        for (const api::FlashImage& pair : request.images)
            if (pair.address % FLASH_SECTOR_SIZE != 0)
                throw FatalError(strfmt("File %s at offset 0x%x: without the flasher stub a write must start at a "
                                        "multiple of 0x%x, or the bytes from 0x%x up to it would be erased. Use the "
                                        "stub (leave out --no-stub) or an aligned address.",
                    pair.name.c_str(), pair.address, FLASH_SECTOR_SIZE, pair.address & ~(FLASH_SECTOR_SIZE - 1)));
    }

    if (flash.name != "keep") {
        const uint32_t flashEnd = flash_size_bytes(flash.name);
        plan.flashEnd = flashEnd;
        for (const api::FlashImage& pair : request.images) {
            const qint64 length = pair.data.size();
            if (uint64_t(pair.address) + uint64_t(length) > flashEnd)
                throw FatalError(strfmt("File %s (length %lld) at offset %u will not fit in %u bytes of flash. Use "
                                        "--flash-size argument, or change flashing address.",
                                     pair.name.c_str(), static_cast<long long>(length), pair.address, flashEnd),
                    ErrorKind::OutOfRange);
        }
    }

    // A size given on the command line (or keep) may be larger than the chip: check
    // against what the chip says. A detected size was checked above already.
    if (!flash.detected) {
        const FlashExtent extent = detected_flash(esp, flash);
        for (const api::FlashImage& pair : request.images)
            checkInsideFlash(extent,
                strfmt("Cannot write %s (%lld bytes) at 0x%x", pair.name.c_str(),
                    static_cast<long long>(pair.data.size()), pair.address),
                pair.address, static_cast<uint64_t>(pair.data.size()));
    }

    checkNotWrapping(esp, request, flash);

    if (request.erase == api::EraseMode::Used) {
        for (const api::FlashImage& pair : request.images) {
            const uint32_t size = static_cast<uint32_t>((pair.data.size() + 3) & ~qint64(3));
            if (size)
                plan.writtenSectors.emplace_back(pair.address & ~(FLASH_SECTOR_SIZE - 1),
                    (pair.address + size + FLASH_SECTOR_SIZE - 1) & ~(FLASH_SECTOR_SIZE - 1));
        }
    }
    if (request.encrypt && plan.compress) {
        plan.compress = false;
        plan.compressionDropped = true;
    }
    plan.exactRomErase = plan.viaRom && esp.has(&ChipFamily::romEraseInexact);
    plan.keepNeighbours = !plan.viaRom && request.erase == api::EraseMode::None && !request.encrypt;
    return plan;
}

// Whether the flash holds anything but 0xFF in the range: from what a read in this
// session found there, or from the chip's MD5.
bool holdsData(ESPLoader& esp, uint32_t address, uint32_t size)
{
    const QByteArray known = esp.knownFlash(address, size);
    if (!known.isNull())
        return known.count('\xFF') != known.size();
    return esp.flash_md5sum(address, size) != md5Hex(QByteArray(static_cast<int>(size), '\xFF'));
}

// Old data right after a file, up to the first 64 KB block (or the rest of the file's
// last block) that is blank: the file's write goes on through it as 0xFF instead of an
// erase before the write. The stub erases a session's range while it waits for the
// line, so those erases overlap the transfer, and whole blocks are erased where the
// file ends inside one. No further than the file is long (to a block's end): the
// flash's idle time in a write is some part of the file's time on the line, and a
// longer tail would be erased after the transfer, with no progress to show.
void extendThroughUsedTails(ESPLoader& esp, const api::WriteFlashRequest& request, WritePlan& plan)
{
    if (request.erase != api::EraseMode::Used || !request.skipUnchanged || plan.viaRom || request.encrypt)
        return;
    const Job& job = esp.job();
    for (size_t i = 0; i < request.images.size(); ++i) {
        const api::FlashImage& pair = request.images[i];
        if (pair.data.isEmpty())
            continue;
        uint32_t limit = plan.flashEnd.value_or(0);
        for (const api::FlashImage& other : request.images)
            if (other.address > pair.address)
                limit = std::min(limit, other.address & ~(FLASH_SECTOR_SIZE - 1));
        const uint32_t start
            = static_cast<uint32_t>((uint64_t(pair.address) + uint64_t(pair.data.size()) + FLASH_SECTOR_SIZE - 1)
                & ~uint64_t(FLASH_SECTOR_SIZE - 1));
        const uint64_t reach
            = (uint64_t(start) + uint64_t(pair.data.size()) + FLASH_BLOCK_SIZE - 1) & ~uint64_t(FLASH_BLOCK_SIZE - 1);
        limit = static_cast<uint32_t>(std::min<uint64_t>(limit, reach));
        uint32_t end = start;
        while (end < limit && job.shouldContinue()) {
            const uint32_t next = std::min(limit, (end & ~(FLASH_BLOCK_SIZE - 1)) + FLASH_BLOCK_SIZE);
            if (!holdsData(esp, end, next - end)) {
                plan.blankAfterFiles.emplace_back(end, next);
                break;
            }
            end = next;
        }
        if (end == start)
            continue;
        plan.usedTails[pair.address] = end;
        for (FlashRange& r : plan.writtenSectors)
            if (r.second == start)
                r.second = end;
        job.printfmt("The write at 0x%08x goes on through 0x%08x-0x%08x, which holds old data, as 0xFF\n", pair.address,
            start, end - 1);
    }
}

// The first changes to the flash: its protection and the erase asked for.
void prepareFlash(ESPLoader& esp, const api::WriteFlashRequest& request, WritePlan& plan, const FlashSizeState& flash)
{
    // The stub clears the flash's protection itself; the ROM loaders would write into a
    // protected flash without a word, and report success.
    if (plan.viaRom)
        esp.unprotect_flash();
    if (request.erase == api::EraseMode::All)
        eraseFlash(esp);
    else if (request.erase == api::EraseMode::Used) {
        esp.job().stage(Stage::Erasing);
        extendThroughUsedTails(esp, request, plan);
        // Blocks that a write covers whole are erased by the write.
        std::vector<FlashRange> leave = plan.writtenSectors;
        leave.insert(leave.end(), plan.blankAfterFiles.begin(), plan.blankAfterFiles.end());
        erase_used(esp, flash, leave);
    }
}

// One file as the flash must hold it, and the ranges of it to send.
struct EncodedImage {
    uint32_t address = 0; // where `bytes` begin: a sector start when neighbours are kept
    QByteArray bytes;
    std::string md5;
    std::vector<FlashRange> ranges;
};

// A range to send, compressed or not, in blocks of the loader's write size.
struct Piece {
    uint32_t address;
    QByteArray data; // the image bytes, or their zlib stream
    uint32_t size; // uncompressed
    double ratio;
    uint32_t blocks;
};

// Nothing when the file is empty.
std::optional<EncodedImage> encodeImage(ESPLoader& esp, const api::WriteFlashRequest& request, const WritePlan& plan,
    const FlashSizeState& flash, const api::FlashImage& pair)
{
    const Job& job = esp.job();
    if (pair.data.isEmpty()) {
        job.printfmt("WARNING: File %s is empty\n", pair.name.c_str());
        return std::nullopt;
    }
    EncodedImage out;
    out.address = pair.address;
    // Encrypted data go to the flash in 32-byte units; plain data in words, which the
    // kept sector bytes or the alignment below provide.
    out.bytes = _update_image_flash_params(
        esp, pair.address, request.header, flash.name, request.encrypt ? pad_to(pair.data, 32) : pair.data);
    const uint32_t sector = FLASH_SECTOR_SIZE;
    const uint64_t fileEnd = uint64_t(out.address) + static_cast<uint64_t>(out.bytes.size());
    bool kept = false;
    if (plan.keepNeighbours && job.shouldContinue()) {
        const uint32_t head = out.address % sector;
        uint64_t tailEnd = (fileEnd + sector - 1) / sector * sector;
        if (plan.flashEnd) // a last sector past the flash's end has nothing to keep
            tailEnd = std::max(fileEnd, std::min<uint64_t>(tailEnd, *plan.flashEnd));
        const uint32_t tail = static_cast<uint32_t>(tailEnd - fileEnd);
        if (head || tail) {
            job.printfmt("Keeping the other bytes of the sectors at 0x%08x-0x%08x...\n", out.address - head,
                static_cast<uint32_t>(tailEnd - 1));
            if (head)
                out.bytes.prepend(esp.read_flash(out.address - head, head));
            if (tail)
                out.bytes.append(esp.read_flash(static_cast<uint32_t>(fileEnd), tail));
            out.address -= head;
        }
        kept = true;
    }
    if (!kept && !request.encrypt && request.erase == api::EraseMode::Used && request.skipUnchanged && !plan.viaRom) {
        // The touched sectors as an erase before the write would leave them: 0xFF around
        // the file. Compared with the flash as a whole, a sector whose file bytes match but
        // whose rest holds old data is rewritten too, as --erase-all would leave it.
        const uint32_t head = out.address % sector;
        uint64_t tailEnd = (fileEnd + sector - 1) / sector * sector;
        if (plan.flashEnd)
            tailEnd = std::max(fileEnd, std::min<uint64_t>(tailEnd, *plan.flashEnd));
        if (const auto tail = plan.usedTails.find(pair.address); tail != plan.usedTails.end())
            tailEnd = std::max<uint64_t>(tailEnd, tail->second);
        out.bytes.prepend(QByteArray(static_cast<int>(head), '\xFF'));
        out.bytes.append(QByteArray(static_cast<int>(tailEnd - fileEnd), '\xFF'));
        out.address -= head;
        kept = true;
    }
    if (!kept && !request.encrypt) {
        // Word alignment by widening to the words the file touches: a file that ends at
        // the flash's last byte then ends there too. The bytes added lie in sectors the
        // write erases (or an erase before it did), so they hold 0xFF anyway.
        const uint32_t head = out.address % 4;
        out.bytes.prepend(QByteArray(static_cast<int>(head), '\xFF'));
        out.address -= head;
        out.bytes = pad_to(out.bytes, 4);
    }
    if (plan.viaRom && fileEnd % sector != 0) {
        const uint32_t tailEnd = static_cast<uint32_t>((fileEnd + sector - 1) / sector * sector);
        job.printfmt("Warning: the ROM loader cannot read the flash, so 0x%08x-0x%08x, the rest of the last sector, "
                     "is erased.\n",
            static_cast<uint32_t>(fileEnd), tailEnd - 1);
    }
    out.md5 = md5Hex(out.bytes);
    const uint32_t imageSize = static_cast<uint32_t>(out.bytes.size());
    out.ranges = { { out.address, out.address + imageSize } };
    if (request.skipUnchanged) {
        try {
            out.ranges = changed_ranges(esp, out.address, out.bytes);
            uint32_t changed = 0;
            for (const FlashRange& r : out.ranges)
                changed += r.second - r.first;
            job.printfmt("%u of %u bytes at 0x%08x differ from the flash\n", changed, imageSize, out.address);
        } catch (const NotImplementedInROMError&) {
            job.println("The ROM loader cannot compare flash contents; writing everything.");
        }
    }
    return out;
}

std::vector<Piece> compressPieces(const EncodedImage& image, const WritePlan& plan, uint32_t writeSize)
{
    std::vector<Piece> pieces;
    for (const FlashRange& r : image.ranges) {
        Piece piece { r.first,
            image.bytes.mid(static_cast<int>(r.first - image.address), static_cast<int>(r.second - r.first)),
            r.second - r.first, 1.0, 0 };
        if (plan.compress) {
            piece.data = plan.libdeflate ? libdeflateCompress(piece.data) : zlibCompress(piece.data);
            piece.ratio = double(piece.size) / piece.data.size();
        }
        piece.blocks = div_roundup(static_cast<uint32_t>(piece.data.size()), writeSize);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// How far a transfer got, as flash addresses; kept up to date as it goes, for the report
// of what the flash holds when it stops.
struct TransferReach {
    uint32_t writtenEnd = 0; // the image is in the flash up to here
    uint32_t touchedEnd = 0; // from writtenEnd up to here the flash may be erased or partly written
};

// The bytes of a piece that are surely in the flash once the loader took `taken` bytes of
// what was sent. The ROM writes a plain block before it answers; the stub answers a
// block as soon as it is received, and up to two blocks (its receive slots) may still wait
// for the flash, and an inflater keeps output back until a whole 4 KB step is ready.
uint32_t surelyWritten(const WritePlan& plan, const Piece& piece, int taken, uint32_t writeSize)
{
    if (!plan.compress)
        return std::min<uint32_t>(
            piece.size, plan.viaRom ? uint32_t(taken) : uint32_t(std::max<int>(0, taken - 2 * int(writeSize))));
    const int settled = std::max<int>(0, taken - 2 * int(writeSize));
    if (settled == 0)
        return 0;
    z_stream z {};
    if (inflateInit(&z) != Z_OK)
        return 0;
    QByteArray out(64 * 1024, '\0');
    uint64_t produced = 0;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data.constData()));
    z.avail_in = static_cast<uInt>(settled);
    int rc = Z_OK;
    while (rc == Z_OK && z.avail_in > 0) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        produced += static_cast<uint64_t>(out.size()) - z.avail_out;
        if (rc == Z_BUF_ERROR)
            break;
    }
    inflateEnd(&z);
    return static_cast<uint32_t>(std::min<uint64_t>(piece.size, produced / FLASH_SECTOR_SIZE * FLASH_SECTOR_SIZE));
}

// Sends the pieces block by block, keeping `reach` up to date; false when the job was
// cancelled on the way.
bool transfer(ESPLoader& esp, const api::WriteFlashRequest& request, const WritePlan& plan, const EncodedImage& image,
    const std::vector<Piece>& pieces, TransferReach& reach)
{
    const Job& job = esp.job();
    const uint32_t writeSize = esp.FLASH_WRITE_SIZE();
    const uint32_t sector = FLASH_SECTOR_SIZE;
    uint32_t blocks = 0, uncsize = 0;
    for (const Piece& piece : pieces) {
        blocks += piece.blocks;
        uncsize += piece.size;
    }
    if (pieces.empty()) {
        job.printfmt("The flash already holds all %u bytes at 0x%08x; nothing to write\n",
            static_cast<uint32_t>(image.bytes.size()), image.address);
        job.progress("write", 100);
    }
    uint32_t progressSeq = 0;
    uint64_t bytesSent = 0;
    const double t0 = monotonicSeconds();
    ConsoleProgress consoleProgress(job, request.consoleProgress);
    for (const Piece& piece : pieces) {
        // Nothing new begins after a cancel: a begin erases.
        if (!job.shouldContinue())
            return false;
        int pos = 0;
        try {
            const QByteArray& toSend = piece.data;
            if (plan.compress) {
                esp.flash_defl_begin(piece.size, static_cast<uint32_t>(toSend.size()), piece.address);
            } else if (plan.exactRomErase) {
                const double e0 = monotonicSeconds();
                eraseSectorsBySpi(esp, piece.address / sector,
                    static_cast<uint32_t>((uint64_t(piece.address) + piece.size + sector - 1) / sector));
                job.printfmt("Took %.2fs to erase flash block\n", monotonicSeconds() - e0);
                esp.flash_begin_erased(piece.size, piece.address);
            } else {
                esp.flash_begin(piece.size, piece.address);
            }
            // The bytes before the piece are sent whole or were unchanged; the begin erased
            // the piece's sectors, or erases them just ahead of the data.
            reach = TransferReach { piece.address, piece.address + piece.size };
            uint32_t seq = 0;
            while (job.shouldContinue() && pos < toSend.size()) {
                const int percent
                    = static_cast<int>(std::min<uint32_t>(100, 100 * (progressSeq + pos / writeSize + 1) / blocks));
                job.progress("write", percent);
                consoleProgress.show(strfmt(
                    "Writing at 0x%08x... (%d %%)", piece.address + (plan.compress ? 0u : uint32_t(pos)), percent));
                // Smaller than the write size only after faults on a line, with retries.
                const uint32_t size = esp.dataBlockSize();
                QByteArray block = toSend.mid(pos, static_cast<int>(size));
                const int sent = block.size();
                uint32_t taken;
                // The stub answers a block once a receive slot is free, so up to its two
                // slots' worth of flash work (erase and program, at datasheet maxima) may
                // come before the answer; a compressed block inflates to about `ratio`
                // times its size, twice that allowed for uneven data.
                if (plan.compress) {
                    const uint64_t inflated = std::min<uint64_t>(
                        piece.size, static_cast<uint64_t>(3.0 * 2 * piece.ratio * block.size()) + writeSize);
                    taken = esp.flash_data(ESP_FLASH_DEFL_DATA,
                        strfmt("write compressed data to flash after seq %u", seq), block, seq, uint32_t(pos),
                        flash_write_timeout(static_cast<uint32_t>(inflated)));
                } else {
                    block = block + QByteArray(static_cast<int>(size) - block.size(), '\xFF');
                    const double timeout = flash_write_timeout(3 * writeSize);
                    if (request.encrypt) {
                        esp.flash_encrypt_block(block, seq, timeout);
                        taken = uint32_t(pos) + uint32_t(block.size());
                    } else {
                        taken = esp.flash_data(ESP_FLASH_DATA, strfmt("write to target Flash after seq %u", seq), block,
                            seq, uint32_t(pos), timeout);
                    }
                }
                // What the loader holds past the data is the last block's padding.
                const int before = pos;
                pos = static_cast<int>(std::min<uint32_t>(taken, static_cast<uint32_t>(toSend.size())));
                ++seq;
                bytesSent
                    += static_cast<uint64_t>(plan.compress ? pos - before : block.size() - (sent - (pos - before)));
                reach.writtenEnd = piece.address + surelyWritten(plan, piece, pos, writeSize);
            }
            progressSeq += piece.blocks;
        } catch (const InvalidPacketError& e) {
            throw FatalError(strfmt("The chip stopped answering as a loader while 0x%08x-0x%08x was being written "
                                    "(%s): it sent bytes that are no answer, as a chip does when it resets and "
                                    "prints its boot text. Write it again.",
                                 piece.address, piece.address + piece.size - 1, e.what()),
                ErrorKind::LinkLost);
        }
        // The last block's answer may have come with the cancel: the stub could still be
        // working on it, so `reach` counts it as taken but not surely written.
        if (pos < piece.data.size() || !job.shouldContinue())
            return false;
        reach = TransferReach { piece.address + piece.size, piece.address + piece.size };
    }
    const double elapsed = monotonicSeconds() - t0;
    if (pieces.empty()) {
        // Nothing was sent: no transfer to sum up.
    } else if (plan.compress) {
        const std::string speed
            = elapsed > 0 ? strfmt(" (effective %.1f kbit/s)", uncsize / elapsed * 8 / 1000) : std::string();
        job.printfmt("\rWrote %u bytes (%llu compressed) at 0x%08x in %.1f seconds%s...\n", uncsize,
            static_cast<unsigned long long>(bytesSent), image.address, elapsed, speed.c_str());
    } else {
        const std::string speed
            = elapsed > 0 ? strfmt(" (%.1f kbit/s)", bytesSent / elapsed * 8 / 1000) : std::string();
        job.printfmt("\rWrote %llu bytes at 0x%08x in %.1f seconds%s...\n", static_cast<unsigned long long>(bytesSent),
            image.address, elapsed, speed.c_str());
    }
    return true;
}

// The stub leaves the loader's write mode only when told; the ROM loaders need no end.
void endTransfer(ESPLoader& esp, const WritePlan& plan)
{
    if (plan.viaRom)
        return;
    for (int attempt = 0;; ++attempt) {
        try {
            esp.flash_begin(0, 0);
            if (plan.compress)
                esp.flash_defl_finish(false);
            else
                esp.flash_finish(false);
            return;
        } catch (const FatalError& e) {
            // An end sent twice is refused (the first closed the session), but the pair
            // opens and closes an empty session, which writes nothing: the pair is sent
            // again when the end's answer was lost.
            if (attempt >= esp.retries() || e.kind() == ErrorKind::Cancelled || !esp.job().shouldContinue())
                throw;
            esp.job().println("Sent the end of the write again (no answer)");
            esp.flush_input();
        }
    }
}

void verifyWritten(ESPLoader& esp, const WritePlan& plan, const EncodedImage& image)
{
    const Job& job = esp.job();
    const uint32_t size = static_cast<uint32_t>(image.bytes.size());
    try {
        // The stub may still be writing the image when the hash is asked for.
        const double pending = plan.viaRom ? 0 : flash_write_timeout(size);
        // Nothing sent since a checked read of the range could have changed it.
        const QByteArray known = esp.knownFlash(image.address, size);
        std::string res = known.isNull() ? esp.flash_md5sum(image.address, size, pending) : md5Hex(known);
        // A digest damaged on the way still comes as 16 bytes; the flash's own hash is
        // asked again before a difference counts (it stays wrong for a wrong flash).
        for (int again = 0; res != image.md5 && again < esp.retries(); ++again) {
            job.println("Flash md5 differs from the file's; asking again");
            res = esp.flash_md5sum(image.address, size, pending);
        }
        if (res != image.md5) {
            job.println("File  md5: " + image.md5);
            job.println("Flash md5: " + res);
            job.println("MD5 of 0xFF is " + md5Hex(QByteArray(static_cast<int>(size), '\xFF')));
            throw FatalError("MD5 of file does not match data in flash!", ErrorKind::VerifyMismatch);
        }
        job.println("Hash of data verified.");
    } catch (const NotImplementedInROMError&) {
        // The ROM loader cannot hash flash; nothing to compare with.
    }
}

} // namespace

namespace {

std::string rangeText(uint32_t from, uint32_t to)
{
    return strfmt("0x%08x-0x%08x", from, to - 1);
}

// What a stopped write left in the flash: `written` are the ranges that hold the new
// bytes, `touched` the one that may be erased or partly written, `notBegun` the files
// that were never sent.
std::string flashStateText(const WritePlan& plan, const std::vector<FlashRange>& written,
    std::optional<FlashRange> touched, const std::vector<const api::FlashImage*>& notBegun)
{
    std::vector<std::string> parts;
    for (const FlashRange& r : written)
        parts.push_back(rangeText(r.first, r.second) + " written");
    if (touched)
        // The ROM loader erases a write's whole region when it begins; the stub erases just
        // ahead of the data, so some of the rest may still hold what it held.
        parts.push_back(
            rangeText(touched->first, touched->second) + (plan.viaRom ? " erased" : " erased or partly written"));
    std::string text;
    if (parts.empty()) {
        text = "nothing was written";
    } else {
        for (size_t i = 0; i < parts.size(); ++i)
            text += (i ? ", " : "") + parts[i];
        text += "; the device may not boot until a write completes";
    }
    if (!notBegun.empty()) {
        text += ". Not written:";
        for (size_t i = 0; i < notBegun.size(); ++i)
            text += strfmt("%s %s at 0x%08x", i ? "," : "", notBegun[i]->name.c_str(), notBegun[i]->address);
    }
    return text;
}

[[noreturn]] void throwInterrupted(const WritePlan& plan, const std::vector<FlashRange>& written,
    std::optional<FlashRange> touched, const std::vector<const api::FlashImage*>& notBegun)
{
    throw InterruptedWriteError("Interrupted: " + flashStateText(plan, written, touched, notBegun));
}

// The ranges of a transfer that got as far as `reach`, after the images written before it.
std::vector<FlashRange> withTransfer(std::vector<FlashRange> written, uint32_t imageAddress, const TransferReach& reach)
{
    if (reach.writtenEnd > imageAddress)
        written.emplace_back(imageAddress, reach.writtenEnd);
    return written;
}

std::optional<FlashRange> touchedBy(const TransferReach& reach)
{
    if (reach.touchedEnd > reach.writtenEnd)
        return FlashRange(reach.writtenEnd, reach.touchedEnd);
    return std::nullopt;
}

} // namespace

api::WriteResult writeFlash(ESPLoader& esp, const api::WriteFlashRequest& request, const FlashSizeState& flash)
{
    api::WriteResult result;
    const Job& job = esp.job();
    WritePlan plan = planWrite(esp, request, flash);
    std::vector<const api::FlashImage*> notBegun;
    for (const api::FlashImage& pair : request.images)
        notBegun.push_back(&pair);
    if (!job.shouldContinue())
        throwInterrupted(plan, {}, std::nullopt, notBegun);
    prepareFlash(esp, request, plan, flash);
    if (!job.shouldContinue()) {
        if (request.erase == api::EraseMode::All)
            throw InterruptedWriteError("Interrupted: the whole flash was erased and nothing written; the device "
                                        "will not boot until a write completes");
        if (request.erase == api::EraseMode::Used)
            throw InterruptedWriteError("Interrupted while erasing the blocks in use: nothing was written, and "
                                        "blocks outside the files may be erased; the device may not boot until a "
                                        "write completes");
        throwInterrupted(plan, {}, std::nullopt, notBegun);
    }
    if (plan.compressionDropped) {
        job.println("\nWARNING: - compress and encrypt options are mutually exclusive ");
        job.println("Will flash uncompressed");
    }

    job.stage(Stage::Writing);
    std::vector<FlashRange> written;
    for (const api::FlashImage& pair : request.images) {
        if (!job.shouldContinue())
            throwInterrupted(plan, written, std::nullopt, notBegun);
        notBegun.erase(notBegun.begin());
        if (plan.viaRom)
            job.println("Erasing flash...");
        const std::optional<EncodedImage> image = encodeImage(esp, request, plan, flash, pair);
        if (!image)
            continue;
        const std::vector<Piece> pieces = compressPieces(*image, plan, esp.FLASH_WRITE_SIZE());
        TransferReach reach { image->address, image->address };
        bool complete = false;
        // A failure on the way says what the flash now holds, as an interruption does.
        // Nothing to add while the flash is as it was: a refused begin keeps its own words.
        const auto holds = [&]() -> std::optional<std::string> {
            const std::vector<FlashRange> done = withTransfer(written, image->address, reach);
            if (done.empty() && !touchedBy(reach))
                return std::nullopt;
            return " The flash now holds: " + flashStateText(plan, done, touchedBy(reach), notBegun) + ".";
        };
        try {
            complete = transfer(esp, request, plan, *image, pieces, reach);
        } catch (const FatalError& e) {
            if (const std::optional<std::string> text = holds())
                throw FatalError(e.what() + *text, e.kind());
            throw;
        } catch (const SerialError& e) {
            if (const std::optional<std::string> text = holds())
                throw SerialError(e.what() + *text, e.kind());
            throw;
        }
        if (!complete)
            throwInterrupted(plan, withTransfer(written, image->address, reach), touchedBy(reach), notBegun);
        uint64_t sent = 0;
        for (const Piece& piece : pieces)
            sent += piece.size;
        result.written += sent;
        result.unchanged += static_cast<uint64_t>(image->bytes.size()) - sent;
        // Encrypted data read back as their ciphertext: no MD5 to compare with the file's.
        if (!request.encrypt)
            verifyWritten(esp, plan, *image);
        written.emplace_back(image->address, image->address + static_cast<uint32_t>(image->bytes.size()));
    }
    job.println("\nLeaving...");
    endTransfer(esp, plan);
    if (request.verify) {
        job.println("Verifying just-written flash...");
        job.println("(This option is deprecated, flash contents are now always read back after flashing.)");
        api::VerifyRequest verify;
        verify.images = request.images;
        verify.header = request.header;
        verifyFlash(esp, verify, flash);
    }
    return result;
}

} // namespace romflash
