#!/usr/bin/env python3
"""Rewrites R_386_PLT32 relocations of an ELF32 relocatable object into
R_386_PC32, in place: without a PLT they mean the same, and the module
loader knows only R_386_32 and R_386_PC32 (clang emits PLT32 for calls)."""
import struct
import sys

R_386_PC32, R_386_PLT32, SHT_REL = 2, 4, 9
with open(sys.argv[1], 'r+b') as f:
    elf = bytearray(f.read())
    shoff, = struct.unpack_from('<I', elf, 32)
    shentsize, shnum = struct.unpack_from('<HH', elf, 46)
    for i in range(shnum):
        sh = shoff + i * shentsize
        typ, = struct.unpack_from('<I', elf, sh + 4)
        if typ != SHT_REL:
            continue
        off, size, _, _, _, entsize = struct.unpack_from('<IIIIII', elf, sh + 16)
        for r in range(off, off + size, entsize or 8):
            if elf[r + 4] == R_386_PLT32:
                elf[r + 4] = R_386_PC32
    f.seek(0)
    f.write(elf)
