#include "api/flash_operations.h"

#include "api/incremental.h"
#include "api/operation_support.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "images/firmware_image.h"
#include "link/chips.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>

namespace romflash {

std::string md5Hex(const QByteArray& data)
{
    return hexify(QCryptographicHash::hash(data, QCryptographicHash::Md5), false);
}

void checkInsideFlash(const FlashExtent& flash, const std::string& what, uint32_t address, uint64_t size)
{
    if (size == 0 || !flash || uint64_t(address) + size <= flash->second)
        return;
    throw FatalError(strfmt("%s: the range 0x%08x-0x%08llx goes past the end of the flash, which holds %s (0x%x bytes, "
                            "up to 0x%08x)",
                         what.c_str(), address, static_cast<unsigned long long>(uint64_t(address) + size - 1),
                         flash->first.c_str(), flash->second, flash->second - 1),
        ErrorKind::OutOfRange);
}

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

std::string sizeName(uint32_t bytes)
{
    return bytes % (1024 * 1024) == 0 ? strfmt("%uMB", bytes >> 20) : strfmt("%uKB", bytes >> 10);
}

QByteArray pad_to(const QByteArray& data, int alignment, char padCharacter)
{
    const int padMod = data.size() % alignment;
    if (padMod == 0)
        return data;
    return data + QByteArray(alignment - padMod, padCharacter);
}

FlashExtent detected_flash(ESPLoader& esp, const FlashSizeState& flash)
{
    if (flash.detected)
        return std::make_pair(flash.name, flash_size_bytes(flash.name));
    const uint8_t capacity = static_cast<uint8_t>(esp.flash_id() >> 16);
    const auto& table = DETECTED_FLASH_SIZES();
    const auto it = table.find(capacity);
    if (it == table.end())
        return std::nullopt;
    return std::make_pair(it->second, flash_size_bytes(it->second));
}

void detect_flash_size(ESPLoader& esp, FlashSizeState& flash)
{
    if (flash.name != "detect")
        return;
    const uint32_t flashId = esp.flash_id();
    const uint8_t sizeId = static_cast<uint8_t>(flashId >> 16);
    const auto& table = DETECTED_FLASH_SIZES();
    const auto it = table.find(sizeId);
    if (it == table.end()) {
        esp.job().printfmt("Warning: Could not auto-detect Flash size (FlashID=0x%x, SizeID=0x%x), defaulting to 4MB\n",
            flashId, sizeId);
        flash.name = "4MB";
    } else {
        esp.job().println("Auto-detected Flash size: " + it->second);
        flash.name = it->second;
        flash.detected = true;
    }
}

std::optional<uint32_t> wrappingFlashSize(ESPLoader& esp, uint32_t claimed, uint32_t landing, uint32_t length)
{
    constexpr uint32_t window = 0x1000, smallest = 0x10000;
    std::map<uint32_t, std::string> uniform; // window length -> MD5s of all 0xFF and all 0x00, joined
    const auto isUniform = [&](uint32_t size, const std::string& md5) {
        auto it = uniform.find(size);
        if (it == uniform.end())
            it = uniform
                     .emplace(size,
                         md5Hex(QByteArray(static_cast<int>(size), '\xFF')) + " "
                             + md5Hex(QByteArray(static_cast<int>(size), '\0')))
                     .first;
        return it->second.find(md5) != std::string::npos;
    };
    std::optional<uint32_t> found;
    for (uint32_t stride = claimed / 2; stride >= smallest; stride /= 2) {
        std::vector<std::pair<uint32_t, uint32_t>> windows; // offset below the stride, length
        for (uint32_t k = 0; k < 8; ++k)
            windows.emplace_back(stride / 8 * k, window);
        if (length && stride == claimed / 2 && landing < stride)
            windows.emplace_back(landing, std::min(length, stride - landing));
        bool evidence = false;
        for (const auto& [offset, size] : windows) {
            const std::string low = esp.flash_md5sum(offset, size);
            if (esp.flash_md5sum(offset + stride, size) != low)
                return found;
            evidence = evidence || !isUniform(size, low);
        }
        if (!evidence)
            return found;
        found = stride;
    }
    return found;
}

QByteArray _update_image_flash_params(ESPLoader& esp, uint32_t address, const api::FlashHeader& header,
    const std::string& flashSize, const QByteArray& image)
{
    const Job& job = esp.job();
    const ChipFamily* fam = esp.family();
    if (image.size() < 8 || !fam || address != fam->bootloaderFlashOffset)
        return image;
    if (header.mode == "keep" && header.freq == "keep" && flashSize == "keep")
        return image;
    if (static_cast<uint8_t>(image[0]) != ESP_IMAGE_MAGIC) {
        job.printfmt(
            "Warning: Image file at 0x%x doesn't look like an image file, so not changing any flash settings.\n",
            address);
        return image;
    }
    // Where an appended SHA-256 digest of the bytes before it sits, if there is one.
    std::optional<int> digestAt;
    bool digestWasValid = false;
    try {
        ImageStream stream(image, job);
        if (fam->imageFormat == ImageFormat::Esp32) {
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
        job.printfmt("Warning: Image file at 0x%x is not a valid %s image, so not changing any flash settings.\n",
            address, esp.CHIP_NAME().c_str());
        return image;
    }
    const auto mode = static_cast<uint8_t>(image[2]);
    const auto sizeFreq = static_cast<uint8_t>(image[3]);
    uint8_t flashMode = mode;
    if (header.mode != "keep") {
        const int code = flashModeCode(header.mode);
        if (code < 0)
            throw FatalError("Unknown flash mode " + header.mode);
        flashMode = static_cast<uint8_t>(code);
    }
    uint8_t flashFreq = sizeFreq & 0x0F;
    if (header.freq != "keep") {
        const int code = flashFreqCode(header.freq);
        if (code < 0)
            throw FatalError("Unknown flash frequency " + header.freq);
        flashFreq = static_cast<uint8_t>(code);
    }
    uint8_t flashSizeCode = sizeFreq & 0xF0;
    if (flashSize != "keep")
        flashSizeCode = esp.parse_flash_size_arg(flashSize);
    const uint8_t newSizeFreq = static_cast<uint8_t>(flashSizeCode + flashFreq);
    if (flashMode == mode && newSizeFreq == sizeFreq)
        return image;
    job.printfmt("Flash params set to 0x%04x\n", (flashMode << 8) | newSizeFreq);
    QByteArray patched = image;
    patched[2] = static_cast<char>(flashMode);
    patched[3] = static_cast<char>(newSizeFreq);
    if (digestAt) {
        // The boot chain checks the digest over the header too: a stale one would make
        // the written image fail its own check.
        if (digestWasValid) {
            patched.replace(*digestAt, BaseFirmwareImage::SHA256_DIGEST_LEN,
                QCryptographicHash::hash(patched.left(*digestAt), QCryptographicHash::Sha256));
            job.println("SHA-256 digest of the image recomputed for the new flash params.");
        } else {
            job.println(
                "Warning: the image's appended SHA-256 digest did not match it before the flash params changed; "
                "it is left as it was.");
        }
    }
    return patched;
}

namespace {

// Reads one range, plainly or compressed.
using RangeReader = std::function<QByteArray(uint32_t, uint32_t, const ESPLoader::ProgressFn&)>;

// Reads the 4 KB pieces not yet known (blank by the map, or taken from a file), each run
// of them as one streamed read, into `data`, which holds the known ones. What is known is
// only a hint: the whole range's MD5 from the chip must match what was put together. The
// blank map brings its own from the same pass: the MD5 of the pieces it does not mark
// blank, which with the map pins the whole range. Without a map the range's is asked for.
void readUnknownPieces(ESPLoader& esp, uint32_t address, QByteArray& data, const std::vector<bool>& known,
    const ESPLoader::BlankMap* map, const ESPLoader::ProgressFn& progress, const RangeReader& readRange)
{
    const Job& job = esp.job();
    const uint32_t size = static_cast<uint32_t>(data.size());
    const size_t pieces = known.size();
    for (size_t i = 0; i < pieces;) {
        const uint32_t start = static_cast<uint32_t>(i) * FLASH_SECTOR_SIZE;
        size_t j = i;
        while (j < pieces && known[j] == known[i])
            ++j;
        const uint32_t end = std::min<uint32_t>(static_cast<uint32_t>(j) * FLASH_SECTOR_SIZE, size);
        if (!known[i]) {
            if (!job.shouldContinue())
                throw FatalError("Read stopped at 0x" + strfmt("%08x", address + start));
            const QByteArray run
                = readRange(address + start, end - start, [&](size_t got, size_t) { progress(start + got, size); });
            data.replace(static_cast<int>(start), run.size(), run);
        }
        progress(end, size);
        i = j;
    }
    // The first part whose MD5 differs from what was put together, as the error to give.
    const auto mismatch = [&](const ESPLoader::BlankMap* m) -> std::optional<std::string> {
        std::vector<std::pair<uint32_t, std::string>> digests; // where each part starts, its MD5
        if (m)
            for (size_t i = 0; i < m->digests.size(); ++i)
                digests.emplace_back(static_cast<uint32_t>(i) * m->chunkBytes, m->digests[i]);
        else
            digests.emplace_back(0, esp.flash_md5sum(address, size));
        for (size_t i = 0; i < digests.size(); ++i) {
            const uint32_t from = digests[i].first;
            const uint32_t to = i + 1 < digests.size() ? digests[i + 1].first : size;
            QCryptographicHash md5(QCryptographicHash::Md5);
            for (uint32_t at = from; at < to; at += FLASH_SECTOR_SIZE)
                if (!m || !m->blank[at / FLASH_SECTOR_SIZE])
                    md5.addData(data.constData() + at, static_cast<int>(std::min(FLASH_SECTOR_SIZE, to - at)));
            const std::string host = hexify(md5.result(), false);
            if (digests[i].second != host)
                return strfmt("Digest mismatch over the whole range after skipping blank or known sectors: "
                              "expected %s, got %s",
                    digests[i].second.c_str(), host.c_str());
        }
        return std::nullopt;
    };
    std::optional<std::string> wrong = mismatch(map);
    // On a bad line the map's answer has no check of its own: a damaged bit marks a piece
    // in use as blank, or the other way round. The map is asked for again, and pieces it
    // now says are in use, which were taken as blank, are read.
    std::optional<ESPLoader::BlankMap> again;
    for (int attempt = 0; wrong && map && attempt < esp.retries(); ++attempt) {
        job.println("Mapping blank sectors again (the digest differs)");
        again = esp.blank_map(address, size);
        if (!again || again->blank.size() != map->blank.size())
            break;
        for (size_t i = 0; i < again->blank.size(); ++i) {
            if (again->blank[i] || !map->blank[i])
                continue;
            const uint32_t start = static_cast<uint32_t>(i) * FLASH_SECTOR_SIZE;
            const uint32_t n = std::min(FLASH_SECTOR_SIZE, size - start);
            const QByteArray piece = readRange(address + start, n, {});
            data.replace(static_cast<int>(start), piece.size(), piece);
        }
        map = &*again;
        wrong = mismatch(map);
    }
    if (wrong)
        throw FatalError(*wrong);
}

constexpr uint32_t REUSE_BLOCK = 0x10000;

// The pieces of the files by their MD5, each file cut from its start, a short last piece
// padded with 0xFF as erased flash.
std::map<std::string, QByteArray> piecesByDigest(const std::vector<QByteArray>& files, uint32_t pieceSize)
{
    const int step = static_cast<int>(pieceSize);
    std::map<std::string, QByteArray> pieces;
    for (const QByteArray& file : files)
        for (int at = 0; at < file.size(); at += step) {
            QByteArray piece = file.mid(at, step);
            piece.append(QByteArray(step - piece.size(), '\xFF'));
            pieces.emplace(md5Hex(piece), piece);
        }
    return pieces;
}

// Takes the whole pieces of `data` from the files whose MD5 on the chip matches one of
// theirs, asking only for pieces with something not yet known. `wanted(i)` narrows the
// pieces asked for. Marks what it took as known; returns for each piece whether it was
// taken. `chipDigests` holds the chip's MD5 of some pieces already (the blank map's).
std::vector<bool> takeKnownPieces(ESPLoader& esp, uint32_t address, QByteArray& data, std::vector<bool>& known,
    const std::vector<QByteArray>& files, uint32_t pieceSize, const std::function<bool(size_t)>& wanted,
    const std::map<uint32_t, std::string>& chipDigests = {})
{
    const Job& job = esp.job();
    const std::map<std::string, QByteArray> pieces = piecesByDigest(files, pieceSize);
    const uint32_t size = static_cast<uint32_t>(data.size());
    const size_t sectors = pieceSize / FLASH_SECTOR_SIZE;
    std::vector<bool> taken(size / pieceSize);
    for (size_t i = 0; i < taken.size(); ++i) {
        const auto first = known.begin() + static_cast<std::ptrdiff_t>(i * sectors);
        if (std::all_of(first, first + static_cast<std::ptrdiff_t>(sectors), [](bool k) { return k; }) || !wanted(i))
            continue;
        const uint32_t at = static_cast<uint32_t>(i) * pieceSize;
        if (!job.shouldContinue())
            throw FatalError("Read stopped at 0x" + strfmt("%08x", address + at));
        const auto given = chipDigests.find(static_cast<uint32_t>(i));
        const auto hit
            = pieces.find(given != chipDigests.end() ? given->second : esp.flash_md5sum(address + at, pieceSize));
        if (hit == pieces.end())
            continue;
        data.replace(static_cast<int>(at), static_cast<int>(pieceSize), hit->second);
        std::fill(first, first + static_cast<std::ptrdiff_t>(sectors), true);
        taken[i] = true;
    }
    return taken;
}

// Takes what the files hold of the range into `data`: 64 KB blocks by their MD5 on the
// chip, then the 4 KB sectors of a block that did not match but borders one that did
// (a few changed sectors beside unchanged ones: an image header patched for the flash,
// settings the firmware keeps). A range the files do not hold costs one digest per
// block that is not blank, unless the blank map brought the blocks' digests.
void takeKnownBlocks(ESPLoader& esp, uint32_t address, QByteArray& data, std::vector<bool>& known,
    const std::vector<QByteArray>& files, const std::map<uint32_t, std::string>& blockDigests)
{
    static_assert(REUSE_BLOCK == STUB_MAP_BLOCK_SIZE, "the blank map's block digests are of reuse blocks");
    const std::vector<bool> blocks = takeKnownPieces(
        esp, address, data, known, files, REUSE_BLOCK, [](size_t) { return true; }, blockDigests);
    const auto borders = [&](size_t sector) {
        const size_t block = sector * FLASH_SECTOR_SIZE / REUSE_BLOCK;
        return block < blocks.size() && !blocks[block]
            && ((block > 0 && blocks[block - 1]) || (block + 1 < blocks.size() && blocks[block + 1]));
    };
    if (std::find(blocks.begin(), blocks.end(), true) != blocks.end())
        takeKnownPieces(esp, address, data, known, files, FLASH_SECTOR_SIZE, borders);
}

// Whether a file holds one of the range's first two 64 KB blocks as the chip has it (an
// erased block does not count): two digests decide whether the blocks are worth mapping.
bool filesHoldFirstBlocks(ESPLoader& esp, uint32_t address, uint32_t size, const std::vector<QByteArray>& files)
{
    const std::map<std::string, QByteArray> pieces = piecesByDigest(files, REUSE_BLOCK);
    const std::string erased = md5Hex(QByteArray(static_cast<int>(REUSE_BLOCK), '\xFF'));
    for (uint32_t at = 0; at < std::min(size / REUSE_BLOCK, 2u) * REUSE_BLOCK; at += REUSE_BLOCK) {
        const std::string digest = esp.flash_md5sum(address + at, REUSE_BLOCK);
        if (digest != erased && pieces.count(digest))
            return true;
    }
    return false;
}

} // namespace

QByteArray readFlash(ESPLoader& esp, const api::ReadFlashRequest& request, const FlashSizeState& flash,
    const std::function<void()>& starting, const std::function<void(const QByteArray&)>& deliver)
{
    const Job& job = esp.job();
    job.stage(Stage::Reading);
    ESPLoader::ProgressFn progress;
    ConsoleProgress consoleProgress(job, request.consoleProgress);
    progress = [&](size_t progressBytes, size_t length) {
        const int percent = length ? static_cast<int>(progressBytes * 100 / length) : 100;
        job.progress("backup", percent);
        consoleProgress.show(strfmt("%zu (%d %%)", progressBytes, percent));
    };
    uint32_t size = request.size;
    if (request.toEnd) {
        const uint32_t flashBytes = detected_flash_bytes(esp, flash);
        if (request.address >= flashBytes)
            throw FatalError(strfmt("Cannot read from 0x%x to the end of the flash: the flash holds 0x%x bytes, up to "
                                    "0x%08x",
                                 request.address, flashBytes, flashBytes - 1),
                ErrorKind::OutOfRange);
        size = flashBytes - request.address;
        job.printfmt("Reading the whole flash from 0x%x: %u bytes\n", request.address, size);
    } else if (esp.IS_STUB()) {
        checkInsideFlash(detected_flash(esp, flash), strfmt("Cannot read 0x%x bytes at 0x%x", size, request.address),
            request.address, size);
    }
    if (starting)
        starting();
    const double t0 = monotonicSeconds();
    std::optional<ESPLoader::BlankMap> blank;
    const bool compress = request.compress && esp.IS_STUB();
    const bool offeredFiles = !request.reuse.empty() && size && esp.IS_STUB();
    // A compressed read skips blank sectors inside its stream, and the stub looks at
    // the sectors ahead while the line is busy: no pass over the range before it. Taking
    // blocks from files wants the blank map's block digests, so that way stays for a
    // board whose first blocks a file holds (the same board again).
    const bool skipInStream = request.skipBlank && compress && size
        && (!offeredFiles || !filesHoldFirstBlocks(esp, request.address, size, request.reuse));
    const bool reuse = offeredFiles && !skipInStream;
    if (request.skipBlank && !esp.IS_STUB())
        job.println("Skipping blank sectors needs the flasher stub; reading every byte.");
    else if (request.skipBlank && size && !skipInStream) {
        // The same pass brings the digests of the blocks in use, for taking them from files.
        blank = esp.blank_map(request.address, size, reuse);
        if (!blank)
            job.println("The stub cannot map blank sectors; reading every byte.");
    }
    if (!request.reuse.empty() && !esp.IS_STUB())
        job.println("Taking blocks from files needs the flasher stub; reading every byte.");
    uint64_t streamed = 0, inflated = 0;
    if (request.compress && !compress)
        job.println("Compressed reads need the flasher stub; reading plainly.");
    const RangeReader readRange = [&](uint32_t from, uint32_t n, const ESPLoader::ProgressFn& onProgress) {
        if (!compress)
            return esp.read_flash(from, n, onProgress);
        uint32_t stream = 0;
        QByteArray bytes = esp.read_flash_defl(from, n, onProgress, &stream);
        streamed += stream;
        inflated += n;
        return bytes;
    };
    QByteArray data;
    if (blank || reuse) {
        data = QByteArray(static_cast<int>(size), '\xFF');
        std::vector<bool> known
            = blank ? blank->blank : std::vector<bool>((size + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE);
        const auto knownBytes = [&] {
            uint32_t n = 0;
            for (size_t i = 0; i < known.size(); ++i)
                n += known[i]
                    ? std::min<uint32_t>(FLASH_SECTOR_SIZE, size - static_cast<uint32_t>(i) * FLASH_SECTOR_SIZE)
                    : 0;
            return n;
        };
        const uint32_t skipped = knownBytes();
        if (reuse)
            takeKnownBlocks(esp, request.address, data, known, request.reuse,
                blank ? blank->blockDigests : std::map<uint32_t, std::string> {});
        const uint32_t unread = knownBytes();
        const uint32_t taken = unread - skipped;
        readUnknownPieces(esp, request.address, data, known, blank ? &*blank : nullptr, progress, readRange);
        if (reuse)
            job.printfmt("Skipped %u blank bytes, took %u from files, read %u.\n", skipped, taken, size - unread);
        else
            job.printfmt("Skipped %u blank bytes, read %u.\n", skipped, size - skipped);
    } else if (skipInStream) {
        uint32_t stream = 0;
        data = esp.read_flash_defl(request.address, size, progress, &stream, true);
        const uint32_t skipped = blank_chunk_bytes(data);
        streamed += stream;
        inflated += size - skipped;
        // The log keeps its shape where files were offered: none gave a block.
        if (offeredFiles)
            job.printfmt("Skipped %u blank bytes, took 0 from files, read %u.\n", skipped, size - skipped);
        else
            job.printfmt("Skipped %u blank bytes, read %u.\n", skipped, size - skipped);
    } else {
        data = readRange(request.address, size, progress);
    }
    if (compress)
        job.printfmt("Compressed stream: %llu bytes for the %llu read (%.1f %%).\n",
            static_cast<unsigned long long>(streamed), static_cast<unsigned long long>(inflated),
            inflated ? 100.0 * static_cast<double>(streamed) / static_cast<double>(inflated) : 0.0);
    esp.rememberFlash(request.address, data);
    const double elapsed = monotonicSeconds() - t0;
    if (deliver)
        deliver(data);
    const std::string speed = elapsed > 0 ? strfmt("%.1f", data.size() / elapsed * 8 / 1000) : std::string("inf");
    job.printfmt("\rRead %d bytes at 0x%x in %.1f seconds (%s kbit/s)...\n", data.size(), request.address, elapsed,
        speed.c_str());
    return data;
}

void eraseFlash(ESPLoader& esp)
{
    const Job& job = esp.job();
    if (!job.shouldContinue())
        return;
    job.stage(Stage::Erasing);
    job.progress("erase", 50);
    job.println("Erasing flash (this may take a while)...");
    const double t0 = monotonicSeconds();
    esp.erase_flash();
    job.printfmt("Chip erase completed successfully in %.1fs\n", monotonicSeconds() - t0);
    job.progress("erase", 100);
}

void eraseRegion(ESPLoader& esp, uint32_t address, uint32_t size, const FlashSizeState& flash)
{
    const Job& job = esp.job();
    job.stage(Stage::Erasing);
    if (esp.IS_STUB())
        checkInsideFlash(
            detected_flash(esp, flash), strfmt("Cannot erase 0x%x bytes at 0x%x", size, address), address, size);
    job.println("Erasing region (may be slow depending on size)...");
    const double t0 = monotonicSeconds();
    esp.erase_region(address, size);
    job.printfmt("Erase completed successfully in %.1f seconds.\n", monotonicSeconds() - t0);
}

void verifyFlash(ESPLoader& esp, const api::VerifyRequest& request, const FlashSizeState& flash)
{
    const Job& job = esp.job();
    job.stage(Stage::Verifying);
    bool differences = false;
    for (const api::FlashImage& pair : request.images) {
        // The file's own bytes only: the bytes after its end keep what the flash held.
        const QByteArray image = _update_image_flash_params(esp, pair.address, request.header, flash.name, pair.data);
        const uint32_t size = static_cast<uint32_t>(image.size());
        if (esp.hasStubCommands())
            checkInsideFlash(detected_flash(esp, flash),
                strfmt("Cannot verify %s (%u bytes) at 0x%x", pair.name.c_str(), size, pair.address), pair.address,
                size);
        job.printfmt(
            "Verifying 0x%x (%u) bytes @ 0x%08x in flash against %s...\n", size, size, pair.address, pair.name.c_str());
        const std::string digest = esp.flash_md5sum(pair.address, size);
        if (digest == md5Hex(image)) {
            job.println("-- verify OK (digest matched)");
            continue;
        }
        differences = true;
        if (!request.showDifferences) {
            job.println("-- verify FAILED (digest mismatch)");
            continue;
        }
        const QByteArray flash = esp.read_flash(pair.address, size);
        std::vector<uint32_t> diffs;
        for (uint32_t i = 0; i < size && i < static_cast<uint32_t>(flash.size()); ++i)
            if (flash[static_cast<int>(i)] != image[static_cast<int>(i)])
                diffs.push_back(i);
        if (diffs.empty())
            throw FatalError("The flash digest differed from the file's, but the data read back are identical; "
                             "the flash may be unstable. Verify failed.",
                ErrorKind::VerifyMismatch);
        job.printfmt("-- verify FAILED: %zu differences, first @ 0x%08x\n", diffs.size(), pair.address + diffs.front());
        for (uint32_t d : diffs)
            job.printfmt("   %08x %02x %02x\n", pair.address + d, static_cast<uint8_t>(flash[static_cast<int>(d)]),
                static_cast<uint8_t>(image[static_cast<int>(d)]));
    }
    if (differences)
        throw FatalError("Verify failed.", ErrorKind::VerifyMismatch);
}

} // namespace romflash

namespace romflash {

std::string read_mac(ESPLoader& esp)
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

void after_action(ESPLoader& esp, api::ResetMode mode)
{
    const Job& job = esp.job();
    job.stage(Stage::Resetting);
    switch (mode) {
    case api::ResetMode::Hard:
        job.println("Hard resetting via RTS pin...");
        esp.hard_reset();
        break;
    case api::ResetMode::Soft:
        job.println("Soft resetting...");
        esp.soft_reset(false);
        break;
    case api::ResetMode::Stay:
        job.println("Staying in bootloader.");
        if (esp.IS_STUB())
            esp.soft_reset(true);
        break;
    }
}

} // namespace romflash
