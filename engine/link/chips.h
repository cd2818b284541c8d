#pragma once
// The chip families: ESP8266 (with the ESP8285) and ESP32, each with its ROM loader
// class and the stub loader class that takes over once the flasher stub runs.
#include "link/loader.h"

#include <array>

namespace romflash {

class ESP8266ROM : public ESPLoader {
public:
    using ESPLoader::ESPLoader;
    static constexpr uint32_t ESP_OTP_MAC0 = 0x3FF00050;
    static constexpr uint32_t ESP_OTP_MAC1 = 0x3FF00054;
    static constexpr uint32_t ESP_OTP_MAC3 = 0x3FF0005C;

    std::string CHIP_NAME() const override { return family()->chipName; }
    uint32_t UART_CLKDIV_REG() const override { return 0x60000014; }
    uint32_t XTAL_CLK_DIVIDER() const override { return 2; }
    uint32_t SPI_REG_BASE() const override { return 0x60000200; }
    uint32_t SPI_W0_OFFS() const override { return 0x40; }
    bool SPI_HAS_MOSI_DLEN_REG() const override { return false; }
    const ChipFamily* family() const override { return &esp8266Family(); }
    const stub_record* STUB_CODE() const override;
    uint32_t get_erase_size(uint32_t offset, uint32_t size) const override;

    // 128-bit efuse value as four words, most significant first (0x3FF0005C .. 0x3FF00050).
    std::array<uint32_t, 4> get_efuses();
    std::string get_chip_description() override;
    std::vector<std::string> get_chip_features() override;
    uint32_t chip_id() override;
    QByteArray read_mac() override;
    void flash_spi_attach(uint32_t hspiArg) override;
    void flash_set_parameters(uint32_t size) override;

protected:
    ESP8266ROM(TakeOver t, ESPLoader& rom)
        : ESPLoader(t, rom)
    {
    }
    std::unique_ptr<ESPLoader> makeStubLoader() override;
};

class ESP8266StubLoader : public ESP8266ROM {
public:
    explicit ESP8266StubLoader(ESP8266ROM& rom)
        : ESP8266ROM(TakeOver {}, rom)
    {
    }
    bool IS_STUB() const override { return true; }
    uint32_t FLASH_WRITE_SIZE() const override { return 0x4000; }
    uint32_t get_erase_size(uint32_t, uint32_t size) const override { return size; }
};

class ESP32ROM : public ESPLoader {
public:
    using ESPLoader::ESPLoader;
    static constexpr uint32_t EFUSE_REG_BASE = 0x6001A000;
    static constexpr uint32_t DR_REG_SYSCON_BASE = 0x3FF66000;

    std::string CHIP_NAME() const override { return family()->chipName; }
    int STATUS_BYTES_LENGTH() const override { return 4; }
    uint32_t UART_CLKDIV_REG() const override { return 0x3FF40014; }
    uint32_t XTAL_CLK_DIVIDER() const override { return 1; }
    uint32_t SPI_REG_BASE() const override { return 0x60002000; }
    uint32_t SPI_W0_OFFS() const override { return 0x80; }
    bool SPI_HAS_MOSI_DLEN_REG() const override { return true; }
    const ChipFamily* family() const override { return &esp32Family(); }
    const stub_record* STUB_CODE() const override;

    uint32_t read_efuse(int n);
    std::string get_chip_description() override;
    std::vector<std::string> get_chip_features() override;
    QByteArray read_mac() override;
    uint32_t chip_id() override;
    bool is_flash_encryption_key_valid() override;
    uint32_t get_flash_crypt_config() override;
    void override_vddsdio(const std::string& newVoltage) override;

protected:
    ESP32ROM(TakeOver t, ESPLoader& rom)
        : ESPLoader(t, rom)
    {
    }
    std::unique_ptr<ESPLoader> makeStubLoader() override;
};

class ESP32StubLoader : public ESP32ROM {
public:
    explicit ESP32StubLoader(ESP32ROM& rom)
        : ESP32ROM(TakeOver {}, rom)
    {
    }
    bool IS_STUB() const override { return true; }
    int STATUS_BYTES_LENGTH() const override { return 2; }
    uint32_t FLASH_WRITE_SIZE() const override { return 0x4000; }
};

// Makes the ROM loader of a named family ("esp8266", "esp32") on an address or open port.
std::unique_ptr<ESPLoader> makeChipLoader(
    const std::string& chip, std::shared_ptr<SerialPort> port, int baud, bool trace, const Job& job = {});
// Connects with a bare loader, reads the UART date register and returns the family's loader.
std::unique_ptr<ESPLoader> detect_chip(std::shared_ptr<SerialPort> port, int baud = ESP_ROM_BAUD,
    const std::string& connectMode = "default_reset", bool trace = false, const Job& job = {});

// After connecting a loader of a family named by the user: stops with an error
// naming the chip found when its identification word belongs to another family.
void check_chip_family(ESPLoader& esp);

} // namespace romflash
