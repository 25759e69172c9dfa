#!/usr/bin/env python3
"""Post-build checks of the kernel and of module objects.

checkobj.py kernel KERNEL.img
checkobj.py module NAME.mod --kernel KERNEL.img [--dep DEP.mod ...]

Fails when an object needs a relocation the loader does not apply, has
static constructors, refers to C++ runtime support, exports a name without
the system's prefix, or needs a symbol that neither the kernel nor one of
its declared dependencies provides."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import elfsyms

OK_RELOCS = {'R_386_32', 'R_386_PC32'}
CTOR_SECTIONS = ('.init_array', '.ctors', '.fini_array', '.dtors', '.preinit_array')

def check_common(path, errors):
    for sec, typ in elfsyms.reloc_types(path):
        if typ not in OK_RELOCS:
            errors.append(f'relocation {typ} in {sec}')
    for name, typ, size in elfsyms.sections(path):
        if name.startswith(CTOR_SECTIONS) and size:
            errors.append(f'static constructors or destructors: section {name}')
        if name.startswith(('.eh_frame', '.gcc_except_table')):
            errors.append(f'unwind tables: section {name}')
    for name, bind, vis, ndx, typ in elfsyms.symbols(path):
        if name.startswith(('__cxa_', '__gxx_', '_Unwind_', '__stack_chk')) or name in ('_Znwj', '_ZdlPv', '_ZdlPvj'):
            errors.append(f'runtime support symbol {name}')

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('kind', choices=['kernel', 'module'])
    ap.add_argument('path')
    ap.add_argument('--kernel')
    ap.add_argument('--dep', action='append', default=[])
    a = ap.parse_args()
    errors = []
    check_common(a.path, errors)
    if a.kind == 'module':
        provided = elfsyms.exported(a.kernel)
        for d in a.dep:
            provided |= {n for n, b, v, x, t in elfsyms.symbols(d) if b == 'GLOBAL' and x != 'UND'}
        for name, bind, vis, ndx, typ in elfsyms.symbols(a.path):
            if not name or typ in ('SECTION', 'FILE'):
                continue
            if bind == 'GLOBAL' and ndx != 'UND' and not name.startswith('vesk_'):
                errors.append(f'global symbol without the vesk_ prefix: {name}')
            if ndx == 'UND' and name not in provided:
                errors.append(f'undefined symbol {name} is provided by neither the kernel nor a dependency')
    if errors:
        for e in errors:
            print(f'{a.path}: {e}', file=sys.stderr)
        sys.exit(1)

main()
