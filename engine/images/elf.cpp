/*
 * Parses an Xtensa ELF file held in memory and keeps its entry point and the sections that carry
 * loadable bytes. Both constructors end in read_elf_file, which checks the file header, copies out
 * the section header table and then uses the name table to label each section it keeps. A damaged
 * header or table throws FatalError, though a wrong type on the name table only earns a warning.
 * Afterwards get_section searches the stored sections, while sha256 goes back to the disk.
 */
#include "images/elf.h"

#include "base/output_file.h"
#include "base/bytes.h"
#include "base/errors.h"
#include "base/text.h"

#include <QCryptographicHash>
#include <QString>
#include <algorithm>

namespace romflash {

namespace {

// Up to `size` bytes from `offset`, fewer where the file ends first.
QByteArray readAt(const QByteArray& contents, uint64_t offset, uint64_t size)
{
    // Testing the offset first keeps the unsigned subtraction below from wrapping. With a 100-byte
    // file, offset 90 and size 20 yield 10 bytes, and offset 100 yields an empty array.
    if (offset >= static_cast<uint64_t>(contents.size()))
        return QByteArray();
    const uint64_t avail = std::min<uint64_t>(size, static_cast<uint64_t>(contents.size()) - offset);
    return contents.mid(static_cast<int>(offset), static_cast<int>(avail));
}

struct SectionHeader {
    uint32_t name_offs, type, addr, offset, size;
};

} // namespace

ELFFile::ELFFile(const std::string& name_, const Job& job)
    : name(name_)
    , job_(job)
{
    read_elf_file(readInputFile(name));
}

ELFFile::ELFFile(const std::string& name_, const QByteArray& contents, const Job& job)
    : name(name_)
    , job_(job)
{
    read_elf_file(contents);
}

void ELFFile::read_elf_file(const QByteArray& contents)
{
    const char* fname = name.c_str();
    if (contents.size() < LEN_FILE_HEADER)
        throw FatalError(strfmt("Failed to read a valid ELF header from %s: file holds only %d of the %d header bytes",
            fname, static_cast<int>(contents.size()), LEN_FILE_HEADER));
    // The literal is split because the hex escape would otherwise swallow the E as another digit.
    if (!contents.startsWith(QByteArray("\x7f"
                                        "ELF",
            4)))
        throw FatalError(strfmt("%s has invalid ELF magic header", fname));
    const uint16_t machine = unpackU16(contents, 18);
    if (machine != XTENSA_MACHINE)
        throw FatalError(strfmt("%s does not appear to be an Xtensa ELF file. e_machine=%04x", fname, machine));
    entrypoint = unpackU32(contents, 24);
    const uint32_t shoff = unpackU32(contents, 32);
    const uint16_t shentsize = unpackU16(contents, 46);
    const uint16_t shnum = unpackU16(contents, 48);
    const uint16_t shstrndx = unpackU16(contents, 50);
    if (shentsize != LEN_SEC_HEADER)
        throw FatalError(
            strfmt("%s has unexpected section header entry size 0x%x (not 0x%x)", fname, shentsize, LEN_SEC_HEADER));
    if (shnum == 0)
        throw FatalError(strfmt("%s has 0 section headers", fname));

    const uint64_t expected = static_cast<uint64_t>(shnum) * LEN_SEC_HEADER;
    // readAt shortens its result at the end of the file, so a missing table and a partial one can
    // be told apart below. Three headers need 3 * 0x28 = 0x78 bytes.
    const QByteArray table = readAt(contents, shoff, expected);
    if (table.isEmpty())
        throw FatalError(strfmt("No section header found at offset %04x in ELF file.", shoff));
    if (static_cast<uint64_t>(table.size()) < expected)
        throw FatalError(strfmt("Only read 0x%x bytes from section header (expected 0x%x.) Truncated ELF file?",
            static_cast<unsigned>(table.size()), static_cast<unsigned>(expected)));

    std::vector<SectionHeader> headers;
    headers.reserve(shnum);
    for (int i = 0; i < shnum; ++i) {
        const qint64 at = static_cast<qint64>(i) * LEN_SEC_HEADER;
        headers.push_back({ unpackU32(table, at), unpackU32(table, at + 4), unpackU32(table, at + 12),
            unpackU32(table, at + 16), unpackU32(table, at + 20) });
    }

    // Has to come before headers is indexed, since operator[] doesn't check its range.
    if (shstrndx >= shnum)
        throw FatalError(strfmt("ELF file has no STRTAB section at shstrndx %d", shstrndx));
    const SectionHeader& strtab = headers[shstrndx];
    if (strtab.type != SEC_TYPE_STRTAB)
        job_.println(strfmt("WARNING: ELF file has incorrect STRTAB section type 0x%02x", strtab.type));
    const QByteArray names = readAt(contents, strtab.offset, strtab.size);

    sections.clear();
    for (size_t i = 0; i < headers.size(); ++i) {
        const SectionHeader& h = headers[i];
        // Sections such as .bss have another type and no bytes in the file; address 0 marks ones
        // that aren't loaded, such as debug data.
        if (h.type != SEC_TYPE_PROGBITS || h.addr == 0 || h.size == 0)
            continue;
        // A name must start inside the table and end there with a NUL; either failure leaves end
        // at -1.
        const int end = h.name_offs < static_cast<uint32_t>(names.size())
            ? names.indexOf('\0', static_cast<int>(h.name_offs))
            : -1;
        if (end < 0)
            throw FatalError(strfmt("%s: name of section %d (offset 0x%x) runs past the end of the section name "
                                    "table. Corrupt ELF file?",
                fname, static_cast<int>(i), h.name_offs));
        const QByteArray sec_name = names.mid(static_cast<int>(h.name_offs), end - static_cast<int>(h.name_offs));
        sections.emplace_back(QString::fromUtf8(sec_name).toStdString(), h.addr, readAt(contents, h.offset, h.size));
    }
}

// Returns the first exact match, so a duplicate name hides the later section. The reference points
// into sections and lasts only while that vector is unchanged.
const ELFSection& ELFFile::get_section(const std::string& section_name) const
{
    for (const ELFSection& s : sections)
        if (s.name == section_name)
            return s;
    throw FatalError(strfmt("No section %s in ELF file", section_name.c_str()));
}

// For an object built from memory, this hashes the file that name refers to, not the parsed bytes.
QByteArray ELFFile::sha256() const
{
    return QCryptographicHash::hash(readInputFile(name), QCryptographicHash::Sha256);
}

} // namespace romflash
