/* Image entry. The firmware calls the first byte of the code section with
   (image handle, system table) on the stack, cdecl. */
	.section .text.start,"ax",@progbits
	.code32
	.globl _start
_start:
	jmp	1f
	/* 80-byte header area: bytes 6 and 7 hold the compatibility version. */
	. = _start + 6
	.byte	4, 0
	. = _start + 80
1:	jmp	vesk_efi_main

	.section .note.GNU-stack,"",@progbits
