/* The kernel as linked before vesk-mkimage turns it into a PE32 image.
   Linked at 0 with the first page left for the PE headers; sections are
   page aligned so they map 1:1 onto PE sections. --emit-relocs keeps the
   absolute relocations that become the PE base relocations. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
SECTIONS
{
  . = 0x1000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) }
  . = ALIGN(0x1000);
  .data : { *(.rodata .rodata.*) *(.data .data.*) }
  . = ALIGN(0x1000);
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.dynamic) }
}
