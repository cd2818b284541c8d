/*
 * Identifies ESP8266 and ESP32 chips from their registers and builds the loader that fits. The
 * identity methods decode bit fields fetched with read_reg(), so they need a connected chip.
 * detect_chip() and check_chip_family() look up the UART date word in the same family table, the
 * first to choose a loader and the second to confirm one already chosen. romLoaderOf() creates the
 * ROM loader, and makeStubLoader() later passes its state to the matching stub class.
 */
#include "link/chips.h"

#include "base/errors.h"
#include "stub_record.h"

#include <QString>

#include <algorithm>
#include <cctype>

namespace romflash {

// ---------------------------------------------------------------- ESP8266

const stub_record* ESP8266ROM::STUB_CODE() const
{
    return &lumorizer_stub_esp8266;
}

uint32_t ESP8266ROM::get_erase_size(uint32_t offset, uint32_t size) const
{
    // The ROM's flash-begin erases the head sectors (up to the next 64 KB block) twice
    // over; send the length that makes it erase what we mean.
    const uint32_t sectorsPerBlock = FLASH_SECTORS_PER_BLOCK;
    const uint32_t sectorSize = FLASH_SECTOR_SIZE;
    // Rounded up in 64 bits, as a size near the 32-bit limit would wrap when the sector size is
    // added.
    const uint32_t numSectors = static_cast<uint32_t>((uint64_t(size) + sectorSize - 1) / sectorSize);
    const uint32_t startSector = offset / sectorSize;
    // An offset on a block boundary counts as a full block of head sectors, not zero.
    uint32_t headSectors = sectorsPerBlock - (startSector % sectorsPerBlock);
    if (numSectors < headSectors)
        headSectors = numSectors;
    // Here the whole request falls under the doubling, so half is sent, rounded up: 5 sectors
    // become 3, which erases 6 rather than too few.
    if (numSectors < 2 * headSectors)
        return (numSectors + 1) / 2 * sectorSize;
    // Past that point the head is counted twice just once over: 64 sectors from a block start with
    // a head of 16 are sent as 48, and the ROM adds the 16 again.
    return (numSectors - headSectors) * sectorSize;
}

std::array<uint32_t, 4> ESP8266ROM::get_efuses()
{
    std::array<uint32_t, 4> words {};
    words[0] = read_reg(0x3FF0005C);
    words[1] = read_reg(0x3FF00058);
    words[2] = read_reg(0x3FF00054);
    words[3] = read_reg(0x3FF00050);
    return words;
}

std::string ESP8266ROM::get_chip_description()
{
    const auto efuses = get_efuses();
    // Bit 4 of the lowest word or bit 80 (bit 16 of the 0x3FF00058 word) marks the ESP8285.
    const bool is8285 = (efuses[3] & (1u << 4)) || (efuses[1] & (1u << 16));
    return is8285 ? "ESP8285" : "ESP8266EX";
}

std::vector<std::string> ESP8266ROM::get_chip_features()
{
    std::vector<std::string> features { "WiFi" };
    // Depends on the exact text returned by get_chip_description(), so the two must change
    // together.
    if (get_chip_description() == "ESP8285")
        features.emplace_back("Embedded Flash");
    return features;
}

uint32_t ESP8266ROM::chip_id()
{
    const uint32_t mac0 = read_reg(ESP_OTP_MAC0);
    const uint32_t mac1 = read_reg(ESP_OTP_MAC1);
    // The top byte of mac0 becomes the lowest byte of the ID: mac0 = 0x12000000 and mac1 =
    // 0x00ABCDEF give 0xABCDEF12.
    return (mac0 >> 24) | ((mac1 & MAX_UINT24) << 8);
}

QByteArray ESP8266ROM::read_mac()
{
    const uint32_t mac0 = read_reg(ESP_OTP_MAC0);
    const uint32_t mac1 = read_reg(ESP_OTP_MAC1);
    const uint32_t mac3 = read_reg(ESP_OTP_MAC3);
    QByteArray oui;
    // A non-zero third word carries the three-byte vendor prefix itself. Otherwise bits 16 to 23
    // of mac1 select one of two fixed prefixes, and other values are refused rather than guessed.
    if (mac3 != 0) {
        oui.append(static_cast<char>((mac3 >> 16) & 0xFF));
        oui.append(static_cast<char>((mac3 >> 8) & 0xFF));
        oui.append(static_cast<char>(mac3 & 0xFF));
    } else if (((mac1 >> 16) & 0xFF) == 0) {
        oui = QByteArray("\x18\xFE\x34", 3);
    } else if (((mac1 >> 16) & 0xFF) == 1) {
        oui = QByteArray("\xAC\xD0\x74", 3);
    } else {
        throw FatalError("Unknown OUI");
    }
    // The device part spans two words: mac1 = 0x0001A1B2 selects the second prefix and supplies A1
    // B2, and mac0 = 0xC3000000 supplies the final C3.
    oui.append(static_cast<char>((mac1 >> 8) & 0xFF));
    oui.append(static_cast<char>(mac1 & 0xFF));
    oui.append(static_cast<char>((mac0 >> 24) & 0xFF));
    return oui;
}

void ESP8266ROM::flash_spi_attach(uint32_t hspiArg)
{
    // Only the stub makes use of hspiArg; on the ROM path it is dropped.
    if (IS_STUB()) {
        ESPLoader::flash_spi_attach(hspiArg);
        return;
    }
    // The ESP8266 ROM has no attach command; a flash-begin attaches the flash.
    flash_begin(0, 0);
}

void ESP8266ROM::flash_set_parameters(uint32_t size)
{
    // With the ROM loader this does nothing and reports nothing, so callers need not test for the
    // stub first.
    if (IS_STUB())
        ESPLoader::flash_set_parameters(size);
}

std::unique_ptr<ESPLoader> ESP8266ROM::makeStubLoader()
{
    // The stub class returns the plain size from get_erase_size(), so the ROM's length correction
    // ends with the switch.
    return std::make_unique<ESP8266StubLoader>(*this);
}

// ---------------------------------------------------------------- ESP32

const stub_record* ESP32ROM::STUB_CODE() const
{
    return &lumorizer_stub_esp32;
}

uint32_t ESP32ROM::read_efuse(int n)
{
    // Words are 4 bytes apart, so word 5 is read at 0x6001A014.
    return read_reg(EFUSE_REG_BASE + 4 * static_cast<uint32_t>(n));
}

std::string ESP32ROM::get_chip_description()
{
    const uint32_t word3 = read_efuse(3);
    const uint32_t word5 = read_efuse(5);
    const uint32_t apb = read_reg(DR_REG_SYSCON_BASE + 0x7C);
    const uint32_t pkg = (word3 >> 9) & 7;
    const bool rev0 = word3 & (1u << 15);
    const bool rev1 = word5 & (1u << 20);
    const bool rev2 = apb & (1u << 31);
    int revision = 0;
    // The bits count only in sequence: each later one matters only if those before it are set. Set
    // rev1 without rev0 and the revision is still 0.
    if (rev0) {
        revision = 1;
        if (rev1) {
            revision = 2;
            if (rev2)
                revision = 3;
        }
    }
    const char* name = "unknown ESP32";
    switch (pkg) {
    case 0:
        name = "ESP32D0WDQ6";
        break;
    case 1:
        name = "ESP32D0WDQ5";
        break;
    case 2:
        name = "ESP32D2WDQ5";
        break;
    case 5:
        name = "ESP32-PICO-D4";
        break;
    default:
        break;
    }
    return strfmt("%s (revision %d)", name, revision);
}

std::vector<std::string> ESP32ROM::get_chip_features()
{
    std::vector<std::string> features { "WiFi" };
    const uint32_t word3 = read_efuse(3);
    // Bit 1 is a disable flag, hence the negation.
    if (!(word3 & (1u << 1)))
        features.emplace_back("BT");
    features.emplace_back((word3 & 1u) ? "Single Core" : "Dual Core");
    // Bit 13 decides whether a speed is listed at all; bit 12 then chooses which.
    if (word3 & (1u << 13))
        features.emplace_back((word3 & (1u << 12)) ? "160MHz" : "240MHz");
    const uint32_t pkg = (word3 >> 9) & 7;
    if (pkg == 2 || pkg == 4 || pkg == 5)
        features.emplace_back("Embedded Flash");
    const uint32_t word4 = read_efuse(4);
    if ((word4 >> 8) & 0x1F)
        features.emplace_back("VRef calibration in efuse");
    if (word3 & (1u << 14))
        features.emplace_back("BLK3 partially reserved");
    const uint32_t word6 = read_efuse(6);
    static const char* const schemes[] = { "None", "3/4", "Repeat (UNSUPPORTED)", "Invalid" };
    // The mask keeps the index within the four names.
    features.emplace_back(std::string("Coding Scheme ") + schemes[word6 & 3]);
    return features;
}

QByteArray ESP32ROM::read_mac()
{
    const uint32_t word2 = read_efuse(2);
    const uint32_t word1 = read_efuse(1);
    QByteArray mac;
    // Highest byte first, across two words: word2 = 0x0000A1B2 and word1 = 0xC3D4E5F6 give A1 B2
    // C3 D4 E5 F6. The upper half of word2 is ignored.
    mac.append(static_cast<char>((word2 >> 8) & 0xFF));
    mac.append(static_cast<char>(word2 & 0xFF));
    for (int shift = 24; shift >= 0; shift -= 8)
        mac.append(static_cast<char>((word1 >> shift) & 0xFF));
    return mac;
}

uint32_t ESP32ROM::chip_id()
{
    // Callers that work with either family must be ready for this exception.
    throw NotSupportedError(CHIP_NAME(), "chip_id");
}

bool ESP32ROM::is_flash_encryption_key_valid()
{
    const uint32_t word0 = read_efuse(0);
    if (word0 & (1u << 16))
        return true; // the key block is read-protected, so it was programmed
    // With the protection bit clear the words can be judged by value, and the first non-zero one
    // settles it.
    for (int n = 14; n <= 20; ++n) {
        if (read_efuse(n) != 0)
            return true;
    }
    return false;
}

uint32_t ESP32ROM::get_flash_crypt_config()
{
    const uint32_t word0 = read_efuse(0);
    // With bit 19 set all four bits are reported as set and word 5 is not consulted. Otherwise its
    // top four bits are the answer: 0xA0000000 gives 0xA.
    if (word0 & (1u << 19))
        return 0xF;
    return (read_efuse(5) >> 28) & 0xF;
}

void ESP32ROM::override_vddsdio(const std::string& newVoltage)
{
    // Upper case first, so "off" and "1.9v" are accepted too.
    const std::string v = QString::fromStdString(newVoltage).toUpper().toStdString();
    if (v != "1.8V" && v != "1.9V" && v != "OFF")
        throw FatalError("The only accepted VDDSDIO overrides are '1.8V', '1.9V' and 'OFF'");
    constexpr uint32_t RTC_CNTL_SDIO_CONF_REG = 0x3FF48074;
    uint32_t reg = 0x00400000u | 0x00200000u; // SDIO_FORCE | SDIO_PD_EN
    if (v != "OFF")
        reg |= 0x80000000u; // XPD_SDIO_REG
    if (v == "1.9V")
        reg |= 0x60000000u | 0x18000000u | 0x06000000u; // DREFH | DREFM | DREFL
    // The register is written whole, without reading it first: 0x00600000 for OFF, 0x80600000 for
    // 1.8V and 0xFE600000 for 1.9V.
    write_reg(RTC_CNTL_SDIO_CONF_REG, reg);
    job().printfmt("VDDSDIO regulator set to %s\n", v.c_str());
}

std::unique_ptr<ESPLoader> ESP32ROM::makeStubLoader()
{
    // The stub class expects 2 status bytes where this one expects 4, so replies from a running
    // stub must be read through the returned loader.
    return std::make_unique<ESP32StubLoader>(*this);
}

// ---------------------------------------------------------------- construction and detection

namespace {

// The ROM loader class of each family in the table (chipFamilies()).
std::unique_ptr<ESPLoader> romLoaderOf(
    const ChipFamily& family, std::shared_ptr<SerialPort> port, int baud, bool trace, const Job& job)
{
    std::unique_ptr<ESPLoader> esp;
    // Families are compared by address, so the argument must be the table's own object and not a
    // copy. A family without a class here yields null, which both callers turn into an error.
    if (&family == &esp8266Family())
        esp = std::make_unique<ESP8266ROM>(std::move(port), baud, trace);
    else if (&family == &esp32Family())
        esp = std::make_unique<ESP32ROM>(std::move(port), baud, trace);
    if (esp)
        esp->setJob(job);
    return esp;
}

const ChipFamily* familyOfDateReg(uint32_t dateReg)
{
    for (const ChipFamily* f : chipFamilies())
        if (f->dateRegValue == dateReg)
            return f;
    return nullptr;
}

} // namespace

std::unique_ptr<ESPLoader> makeChipLoader(
    const std::string& chip, std::shared_ptr<SerialPort> port, int baud, bool trace, const Job& job)
{
    // A name that is not in the table and a family without a loader class end in the same error.
    // The chip itself is not checked here; check_chip_family() does that once connected.
    if (const ChipFamily* family = findChipFamily(chip))
        if (std::unique_ptr<ESPLoader> esp = romLoaderOf(*family, std::move(port), baud, trace, job))
            return esp;
    throw FatalError(strfmt("Unknown chip type '%s'", chip.c_str()));
}

std::unique_ptr<ESPLoader> detect_chip(
    std::shared_ptr<SerialPort> port, int baud, const std::string& connectMode, bool trace, const Job& job)
{
    // The port is shared, not moved, because the final loader takes it over after this temporary
    // one is gone.
    ESPLoader detector(port, baud, trace);
    detector.setJob(job);
    detector.connect(connectMode);
    struct Newline {
        const Job& job;
        ~Newline() { job.println(""); }
    };
    // Its destructor ends the "Detecting" line on return and on a throw alike. It is created after
    // connect(), so a failed connection prints no extra line.
    Newline newlineOnExit { job };
    job.print("Detecting chip type...");
    const uint32_t dateReg = detector.read_reg(UART_DATA_REG_ADDR);
    const ChipFamily* family = familyOfDateReg(dateReg);
    std::unique_ptr<ESPLoader> chip = family ? romLoaderOf(*family, port, baud, trace, job) : nullptr;
    if (!chip)
        throw FatalError(strfmt("Unexpected UART datecode value 0x%08x. Failed to autodetect chip type.", dateReg));
    job.print(" " + chip->CHIP_NAME());
    return chip;
}

void check_chip_family(ESPLoader& esp)
{
    const uint32_t dateReg = esp.read_reg(UART_DATA_REG_ADDR);
    const ChipFamily* family = familyOfDateReg(dateReg);
    // Stays null when the date word matches no family, which gets its own message since there is
    // no other chip to suggest.
    const char* found = family ? family->chipName : nullptr;
    const std::string asked = esp.CHIP_NAME();
    if (!found)
        throw FatalError(
            strfmt("This chip is not an %s: its UART date code 0x%08x matches no known chip.", asked.c_str(), dateReg));
    if (asked != found) {
        std::string option = found;
        // Lower case gives the spelling for the --chip option. The lambda takes unsigned char
        // because tolower() is undefined for negative values.
        std::transform(option.begin(), option.end(), option.begin(), [](unsigned char c) { return std::tolower(c); });
        throw FatalError(
            strfmt("This chip is %s, not %s. Use --chip %s (or --chip auto).", found, asked.c_str(), option.c_str()));
    }
}

} // namespace romflash
