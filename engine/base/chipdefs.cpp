/*
 * Builds one constant record per chip family and looks up records and image header codes by name.
 * Each record is filled by a lambda on first use and then shared by reference, so the pointers in
 * chipFamilies() keep pointing at the same objects while the program runs. Unknown names yield
 * nullptr or -1 rather than an exception, which leaves the check to the caller.
 */
#include "base/chipdefs.h"

#include <QString>

namespace romflash {

const ChipFamily& esp8266Family()
{
    static const ChipFamily f = [] {
        ChipFamily f;
        f.chipName = "ESP8266";
        f.dateRegValue = 0x00062000;
        f.iromMapStart = 0x40200000;
        f.iromMapEnd = 0x40300000;
        f.imageFormat = ImageFormat::Esp8266;
        f.romEraseInexact = true;
        // Codes belong to the family: "4MB" is 0x40 here but 0x20 on the ESP32, so look a size up
        // in the record of the chip in hand.
        f.flashSizes = { { "512KB", 0x00 }, { "256KB", 0x10 }, { "1MB", 0x20 }, { "2MB", 0x30 }, { "4MB", 0x40 },
            { "2MB-c1", 0x50 }, { "4MB-c1", 0x60 }, { "8MB", 0x80 }, { "16MB", 0x90 } };
        f.memoryMap = { { 0x3FF00000, 0x3FF00010, "DPORT" }, { 0x3FFE8000, 0x40000000, "DRAM" },
            { 0x40100000, 0x40108000, "IRAM" }, { 0x40201010, 0x402E1010, "IROM" } };
        return f;
    }();
    return f;
}

const ChipFamily& esp32Family()
{
    static const ChipFamily f = [] {
        ChipFamily f;
        f.chipName = "ESP32";
        f.dateRegValue = 0x15122500;
        f.iromMapStart = 0x400D0000;
        f.iromMapEnd = 0x40400000;
        f.dromMapStart = 0x3F400000;
        f.dromMapEnd = 0x3F800000;
        f.bootloaderFlashOffset = 0x1000;
        f.imageFormat = ImageFormat::Esp32;
        f.romHasStubCommands = true;
        f.romNeedsFlashSize = true;
        f.hasFlashEncryption = true;
        f.hasSpiPinChoice = true;
        f.flashSizes = { { "1MB", 0x00 }, { "2MB", 0x10 }, { "4MB", 0x20 }, { "8MB", 0x30 }, { "16MB", 0x40 } };
        // Regions overlap: 0x3FFE8000 lies in BYTE_ACCESSIBLE, DRAM, DMA and DIRAM_DRAM, so a
        // search that stops at its first hit finds only one name.
        f.memoryMap = { { 0x3F400000, 0x3F800000, "DROM" }, { 0x3F800000, 0x3FC00000, "EXTRAM_DATA" },
            { 0x3FF80000, 0x3FF82000, "RTC_DRAM" }, { 0x3FF90000, 0x40000000, "BYTE_ACCESSIBLE" },
            { 0x3FFAE000, 0x40000000, "DRAM" }, { 0x3FFAE000, 0x40000000, "DMA" },
            { 0x3FFE0000, 0x3FFFFFFC, "DIRAM_DRAM" }, { 0x40000000, 0x40070000, "IROM" },
            { 0x40070000, 0x40078000, "CACHE_PRO" }, { 0x40078000, 0x40080000, "CACHE_APP" },
            { 0x40080000, 0x400A0000, "IRAM" }, { 0x400A0000, 0x400BFFFC, "DIRAM_IRAM" },
            { 0x400C0000, 0x400C2000, "RTC_IRAM" }, { 0x400D0000, 0x40400000, "IROM" },
            { 0x50000000, 0x50002000, "RTC_DATA" } };
        return f;
    }();
    return f;
}

const std::vector<const ChipFamily*>& chipFamilies()
{
    static const std::vector<const ChipFamily*> all { &esp8266Family(), &esp32Family() };
    return all;
}

const ChipFamily* findChipFamily(const std::string& name)
{
    // Both sides are lowercased and compared whole, so "Esp32" matches while "esp32x" gives
    // nullptr.
    const QString n = QString::fromStdString(name).toLower();
    for (const ChipFamily* f : chipFamilies())
        if (n == QString::fromLatin1(f->chipName).toLower())
            return f;
    return nullptr;
}

int flashModeCode(const std::string& mode)
{
    if (mode == "qio")
        return 0;
    if (mode == "qout")
        return 1;
    if (mode == "dio")
        return 2;
    if (mode == "dout")
        return 3;
    return -1;
}

// The code fits the low nibble beside the size code: ESP32 "4MB" at "80m" gives 0x20 | 0xF = 0x2F.
// Test for -1 before combining, since its set bits would swamp the size.
int flashFreqCode(const std::string& freq)
{
    if (freq == "40m")
        return 0;
    if (freq == "26m")
        return 1;
    if (freq == "20m")
        return 2;
    if (freq == "80m")
        return 0xF;
    return -1;
}

} // namespace romflash
