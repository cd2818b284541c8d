/* Placement of the ESP8266 stub. Code in IRAM; initialised data, bss and the
 * stack in user DRAM below the boot ROM's own data and stack (0x3FFFC000 and
 * up). The ROM's download mode receives every RAM block into its buffer at
 * 0x3FFFA000-0x3FFFBFFF, so what is downloaded (.text, .data) must stay out of
 * it; bss and the stack are not downloaded and may use it once the ROM has
 * jumped to the stub. The stack grows down from the top of the range. */
ENTRY(stub_entry)

MEMORY
{
  iram (rx) : ORIGIN = 0x40100000, LENGTH = 0x8000
  dram (rw) : ORIGIN = 0x3FFE8000, LENGTH = 0x14000
}

STUB_STACK_MIN = 0x1000;

SECTIONS
{
  .text : ALIGN(4)
  {
    /* All literal pools first, then pure code: keeps the code disassemblable
     * without help, which the build test relies on. */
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

