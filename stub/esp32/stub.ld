/* Placement of the ESP32 stub. Code in internal IRAM above the vector area
 * (0x40080400..), which the ROM loader leaves alone: its own data and stacks
 * are at 0x3FFAE000-0x3FFAE6E0 and 0x3FFE0000-0x3FFE7E30. Initialised data,
 * bss and the stack in DRAM 0x3FFC0000-0x3FFDFFFF, below the ROM's data; the
 * stack grows down from 0x3FFE0000. IRAM takes only aligned word accesses, so
 * everything read as bytes or half-words (.rodata) lives in DRAM. */
ENTRY(stub_entry)

MEMORY
{
  iram (rx) : ORIGIN = 0x40080400, LENGTH = 0xFC00
  dram (rw) : ORIGIN = 0x3FFC0000, LENGTH = 0x20000
}

/* ROM functions run on the stub's stack too. */
STUB_STACK_MIN = 0x2000;

SECTIONS
{
  .text : ALIGN(4)
  {
    /* All literal pools first (L32R reaches back up to 256 KB), then pure
     * code: keeps the code disassemblable without help, which the build test
     * relies on. */
    KEEP(*(.entry.literal))
    *(.literal .literal.*)
    . = ALIGN(4);
    _code_start = .;
    KEEP(*(.entry.text))
    *(.text .text.*)
    . = ALIGN(4);
  } > iram

  .data : ALIGN(4)
  {
    *(.rodata .rodata.* .data .data.*)
    . = ALIGN(4);
  } > dram

  .bss (NOLOAD) : ALIGN(16)
  {
    _bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    _bss_end = .;
  } > dram

  _stack_top = ORIGIN(dram) + LENGTH(dram);
  ASSERT(_stack_top - _bss_end >= STUB_STACK_MIN, "no room left for the stack")

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) *(.xtensa.info) }
}
