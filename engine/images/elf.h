#pragma once
// Reader for the 32-bit little-endian Xtensa ELF files that the image tools convert.
// Only the file header and the section header table are read: every loadable
// section with contents (program data at a non-zero address) becomes a segment.
#include "images/firmware_image.h"

#include <QByteArray>
#include <cstdint>
#include <string>
#include <vector>

namespace romflash {

class ELFSection : public ImageSegment {
public:
    ELFSection(std::string name_, uint32_t addr_, QByteArray data_)
        : ImageSegment(addr_, std::move(data_))
        , name(std::move(name_))
    {
    }
    std::string str() const override { return name + " " + ImageSegment::str(); }

    std::string name;
};

class ELFFile {
public:
    static constexpr uint16_t XTENSA_MACHINE = 94;
    static constexpr uint32_t SEC_TYPE_PROGBITS = 1;
    static constexpr uint32_t SEC_TYPE_STRTAB = 3;
    static constexpr int LEN_SEC_HEADER = 0x28;
    static constexpr int LEN_FILE_HEADER = 52;

    // Reads the named file; failures are FatalErrors naming the file.
    // Warnings about the file go to `job`.
    explicit ELFFile(const std::string& name, const Job& job = {});
    // Parses ELF bytes already in memory; `name` is used in messages and by sha256().
    ELFFile(const std::string& name, const QByteArray& contents, const Job& job = {});

    const ELFSection& get_section(const std::string& section_name) const;
    // SHA-256 of the whole file, read again from disk.
    QByteArray sha256() const;

    std::string name;
    uint32_t entrypoint = 0;
    std::vector<ELFSection> sections;

private:
    void read_elf_file(const QByteArray& contents);
    Job job_;
};

} // namespace romflash
