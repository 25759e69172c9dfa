#!/usr/bin/env python3
"""The build's full image and the autoload lists beside the modules: the
image holds every module of the full list in mk/modules.mk that exists,
each after what it needs, and command.lst, fs.lst and handler.lst name
what the modules register.

test_image.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
EFI = os.path.join(BUILD, 'i386-efi')
MODLISTS = os.path.join(BUILD, 'host', 'vesk-modlists')


def slurp(path, mode='r'):
    with open(path, mode) as f:
        return f.read()


def modules_mk():
    """(every module, the full image's list) as mk/modules.mk declares them."""
    text = slurp(os.path.join(REPO, 'mk', 'modules.mk')).replace('\\\n', ' ')
    modules = set()
    for m in re.finditer(r'^MODULES \+= (.*)$', text, re.M):
        modules.update(m.group(1).split())
    full = re.search(r'^FULL_IMAGE_MODULES := (.*)$', text, re.M).group(1).split()
    return modules, full


def section(obj, wanted):
    """The contents of section WANTED of an ELF32 object, or None."""
    shoff, = struct.unpack_from('<I', obj, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', obj, 0x2e)
    def hdr(i):
        return struct.unpack_from('<IIIIII', obj, shoff + i * shentsize)
    names = hdr(shstrndx)
    for i in range(shnum):
        name, _, _, _, off, size = hdr(i)
        n = obj[names[4] + name:obj.index(b'\0', names[4] + name)].decode()
        if n == wanted:
            return obj[off:off + size]
    return None


def image_modules(path):
    """(name, deps) of each object of the image's module archive, in order."""
    image = slurp(path, 'rb')
    lfanew, = struct.unpack_from('<I', image, 0x3c)
    nsec, = struct.unpack_from('<H', image, lfanew + 6)
    optsize, = struct.unpack_from('<H', image, lfanew + 20)
    for i in range(nsec):
        name, vsize, rva, rawsize, rawoff = struct.unpack_from('<8sIIII', image, lfanew + 24 + optsize + 40 * i)
        if name.rstrip(b'\0') == b'mods':
            area = image[rawoff:rawoff + vsize]
    magic, offset, size = struct.unpack_from('<4sII', area, 0)
    assert magic == b'mimg'
    out, pos = [], offset
    while pos < size:
        objsize, = struct.unpack_from('<I', area, pos + 8)
        obj = area[pos + 12:pos + objsize]
        deps = section(obj, '.moddeps')
        out.append((section(obj, '.modname').rstrip(b'\0').decode(),
                    [d.decode() for d in deps.split(b'\0') if d] if deps else []))
        pos += objsize
    return out


class FullImage(unittest.TestCase):
    def test_holds_the_full_list_that_exists_in_dependency_order(self):
        modules, full = modules_mk()
        self.assertEqual(len(full), 50)
        self.assertEqual(len(set(full)), 50)
        got = image_modules(os.path.join(EFI, 'vesk.efi'))
        names = [n for n, _ in got]
        self.assertEqual(sorted(names), sorted(m for m in full if m in modules))
        for i, (name, deps) in enumerate(got):
            for d in deps:
                self.assertIn(d, names[:i], '%s needs %s first' % (name, d))


class Lists(unittest.TestCase):
    def lines(self, name):
        return slurp(os.path.join(EFI, name)).splitlines()

    def test_command_list(self):
        lines = self.lines('command.lst')
        modules, _ = modules_mk()
        commands = {}
        for line in lines:
            m = re.fullmatch(r'(\*?)([^\s:*]+): (\S+)', line)
            self.assertIsNotNone(m, line)
            self.assertIn(m.group(3), modules, line)
            self.assertNotIn(m.group(2), commands, 'listed twice: ' + line)
            commands[m.group(2)] = (m.group(1), m.group(3))
        self.assertEqual([l.lstrip('*') for l in lines], sorted(l.lstrip('*') for l in lines))
        # Plain commands and the priority ones (extended commands, cat).
        for cmd, want in [('gptsync', ('', 'gptsync')), ('lspci', ('', 'lspci')),
                          ('read_dword', ('', 'memrw')), ('loadfont', ('', 'font')),
                          ('date', ('', 'date')), ('hexdump', ('*', 'hexdump')), ('ls', ('*', 'ls'))]:
            self.assertEqual(commands.get(cmd), want, cmd)
        self.assertNotIn('testmod', ' '.join(lines))

    def test_fs_and_handler_lists(self):
        fs = self.lines('fs.lst')
        self.assertIn('fat', fs)
        self.assertEqual(fs, sorted(set(fs)))
        for line in self.lines('handler.lst'):
            self.assertRegex(line, r'^[a-z_]+\.[^\s:]+: \S+$')

    def test_lists_tool_errors(self):
        with tempfile.TemporaryDirectory() as out:
            r = subprocess.run([MODLISTS, '-d', EFI, '-o', out, 'fat', 'no_such_module'],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn('no_such_module.mod', r.stderr)
            self.assertEqual(os.listdir(out), [])
            r = subprocess.run([MODLISTS, '-d', EFI], capture_output=True, text=True)
            self.assertEqual(r.returncode, 2)
            r = subprocess.run([MODLISTS, '-d', EFI, '-o', out, 'gptsync', 'fat'],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(slurp(os.path.join(out, 'command.lst')), 'gptsync: gptsync\n')
            self.assertEqual(slurp(os.path.join(out, 'fs.lst')), 'fat\n')


if __name__ == '__main__':
    unittest.main(verbosity=2)
