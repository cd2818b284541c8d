/*
 * Captures printed text, manages files in a temporary directory and assembles small ELF images in
 * memory for the image tests. File failures throw std::runtime_error, so a broken setup stops a
 * test instead of passing bad data on. The ELF builder stacks everything from the little-endian
 * packers, and its offsets hold only while the pieces are joined in the order they were measured.
 */
#include "image_test_support.h"

#include "commands/cli_console.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <stdexcept>

namespace imgtest {

std::string fixture(const std::string& name)
{
    return std::string(IMAGES_FIXTURE_DIR) + "/" + name;
}

ConsoleCapture::ConsoleCapture()
{
    // The sink keeps a raw pointer to this object, so the destructor has to replace it before
    // text_ goes away.
    romflash::setConsoleSink([this](const std::string& s) { text_ += s; });
}

ConsoleCapture::~ConsoleCapture()
{
    romflash::setConsoleSink({});
}

Scratch::Scratch()
{
    if (!dir_.isValid())
        throw std::runtime_error("cannot create a temporary directory");
}

std::string Scratch::path(const std::string& name) const
{
    return dir_.filePath(QString::fromStdString(name)).toStdString();
}

void Scratch::write(const std::string& name, const QByteArray& data) const
{
    QFile f(QString::fromStdString(path(name)));
    // A short write counts as a failure too, so no test runs on a truncated input.
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        throw std::runtime_error("cannot write " + name);
}

QByteArray Scratch::read(const std::string& name) const
{
    QFile f(QString::fromStdString(path(name)));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + name);
    return f.readAll();
}

std::vector<std::string> Scratch::files() const
{
    std::vector<std::string> out;
    // Hidden files are listed as well, so a stray dot file shows up; subdirectories are not.
    for (const QString& n : QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name))
        out.push_back(n.toStdString());
    return out;
}

QByteArray le32(uint32_t v)
{
    QByteArray b(4, '\0');
    // Lowest byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>(v >> (8 * i));
    return b;
}

QByteArray le16(uint16_t v)
{
    QByteArray b(2, '\0');
    b[0] = static_cast<char>(v);
    b[1] = static_cast<char>(v >> 8);
    return b;
}

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Layout is header, section data, names, padding, section table. One 4-byte progbits section
// ".text" gets data at 52, names at 56 (17 bytes), the table at 76 and a section count of 3.
QByteArray buildElf(const std::vector<ElfSection>& sections, uint32_t entry, const ElfOptions& opts)
{
    // Names: a leading zero byte (the null section's empty name), the name table's
    // own name, then each section's name; the last one may be left unterminated.
    QByteArray names(1, '\0');
    const uint32_t shstrName = static_cast<uint32_t>(names.size());
    names += QByteArray(".shstrtab") + QByteArray(1, '\0');
    std::vector<uint32_t> nameOffs;
    for (const ElfSection& s : sections) {
        nameOffs.push_back(static_cast<uint32_t>(names.size()));
        names += QByteArray::fromStdString(s.name) + QByteArray(1, '\0');
    }
    if (!opts.terminate_names)
        names.chop(1);

    QByteArray body;
    std::vector<uint32_t> dataOffs;
    const uint32_t headerLen = 52;
    for (const ElfSection& s : sections) {
        dataOffs.push_back(headerLen + static_cast<uint32_t>(body.size()));
        // A nobits section adds no file bytes, yet its table entry still carries data.size() as
        // its size.
        if (s.type != 8)
            body += s.data;
    }
    const uint32_t namesOff = headerLen + static_cast<uint32_t>(body.size());
    body += names;
    while (body.size() % 4)
        body += '\0';
    const uint32_t shoff = headerLen + static_cast<uint32_t>(body.size());
    const uint16_t shnum = static_cast<uint16_t>(sections.size() + 2);

    QByteArray h;
    // The literal is split because "\x7fE" would read E as another hex digit.
    h += QByteArray("\x7f"
                    "ELF\x01\x01\x01",
             7)
        + QByteArray(9, '\0');
    h += le16(2) + le16(opts.machine) + le32(1) + le32(entry) + le32(0) + le32(shoff) + le32(0);
    // opts.shentsize changes only this header field; the table entries stay 40 bytes, so another
    // value makes the two disagree. The name table is last, hence index shnum - 1.
    h += le16(52) + le16(32) + le16(0) + le16(opts.shentsize) + le16(shnum) + le16(shnum - 1);

    auto secHeader = [](uint32_t name, uint32_t type, uint32_t addr, uint32_t off, uint32_t size) {
        return le32(name) + le32(type) + le32(0) + le32(addr) + le32(off) + le32(size) + QByteArray(16, '\0');
    };
    QByteArray table = QByteArray(40, '\0');
    for (size_t i = 0; i < sections.size(); ++i) {
        const ElfSection& s = sections[i];
        table += secHeader(nameOffs[i], s.type, s.addr, dataOffs[i], static_cast<uint32_t>(s.data.size()));
    }
    table += secHeader(shstrName, opts.shstrtab_type, 0, namesOff, static_cast<uint32_t>(names.size()));
    return h + body + table;
}

romflash::Args elf2imageArgs(const std::string& input, const std::string& chip)
{
    romflash::Args a;
    a.operation = "elf2image";
    a.chip = chip;
    a.input = input;
    a.flash_mode = "qio";
    a.flash_freq = "40m";
    a.flash_size = "1MB";
    return a;
}

} // namespace imgtest
