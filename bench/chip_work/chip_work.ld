/* The measuring program: code in the range the fake ROM's implementation uses
 * (QEMU's lx106 counts instructions wherever they are), data in user DRAM, the
 * stack in the ROM's own data range. */
ENTRY(chip_work_entry)

MEMORY
{
  code (rx) : ORIGIN = 0x40010000, LENGTH = 0x10000
  dram (rw) : ORIGIN = 0x3FFE8000, LENGTH = 0x14000
  stack (rw) : ORIGIN = 0x3FFFC000, LENGTH = 0x2000
}

SECTIONS
{
  .text : ALIGN(4)
  {
    KEEP(*(.entry.literal))
    *(.literal .literal.*)
    . = ALIGN(4);
    KEEP(*(.entry.text))
    *(.text .text.*)
  } > code

  .data : ALIGN(4)
  {
    *(.rodata .rodata.* .data .data.*)
  } > dram

  .bss (NOLOAD) : ALIGN(16)
  {
    *(.bss .bss.* COMMON)
  } > dram

  _stack_top = ORIGIN(stack) + LENGTH(stack);

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) *(.xtensa.info) }
}
