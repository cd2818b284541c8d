/* ESP32 ROM entry points and data the stub uses (vendor SDK addresses). They
 * are windowed-ABI code: the stub reaches them only through rom_call
 * (entry.S), never by a direct call. The build test checks every address here
 * against the chip fact sheet. */
PROVIDE(esp_rom_spiflash_read = 0x40062ed8);
PROVIDE(esp_rom_spiflash_write = 0x40062d50);
PROVIDE(esp_rom_spiflash_erase_sector = 0x40062ccc);
PROVIDE(esp_rom_spiflash_erase_block = 0x40062c4c);
PROVIDE(esp_rom_spiflash_erase_chip = 0x40062c14);
PROVIDE(esp_rom_spiflash_attach = 0x40062a6c);
PROVIDE(esp_rom_spiflash_config_param = 0x40063238);
PROVIDE(ets_efuse_get_spiconfig = 0x40008658);
PROVIDE(ets_delay_us = 0x40008534);
PROVIDE(software_reset = 0x4000824c);
