// Image files and ELF input from untrusted bytes. Any image that loads must save and
// load back to the same contents; the only error allowed out is the engine's own
// FatalError (plus the documented general error of a bad ESP32 digest flag).
#include "fuzz_checks.h"

#include "base/output_file.h"
#include "commands/args.h"
#include "images/elf.h"
#include "images/firmware_image.h"
#include "commands/image_commands.h"
#include "commands/cli_console.h"
#include "base/errors.h"
#include "base/text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace romflash;

namespace fuzzcheck {

// Swaps the console and error sinks for ones that discard the text, so repeated runs print nothing
// through them.
void quiet_console()
{
    setConsoleSink([](const std::string&) {});
    setErrorSink([](const std::string&) {});
}

namespace {

// Put together from single bytes, so neither alignment nor the host's byte order matters. Nothing
// is bounds-checked: the caller must already know that four bytes from `at` lie inside the array.
uint32_t le32At(const QByteArray& b, qint64 at)
{
    const auto* u = reinterpret_cast<const uint8_t*>(b.constData()) + at;
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

// Has the same precondition as le32At, for two bytes.
uint16_t le16At(const QByteArray& b, qint64 at)
{
    const auto* u = reinterpret_cast<const uint8_t*>(b.constData()) + at;
    return uint16_t(u[0] | u[1] << 8);
}

bool startsWith(const char* text, const char* prefix)
{
    // With start position 0, rfind can match at the beginning only and does not search the rest of
    // the text.
    return std::string(text).rfind(prefix, 0) == 0;
}

// The refusals a save may give for an image that loaded: several irom segments, an irom
// segment mapped inside the version 1 image's own flash range, or two flash segments in
// one 64 KB window. Anything else is the saver failing on good input.
void requireExpectedSaveRefusal(const FatalError& e)
{
    // Each refusal is recognised by its opening words together with a later phrase, because the
    // counts or addresses between them vary.
    const std::string m = e.what();
    const bool irom = startsWith(e.what(), "Found ") && m.find("segments that could be irom0") != std::string::npos;
    const bool iromInside = startsWith(e.what(), "The irom0 segment maps to flash offset 0x")
        && m.find("the two would overwrite each other on the flash") != std::string::npos;
    const bool window = startsWith(e.what(), "Segment loaded at 0x")
        && m.find("lands in same 64KB flash mapping") != std::string::npos;
    FUZZ_REQUIRE(irom || iromInside || window, "saving a loaded image failed: " + m);
}

// The one loading error that arrives as a general runtime_error; it is known by its text alone.
bool isBadDigestFlag(const std::runtime_error& e)
{
    return std::string(e.what()).rfind("Invalid value for append_digest field", 0) == 0;
}

// Data as a segment at `addr` holds it: padded with zeros to whole words unless at 0.
QByteArray asSegmentData(uint32_t addr, QByteArray data)
{
    // Six bytes at a nonzero address get two zeros and become eight; a size already divisible by 4
    // stays as it is.
    if (addr != 0 && data.size() % 4)
        data.append(QByteArray(4 - data.size() % 4, '\0'));
    return data;
}

// Accepts any number of trailing zeros, including none, so callers that care about the amount of
// padding test the size difference themselves.
bool startsWithThenZeros(const QByteArray& data, const QByteArray& prefix)
{
    if (!data.startsWith(prefix))
        return false;
    for (int i = prefix.size(); i < data.size(); ++i)
        if (data[i] != 0)
            return false;
    return true;
}

bool isEsp8266Irom(uint32_t addr)
{
    // The end address is exclusive: a segment starting exactly at iromMapEnd is not irom.
    return addr >= esp8266Family().iromMapStart && addr < esp8266Family().iromMapEnd;
}

// Each loaded segment's data is what its header in the file points at.
void requireSegmentsFromFile(const BaseFirmwareImage& image, const QByteArray& file)
{
    for (const ImageSegment& s : image.segments) {
        FUZZ_REQUIRE(s.file_offs.has_value(), "a loaded segment has no file offset");
        // The offset points at the segment's 8-byte header, with the length in its second word and
        // the data right behind it. Sums are made in 64 bits, so a length close to 2^32 cannot
        // wrap around and pass the bounds test.
        const qint64 off = *s.file_offs;
        FUZZ_REQUIRE(off >= 0 && off + 8 <= file.size(), "segment header outside the file");
        const uint32_t len = le32At(file, off + 4);
        FUZZ_REQUIRE(off + 8 + qint64(len) <= file.size(), "segment data outside the file");
        const QByteArray raw = file.mid(int(off + 8), int(len));
        // A loaded segment may have been padded to whole words, hence up to three zeros more than
        // the file holds.
        FUZZ_REQUIRE(
            startsWithThenZeros(s.data, raw) && s.data.size() - raw.size() < 4, "segment data differ from the file");
    }
}

void requireValidChecksum(const BaseFirmwareImage& image)
{
    FUZZ_REQUIRE(image.checksum == image.calculate_checksum(), "a saved image has a wrong checksum");
}

// Loads bytes the saver has just produced. Any standard exception becomes an InvariantViolation,
// because the engine must be able to read its own output; requireEsp32Saved loads by itself, since
// it has one refusal to allow.
std::unique_ptr<BaseFirmwareImage> reload(const std::string& chip, const QByteArray& bytes)
{
    try {
        return LoadFirmwareImage(chip, bytes);
    } catch (const std::exception& e) {
        throw InvariantViolation(std::string("a saved image does not load again: ") + e.what());
    }
}

// Renders the image in memory, reloads the main file and compares it with the original. With an
// irom segment there are two files, the irom data first, and the main one is last either way.
void roundTripV1(const BaseFirmwareImage& image)
{
    std::vector<std::pair<std::string, QByteArray>> files;
    try {
        files = image.render("x-");
    } catch (const FatalError& e) {
        requireExpectedSaveRefusal(e); // refused before anything is written
        return;
    }
    const ImageSegment* irom = image.get_irom_segment();
    FUZZ_REQUIRE(files.size() == (irom ? 2u : 1u));
    if (irom) {
        // The name carries the offset from 0x40200000: an irom segment at 0x40210000 gives
        // x-0x10000.bin.
        FUZZ_REQUIRE(files[0].first == strfmt("x-0x%05x.bin", irom->addr - 0x40200000u));
        FUZZ_REQUIRE(files[0].second == irom->data, "irom file differs from the segment");
    }
    FUZZ_REQUIRE(files.back().first == "x-0x00000.bin");
    const QByteArray& main = files.back().second;
    FUZZ_REQUIRE(main.size() % 16 == 0, "image does not end on a 16-byte boundary");
    const auto again = reload("esp8266", main);
    // The irom data has its own file, so the reloaded main image must hold just the other
    // segments, in unchanged order.
    const std::vector<ImageSegment> expected = image.get_non_irom_segments();
    FUZZ_REQUIRE(again->segments.size() == expected.size(), "segment count changed");
    for (size_t i = 0; i < expected.size(); ++i)
        FUZZ_REQUIRE(again->segments[i].addr == expected[i].addr && again->segments[i].data == expected[i].data,
            "segment " + std::to_string(i) + " changed");
    FUZZ_REQUIRE(again->entrypoint == image.entrypoint && again->flash_mode == image.flash_mode
            && again->flash_size_freq == image.flash_size_freq,
        "header changed");
    requireValidChecksum(*again);
}

// Takes a non-const image because the first segment's address has to be changed before saving.
void roundTripV2(BaseFirmwareImage& image)
{
    // A loaded version 2 image keeps its irom segment first, at address 0; give it an
    // irom address again so the saver recognises it.
    FUZZ_REQUIRE(!image.segments.empty() && image.segments[0].addr == 0 && !image.segments[0].include_in_checksum);
    image.segments[0].addr = 0x40201010;
    std::vector<std::pair<std::string, QByteArray>> files;
    try {
        files = image.render("x.bin");
    } catch (const FatalError& e) {
        requireExpectedSaveRefusal(e); // another segment also lies in the irom window
        return;
    }
    FUZZ_REQUIRE(files.size() == 1u);
    const QByteArray& bytes = files[0].second;
    // The last four bytes are the CRC over everything before them, and that body must itself be a
    // multiple of 16 bytes. Checking the size first keeps the le32At below inside the array.
    FUZZ_REQUIRE(bytes.size() >= 4 && (bytes.size() - 4) % 16 == 0);
    FUZZ_REQUIRE(le32At(bytes, bytes.size() - 4) == esp8266_crc32(bytes.left(bytes.size() - 4)), "bad CRC");
    const auto again = reload("esp8266", bytes);
    FUZZ_REQUIRE(again->version == 2);
    FUZZ_REQUIRE(again->segments.size() == image.segments.size(), "segment count changed");
    const QByteArray& irom = image.segments[0].data;
    // Saving may pad the irom data with zeros to a multiple of 16, by at most 15 bytes: 20 bytes
    // come back as 32.
    FUZZ_REQUIRE(startsWithThenZeros(again->segments[0].data, irom) && again->segments[0].data.size() % 16 == 0
            && again->segments[0].data.size() - irom.size() < 16,
        "irom segment changed");
    // Starts at 1, as the irom segment was compared above with its padding allowed for; the others
    // must match exactly.
    for (size_t i = 1; i < image.segments.size(); ++i)
        FUZZ_REQUIRE(
            again->segments[i].addr == image.segments[i].addr && again->segments[i].data == image.segments[i].data,
            "segment " + std::to_string(i) + " changed");
    FUZZ_REQUIRE(again->entrypoint == image.entrypoint && again->flash_mode == image.flash_mode
            && again->flash_size_freq == image.flash_size_freq,
        "header changed");
    requireValidChecksum(*again);
}

// The saved ESP32 image: every flash segment maps at its address, RAM data is kept
// (possibly split into pieces), fillers carry zeros, checksum and digest are valid.
void requireEsp32Saved(
    const std::vector<ImageSegment>& original, const ESP32FirmwareImage& image, const QByteArray& bytes)
{
    // The header's segment count must describe the file exactly: walking that many
    // segments ends on the checksum block, followed only by the digest.
    FUZZ_REQUIRE(bytes.size() >= 24, "saved ESP32 image shorter than its headers");
    // Segments begin after 24 bytes of headers, and each takes an 8-byte header plus the length
    // given in it. The room for a header is tested before its length is read; an overlong length
    // is caught by the next test or by the size comparison after the loop.
    qint64 pos = 24;
    for (int i = 0; i < uint8_t(bytes[1]); ++i) {
        FUZZ_REQUIRE(pos + 8 <= bytes.size(), "segment count runs past the saved image");
        pos += 8 + qint64(le32At(bytes, pos + 4));
    }
    // The checksum sits in the last byte of a 16-byte block. From pos 40 it is at 40 + 15 - 8 =
    // 47, from pos 47 it stays at 47, and from pos 48 it moves to 63, at the end of a further
    // block.
    const qint64 checksumAt = pos + 15 - pos % 16;
    FUZZ_REQUIRE(checksumAt + 1 + (image.append_digest ? 32 : 0) == bytes.size(),
        "segment count does not match the segments written");

    std::unique_ptr<BaseFirmwareImage> loaded;
    try {
        loaded = LoadFirmwareImage("esp32", bytes);
    } catch (const FatalError& e) {
        // Fillers can push a valid image past the 16 segments a loader accepts.
        const bool tooMany = std::string(e.what()).rfind("Invalid segment count", 0) == 0;
        // The segment walk above has already vouched for the file's structure, so returning here
        // skips only the comparisons that need a loaded image.
        FUZZ_REQUIRE(tooMany && uint8_t(bytes[1]) > 16, std::string("saved ESP32 image does not load: ") + e.what());
        return;
    }
    // A reference cast throws if the loader returned another image type, so a wrong type cannot
    // slip through as a null pointer.
    auto& again = dynamic_cast<ESP32FirmwareImage&>(*loaded);
    requireValidChecksum(again);
    FUZZ_REQUIRE(again.append_digest == image.append_digest);
    if (again.append_digest)
        FUZZ_REQUIRE(again.stored_digest && again.calc_digest && *again.stored_digest == *again.calc_digest,
            "appended digest is wrong");
    FUZZ_REQUIRE(again.entrypoint == image.entrypoint && again.flash_mode == image.flash_mode
            && again.flash_size_freq == image.flash_size_freq,
        "header changed");

    for (const ImageSegment& s : original) {
        if (!image.is_flash_addr(s.addr))
            continue;
        // Searched by address, not by index, because fillers and split RAM segments shift the
        // positions.
        auto it = std::find_if(
            again.segments.begin(), again.segments.end(), [&](const ImageSegment& t) { return t.addr == s.addr; });
        FUZZ_REQUIRE(it != again.segments.end(), strfmt("flash segment 0x%08x lost", s.addr));
        FUZZ_REQUIRE(startsWithThenZeros(it->data, s.data), strfmt("flash segment 0x%08x changed", s.addr));
        // Flash is mapped in 64 KB pages, so data must have the same offset within a page in the
        // file as in memory. With its header at 0x18, a segment's data begins at 0x20, which suits
        // an address such as 0x400D0020.
        FUZZ_REQUIRE((*it->file_offs + 8) % 0x10000 == s.addr % 0x10000,
            strfmt("flash segment 0x%08x not mapped at its address", s.addr));
    }
    for (const ImageSegment& t : again.segments) {
        if (image.is_flash_addr(t.addr))
            continue;
        // The length comes from the file, because the loaded data may carry padding zeros that the
        // saver never wrote.
        const uint32_t len = le32At(bytes, *t.file_offs + 4);
        const QByteArray piece = t.data.left(int(len));
        bool found = false;
        for (const ImageSegment& s : original) {
            if (image.is_flash_addr(s.addr) || t.addr < s.addr)
                continue;
            // A piece may begin inside the segment it was cut from: if the first 0x40 bytes were
            // split off, the second piece has at = 0x40 and must equal the original from there.
            // Lower addresses were skipped above, so at is not negative.
            const qint64 at = qint64(t.addr) - s.addr;
            if (at + piece.size() <= s.data.size() && s.data.mid(int(at), piece.size()) == piece) {
                found = true;
                break;
            }
        }
        // Address 0 marks filler, which belongs to no original segment and may hold nothing but
        // zeros.
        if (!found && t.addr == 0)
            found = piece.count('\0') == piece.size(); // filler
        FUZZ_REQUIRE(found, strfmt("saved RAM segment 0x%08x holds data that no segment had", t.addr));
    }
}

void roundTripEsp32(ESP32FirmwareImage& image)
{
    // Copied before saving, as the reference for both the unchanged segment count and the contents
    // of the saved file.
    const std::vector<ImageSegment> original = image.segments;
    QByteArray bytes;
    try {
        bytes = image.to_bytes();
    } catch (const FatalError& e) {
        requireExpectedSaveRefusal(e); // two flash segments in one 64 KB window
        return;
    }
    FUZZ_REQUIRE(image.segments.size() == original.size(), "saving changed the image's own segments");
    requireEsp32Saved(original, image, bytes);
}

} // namespace

void check_firmware_image(const uint8_t* data, size_t size)
{
    if (size < 1)
        return;
    static const char* chips[] = { "auto", "esp8266", "esp32", "ESP32" };
    // The first byte picks the chip name and the rest is the image file. The list has "ESP32" in
    // capitals as well, so that spelling is tried too.
    const std::string chip = chips[data[0] % 4];
    const QByteArray file(reinterpret_cast<const char*>(data + 1), int(size - 1));
    std::unique_ptr<BaseFirmwareImage> image;
    try {
        image = LoadFirmwareImage(chip, file);
    } catch (const FatalError&) {
        return;
    } catch (const std::runtime_error& e) {
        // The bad digest flag is tolerated only when an ESP32 image was asked for; any other
        // general error is a fault.
        FUZZ_REQUIRE(isBadDigestFlag(e) && (chip == "esp32" || chip == "ESP32"),
            std::string("unexpected error type: ") + e.what());
        return;
    }
    FUZZ_REQUIRE(image->segments.size() <= 16u, "more than 16 segments accepted");
    // Compared with the input before any round trip, so a loading fault shows up as one and not as
    // a difference after saving.
    requireSegmentsFromFile(*image, file);
    // The object's type decides first, and version is consulted only for the remaining images.
    // Their first file byte must agree with it: 0xEA for version 2, 0xE9 for version 1.
    if (auto* esp32 = dynamic_cast<ESP32FirmwareImage*>(image.get())) {
        FUZZ_REQUIRE(chip == "esp32" || chip == "ESP32");
        roundTripEsp32(*esp32);
    } else if (image->version == 2) {
        FUZZ_REQUIRE(uint8_t(file[0]) == 0xEA);
        roundTripV2(*image);
    } else {
        FUZZ_REQUIRE(uint8_t(file[0]) == 0xE9);
        roundTripV1(*image);
    }
}

// ---------------------------------------------------------------- ELF

namespace {

struct ExpectedSection {
    uint32_t addr;
    QByteArray data;
};

// What the section table says must come out of the reader, computed on its own.
std::vector<ExpectedSection> expectedSections(const QByteArray& file)
{
    std::vector<ExpectedSection> out;
    // In the ELF32 header the section table's offset is at byte 32 and its entry count at byte 48.
    // Entries are taken as 40 bytes each, and check_elf_reader verifies that size and the table's
    // bounds before calling.
    const uint32_t shoff = le32At(file, 32);
    const int shnum = le16At(file, 48);
    for (int i = 0; i < shnum; ++i) {
        const qint64 at = qint64(shoff) + qint64(i) * 40;
        const uint32_t type = le32At(file, at + 4);
        const uint32_t addr = le32At(file, at + 12);
        const uint32_t offset = le32At(file, at + 16);
        const uint32_t len = le32At(file, at + 20);
        // Type 1 is PROGBITS, a section with contents in the file. Sections such as .bss have
        // another type and are skipped, as are those without an address or a length.
        if (type != 1 || addr == 0 || len == 0)
            continue;
        // A section that runs past the end of the file is cut there: offset 90 and length 20 in a
        // file of 100 bytes give 10 bytes, then padded to 12. One that starts beyond the end still
        // yields an entry, with empty data.
        const QByteArray data = offset < uint32_t(file.size())
            ? file.mid(int(offset), int(std::min<qint64>(len, file.size() - offset)))
            : QByteArray();
        out.push_back({ addr, asSegmentData(addr, data) });
    }
    return out;
}

} // namespace

void check_elf_reader(const uint8_t* data, size_t size)
{
    const QByteArray file(reinterpret_cast<const char*>(data), int(size));
    std::optional<ELFFile> elf;
    try {
        elf.emplace("fuzz.elf", file);
    } catch (const FatalError&) {
        return;
    }
    // It loaded, so the header and the whole section table are inside the file.
    FUZZ_REQUIRE(file.size() >= 52
        && file.startsWith("\x7f"
                           "ELF"));
    // 94 is the ELF machine number of Xtensa, and 40 is the size of a 32-bit section header, on
    // which the offsets below depend.
    FUZZ_REQUIRE(le16At(file, 18) == 94 && le16At(file, 46) == 40);
    const uint32_t shoff = le32At(file, 32);
    const int shnum = le16At(file, 48);
    FUZZ_REQUIRE(shnum > 0 && qint64(shoff) + qint64(shnum) * 40 <= file.size(), "section table outside the file");
    // The index of the section that holds the names must refer to an entry of the table.
    FUZZ_REQUIRE(le16At(file, 50) < shnum);
    FUZZ_REQUIRE(elf->entrypoint == le32At(file, 24));

    // Must come after the table check above, since expectedSections reads the entries without
    // testing bounds.
    const std::vector<ExpectedSection> expected = expectedSections(file);
    FUZZ_REQUIRE(elf->sections.size() == expected.size(), "section count differs");
    for (size_t i = 0; i < expected.size(); ++i) {
        FUZZ_REQUIRE(elf->sections[i].addr == expected[i].addr, "section address differs");
        FUZZ_REQUIRE(elf->sections[i].data == expected[i].data, "section contents differ");
        // Sections at address 0 are left out, so the word padding applies to each one that
        // remains.
        FUZZ_REQUIRE(elf->sections[i].data.size() % 4 == 0);
        FUZZ_REQUIRE(elf->sections[i].name.find('\0') == std::string::npos, "section name holds a zero byte");
    }
}

void check_elf2image(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    // Bits 0 and 1 choose the chip, bit 2 the version, bit 3 secure padding, bits 4 and 5 the
    // flash size and bit 6 a named output. 0x56 means esp32, version 2, no secure padding, 4MB and
    // a named output.
    const uint8_t opts = data[0];
    const uint8_t sha = data[1];
    const QByteArray elfBytes(reinterpret_cast<const char*>(data + 2), int(size - 2));

    QTemporaryDir dir;
    FUZZ_REQUIRE(dir.isValid());
    const std::string input = QDir(dir.path()).filePath("app.elf").toStdString();
    {
        // The enclosing block closes the file, which writes out buffered data before elf2image
        // opens it by name.
        QFile f(QString::fromStdString(input));
        FUZZ_REQUIRE(f.open(QIODevice::WriteOnly) && f.write(elfBytes) == elfBytes.size());
    }

    // The repeated esp8266 fills the fourth place, so both low bits together are a valid index.
    static const char* chips[] = { "auto", "esp8266", "esp32", "esp8266" };
    static const char* sizes[] = { "1MB", "4MB", "2MB-c1", "16MB" };
    Args args;
    args.operation = "elf2image";
    args.chip = chips[opts & 3];
    args.version = (opts & 4) ? 2 : 1;
    args.secure_pad = opts & 8;
    args.flash_size = sizes[(opts >> 4) & 3];
    args.flash_mode = "dio";
    args.flash_freq = "80m";
    args.input = input;
    const bool named = opts & 0x40;
    const std::string out = QDir(dir.path()).filePath(named ? "out" : "").toStdString();
    if (named)
        args.output_prefix = out;
    // A zero byte means no digest is inserted; otherwise the offset is a multiple of 4, from 4 to
    // 1020.
    if (sha)
        args.elf_sha256_offset = uint32_t(sha) * 4;

    // Hidden files are included so that a leftover temporary file with a leading dot is noticed as
    // well.
    auto listing = [&] { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot); };

    bool ok = true;
    std::string error;
    try {
        elf2image(args);
    } catch (const FatalError& e) {
        ok = false;
        error = e.what();
        if (std::getenv("FUZZCHECK_VERBOSE"))
            std::fprintf(stderr, "elf2image refused: %s\n", e.what());
    }
    const QStringList files = listing();
    // Refusals come from the input (ELF errors, sizes, segment counts, digest placement,
    // mapping conflicts); an internal consistency error of the saver is a fault.
    FUZZ_REQUIRE(
        ok || (!startsWith(error.c_str(), "Internal error") && !startsWith(error.c_str(), "Too many segments")),
        "elf2image failed inside the saver: " + error);
    if (!ok) {
        // A refusal must leave the directory as it was, with the input as its sole file, even if
        // it came late in the conversion.
        FUZZ_REQUIRE(files == QStringList { "app.elf" },
            "a failed conversion left files behind: " + files.join(", ").toStdString());
        return;
    }

    // It converted: the ELF reader accepted the input, so compare against its sections.
    const ELFFile elf(input);
    const bool esp32 = args.chip == "esp32";
    // An esp32 image goes to the given name or app.bin. A version 2 image without a name gets one
    // that depends on its address, so it stays empty here and is looked up below. Version 1
    // appends to a prefix, giving out0x00000.bin or app.elf-0x00000.bin.
    const std::string main = esp32 ? (named ? out : QDir(dir.path()).filePath("app.bin").toStdString())
        : args.version == 2        ? (named ? out : std::string())
                                   : (named ? out : input + "-") + "0x00000.bin";
    FUZZ_REQUIRE(!files.isEmpty());
    for (const QString& f : files)
        FUZZ_REQUIRE(!f.contains(".XXXXXX") && !f.endsWith(".tmp"), "temporary file left: " + f.toStdString());
    std::string mainFile = main;
    if (mainFile.empty()) {
        // Version 2 without a name: app-0x?????.bin, the only new file.
        for (const QString& f : files)
            if (f != "app.elf")
                mainFile = QDir(dir.path()).filePath(f).toStdString();
    }
    const QByteArray bytes = readInputFile(mainFile);
    // Inserting a digest overwrites bytes of the data, so comparisons with the ELF contents are
    // left out then; structure and checksum are still checked.
    const bool digestInserted = args.elf_sha256_offset.has_value();

    if (esp32) {
        // A second image built straight from the ELF sections serves as the reference for the
        // saved file. Its flash mode 2 corresponds to the "dio" set in the arguments.
        ESP32FirmwareImage model;
        for (const ELFSection& s : elf.sections)
            model.segments.push_back(s);
        model.entrypoint = elf.entrypoint;
        model.flash_mode = 2;
        // Copied from the output, so the header comparison in requireEsp32Saved is about the entry
        // point and flash mode.
        model.flash_size_freq = uint8_t(bytes.size() > 3 ? uint8_t(bytes[3]) : 0);
        model.secure_pad = args.secure_pad;
        if (!digestInserted)
            requireEsp32Saved(model.segments, model, bytes);
        else
            reload("esp32", bytes);
        if (args.secure_pad) {
            // The digest's 32 bytes at the end are not counted. A length of 65424 passes, as 65424
            // + 112 = 65536.
            const qint64 imageLength = bytes.size() - 32;
            FUZZ_REQUIRE((imageLength + 112) % 0x10000 == 0, "secure padding off the 64 KB boundary");
        }
        return;
    }

    std::vector<const ELFSection*> ram;
    const ELFSection* irom = nullptr;
    // The irom section is set apart because it becomes segment 0 in version 2 and a separate file
    // in version 1. The others keep their order, which the index comparison at the end relies on.
    for (const ELFSection& s : elf.sections) {
        if (isEsp8266Irom(s.addr))
            irom = &s;
        else
            ram.push_back(&s);
    }
    if (args.version == 2) {
        FUZZ_REQUIRE(
            bytes.size() >= 4 && le32At(bytes, bytes.size() - 4) == esp8266_crc32(bytes.left(bytes.size() - 4)),
            "bad CRC");
        // Without an irom segment the format has nothing between its two headers, which
        // a loader cannot tell from a segment: such a file is not read back.
        if (!irom)
            return;
    }
    const auto image = reload("esp8266", bytes);
    FUZZ_REQUIRE(image->entrypoint == elf.entrypoint && image->flash_mode == 2);
    requireValidChecksum(*image);
    // In version 2 the irom data takes index 0, so the RAM sections start at 1; in version 1 they
    // start at 0.
    const size_t first = args.version == 2 ? 1 : 0;
    if (args.version == 2) {
        FUZZ_REQUIRE(image->version == 2);
        if (irom && !digestInserted)
            FUZZ_REQUIRE(startsWithThenZeros(image->segments.at(0).data, irom->data), "irom data changed");
    } else if (irom) {
        // Follows the naming tested in roundTripV1, with a different prefix: irom at 0x40210000 is
        // expected in app.elf-0x10000.bin, or out0x10000.bin when named.
        const std::string iromFile = (named ? out : input + "-") + strfmt("0x%05x.bin", irom->addr - 0x40200000u);
        const QByteArray raw = readInputFile(iromFile);
        if (!digestInserted)
            FUZZ_REQUIRE(raw == irom->data, "irom file differs from the section");
    }
    // Checked even when a digest was inserted, since that changes contents and not the number of
    // segments. It also keeps the indexing below within range.
    FUZZ_REQUIRE(image->segments.size() == first + ram.size(), "segment count differs from the ELF file");
    if (!digestInserted)
        for (size_t i = 0; i < ram.size(); ++i)
            FUZZ_REQUIRE(
                image->segments[first + i].addr == ram[i]->addr && image->segments[first + i].data == ram[i]->data,
                "segment " + std::to_string(i) + " differs from its section");
}

} // namespace fuzzcheck
