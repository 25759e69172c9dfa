#!/usr/bin/env python3
"""Writes the assembly for a module's .modname and .moddeps sections."""
import sys

name, deps = sys.argv[1], sys.argv[2:]
print('\t.section .modname,"",@progbits')
print(f'\t.asciz "{name}"')
if deps:
    print('\t.section .moddeps,"",@progbits')
    for d in deps:
        print(f'\t.asciz "{d}"')
print('\t.section .note.GNU-stack,"",@progbits')
