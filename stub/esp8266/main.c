/* ESP8266 stub main: clears bss, takes over the UART receive interrupt and runs
 * the core's loop forever. Entered from entry.S on the stub's own stack. */
#include "hw_regs.h"
#include "rom.h"
#include "stub_core.h"

extern uint32_t _bss_start[];
extern uint32_t _bss_end[];

void hal_esp8266_start(struct stub_core* c);
void stub_main(void);

static struct stub_core core;

/* PS with interrupts enabled: user vector mode, level 0. */
#define PS_RUNNING 0x20u

void stub_main(void)
{
    uint32_t* p;
    for (p = _bss_start; p < _bss_end; p++)
        *p = 0;
    ets_wdt_disable();
    stub_core_init(&core, 0);
    /* The ROM loader may configure the flash pins only inside its own flash
     * commands, which need not have run yet. */
    spi_flash_attach();
    /* The flash size the ROM assumes in download mode is unknown: allow the
     * largest ESP8266 flash until the host sets the real parameters. */
    SPIParamCfg(0, 16u << 20, 65536u, 4096u, 256u, 0xFFFFu);
    hal_esp8266_start(&core);
    hw_irq_restore(PS_RUNNING);
    stub_core_greet(&core);
    for (;;)
        stub_core_poll(&core);
}
