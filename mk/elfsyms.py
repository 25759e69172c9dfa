"""Reads ELF symbol and relocation tables through binutils' readelf."""
import re
import subprocess

def symbols(path):
    """Yields (name, bind, vis, ndx, type) for each symbol of PATH."""
    out = subprocess.run(['readelf', '-sW', path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(':') or not f[0][:-1].isdigit():
            continue
        num, value, size, typ, bind, vis, ndx = f[:7]
        name = f[7] if len(f) > 7 else ''
        yield name, bind, vis, ndx, typ

def reloc_types(path):
    """Yields (section, type) for each relocation of PATH."""
    out = subprocess.run(['readelf', '-rW', path], check=True, capture_output=True, text=True).stdout
    section = None
    for line in out.splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        f = line.split()
        if section and len(f) >= 3 and re.fullmatch(r'[0-9a-f]{8}', f[0]):
            yield section, f[2]

def sections(path):
    """Yields (name, type, size) for each section of PATH."""
    out = subprocess.run(['readelf', '-SW', path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = re.match(r'\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)', line)
        if m:
            yield m.group(1), m.group(2), int(m.group(3), 16)

# Names compiled code calls without the system's prefix.
COMPILER_NAMES = {'memcpy', 'memmove', 'memset', 'memcmp',
                  '__udivdi3', '__umoddi3', '__divdi3', '__moddi3'}

def exported(path):
    """The kernel's exported names: global, default-visibility definitions."""
    names = set()
    for name, bind, vis, ndx, typ in symbols(path):
        if bind in ('GLOBAL', 'WEAK') and vis == 'DEFAULT' and ndx != 'UND' and typ != 'SECTION':
            if name.startswith('vesk_') or name in COMPILER_NAMES:
                names.add(name)
    return names
