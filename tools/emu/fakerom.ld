/* Placement of the fake boot ROM: the ROM's 64 KB with its entries and
 * vectors, the implementations just above it, the register accessor
 * replacements above the stub's IRAM, data in the ROM's own system RAM. */
ENTRY(fakerom_reset)

MEMORY
{
  rom (rx) : ORIGIN = 0x40000000, LENGTH = 0x10000
  impl (rx) : ORIGIN = 0x40010000, LENGTH = 0x10000
  emu (rx) : ORIGIN = 0x40110000, LENGTH = 0x8000
  romdata (rw) : ORIGIN = 0x3FFFC000, LENGTH = 0x2000
}

SECTIONS
{
  .fakerom : { KEEP(*(.fakerom)) } > rom
  ASSERT(SIZEOF(.fakerom) == 0x10000, "the fake ROM must fill the ROM")

  .emu_text : ALIGN(4)
  {
    _emu_hw_start = .;
    *emu_hw.o(.literal .literal.* .text .text.*)
  } > emu
  ASSERT(_emu_hw_start == 0x40110000, "register accessors moved")

  .text : ALIGN(4)
  {
    *(.literal .literal.* .text .text.*)
  } > impl

  .data : ALIGN(4)
  {
    *(.rodata .rodata.* .data .data.*)
  } > romdata

  .bss (NOLOAD) : ALIGN(4)
  {
    *(.bss .bss.* COMMON)
  } > romdata

  .emu_check 0 (INFO) : { KEEP(*(.emu_check)) }

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) *(.xtensa.info) }
}
