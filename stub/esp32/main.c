/* ESP32 stub main: clears bss, attaches the flash, and runs the core's loop
 * forever. Entered from entry.S on the stub's own stack, interrupts masked. */
#include "rom.h"
#include "stub_core.h"

extern uint32_t _bss_start[];
extern uint32_t _bss_end[];

void hal_esp32_start(struct stub_core* c);
void stub_main(void);

static struct stub_core core;

void stub_main(void)
{
    static const uint32_t no_args[6];
    uint32_t attach[6] = { 0, 0, 0, 0, 0, 0 };
    /* The flash size the ROM assumes in download mode is unknown: allow the
     * largest ESP32 flash until the host sets the real parameters. */
    static const uint32_t params[6] = { 0, 16u << 20, 65536u, 4096u, 256u, 0xFFFFu };
    uint32_t* p;
    for (p = _bss_start; p < _bss_end; p++)
        *p = 0;
    stub_core_init(&core, 0);
    /* The ROM loader may set up the flash pins only inside its own flash
     * commands, which need not have run yet. The host attaches again with
     * its own pin choice. */
    attach[0] = rom_call((uint32_t)(uintptr_t)ets_efuse_get_spiconfig, no_args);
    rom_call((uint32_t)(uintptr_t)esp_rom_spiflash_attach, attach);
    rom_call((uint32_t)(uintptr_t)esp_rom_spiflash_config_param, params);
    hal_esp32_start(&core);
    stub_core_greet(&core);
    for (;;)
        stub_core_poll(&core);
}
