#!/usr/bin/env python3
"""Tests of vesk-mkimage against the build's kernel and test modules.

test_mkimage.py [BUILD]   (default: $VESK_BUILD, $BUILD or "build";
                           the tool: $VESK_MKIMAGE or BUILD/bin/vesk-mkimage)

Checks the PE32 image through binutils (objdump -x), the base relocations
against the kernel's own R_386_32 relocations, the module archive in the
"mods" section, and the errors for bad input."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
MKIMAGE = os.environ.get('VESK_MKIMAGE')
if len(sys.argv) > 1 and not sys.argv[1].startswith('-'):
    BUILD = sys.argv.pop(1)
    MKIMAGE = None
MKIMAGE = MKIMAGE or os.path.join(BUILD, 'bin', 'vesk-mkimage')
MODDIR = os.path.join(BUILD, 'i386-efi')
TEST_MODDIR = os.path.join(BUILD, 'test-modules')
TEST_MODULES = ['testmod_a', 'testmod_b', 'testmod_c']


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def pe_sections(image):
    """(name, virtual size, rva, raw offset, raw size) of each section."""
    lfanew = struct.unpack_from('<I', image, 0x3c)[0]
    nsec, = struct.unpack_from('<H', image, lfanew + 6)
    optsize, = struct.unpack_from('<H', image, lfanew + 20)
    table = lfanew + 24 + optsize
    out = []
    for i in range(nsec):
        name, vsize, rva, rawsize, rawoff = struct.unpack_from('<8sIIII', image, table + 40 * i)
        out.append((name.rstrip(b'\0').decode(), vsize, rva, rawoff, rawsize))
    return out


def mods_area(image):
    for name, vsize, rva, rawoff, rawsize in pe_sections(image):
        if name == 'mods':
            return image[rawoff:rawoff + min(vsize, rawsize)]
    raise AssertionError('no mods section')


def parse_archive(area):
    """The objects of a module archive as (type, unused bytes, object bytes)."""
    magic, offset, size = struct.unpack_from('<4sII', area, 0)
    assert magic == b'mimg', magic
    assert offset == 12 and size == len(area), (offset, size, len(area))
    objs, pos = [], offset
    while pos < size:
        typ, unused, objsize = struct.unpack_from('<B7sI', area, pos)
        assert objsize >= 12 and pos + objsize <= size
        objs.append((typ, unused, area[pos + 12:pos + objsize]))
        pos += objsize
    return objs


def kernel_highlow(kernel):
    """Addresses of the kernel's R_386_32 relocations against non-absolute
    symbols in loaded sections (what must become PE base relocations)."""
    syms = {}
    for line in run('readelf', '-sW', kernel).stdout.splitlines():
        f = line.split()
        if len(f) >= 7 and f[0].endswith(':') and f[0][:-1].isdigit():
            syms[int(f[0][:-1])] = f[6]
    alloc = set()
    for line in run('readelf', '-SW', kernel).stdout.splitlines():
        m = re.match(r'\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+'
                     r'[0-9a-f]+\s+(\S*)', line)
        if m and 'A' in m.group(3):
            alloc.add(m.group(2))
    out = set()
    out_text = run('readelf', '-rW', kernel).stdout
    section = None
    for line in out_text.splitlines():
        m = re.match(r"Relocation section '\.rel(\S+)'", line)
        if m:
            section = m.group(1)
            continue
        f = line.split()
        if section in alloc and len(f) >= 3 and re.fullmatch(r'[0-9a-f]{8}', f[0]):
            if f[2] == 'R_386_32' and syms[int(f[1], 16) >> 8] != 'ABS':
                out.add(int(f[0], 16))
    return out


def patch_string(data, section, old, new):
    """Replaces the string OLD (NUL-terminated, same length as NEW) at the
    start of the ELF section SECTION."""
    assert len(old) == len(new)
    shoff, = struct.unpack_from('<I', data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 46)
    def shdr(i):
        return struct.unpack_from('<IIIIII', data, shoff + i * shentsize)
    names_off = shdr(shstrndx)[4]
    for i in range(shnum):
        name, typ, flags, addr, off, size = shdr(i)
        end = data.index(b'\0', names_off + name)
        if data[names_off + name:end] == section.encode():
            assert data[off:off + len(old) + 1] == old + b'\0', (section, old)
            return data[:off] + new + data[off + len(old):]
    raise AssertionError('no section ' + section)


def rename(data, name, dep):
    """A copy of a one-dependency module with its name and dependency replaced."""
    data = patch_string(data, '.modname', b'testmod_b', name.ljust(9, b'\0'))
    return patch_string(data, '.moddeps', b'testmod_a', dep.ljust(9, b'\0'))


class MkimageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='vesk-mkimage-test.')
        cls.moddir = os.path.join(cls.tmp, 'mods')
        os.mkdir(cls.moddir)
        shutil.copy(os.path.join(MODDIR, 'kernel.img'), cls.moddir)
        for m in TEST_MODULES:
            shutil.copy(os.path.join(TEST_MODDIR, m + '.mod'), cls.moddir)
        cls.kernel = os.path.join(cls.moddir, 'kernel.img')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def mkimage(self, *modules, moddir=None):
        out = os.path.join(self.tmp, 'vesk.efi')
        if os.path.exists(out):
            os.remove(out)
        r = run(MKIMAGE, '-o', out, '-d', moddir or self.moddir, *modules)
        return r, out

    def build(self, *modules):
        r, out = self.mkimage(*modules)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def test_pe_headers_as_binutils_reads_them(self):
        image = self.build('testmod_c')
        r = run('objdump', '-x', image)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, '')
        dump = r.stdout
        self.assertIn('file format pei-i386', dump)
        self.assertRegex(dump, r'Magic\s+010b\s+\(PE32\)')
        self.assertRegex(dump, r'Subsystem\s+0000000a\s+\(EFI application\)')
        self.assertRegex(dump, r'ImageBase\s+00000000')
        self.assertRegex(dump, r'SectionAlignment\s+00001000')
        self.assertNotIn('RELOCS_STRIPPED', dump)

        # The entry point is _start, the first byte of the code section.
        start = None
        for line in run('readelf', '-sW', self.kernel).stdout.splitlines():
            f = line.split()
            if len(f) >= 8 and f[7] == '_start':
                start = int(f[1], 16)
        self.assertIsNotNone(start)
        entry = int(re.search(r'AddressOfEntryPoint\s+([0-9a-f]+)', dump).group(1), 16)
        self.assertEqual(entry, start)
        text = re.search(r'^\s*\d+\s+\.text\s+[0-9a-f]+\s+([0-9a-f]+)', dump, re.M)
        self.assertEqual(int(text.group(1), 16), start)
        self.assertRegex(dump, r'\n\s*\d+\s+mods\s+[0-9a-f]+\s+[0-9a-f]+')
        names = [s[0] for s in pe_sections(read(image))]
        self.assertEqual(names[-2:], ['mods', '.reloc'])
        self.assertIn('.text', names)

        # Base relocations: exactly the kernel's absolute words.
        reloc_dir = re.search(r'Entry 5 ([0-9a-f]+) ([0-9a-f]+) Base Relocation Directory', dump)
        self.assertIsNotNone(reloc_dir)
        self.assertNotEqual(int(reloc_dir.group(2), 16), 0)
        fixups = {int(m.group(1), 16)
                  for m in re.finditer(r'reloc\s+\d+\s+offset\s+[0-9a-f]+\s+\[([0-9a-f]+)\]\s+HIGHLOW',
                                       dump)}
        expected = kernel_highlow(self.kernel)
        self.assertTrue(expected)
        self.assertEqual(fixups, expected)

    def test_archive_holds_modules_in_dependency_order(self):
        cases = [
            (['testmod_c'], TEST_MODULES),
            (['testmod_b', 'testmod_a'], ['testmod_a', 'testmod_b']),
            (['testmod_a', 'testmod_c', 'testmod_b'], TEST_MODULES),
            ([], []),
        ]
        for named, order in cases:
            with self.subTest(named=named):
                objs = parse_archive(mods_area(read(self.build(*named))))
                self.assertEqual([o[2] for o in objs],
                                 [read(os.path.join(self.moddir, m + '.mod')) for m in order])
                for typ, unused, _ in objs:
                    self.assertEqual(typ, 0)
                    self.assertEqual(unused, bytes(7))

    def test_bad_input_fails_with_status_1(self):
        bad = os.path.join(self.tmp, 'bad')
        os.mkdir(bad)
        shutil.copy(self.kernel, bad)
        b = read(os.path.join(self.moddir, 'testmod_b.mod'))
        # testmod_x needs testmod_y needs testmod_x.
        files = {
            'testmod_x.mod': rename(b, b'testmod_x', b'testmod_y'),
            'testmod_y.mod': rename(b, b'testmod_y', b'testmod_x'),
            'self.mod': rename(b, b'self', b'self'),
            'short.mod': b[:40],
            'garbage.mod': b'\x7fELF' + bytes(100),
            'other.mod': b,
            'nodep.mod': rename(b, b'nodep', b'testmod_q'),
        }
        for name, data in files.items():
            with open(os.path.join(bad, name), 'wb') as f:
                f.write(data)
        cases = [
            (['testmod_nosuch'], "`testmod_nosuch' is not a module: cannot read"),
            (['testmod_a.mod'], "`testmod_a.mod' is not a module name (name modules without \".mod\")"),
            (['../bad/other'], "`../bad/other' is not a module name"),
            ([''], "`' is not a module name"),
            (['nodep'], 'testmod_q'),
            (['testmod_x'], 'cycle'),
            (['self'], 'cycle'),
            (['short'], 'short.mod'),
            (['garbage'], 'garbage.mod'),
            (['other'], 'does not match'),
        ]
        for modules, message in cases:
            with self.subTest(modules=modules):
                r, out = self.mkimage(*modules, moddir=bad)
                self.assertEqual(r.returncode, 1)
                self.assertIn('error:', r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))

        r, out = self.mkimage('testmod_a', moddir=os.path.join(self.tmp, 'nowhere'))
        self.assertEqual(r.returncode, 1)
        self.assertIn('kernel.img: No such file or directory', r.stderr)

    def test_command_line_forms_and_usage_errors(self):
        out = os.path.join(self.tmp, 'forms.efi')
        want = read(self.build('testmod_c'))
        for args in (['-o' + out, '-d' + self.moddir], ['--output=' + out, '--directory=' + self.moddir],
                     ['--output', out, '--directory', self.moddir], ['-d', self.moddir, '-o', out, '--']):
            with self.subTest(args=args):
                if os.path.exists(out):
                    os.remove(out)
                r = run(MKIMAGE, *args, 'testmod_c')
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(out), want)
        # A bad command line: one line naming the fault, status 2, no help text.
        for args in ([], ['-o', out], ['--frob', '-o', out, '-d', self.moddir], ['-o']):
            with self.subTest(args=args):
                r = run(MKIMAGE, *args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn('--help', r.stderr)
        r = run(MKIMAGE, '--help')
        self.assertEqual(r.returncode, 0)
        self.assertIn('Usage:', r.stdout)
        r = run(MKIMAGE, '--version')
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r'^vesk-mkimage \(vesk\) \S+\n$')

    def test_write_errors_name_the_reason_and_keep_the_old_image(self):
        image = self.build('testmod_a')
        before = read(image)
        blocker = os.path.join(self.tmp, 'a-file')
        with open(blocker, 'w') as f:
            f.write('x')
        r = run(MKIMAGE, '-o', os.path.join(blocker, 'vesk.efi'), '-d', self.moddir)
        self.assertEqual(r.returncode, 1)
        self.assertIn('cannot write %s/vesk.efi: Not a directory' % blocker, r.stderr)
        # A failure after the image was built (a bad module) leaves it alone.
        r = run(MKIMAGE, '-o', image, '-d', self.moddir, 'testmod_nosuch')
        self.assertEqual(r.returncode, 1)
        self.assertIn('No such file or directory', r.stderr)
        self.assertEqual(read(image), before)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith('.tmp')], [])

    def test_warns_without_a_filesystem_module(self):
        out = os.path.join(self.tmp, 'fs.efi')
        r = run(MKIMAGE, '-o', out, '-d', self.moddir, 'testmod_a')
        self.assertEqual(r.returncode, 0)
        self.assertIn('warning: the image holds no filesystem module', r.stderr)
        r = run(MKIMAGE, '-o', out, '-d', MODDIR, 'fat', 'ls')
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, '')


if __name__ == '__main__':
    result = unittest.main(exit=False, verbosity=2).result
    bad = len(result.failures) + len(result.errors)
    print(f'test_mkimage: {result.testsRun - bad} passed, {bad} failed')
    sys.exit(1 if bad or not result.testsRun else 0)
