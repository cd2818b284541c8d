/* Placement of the ESP8266 stub. Code in IRAM; initialised data, bss and the
 * stack in user DRAM, which the boot ROM's download mode leaves alone (it keeps
 * its own data and stack in 0x3FFFC000 and up). The stack grows down from the
 * top of that range. */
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

