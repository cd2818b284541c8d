#pragma once
// Helpers shared by the image tests: console capture, scratch directories, small
// hand-made ELF files for the cases a compiler won't produce, and byte packing.
#include "base/job.h"
#include "commands/args.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <cstdint>
#include <string>
#include <vector>

namespace imgtest {

std::string fixture(const std::string& name);

// Collects everything the command line prints while alive, and what the image code
// reports to job().
class ConsoleCapture : public romflash::JobObserver {
public:
    ConsoleCapture();
    ~ConsoleCapture() override;
    const std::string& text() const { return text_; }
    void log(const std::string& s) override { text_ += s; }
    romflash::Job job() { return romflash::Job(this, nullptr); }

private:
    std::string text_;
};

// A scratch directory with helpers to name, write and list files in it.
class Scratch {
public:
    Scratch();
    std::string path(const std::string& name) const;
    void write(const std::string& name, const QByteArray& data) const;
    QByteArray read(const std::string& name) const;
    std::vector<std::string> files() const; // sorted names

private:
    QTemporaryDir dir_;
};

QByteArray le32(uint32_t v);
QByteArray le16(uint16_t v);
QByteArray sha256(const QByteArray& data);

struct ElfSection {
    std::string name;
    uint32_t type; // 1 progbits, 3 strtab, 8 nobits
    uint32_t addr;
    QByteArray data;
};

struct ElfOptions {
    uint16_t machine = 94;
    uint16_t shentsize = 40;
    bool terminate_names = true; // zero byte after the last section name
    uint32_t shstrtab_type = 3;
};

// A 32-bit little-endian ELF file with the given sections (a null section first and
// the section name table last are added).
QByteArray buildElf(const std::vector<ElfSection>& sections, uint32_t entry, const ElfOptions& opts = {});

// Argument records as the front end would fill them for the image commands.
romflash::Args elf2imageArgs(const std::string& input, const std::string& chip = "auto");

} // namespace imgtest
