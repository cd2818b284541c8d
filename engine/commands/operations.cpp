/*
 * Carries out the commands that need a connected chip: writing, reading, erasing and verifying
 * flash, starting programs from RAM, and accessing registers and status bits. write_flash pads
 * each file, may patch its flash parameters, sends it in numbered blocks and compares MD5 digests;
 * verify_flash repeats the padding and patching so that it compares the same bytes. The functions
 * take their input from a shared Args object, in which detect_flash_size and write_flash also
 * store the choices they settle. Progress goes to the console and to sw(), whose continue flag can
 * stop a write between blocks and hold back a chip erase.
 */
#include "commands/operations.h"

#include "commands/signalwrapper.h"
#include "images/firmware_image.h"
#include "link/chips.h"
#include "base/clock.h"
#include "base/console.h"
#include "base/errors.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <zlib.h>

namespace romflash {

namespace {

std::string md5Hex(const QByteArray& data)
{
    // This text is compared directly with what flash_md5sum() returns, so both must use the same
    // letter case and no separators.
    return hexify(QCryptographicHash::hash(data, QCryptographicHash::Md5), false);
}

// The pair's file must already be open, as the pointer is used without a test.
QByteArray readAll(AddrFilename& pair)
{
    QFile& f = *pair.file;
    f.seek(0);
    const QByteArray data = f.readAll();
    // QFile::readAll() cannot report a failure in its result: a read that broke off looks like a
    // short file. Only the error state tells them apart.
    if (f.error() != QFileDevice::NoError)
        throw FatalError(strfmt("Could not read %s: %s", pair.filename.c_str(), f.errorString().toStdString().c_str()));
    f.seek(0);
    return data;
}

QByteArray zlibCompress(const QByteArray& data)
{
    // compressBound() gives the worst-case size, so the buffer is large enough for any input.
    // compress2() then replaces bound with the real length, to which the buffer is cut below.
    uLongf bound = compressBound(static_cast<uLong>(data.size()));
    QByteArray out(static_cast<int>(bound), '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
        reinterpret_cast<const Bytef*>(data.constData()), static_cast<uLong>(data.size()), 9);
    if (rc != Z_OK)
        throw FatalError(strfmt("Could not compress the image (zlib error %d)", rc));
    out.resize(static_cast<int>(bound));
    return out;
}

// A line that rewrites itself on a person's terminal while data moves.
class ConsoleProgress {
public:
    // With output redirected to a file or pipe, no progress text is written even when it was asked
    // for.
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
    // The keys are the third byte of the flash ID. Each is the size's power of two: 0x12 is 18 and
    // 2^18 bytes are 256KB, while 0x16 is 22 and gives 4MB.
    static const std::map<uint8_t, std::string> sizes { { 0x12, "256KB" }, { 0x13, "512KB" }, { 0x14, "1MB" },
        { 0x15, "2MB" }, { 0x16, "4MB" }, { 0x17, "8MB" }, { 0x18, "16MB" } };
    return sizes;
}

uint32_t flash_size_bytes(const std::string& size)
{
    // std::stoul throws when no number comes before the unit, as in plain "MB"; that becomes the
    // same error as a missing unit.
    const auto number = [&](size_t end) -> uint32_t {
        try {
            return static_cast<uint32_t>(std::stoul(size.substr(0, end)));
        } catch (const std::exception&) {
            throw FatalError("Unknown size " + size);
        }
    };
    // "4MB" gives 4 * 1024 * 1024 = 4194304.
    if (const size_t pos = size.find("MB"); pos != std::string::npos)
        return number(pos) * 1024 * 1024;
    if (const size_t pos = size.find("KB"); pos != std::string::npos)
        return number(pos) * 1024;
    throw FatalError("Unknown size " + size);
}

QByteArray pad_to(const QByteArray& data, int alignment, char padCharacter)
{
    // Ten bytes at alignment 4 leave a remainder of 2 and get 4 - 2 = 2 pad bytes. Empty data has
    // remainder 0 and stays empty, which write_flash relies on to notice empty files.
    const int padMod = data.size() % alignment;
    if (padMod == 0)
        return data;
    return data + QByteArray(alignment - padMod, padCharacter);
}

// Replaces "detect" with a real size name, so that later steps can turn it into bytes or a header
// code. Any other setting is left alone, and the chip is then not asked.
void detect_flash_size(ESPLoader& esp, Args& args)
{
    if (args.flash_size != "detect")
        return;
    const uint32_t flashId = esp.flash_id();
    // The size is in bits 16 to 23: an ID of 0x1640EF gives 0x16, which the table maps to 4MB.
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
    }
}

// Patches flash mode, size and frequency in header bytes 2 and 3. The image comes back unchanged
// unless it sits at the family's bootloader offset, parses as an image for this chip and differs
// from the requested settings. Doubtful images only cause a warning, but an unknown mode or
// frequency name throws.
QByteArray _update_image_flash_params(ESPLoader& esp, uint32_t address, const Args& args, const QByteArray& image)
{
    const ChipFamily* fam = esp.family();
    // The order matters: the length test protects the header bytes read below, and a null family
    // must be ruled out before its offset is used.
    if (image.size() < 8 || !fam || address != fam->bootloaderFlashOffset)
        return image;
    if (args.flash_mode == "keep" && args.flash_freq == "keep" && args.flash_size == "keep")
        return image;
    if (static_cast<uint8_t>(image[0]) != ESP_IMAGE_MAGIC) {
        printfmt("Warning: Image file at 0x%x doesn't look like an image file, so not changing any flash settings.\n",
            address);
        return image;
    }
    // Parsing serves only as a check, and the parsed object is dropped at once. An exception from
    // it means that the header bytes should not be touched.
    try {
        ImageStream stream(image);
        if (esp.isFamily(esp32Family()))
            ESP32FirmwareImage parsed(stream);
        else
            ESP8266ROMFirmwareImage parsed(stream); // the constructor runs verify()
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
    // Each half of byte 3 keeps the image's value unless its own setting was given. If the byte is
    // 0x2F and only a size with code 0x40 is requested, the result is 0x4F.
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
    // Mode is shown in the upper byte: mode 0x02 with size and frequency 0x20 prints as 0x0220.
    printfmt("Flash params set to 0x%04x\n", (flashMode << 8) | newSizeFreq);
    QByteArray patched = image;
    patched[2] = static_cast<char>(flashMode);
    patched[3] = static_cast<char>(newSizeFreq);
    return patched;
}

void write_flash(ESPLoader& esp, Args& args)
{
    // With neither option given, compression follows the stub: on with it, off without.
    // no_compress wins if both are set. Every path leaves a value in args.compress, which the
    // dereference below needs.
    if (!args.compress && !args.no_compress)
        args.compress = !args.no_stub;
    else if (args.no_compress)
        args.compress = false;
    bool compress = *args.compress;

    if (args.encrypt) {
        if (!esp.isFamily(esp32Family()))
            throw FatalError(
                strfmt("Encrypted writes need flash encryption, which %s does not have.", esp.CHIP_NAME().c_str()));
        // Both efuse checks run before the decision, so the user sees all the problems in one go.
        // The ignore option turns the refusal into mere warnings.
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

    // All files are checked before anything is erased or sent, so one that does not fit leaves the
    // flash as it was. The sum is made in 64 bits because a high address plus a length could wrap
    // in 32. For 4MB, 0x1000 bytes at 0x3FF000 end exactly at 0x400000 and are accepted.
    if (args.flash_size != "keep") {
        // "detect" must have been resolved by now, as flash_size_bytes() throws on it.
        const uint32_t flashEnd = flash_size_bytes(args.flash_size);
        for (AddrFilename& pair : args.addr_filename) {
            const qint64 length = pair.file->size();
            if (uint64_t(pair.address) + uint64_t(length) > flashEnd)
                throw FatalError(strfmt("File %s (length %lld) at offset %u will not fit in %u bytes of flash. Use "
                                        "--flash-size argument, or change flashing address.",
                    pair.filename.c_str(), static_cast<long long>(length), pair.address, flashEnd));
            pair.file->seek(0);
        }
    }

    if (args.erase_all)
        erase_flash(esp, args);

    // This has to be settled before the loop, where the local flag selects the begin call, the
    // block format and the finish call.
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
        // Padding comes first, so that the size, the digest and the data sent all include the pad
        // bytes.
        QByteArray image = pad_to(readAll(pair), args.encrypt ? 32 : 4);
        if (image.isEmpty()) {
            printfmt("WARNING: File %s is empty\n", pair.filename.c_str());
            continue;
        }
        image = _update_image_flash_params(esp, pair.address, args, image);
        // The digest is taken after patching and before compression, because the chip hashes the
        // patched, unpacked bytes in its flash.
        const std::string calcmd5 = md5Hex(image);
        const uint32_t uncsize = static_cast<uint32_t>(image.size());
        QByteArray toSend;
        double ratio = 1.0;
        uint32_t blocks;
        if (compress) {
            toSend = zlibCompress(image);
            ratio = double(uncsize) / toSend.size();
            blocks = esp.flash_defl_begin(uncsize, static_cast<uint32_t>(toSend.size()), pair.address);
        } else {
            toSend = image;
            blocks = esp.flash_begin(uncsize, pair.address);
        }
        uint32_t seq = 0;
        uint64_t bytesSent = 0;
        const double t0 = monotonicSeconds();
        ConsoleProgress consoleProgress(!args.no_progress);
        int pos = 0;
        // The flag is tested before each block, so a stop request takes effect between two blocks.
        while (sw().continueFlag() && pos < toSend.size()) {
            // seq + 1 counts the block about to be sent: with 4 blocks the display goes 25, 50,
            // 75, 100.
            const int percent = static_cast<int>(100 * (seq + 1) / blocks);
            emit sw().progress(QStringLiteral("write"), percent);
            // A position in the compressed stream says nothing about the flash address reached, so
            // compressed writes keep showing the start address.
            consoleProgress.show(
                strfmt("Writing at 0x%08x... (%d %%)", pair.address + (compress ? 0u : uint32_t(pos)), percent));
            QByteArray block = toSend.mid(pos, static_cast<int>(writeSize));
            pos += block.size();
            if (compress) {
                // A compressed block unpacks to more flash data, so its timeout grows with the
                // ratio. An image of 400 KB packed into 100 KB has ratio 4 and gets 8 times
                // DEFAULT_TIMEOUT.
                esp.flash_defl_block(block, seq, DEFAULT_TIMEOUT * ratio * 2);
            } else {
                // The last block is filled up to the full write size with 0xFF, the value of
                // erased flash: 100 bytes left at a write size of 1024 get 924 more. pos was
                // advanced before this, so it counts file data only.
                block = block + QByteArray(static_cast<int>(writeSize) - block.size(), '\xFF');
                if (args.encrypt)
                    esp.flash_encrypt_block(block, seq);
                else
                    esp.flash_block(block, seq);
            }
            ++seq;
            // An uncompressed block includes its fill bytes here, so the reported total is a
            // multiple of the write size.
            bytesSent += static_cast<uint64_t>(block.size());
        }
        // A stopped file is neither reported as written nor hashed, since the flash holds only
        // part of it.
        if (!sw().continueFlag())
            continue;
        const double elapsed = monotonicSeconds() - t0;
        if (compress) {
            // The rate uses the uncompressed size, hence "effective". Zero elapsed time leaves it
            // out instead of dividing by zero.
            const std::string speed
                = elapsed > 0 ? strfmt(" (effective %.1f kbit/s)", uncsize / elapsed * 8 / 1000) : std::string();
            printfmt("\rWrote %u bytes (%llu compressed) at 0x%08x in %.1f seconds%s...\n", uncsize,
                static_cast<unsigned long long>(bytesSent), pair.address, elapsed, speed.c_str());
        } else {
            const std::string speed
                = elapsed > 0 ? strfmt(" (%.1f kbit/s)", bytesSent / elapsed * 8 / 1000) : std::string();
            printfmt("\rWrote %llu bytes at 0x%08x in %.1f seconds%s...\n", static_cast<unsigned long long>(bytesSent),
                pair.address, elapsed, speed.c_str());
        }
        // After an encrypted write the flash holds ciphertext, whose digest cannot be compared
        // with that of the plain file.
        if (!args.encrypt) {
            try {
                const std::string res = esp.flash_md5sum(pair.address, uncsize);
                if (res != calcmd5) {
                    println("File  md5: " + calcmd5);
                    println("Flash md5: " + res);
                    // If this equals the flash digest, the region reads as erased, which points to
                    // data that never arrived.
                    println("MD5 of 0xFF is " + md5Hex(QByteArray(static_cast<int>(uncsize), '\xFF')));
                    throw FatalError("MD5 of file does not match data in flash!");
                }
                println("Hash of data verified.");
            } catch (const NotImplementedInROMError&) {
                // The ROM loader cannot hash flash; nothing to compare with.
            }
        }
    }
    println("\nLeaving...");
    // Only the stub gets a finish command here. The begin call with size 0 announces no data, and
    // the false argument goes to whichever finish call matches the mode used.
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
        // A copy keeps the changed diff setting away from the caller's arguments.
        Args verifyArgs = args;
        verifyArgs.diff = "no";
        verify_flash(esp, verifyArgs);
    }
}

void read_flash(ESPLoader& esp, Args& args)
{
    ESPLoader::ProgressFn progress;
    ConsoleProgress consoleProgress(!args.no_progress);
    // Without progress output the callback stays empty. The lambda captures locals by reference,
    // which holds because it is used only during the read below.
    if (!args.no_progress) {
        progress = [&](size_t progressBytes, size_t length) {
            // A length of zero counts as complete, which avoids a division by zero.
            const int percent = length ? static_cast<int>(progressBytes * 100 / length) : 100;
            emit sw().progress(QStringLiteral("backup"), percent);
            consoleProgress.show(strfmt("%zu (%d %%)", progressBytes, percent));
        };
    }
    const double t0 = monotonicSeconds();
    const QByteArray data = esp.read_flash(args.address, args.size, progress);
    const double elapsed = monotonicSeconds() - t0;
    const std::string speed = elapsed > 0 ? strfmt("%.1f", data.size() / elapsed * 8 / 1000) : std::string("inf");
    printfmt(
        "\rRead %d bytes at 0x%x in %.1f seconds (%s kbit/s)...\n", data.size(), args.address, elapsed, speed.c_str());
    // The data stay in memory until the read has returned, so an exception during the read skips
    // this write.
    writeWholeFile(args.filename, data);
}

void erase_flash(ESPLoader& esp, Args&)
{
    // write_flash also comes through here for its erase_all option, so a stop requested during its
    // checks still prevents the erase.
    if (!sw().continueFlag())
        return;
    // The erase is a single call with no intermediate steps, so progress goes straight from 50 to
    // 100.
    emit sw().progress(QStringLiteral("erase"), 50);
    println("Erasing flash (this may take a while)...");
    const double t0 = monotonicSeconds();
    esp.erase_flash();
    printfmt("Chip erase completed successfully in %.1fs\n", monotonicSeconds() - t0);
    emit sw().progress(QStringLiteral("erase"), 100);
}

void erase_region(ESPLoader& esp, Args& args)
{
    println("Erasing region (may be slow depending on size)...");
    const double t0 = monotonicSeconds();
    esp.erase_region(args.address, args.size);
    printfmt("Erase completed successfully in %.1f seconds.\n", monotonicSeconds() - t0);
}

void verify_flash(ESPLoader& esp, Args& args)
{
    // A mismatch does not end the loop: the remaining files are still checked, and the error is
    // thrown at the end.
    bool differences = false;
    for (AddrFilename& pair : args.addr_filename) {
        QByteArray image = pad_to(readAll(pair), 4);
        // The same patching as in write_flash; without it, a bootloader written with changed flash
        // settings would be reported as different.
        image = _update_image_flash_params(esp, pair.address, args, image);
        const uint32_t size = static_cast<uint32_t>(image.size());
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
        // The digest cannot tell where the data differ, so the slower read back is made only when
        // differences were asked for.
        const QByteArray flash = esp.read_flash(pair.address, size);
        std::vector<uint32_t> diffs;
        for (uint32_t i = 0; i < size && i < static_cast<uint32_t>(flash.size()); ++i)
            if (flash[static_cast<int>(i)] != image[static_cast<int>(i)])
                diffs.push_back(i);
        if (diffs.empty())
            throw FatalError("The flash digest differed from the file's, but the data read back are identical; "
                             "the flash may be unstable. Verify failed.");
        printfmt("-- verify FAILED: %zu differences, first @ 0x%08x\n", diffs.size(), pair.address + diffs.front());
        // Each line gives the address, the byte in flash and then the byte in the file.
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
    // The connected chip's own name selects the image format, not the chip argument.
    const std::unique_ptr<BaseFirmwareImage> image = LoadFirmwareImage(esp.CHIP_NAME(), args.filename);
    println("RAM boot...");
    for (const ImageSegment& seg : image->segments) {
        const uint32_t size = static_cast<uint32_t>(seg.data.size());
        printfmt("Downloading %u bytes at %08x... ", size, seg.addr);
        // Rounded up, so a partly filled last block is counted too; mid() then returns just the
        // bytes that remain.
        const uint32_t blocks = div_roundup(size, ESPLoader::ESP_RAM_BLOCK);
        esp.mem_begin(size, blocks, ESPLoader::ESP_RAM_BLOCK, seg.addr);
        for (uint32_t seq = 0; seq < blocks; ++seq)
            esp.mem_block(
                seg.data.mid(static_cast<int>(seq * ESPLoader::ESP_RAM_BLOCK), ESPLoader::ESP_RAM_BLOCK), seq);
        println("done!");
    }
    printfmt("All segments done, executing at %08x\n", image->entrypoint);
    // This hands control to the loaded program, which is why main() performs no after-action for
    // load_ram.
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
    // The file is created before the first register is read, so an unusable path fails without any
    // chip access.
    QFile f(QString::fromStdString(args.filename));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FatalError(
            strfmt("Could not create %s: %s", args.filename.c_str(), f.errorString().toStdString().c_str()));
    for (uint32_t i = 0; i < args.size / 4; ++i) {
        const uint32_t word = esp.read_reg(args.address + i * 4);
        const QByteArray bytes = packU32({ word });
        if (f.write(bytes) != bytes.size())
            throw FatalError(
                strfmt("Could not write %s: %s", args.filename.c_str(), f.errorString().toStdString().c_str()));
        const qint64 length = f.pos();
        // Reached once per 256 words; for a size of 4096 the first report is 1024 * 100 / 4096 =
        // 25 %.
        if (length % 1024 == 0)
            printfmt("\r%lld bytes read... (%lld %%) ", static_cast<long long>(length),
                static_cast<long long>(length * 100 / args.size));
    }
    f.close();
    println("Done!");
}

// Returns the line instead of printing it; chip_id() prints it as its fallback.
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
    // Chips without an ID raise NotSupportedError, and the MAC address then serves to identify
    // them.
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
    // An ID of 0x1640EF prints manufacturer ef and device 4016, and its capacity byte 0x16 gives
    // 4MB. Unlike detect_flash_size, an unlisted capacity is shown as "Unknown" rather than
    // replaced by a default.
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
    // Builds a format with two hex digits per byte; the doubled percent sign survives as one, so 2
    // bytes give "0x%04x".
    const std::string fmt = strfmt("0x%%0%dx", args.bytes * 2);
    // Two bytes give (1 << 16) - 1 = 0xFFFF. Four bytes need their own case, as shifting a 32-bit
    // value by 32 is undefined.
    const uint32_t mask = args.bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * args.bytes)) - 1);
    // Bits beyond the chosen width are dropped first, so the value printed is the value written.
    const uint32_t value = args.value & mask;
    println("Initial flash status: " + strfmt(fmt.c_str(), esp.read_status(args.bytes)));
    println("Setting flash status: " + strfmt(fmt.c_str(), value));
    esp.write_status(value, args.bytes, args.non_volatile);
    // The status is read again instead of assumed, which shows bits that did not take the new
    // value.
    println("After flash status:   " + strfmt(fmt.c_str(), esp.read_status(args.bytes)));
}

} // namespace romflash
