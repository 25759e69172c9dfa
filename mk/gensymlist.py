#!/usr/bin/env python3
"""Generates the kernel's exported symbol table from its objects.

Every definition whose declaration is marked for export (default
visibility) is listed, sorted by name, ended by a pair of nulls."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import elfsyms

names = sorted(elfsyms.exported(sys.argv[1]))
print('\t.section .rodata.symnames,"a",@progbits')
for i, n in enumerate(names):
    print(f'.Lname{i}:\t.asciz "{n}"')
print('\t.section .rodata.symtab,"a",@progbits')
print('\t.balign 4')
print('\t.globl vesk_exported_symbols')
print('\t.hidden vesk_exported_symbols')
print('vesk_exported_symbols:')
for i, n in enumerate(names):
    print(f'\t.long .Lname{i}, {n}')
print('\t.long 0, 0')
print('\t.section .note.GNU-stack,"",@progbits')
