#include "commands/operations.h"

#include "commands/incremental.h"
#include "base/output_file.h"

#include "commands/signalwrapper.h"
#include "images/firmware_image.h"
#include "link/chips.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/errors.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <libdeflate.h>
#include <optional>
#include <zlib.h>

namespace romflash {

namespace {

std::string md5Hex(const QByteArray& data)
{
    return hexify(QCryptographicHash::hash(data, QCryptographicHash::Md5), false);
}

QByteArray readAll(AddrFilename& pair)
{
    QFile& f = *pair.file;
    f.seek(0);
    const QByteArray data = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw FatalError(strfmt("Could not read %s: %s", pair.filename.c_str(), f.errorString().toStdString().c_str()));
    f.seek(0);
    return data;
}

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

// Waits until the flash chip has finished its erase or program cycle (status bit 0).
void waitFlashIdle(ESPLoader& esp, uint32_t address, double timeout)
{
    constexpr uint8_t SPIFLASH_RDSR = 0x05;
    const double deadline = monotonicSeconds() + timeout;
    while (esp.run_spiflash_command(SPIFLASH_RDSR, {}, 8) & 1) {
        if (monotonicSeconds() > deadline)
            throw FatalError(strfmt("The flash chip was still busy %.0f s after erasing at 0x%08x", timeout, address));
    }
}

// Erases sectors [first, end) with the flash chip's own erase commands: a 64 KB block
// erase where a whole block lies inside, sector erases for the rest. Used where the
// loader's own erase cannot be made to cover exactly these sectors.
void eraseSectorsBySpi(ESPLoader& esp, uint32_t first, uint32_t end)
{
    constexpr uint8_t SPIFLASH_WREN = 0x06, SPIFLASH_SE = 0x20, SPIFLASH_BE = 0xD8;
    constexpr uint32_t sectorsPerBlock = 16;
    while (first < end) {
        const bool block = first % sectorsPerBlock == 0 && first + sectorsPerBlock <= end;
        const uint32_t address = first * ESPLoader::FLASH_SECTOR_SIZE;
        QByteArray addressBytes; // most significant byte first, as the flash takes it
        addressBytes.append(static_cast<char>(address >> 16));
        addressBytes.append(static_cast<char>(address >> 8));
        addressBytes.append(static_cast<char>(address));
        esp.run_spiflash_command(SPIFLASH_WREN);
        esp.run_spiflash_command(block ? SPIFLASH_BE : SPIFLASH_SE, addressBytes);
        waitFlashIdle(esp, address, block ? 5.0 : 2.0);
        first += block ? sectorsPerBlock : 1;
    }
}

// Refuses a range that goes past the end of the detected flash before anything is sent
// for it: the chip would only answer with a bare status code or not at all.
void checkInsideFlash(const FlashExtent& flash, const std::string& what, uint32_t address, uint64_t size)
{
    if (size == 0 || !flash || uint64_t(address) + size <= flash->second)
        return;
    throw FatalError(strfmt("%s: the range 0x%08x-0x%08llx goes past the end of the flash, which holds %s (0x%x bytes, "
                            "up to 0x%08x)",
        what.c_str(), address, static_cast<unsigned long long>(uint64_t(address) + size - 1), flash->first.c_str(),
        flash->second, flash->second - 1));
}

// A line that rewrites itself on a person's terminal while data moves.
class ConsoleProgress {
public:
    ConsoleProgress(bool enabled)
        : enabled_(enabled && consoleIsTerminal())
    {
    }
    void show(const std::string& text)
    {
        if (enabled_)
            print("\r" + text);
    }

private:
    bool enabled_;
};

} // namespace

const std::map<uint8_t, std::string>& DETECTED_FLASH_SIZES()
{
    static const std::map<uint8_t, std::string> sizes { { 0x12, "256KB" }, { 0x13, "512KB" }, { 0x14, "1MB" },
        { 0x15, "2MB" }, { 0x16, "4MB" }, { 0x17, "8MB" }, { 0x18, "16MB" } };
    return sizes;
}

uint32_t flash_size_bytes(const std::string& size)
{
    const auto number = [&](size_t end) -> uint32_t {
        try {
            return static_cast<uint32_t>(std::stoul(size.substr(0, end)));
        } catch (const std::exception&) {
            throw FatalError("Unknown size " + size);
        }
    };
    if (const size_t pos = size.find("MB"); pos != std::string::npos)
        return number(pos) * 1024 * 1024;
    if (const size_t pos = size.find("KB"); pos != std::string::npos)
        return number(pos) * 1024;
    throw FatalError("Unknown size " + size);
}

QByteArray pad_to(const QByteArray& data, int alignment, char padCharacter)
{
    const int padMod = data.size() % alignment;
    if (padMod == 0)
        return data;
    return data + QByteArray(alignment - padMod, padCharacter);
}

FlashExtent detected_flash(ESPLoader& esp, const Args& args)
{
    if (args.flash_size_detected)
        return std::make_pair(args.flash_size, flash_size_bytes(args.flash_size));
    const uint8_t capacity = static_cast<uint8_t>(esp.flash_id() >> 16);
    const auto& table = DETECTED_FLASH_SIZES();
    const auto it = table.find(capacity);
    if (it == table.end())
        return std::nullopt;
    return std::make_pair(it->second, flash_size_bytes(it->second));
}

void detect_flash_size(ESPLoader& esp, Args& args)
{
    if (args.flash_size != "detect")
        return;
    const uint32_t flashId = esp.flash_id();
    const uint8_t sizeId = static_cast<uint8_t>(flashId >> 16);
    const auto& table = DETECTED_FLASH_SIZES();
    const auto it = table.find(sizeId);
    if (it == table.end()) {
        printfmt("Warning: Could not auto-detect Flash size (FlashID=0x%x, SizeID=0x%x), defaulting to 4MB\n", flashId,
            sizeId);
        args.flash_size = "4MB";
    } else {
        println("Auto-detected Flash size: " + it->second);
        args.flash_size = it->second;
        args.flash_size_detected = true;
    }
}

QByteArray _update_image_flash_params(ESPLoader& esp, uint32_t address, const Args& args, const QByteArray& image)
{
    const ChipFamily* fam = esp.family();
    if (image.size() < 8 || !fam || address != fam->bootloaderFlashOffset)
        return image;
    if (args.flash_mode == "keep" && args.flash_freq == "keep" && args.flash_size == "keep")
        return image;
    if (static_cast<uint8_t>(image[0]) != ESP_IMAGE_MAGIC) {
        printfmt("Warning: Image file at 0x%x doesn't look like an image file, so not changing any flash settings.\n",
            address);
        return image;
    }
    // Where an appended SHA-256 digest of the bytes before it sits, if there is one.
    std::optional<int> digestAt;
    bool digestWasValid = false;
    try {
        ImageStream stream(image);
        if (esp.isFamily(esp32Family())) {
            ESP32FirmwareImage parsed(stream); // the constructors run verify()
            if (parsed.append_digest && parsed.stored_digest
                && parsed.stored_digest->size() == BaseFirmwareImage::SHA256_DIGEST_LEN) {
                digestAt = static_cast<int>(stream.tell()) - BaseFirmwareImage::SHA256_DIGEST_LEN;
                digestWasValid = parsed.stored_digest == parsed.calc_digest;
            }
        } else {
            ESP8266ROMFirmwareImage parsed(stream);
        }
    } catch (const std::exception&) {
        printfmt("Warning: Image file at 0x%x is not a valid %s image, so not changing any flash settings.\n", address,
            esp.CHIP_NAME().c_str());
        return image;
    }
    const auto mode = static_cast<uint8_t>(image[2]);
    const auto sizeFreq = static_cast<uint8_t>(image[3]);
    uint8_t flashMode = mode;
    if (args.flash_mode != "keep") {
        const int code = flashModeCode(args.flash_mode);
        if (code < 0)
            throw FatalError("Unknown flash mode " + args.flash_mode);
        flashMode = static_cast<uint8_t>(code);
    }
    uint8_t flashFreq = sizeFreq & 0x0F;
    if (args.flash_freq != "keep") {
        const int code = flashFreqCode(args.flash_freq);
        if (code < 0)
            throw FatalError("Unknown flash frequency " + args.flash_freq);
        flashFreq = static_cast<uint8_t>(code);
    }
    uint8_t flashSize = sizeFreq & 0xF0;
    if (args.flash_size != "keep")
        flashSize = esp.parse_flash_size_arg(args.flash_size);
    const uint8_t newSizeFreq = static_cast<uint8_t>(flashSize + flashFreq);
    if (flashMode == mode && newSizeFreq == sizeFreq)
        return image;
    printfmt("Flash params set to 0x%04x\n", (flashMode << 8) | newSizeFreq);
    QByteArray patched = image;
    patched[2] = static_cast<char>(flashMode);
    patched[3] = static_cast<char>(newSizeFreq);
    if (digestAt) {
        // The boot chain checks the digest over the header too: a stale one would make
        // the written image fail its own check.
        if (digestWasValid) {
            patched.replace(*digestAt, BaseFirmwareImage::SHA256_DIGEST_LEN,
                QCryptographicHash::hash(patched.left(*digestAt), QCryptographicHash::Sha256));
            println("SHA-256 digest of the image recomputed for the new flash params.");
        } else {
            println("Warning: the image's appended SHA-256 digest did not match it before the flash params changed; "
                    "it is left as it was.");
        }
    }
    return patched;
}

void write_flash(ESPLoader& esp, Args& args)
{
    if (!args.compress && !args.no_compress)
        args.compress = !args.no_stub;
    else if (args.no_compress)
        args.compress = false;
    bool compress = *args.compress;

    if (args.encrypt) {
        if (!esp.isFamily(esp32Family()))
            throw FatalError(
                strfmt("Encrypted writes need flash encryption, which %s does not have.", esp.CHIP_NAME().c_str()));
        bool refused = false;
        const uint32_t cryptConfig = esp.get_flash_crypt_config();
        if (cryptConfig != 0xF) {
            printfmt("\nWARNING: Unexpected FLASH_CRYPT_CONFIG value 0x%x\n", cryptConfig);
            println("\nMake sure flash encryption is enabled correctly, refer to Flash Encryption documentation");
            refused = true;
        }
        if (!esp.is_flash_encryption_key_valid()) {
            println("\nFlash encryption key is not programmed");
            println("\nMake sure flash encryption is enabled correctly, refer to Flash Encryption documentation");
            refused = true;
        }
        if (refused && !args.ignore_flash_encryption_efuse_setting)
            throw FatalError("Incorrect efuse setting: aborting flash write");
    }

    // The ROM loaders cannot read the flash, so the bytes below an unaligned start could
    // not be kept: their sector is erased whole.
    if (!esp.IS_STUB()) {
        for (const AddrFilename& pair : args.addr_filename)
            if (pair.address % ESPLoader::FLASH_SECTOR_SIZE != 0)
                throw FatalError(strfmt("File %s at offset 0x%x: without the flasher stub a write must start at a "
                                        "multiple of 0x%x, or the bytes from 0x%x up to it would be erased. Use the "
                                        "stub (leave out --no-stub) or an aligned address.",
                    pair.filename.c_str(), pair.address, ESPLoader::FLASH_SECTOR_SIZE,
                    pair.address & ~(ESPLoader::FLASH_SECTOR_SIZE - 1)));
    }

    std::optional<uint32_t> flashEndKnown;
    if (args.flash_size != "keep") {
        const uint32_t flashEnd = flash_size_bytes(args.flash_size);
        flashEndKnown = flashEnd;
        for (AddrFilename& pair : args.addr_filename) {
            const qint64 length = pair.file->size();
            if (uint64_t(pair.address) + uint64_t(length) > flashEnd)
                throw FatalError(strfmt("File %s (length %lld) at offset %u will not fit in %u bytes of flash. Use "
                                        "--flash-size argument, or change flashing address.",
                    pair.filename.c_str(), static_cast<long long>(length), pair.address, flashEnd));
            pair.file->seek(0);
        }
    }

    // A size given on the command line (or keep) may be larger than the chip: check
    // against what the chip says. A detected size was checked above already.
    if (!args.flash_size_detected) {
        const FlashExtent flash = detected_flash(esp, args);
        for (AddrFilename& pair : args.addr_filename)
            checkInsideFlash(flash,
                strfmt("Cannot write %s (%lld bytes) at 0x%x", pair.filename.c_str(),
                    static_cast<long long>(pair.file->size()), pair.address),
                pair.address, static_cast<uint64_t>(pair.file->size()));
    }

    if (args.erase_all) {
        erase_flash(esp, args);
    } else if (args.erase_used) {
        // Blocks that a write covers whole are erased by the write itself.
        std::vector<FlashRange> written;
        for (const AddrFilename& pair : args.addr_filename) {
            const uint32_t size = static_cast<uint32_t>((pair.file->size() + 3) & ~qint64(3));
            if (size)
                written.emplace_back(pair.address & ~(ESP_FLASH_SECTOR - 1),
                    (pair.address + size + ESP_FLASH_SECTOR - 1) & ~(ESP_FLASH_SECTOR - 1));
        }
        erase_used(esp, args, written);
    }

    if (args.encrypt && compress) {
        println("\nWARNING: - compress and encrypt options are mutually exclusive ");
        println("Will flash uncompressed");
        compress = false;
        args.compress = false;
    }

    const uint32_t writeSize = esp.FLASH_WRITE_SIZE();
    for (AddrFilename& pair : args.addr_filename) {
        if (args.no_stub)
            println("Erasing flash...");
        QByteArray image = pad_to(readAll(pair), args.encrypt ? 32 : 4);
        if (image.isEmpty()) {
            printfmt("WARNING: File %s is empty\n", pair.filename.c_str());
            continue;
        }
        image = _update_image_flash_params(esp, pair.address, args, image);
        uint32_t address = pair.address;
        const uint32_t sector = ESPLoader::FLASH_SECTOR_SIZE;
        const uint64_t fileEnd = uint64_t(address) + static_cast<uint64_t>(image.size());
        if (esp.IS_STUB() && !args.erase_all && !args.erase_used && !args.encrypt && sw().continueFlag()) {
            // The stub erases whole sectors: read the rest of a partly covered first and
            // last sector and write it back with the image, so it stays as it was. (After
            // an erase of the whole or the used flash it reads 0xFF anyway.)
            const uint32_t head = address % sector;
            uint64_t tailEnd = (fileEnd + sector - 1) / sector * sector;
            if (flashEndKnown)
                tailEnd = std::max(fileEnd, std::min<uint64_t>(tailEnd, *flashEndKnown));
            const uint32_t tail = static_cast<uint32_t>(tailEnd - fileEnd);
            if (head || tail) {
                printfmt("Keeping the other bytes of the sectors at 0x%08x-0x%08x...\n", address - head,
                    static_cast<uint32_t>(tailEnd - 1));
                if (head)
                    image.prepend(esp.read_flash(address - head, head));
                if (tail)
                    image.append(esp.read_flash(static_cast<uint32_t>(fileEnd), tail));
                address -= head;
            }
        }
        const bool exactRomErase = !esp.IS_STUB() && esp.isFamily(esp8266Family());
        if (!esp.IS_STUB() && fileEnd % sector != 0) {
            const uint32_t tailEnd = static_cast<uint32_t>((fileEnd + sector - 1) / sector * sector);
            printfmt("Warning: the ROM loader cannot read the flash, so 0x%08x-0x%08x, the rest of the last sector, "
                     "is erased.\n",
                static_cast<uint32_t>(fileEnd), tailEnd - 1);
        }
        const std::string calcmd5 = md5Hex(image);
        const uint32_t imageSize = static_cast<uint32_t>(image.size());
        // The flash ranges to write: the whole image, or only what differs from the flash.
        std::vector<FlashRange> ranges { { address, address + imageSize } };
        if (args.skip_unchanged) {
            try {
                ranges = changed_ranges(esp, address, image);
                uint32_t changed = 0;
                for (const FlashRange& r : ranges)
                    changed += r.second - r.first;
                printfmt("%u of %u bytes at 0x%08x differ from the flash\n", changed, imageSize, address);
            } catch (const NotImplementedInROMError&) {
                println("The ROM loader cannot compare flash contents; writing everything.");
            }
        }
        struct Piece {
            uint32_t address;
            QByteArray data; // the image bytes, or their zlib stream
            uint32_t size; // uncompressed
            double ratio;
            uint32_t blocks;
        };
        std::vector<Piece> pieces;
        uint32_t blocks = 0, uncsize = 0;
        for (const FlashRange& r : ranges) {
            Piece piece { r.first, image.mid(static_cast<int>(r.first - address), static_cast<int>(r.second - r.first)),
                r.second - r.first, 1.0, 0 };
            if (compress) {
                piece.data
                    = args.compressor == "libdeflate" ? libdeflateCompress(piece.data) : zlibCompress(piece.data);
                piece.ratio = double(piece.size) / piece.data.size();
            }
            piece.blocks = div_roundup(static_cast<uint32_t>(piece.data.size()), writeSize);
            blocks += piece.blocks;
            uncsize += piece.size;
            pieces.push_back(std::move(piece));
        }
        if (pieces.empty()) {
            printfmt("The flash already holds all %u bytes at 0x%08x; nothing to write\n", imageSize, address);
            emit sw().progress(QStringLiteral("write"), 100);
        }
        uint32_t progressSeq = 0;
        uint64_t bytesSent = 0;
        const double t0 = monotonicSeconds();
        ConsoleProgress consoleProgress(!args.no_progress);
        for (const Piece& piece : pieces) {
            const QByteArray& toSend = piece.data;
            if (compress) {
                esp.flash_defl_begin(piece.size, static_cast<uint32_t>(toSend.size()), piece.address);
            } else if (exactRomErase) {
                // The ESP8266 ROM's own erase spills into the following sectors for some
                // sizes; erase exactly the piece's sectors here and let the ROM erase nothing.
                const double e0 = monotonicSeconds();
                eraseSectorsBySpi(esp, piece.address / sector,
                    static_cast<uint32_t>((uint64_t(piece.address) + piece.size + sector - 1) / sector));
                printfmt("Took %.2fs to erase flash block\n", monotonicSeconds() - e0);
                esp.flash_begin_erased(piece.size, piece.address);
            } else {
                esp.flash_begin(piece.size, piece.address);
            }
            uint32_t seq = 0;
            int pos = 0;
            while (sw().continueFlag() && pos < toSend.size()) {
                const int percent = static_cast<int>(100 * (progressSeq + 1) / blocks);
                emit sw().progress(QStringLiteral("write"), percent);
                consoleProgress.show(
                    strfmt("Writing at 0x%08x... (%d %%)", piece.address + (compress ? 0u : uint32_t(pos)), percent));
                QByteArray block = toSend.mid(pos, static_cast<int>(writeSize));
                pos += block.size();
                if (compress) {
                    esp.flash_defl_block(block, seq, DEFAULT_TIMEOUT * piece.ratio * 2);
                } else {
                    block = block + QByteArray(static_cast<int>(writeSize) - block.size(), '\xFF');
                    if (args.encrypt)
                        esp.flash_encrypt_block(block, seq);
                    else
                        esp.flash_block(block, seq);
                }
                ++seq;
                ++progressSeq;
                bytesSent += static_cast<uint64_t>(block.size());
            }
        }
        if (!sw().continueFlag())
            continue;
        const double elapsed = monotonicSeconds() - t0;
        if (pieces.empty()) {
            // Nothing was sent: no transfer to sum up.
        } else if (compress) {
            const std::string speed
                = elapsed > 0 ? strfmt(" (effective %.1f kbit/s)", uncsize / elapsed * 8 / 1000) : std::string();
            printfmt("\rWrote %u bytes (%llu compressed) at 0x%08x in %.1f seconds%s...\n", uncsize,
                static_cast<unsigned long long>(bytesSent), address, elapsed, speed.c_str());
        } else {
            const std::string speed
                = elapsed > 0 ? strfmt(" (%.1f kbit/s)", bytesSent / elapsed * 8 / 1000) : std::string();
            printfmt("\rWrote %llu bytes at 0x%08x in %.1f seconds%s...\n", static_cast<unsigned long long>(bytesSent),
                address, elapsed, speed.c_str());
        }
        if (!args.encrypt) {
            try {
                const std::string res = esp.flash_md5sum(address, imageSize);
                if (res != calcmd5) {
                    println("File  md5: " + calcmd5);
                    println("Flash md5: " + res);
                    println("MD5 of 0xFF is " + md5Hex(QByteArray(static_cast<int>(imageSize), '\xFF')));
                    throw FatalError("MD5 of file does not match data in flash!");
                }
                println("Hash of data verified.");
            } catch (const NotImplementedInROMError&) {
                // The ROM loader cannot hash flash; nothing to compare with.
            }
        }
    }
    println("\nLeaving...");
    if (esp.IS_STUB()) {
        esp.flash_begin(0, 0);
        if (compress)
            esp.flash_defl_finish(false);
        else
            esp.flash_finish(false);
    }
    if (args.verify) {
        println("Verifying just-written flash...");
        println("(This option is deprecated, flash contents are now always read back after flashing.)");
        Args verifyArgs = args;
        verifyArgs.diff = "no";
        verify_flash(esp, verifyArgs);
    }
}

void read_flash(ESPLoader& esp, Args& args)
{
    ESPLoader::ProgressFn progress;
    ConsoleProgress consoleProgress(!args.no_progress);
    if (!args.no_progress) {
        progress = [&](size_t progressBytes, size_t length) {
            const int percent = length ? static_cast<int>(progressBytes * 100 / length) : 100;
            emit sw().progress(QStringLiteral("backup"), percent);
            consoleProgress.show(strfmt("%zu (%d %%)", progressBytes, percent));
        };
    }
    uint32_t size = args.size;
    if (args.size_all) {
        const uint32_t flashBytes = detected_flash_bytes(esp, args);
        size = flashBytes - std::min(args.address, flashBytes);
        printfmt("Reading the whole flash from 0x%x: %u bytes\n", args.address, size);
    } else if (esp.IS_STUB()) {
        checkInsideFlash(detected_flash(esp, args), strfmt("Cannot read 0x%x bytes at 0x%x", size, args.address),
            args.address, size);
    }
    // Opened first, so that a folder that does not exist is reported before a long read;
    // the data reach it only once they arrived whole and matched their digest.
    OutputFile out(args.filename);
    const double t0 = monotonicSeconds();
    const QByteArray data = esp.read_flash(args.address, size, progress);
    const double elapsed = monotonicSeconds() - t0;
    out.write(data);
    out.commit();
    const std::string speed = elapsed > 0 ? strfmt("%.1f", data.size() / elapsed * 8 / 1000) : std::string("inf");
    printfmt(
        "\rRead %d bytes at 0x%x in %.1f seconds (%s kbit/s)...\n", data.size(), args.address, elapsed, speed.c_str());
}

void erase_flash(ESPLoader& esp, Args&)
{
    if (!sw().continueFlag())
        return;
    emit sw().progress(QStringLiteral("erase"), 50);
    println("Erasing flash (this may take a while)...");
    const double t0 = monotonicSeconds();
    esp.erase_flash();
    printfmt("Chip erase completed successfully in %.1fs\n", monotonicSeconds() - t0);
    emit sw().progress(QStringLiteral("erase"), 100);
}

void erase_region(ESPLoader& esp, Args& args)
{
    if (esp.IS_STUB())
        checkInsideFlash(detected_flash(esp, args), strfmt("Cannot erase 0x%x bytes at 0x%x", args.size, args.address),
            args.address, args.size);
    println("Erasing region (may be slow depending on size)...");
    const double t0 = monotonicSeconds();
    esp.erase_region(args.address, args.size);
    printfmt("Erase completed successfully in %.1f seconds.\n", monotonicSeconds() - t0);
}

void verify_flash(ESPLoader& esp, Args& args)
{
    bool differences = false;
    for (AddrFilename& pair : args.addr_filename) {
        QByteArray image = pad_to(readAll(pair), 4);
        image = _update_image_flash_params(esp, pair.address, args, image);
        const uint32_t size = static_cast<uint32_t>(image.size());
        if (esp.IS_STUB() || esp.isFamily(esp32Family()))
            checkInsideFlash(detected_flash(esp, args),
                strfmt("Cannot verify %s (%u bytes) at 0x%x", pair.filename.c_str(), size, pair.address), pair.address,
                size);
        printfmt("Verifying 0x%x (%u) bytes @ 0x%08x in flash against %s...\n", size, size, pair.address,
            pair.filename.c_str());
        const std::string digest = esp.flash_md5sum(pair.address, size);
        if (digest == md5Hex(image)) {
            println("-- verify OK (digest matched)");
            continue;
        }
        differences = true;
        if (args.diff != "yes") {
            println("-- verify FAILED (digest mismatch)");
            continue;
        }
        const QByteArray flash = esp.read_flash(pair.address, size);
        std::vector<uint32_t> diffs;
        for (uint32_t i = 0; i < size && i < static_cast<uint32_t>(flash.size()); ++i)
            if (flash[static_cast<int>(i)] != image[static_cast<int>(i)])
                diffs.push_back(i);
        if (diffs.empty())
            throw FatalError("The flash digest differed from the file's, but the data read back are identical; "
                             "the flash may be unstable. Verify failed.");
        printfmt("-- verify FAILED: %zu differences, first @ 0x%08x\n", diffs.size(), pair.address + diffs.front());
        for (uint32_t d : diffs)
            printfmt("   %08x %02x %02x\n", pair.address + d, static_cast<uint8_t>(flash[static_cast<int>(d)]),
                static_cast<uint8_t>(image[static_cast<int>(d)]));
    }
    if (differences)
        throw FatalError("Verify failed.");
}

// ---------------------------------------------------------------- diagnostics and RAM

void load_ram(ESPLoader& esp, Args& args)
{
    const std::unique_ptr<BaseFirmwareImage> image = LoadFirmwareImage(esp.CHIP_NAME(), args.filename);
    println("RAM boot...");
    for (const ImageSegment& seg : image->segments) {
        const uint32_t size = static_cast<uint32_t>(seg.data.size());
        printfmt("Downloading %u bytes at %08x... ", size, seg.addr);
        const uint32_t blocks = div_roundup(size, ESPLoader::ESP_RAM_BLOCK);
        esp.mem_begin(size, blocks, ESPLoader::ESP_RAM_BLOCK, seg.addr);
        for (uint32_t seq = 0; seq < blocks; ++seq)
            esp.mem_block(
                seg.data.mid(static_cast<int>(seq * ESPLoader::ESP_RAM_BLOCK), ESPLoader::ESP_RAM_BLOCK), seq);
        println("done!");
    }
    printfmt("All segments done, executing at %08x\n", image->entrypoint);
    esp.mem_finish(image->entrypoint);
}

void read_mem(ESPLoader& esp, Args& args)
{
    printfmt("0x%08x = 0x%08x\n", args.address, esp.read_reg(args.address));
}

void write_mem(ESPLoader& esp, Args& args)
{
    esp.write_reg(args.address, args.value, args.mask, 0);
    printfmt("Wrote %08x, mask %08x to %08x\n", args.value, args.mask, args.address);
}

void dump_mem(ESPLoader& esp, Args& args)
{
    OutputFile f(args.filename);
    const uint32_t words = args.size / 4;
    for (uint32_t i = 0; i < words; ++i) {
        // A stopped dump leaves no file: the bytes would not be the range asked for.
        if (!sw().continueFlag())
            throw FatalError(strfmt("Memory dump stopped after %lld bytes", static_cast<long long>(f.written())));
        uint32_t word;
        try {
            word = esp.read_reg(args.address + i * 4);
        } catch (...) {
            // The words read so far are kept: they are what the chip gave.
            try {
                f.commit();
            } catch (const OSFileError&) {
            }
            throw;
        }
        f.write(packU32({ word }));
        const qint64 length = f.written();
        if (length % 1024 == 0)
            printfmt("\r%lld bytes read... (%lld %%) ", static_cast<long long>(length),
                static_cast<long long>(length * 100 / args.size));
    }
    f.commit();
    println("Done!");
}

std::string read_mac(ESPLoader& esp, Args&)
{
    const QByteArray mac = esp.read_mac();
    std::string text;
    for (int i = 0; i < mac.size(); ++i) {
        if (i)
            text += ":";
        text += strfmt("%02x", static_cast<uint8_t>(mac[i]));
    }
    return "MAC: " + text;
}

void chip_id(ESPLoader& esp, Args& args)
{
    try {
        printfmt("Chip ID: 0x%08x\n", esp.chip_id());
    } catch (const NotSupportedError&) {
        printfmt("Warning: %s has no Chip ID. Reading MAC instead.\n", esp.CHIP_NAME().c_str());
        println(read_mac(esp, args));
    }
}

void run(ESPLoader& esp, Args&)
{
    esp.run();
}

void flash_id(ESPLoader& esp, Args&)
{
    const uint32_t id = esp.flash_id();
    printfmt("Manufacturer: %02x\n", id & 0xFF);
    const uint8_t capacity = static_cast<uint8_t>((id >> 16) & 0xFF);
    printfmt("Device: %02x%02x\n", (id >> 8) & 0xFF, capacity);
    const auto& table = DETECTED_FLASH_SIZES();
    const auto it = table.find(capacity);
    println("Detected flash size: " + (it == table.end() ? std::string("Unknown") : it->second));
}

void read_flash_status(ESPLoader& esp, Args& args)
{
    printfmt("Status value: 0x%04x\n", esp.read_status(args.bytes));
}

void write_flash_status(ESPLoader& esp, Args& args)
{
    const std::string fmt = strfmt("0x%%0%dx", args.bytes * 2);
    const uint32_t mask = args.bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * args.bytes)) - 1);
    const uint32_t value = args.value & mask;
    println("Initial flash status: " + strfmt(fmt.c_str(), esp.read_status(args.bytes)));
    println("Setting flash status: " + strfmt(fmt.c_str(), value));
    esp.write_status(value, args.bytes, args.non_volatile);
    println("After flash status:   " + strfmt(fmt.c_str(), esp.read_status(args.bytes)));
}

} // namespace romflash
