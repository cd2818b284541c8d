// Commands to the SPI flash chip itself, driven through the SPI controller's registers:
// JEDEC ID and the status register.
#include "link/loader.h"

#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "flash_parts.h"
#include "stub_protocol.h"

namespace romflash {

uint32_t ESPLoader::run_spiflash_command(uint8_t spiflashCommand, const QByteArray& data, int readBits)
{
    constexpr uint32_t SPI_USR_COMMAND = 1u << 31;
    constexpr uint32_t SPI_USR_MISO = 1u << 28;
    constexpr uint32_t SPI_USR_MOSI = 1u << 27;
    constexpr uint32_t SPI_CMD_USR = 1u << 18;
    constexpr int SPI_USR2_DLEN_SHIFT = 28;
    const uint32_t base = SPI_REG_BASE();
    const uint32_t SPI_CMD_REG = base + 0x00;
    const uint32_t SPI_USR_REG = base + 0x1C;
    const uint32_t SPI_USR1_REG = base + 0x20;
    const uint32_t SPI_USR2_REG = base + 0x24;
    const uint32_t SPI_W0_REG = base + SPI_W0_OFFS();

    if (readBits > 32)
        throw FatalError("Reading more than 32 bits back from a SPI flash operation is unsupported");
    if (data.size() > 64)
        throw FatalError("Writing more than 64 bytes of data with one SPI command is unsupported");

    const uint32_t dataBits = static_cast<uint32_t>(data.size()) * 8;
    const uint32_t oldSpiUsr = read_reg(SPI_USR_REG);
    const uint32_t oldSpiUsr2 = read_reg(SPI_USR2_REG);
    uint32_t flags = SPI_USR_COMMAND;
    if (readBits > 0)
        flags |= SPI_USR_MISO;
    if (dataBits > 0)
        flags |= SPI_USR_MOSI;

    if (SPI_HAS_MOSI_DLEN_REG()) {
        const uint32_t SPI_MOSI_DLEN_REG = base + 0x28;
        const uint32_t SPI_MISO_DLEN_REG = base + 0x2C;
        if (dataBits > 0)
            write_reg(SPI_MOSI_DLEN_REG, dataBits - 1);
        if (readBits > 0)
            write_reg(SPI_MISO_DLEN_REG, static_cast<uint32_t>(readBits) - 1);
    } else {
        const uint32_t misoBits = readBits > 0 ? static_cast<uint32_t>(readBits) - 1 : 0;
        const uint32_t mosiBits = dataBits > 0 ? dataBits - 1 : 0;
        write_reg(SPI_USR1_REG, (misoBits << 8) | (mosiBits << 17));
    }
    write_reg(SPI_USR_REG, flags);
    write_reg(SPI_USR2_REG, (7u << SPI_USR2_DLEN_SHIFT) | spiflashCommand);
    if (dataBits == 0) {
        write_reg(SPI_W0_REG, 0);
    } else {
        QByteArray padded = data;
        while (padded.size() % 4 != 0)
            padded.append('\0');
        uint32_t nextReg = SPI_W0_REG;
        for (int i = 0; i < padded.size(); i += 4) {
            write_reg(nextReg, unpackU32(padded, i));
            nextReg += 4;
        }
    }
    write_reg(SPI_CMD_REG, SPI_CMD_USR);
    bool done = false;
    for (int i = 0; i < 10; ++i) {
        if ((read_reg(SPI_CMD_REG) & SPI_CMD_USR) == 0) {
            done = true;
            break;
        }
    }
    if (!done)
        throw FatalError("SPI command did not complete in time");
    const uint32_t status = read_reg(SPI_W0_REG);
    write_reg(SPI_USR_REG, oldSpiUsr);
    write_reg(SPI_USR2_REG, oldSpiUsr2);
    return status;
}

uint32_t ESPLoader::flash_id()
{
    return run_spiflash_command(FLASH_CMD_RDID, {}, 24);
}

uint32_t ESPLoader::read_status(int numBytes)
{
    static const uint8_t commands[] = { FLASH_CMD_RDSR, FLASH_CMD_RDSR2, FLASH_CMD_RDSR3 };
    uint32_t status = 0;
    int shift = 0;
    for (int i = 0; i < numBytes && i < 3; ++i) {
        status += run_spiflash_command(commands[i], {}, 8) << shift;
        shift += 8;
    }
    return status;
}

void ESPLoader::write_status(uint32_t newStatus, int numBytes, bool setNonVolatile)
{
    const uint8_t enable = setNonVolatile ? FLASH_CMD_WREN : FLASH_CMD_WEVSR;
    // One register per command first (GigaDevice parts above 16 Mbit take only these),
    // then, for two bytes, the 16-bit form last: parts without 0x31 clear SR2's quad
    // enable on a one-byte 0x01 (GD25Q16, docs/chip-facts.md section 8), and only the
    // 16-bit write after it sets SR2 on them.
    const uint8_t writes[] = { FLASH_CMD_WRSR, FLASH_CMD_WRSR2, FLASH_CMD_WRSR3 };
    uint32_t rest = newStatus;
    for (int i = 0; i < numBytes && i < 3; ++i) {
        run_spiflash_command(enable);
        run_spiflash_command(writes[i], QByteArray(1, static_cast<char>(rest & 0xFF)));
        rest >>= 8;
    }
    if (numBytes == 2) {
        // The 16-bit form: only 16 bits fit, wider values are cut to them.
        run_spiflash_command(enable);
        QByteArray two;
        two.append(static_cast<char>(newStatus & 0xFF));
        two.append(static_cast<char>((newStatus >> 8) & 0xFF));
        run_spiflash_command(FLASH_CMD_WRSR, two);
    }
    run_spiflash_command(FLASH_CMD_WRDI);
}

uint32_t ESPLoader::wait_flash_idle(double timeout)
{
    const double deadline = monotonicSeconds() + timeout;
    uint32_t sr1;
    while (((sr1 = run_spiflash_command(FLASH_CMD_RDSR, {}, 8)) & FLASH_SR_BUSY) && monotonicSeconds() <= deadline) { }
    return sr1;
}

const char* ESPLoader::flashStaysProtected()
{
    return "the flash chip stays write-protected: its protection bits could not be cleared, so it would ignore "
           "every erase and write (is its status register locked, e.g. by its write-protect pin held low?)";
}

// A NOR flash ignores erase and program inside its protected range, and the ROM
// loader reports success all the same. The range is cleared (block-protect bits and
// CMP) in the form the part accepts, keeping quad enable, or a module run in quad I/O
// no longer boots; flash_parts.h holds the rules, which the stub follows too.
uint32_t ESPLoader::read_part_status(uint32_t id)
{
    uint32_t sr = wait_flash_idle(1.0) & 0xFF;
    if (flash_wrsr_form(id) != FLASH_WRSR_SR1_ONLY)
        sr |= (run_spiflash_command(FLASH_CMD_RDSR2, {}, 8) & 0xFF) << 8;
    return sr;
}

void ESPLoader::write_part_status(uint32_t id, uint32_t want, uint32_t was)
{
    const int form = flash_wrsr_form(id);
    auto write = [&](uint8_t cmd, uint32_t value, int bytes) {
        run_spiflash_command(FLASH_CMD_WREN);
        QByteArray data;
        for (int i = 0; i < bytes; ++i)
            data.append(static_cast<char>(value >> (8 * i)));
        run_spiflash_command(cmd, data);
        // A status write takes at most 15 ms on these parts.
        wait_flash_idle(1.0);
    };
    if (form == FLASH_WRSR_16BIT) {
        write(FLASH_CMD_WRSR, want, 2);
    } else {
        write(FLASH_CMD_WRSR, want, 1);
        if (form == FLASH_WRSR_8BIT_AND_31 && ((was ^ want) >> 8))
            write(FLASH_CMD_WRSR2, want >> 8, 1);
    }
}

void ESPLoader::keepStatusBeforeRomBegin()
{
    if (IS_STUB() || !isFamily(esp8266Family()) || romFlashStatus_)
        return;
    // A flash whose status cannot be read cannot have it kept either; the begin's
    // own answer then tells what is wrong with the link.
    try {
        const uint32_t id = flash_id();
        romFlashStatus_ = std::make_pair(id, read_part_status(id));
    } catch (const FatalError&) {
    }
}

void ESPLoader::restoreStatusAfterRomBegin()
{
    if (IS_STUB() || !romFlashStatus_)
        return;
    const uint32_t id = romFlashStatus_->first, before = romFlashStatus_->second;
    // As it was, or, if that protected anything, without its protection (CMP with
    // every BP bit set protects nothing, but would protect everything once the ROM
    // has cleared the BP bits).
    uint32_t start = 0;
    const uint32_t want = flash_protected_range(id, before, &start) ? flash_unprotected_status(before) : before;
    const uint32_t sr = read_part_status(id);
    if (sr != want)
        write_part_status(id, want, sr);
}

void ESPLoader::unprotect_flash()
{
    const uint32_t id = flash_id();
    uint32_t sr = read_part_status(id), start = 0;
    if (!flash_protected_range(id, sr, &start))
        return;
    job().printfmt(
        "The flash chip is write-protected (status register is 0x%04x); clearing its protection bits...\n", sr);
    write_part_status(id, flash_unprotected_status(sr), sr);
    sr = read_part_status(id);
    if ((sr & FLASH_SR_BUSY) || flash_protected_range(id, sr, &start))
        throw FatalError(strfmt("Cannot write the flash: %s (status register is 0x%04x).", flashStaysProtected(), sr),
            ErrorKind::FlashProtected);
}

} // namespace romflash
