#!/usr/bin/env python3
"""NTFS through vesk-emu: volumes made by mkntfs and filled through an
ntfs-3g FUSE mount, with edge-size, fragmented, sparse and compressed files,
long, deep, DOS and non-ASCII names, hard links that push a record into an
attribute list, an alternate data stream, and directories small enough for
the index root and large enough for index records. What crc and ls show is
compared with the tree that went in; damaged volumes give an error and
never hang. Needs root (the FUSE mount).

Run: python3 tests/fs/test_ntfs.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _emu import EMU, TOOL_ENV, EmuCase, ImageCopy, rand_bytes, read_file, tool  # noqa: E402

PATH_ENV = dict(TOOL_ENV, PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
TMP = None
LABEL = 'Vesk NTFS vol'
LONG_NAME = 'L' * 251 + '.txt'  # 255 UTF-16 units
DEEP = '/'.join('level %02d with spaces' % i for i in range(12))
BIG_DIR = 'many'
BIG_DIR_ENTRIES = 400
SPARSE_ISLANDS = 400


def crc(data):
    return '%08x' % zlib.crc32(data)


def ntfs_tool(*cmd):
    return tool(*cmd, env=PATH_ENV).decode(errors='replace')


def setUpModule():
    global TMP
    if not os.path.exists(EMU):
        raise unittest.SkipTest('%s not built' % EMU)
    if os.geteuid() != 0:
        raise unittest.SkipTest('needs root: fills the volume through an ntfs-3g mount')
    TMP = tempfile.mkdtemp(prefix='vesk-ntfs-')


def tearDownModule():
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)


class Mounted:
    """An ntfs-3g mount of IMAGE for the duration of a with block."""

    def __init__(self, image, *opts):
        self.image = image
        self.opts = list(opts)
        self.dir = os.path.join(TMP, 'mnt')

    def __enter__(self):
        os.makedirs(self.dir, exist_ok=True)
        ntfs_tool('ntfs-3g', *self.opts, self.image, self.dir)
        return self

    def __exit__(self, *exc):
        ntfs_tool('umount', self.dir)
        return False

    def path(self, p):
        return os.path.join(self.dir, p.lstrip('/'))


class Volume:
    """One volume made with mkntfs and filled through ntfs-3g."""
    made = None

    @classmethod
    def get(cls):
        if cls.made is None:
            cls.made = Volume()
        return cls.made

    def __init__(self):
        self.path = os.path.join(TMP, 'ntfs.img')
        with open(self.path, 'wb') as f:
            f.truncate(24 << 20)
        ntfs_tool('mkntfs', '-F', '-q', '-f', '-L', LABEL, self.path)
        self.files = {}
        self.dirs = ['/']
        with Mounted(self.path, '-o', 'compression') as m:
            self.fill(m)

    def put(self, m, path, data):
        parent = path.rsplit('/', 1)[0] or '/'
        if parent not in self.dirs:
            os.makedirs(m.path(parent), exist_ok=True)
            p = ''
            for part in parent.strip('/').split('/'):
                p += '/' + part
                if p not in self.dirs:
                    self.dirs.append(p)
        with open(m.path(path), 'wb') as f:
            f.write(data)
        self.files[path] = data

    def fill(self, m):
        for name, size in (('empty.bin', 0), ('one.bin', 1), ('resident.bin', 600),
                           ('cluster-1.bin', 4095), ('cluster.bin', 4096), ('cluster+1.bin', 4097),
                           ('big.bin', 3 * 1024 * 1024 + 7)):
            self.put(m, '/' + name, rand_bytes(name, size))
        self.put(m, '/hello.txt', b'Hello, NTFS!\n')
        # An alternate data stream: not part of the file's data.
        tool('setfattr', '-n', 'user.stream', '-v', 'not the main data', m.path('/hello.txt'))
        self.put(m, '/A long file name.txt', b'long and DOS name\n')
        tool('setfattr', '-n', 'system.ntfs_dos_name', '-v', 'ALONGF~1.TXT', m.path('/A long file name.txt'))
        self.put(m, '/' + LONG_NAME, b'255 units\n')
        self.put(m, '/Ünïcödé €.txt', b'non-ascii\n')
        self.put(m, '/日本語のファイル名.txt', b'cjk\n')
        self.put(m, '/smile 😀.txt', b'astral plane\n')
        self.put(m, '/' + DEEP + '/deep file.txt', b'at the bottom\n')
        self.put(m, '/small/only.txt', b'the index root holds this\n')
        for i in range(BIG_DIR_ENTRIES):
            self.put(m, '/%s/entry number %04d.txt' % (BIG_DIR, i), b'%d\n' % i)

        # Islands of data with holes between: sparse runs, and more runs than
        # one record holds, so $DATA spreads over extension records.
        sparse = bytearray()
        with open(m.path('/sparse.bin'), 'wb') as f:
            for i in range(SPARSE_ISLANDS):
                chunk = rand_bytes('island%d' % i, 4096)
                f.seek(i * 65536)
                f.write(chunk)
                sparse += bytes(i * 65536 - len(sparse)) + chunk
        self.files['/sparse.bin'] = bytes(sparse)

        # Hard links with long names overflow the record: an attribute list.
        self.put(m, '/linked.bin', rand_bytes('linked', 20000))
        for k in range(6):
            os.link(m.path('/linked.bin'), m.path('/link%d_' % k + 'x' * 240))
            self.files['/link%d_' % k + 'x' * 240] = self.files['/linked.bin']

        # A compressed file: written into a directory marked compressed.
        os.mkdir(m.path('/compressed'))
        tool('setfattr', '-h', '-v', '0x00000800', '-n', 'system.ntfs_attrib_be', m.path('/compressed'))
        with open(m.path('/compressed/text.txt'), 'wb') as f:
            f.write(b'compressible line\n' * 20000)

        # A fragmented file: fill the volume, free every other cluster, write.
        os.mkdir(m.path('/fill'))
        n = 0
        try:
            while n < 20000:
                with open(m.path('/fill/%d' % n), 'wb') as f:
                    f.write(b'f' * 4096)
                n += 1
        except OSError:
            pass
        for i in range(0, n, 2):
            os.unlink(m.path('/fill/%d' % i))
        self.put(m, '/fragmented.bin', rand_bytes('fragmented', 2 << 20))

    def mft_no(self, path):
        out = ntfs_tool('ntfsinfo', '-F', path, self.path)
        return int(re.search(r'Dumping Inode (\d+)', out).group(1))

    def runs(self, path):
        out = ntfs_tool('ntfsinfo', '-v', '-F', path, self.path)
        return int(re.search(r'Total runs: (\d+)', out).group(1)), out


class NtfsTest(EmuCase, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.vol = Volume.get()

    def test_volume_is_what_the_cases_claim(self):
        runs, _ = self.vol.runs('/fragmented.bin')
        self.assertGreater(runs, 10)
        _, info = self.vol.runs('/sparse.bin')
        self.assertIn('$ATTRIBUTE_LIST', info)
        self.assertGreater(len(re.findall(r'Dumping attribute \$DATA', info)), 1)
        info = ntfs_tool('ntfsinfo', '-F', '/linked.bin', self.vol.path)
        self.assertIn('$ATTRIBUTE_LIST', info)
        info = ntfs_tool('ntfsinfo', '-F', '/' + BIG_DIR, self.vol.path)
        self.assertIn('$INDEX_ALLOCATION', info)
        info = ntfs_tool('ntfsinfo', '-F', '/small', self.vol.path)
        self.assertNotIn('$INDEX_ALLOCATION', info)
        info = ntfs_tool('ntfsinfo', '-F', '/compressed/text.txt', self.vol.path)
        self.assertRegex(info, r'Attribute flags:\s+0x0001')

    def test_crc_of_every_file(self):
        paths = [p for p in sorted(self.vol.files) if not p.startswith('/%s/' % BIG_DIR)]
        paths += ['/%s/entry number %04d.txt' % (BIG_DIR, i) for i in (0, 1, 199, 399)]
        self.assertEqual(self.crcs(self.vol.path, paths), [crc(self.vol.files[p]) for p in paths])

    def test_ls_long_shows_sizes(self):
        lines = self.run_ok(self.vol.path, 'ls -l (hd0)/').splitlines()
        for p, data in self.vol.files.items():
            if p.count('/') == 1 and p.isascii():
                self.assertIn('%-12d%s' % (len(data), p[1:]), lines)
        for d in ('small', BIG_DIR, 'level 00 with spaces'):
            self.assertIn('%-12s%s/' % ('DIR', d), lines)

    def test_directories_small_and_large(self):
        names = self.run_ok(self.vol.path, 'ls (hd0)/%s' % BIG_DIR)
        got = re.findall(r'entry number \d{4}\.txt', names)
        self.assertEqual(sorted(got), ['entry number %04d.txt' % i for i in range(BIG_DIR_ENTRIES)])
        self.assertEqual(self.run_ok(self.vol.path, 'ls (hd0)/small').split(), ['only.txt'])

    def test_long_and_dos_names(self):
        body = self.run_ok(self.vol.path, 'ls (hd0)/')
        self.assertEqual(body.count('A long file name.txt'), 1)
        self.assertNotIn('ALONGF~1.TXT', body)
        # Win32 names are found whatever their case; POSIX ones keep theirs.
        self.assertEqual(self.crcs(self.vol.path, ['/a LONG file NAME.TXT']),
                         [crc(self.vol.files['/A long file name.txt'])])
        self.run_error(self.vol.path, 'cat (hd0)/HELLO.TXT', 'file not found')

    def test_boot_file_starts_at_cluster_zero(self):
        body = self.run_ok(self.vol.path, "hexdump -n 16 '(hd0)/$Boot'")
        self.assertIn(' '.join('%02x' % b for b in read_file(self.vol.path)[:8]), body)

    def test_device_information(self):
        serial = struct.unpack_from('<Q', read_file(self.vol.path), 72)[0]
        body = self.run_ok(self.vol.path, 'ls (hd0)')
        self.assertIn('Device hd0: Filesystem type ntfs, Label %s, UUID %016x\n' % (LABEL, serial), body)
        blkid = tool('blkid', '-o', 'value', '-s', 'UUID', self.vol.path, env=PATH_ENV).decode().strip()
        self.assertEqual(blkid.lower(), '%016x' % serial)

    def test_compressed_file_needs_the_decompressor(self):
        self.run_error(self.vol.path, 'crc (hd0)/compressed/text.txt', 'ntfscomp module not loaded')


class Record:
    """One MFT record of an image: the update sequence undone for editing."""

    def __init__(self, img, no):
        self.img = img
        bs = img.peek(0, 512)
        bps, spc = struct.unpack_from('<HB', bs, 11)
        mft_lcn = struct.unpack_from('<Q', bs, 48)[0]
        self.at = mft_lcn * bps * spc + no * 1024
        self.data = bytearray(img.peek(self.at, 1024))
        usa, count = struct.unpack_from('<HH', self.data, 4)
        self.usa, self.count = usa, count
        for i in range(1, count):
            self.data[i * 512 - 2:i * 512] = self.data[usa + 2 * i:usa + 2 * i + 2]

    def attrs(self):
        """(offset, type) of every attribute."""
        pos = struct.unpack_from('<H', self.data, 20)[0]
        out = []
        while struct.unpack_from('<I', self.data, pos)[0] != 0xffffffff:
            out.append((pos, struct.unpack_from('<I', self.data, pos)[0]))
            pos += struct.unpack_from('<I', self.data, pos + 4)[0]
        return out

    def attr(self, type_):
        return [p for p, t in self.attrs() if t == type_][0]

    def write(self):
        out = bytearray(self.data)
        for i in range(1, self.count):
            out[self.usa + 2 * i:self.usa + 2 * i + 2] = out[i * 512 - 2:i * 512]
            out[i * 512 - 2:i * 512] = out[self.usa:self.usa + 2]
        self.img.poke(self.at, bytes(out))


def changed_image(src):
    return ImageCopy(src, os.path.join(TMP, 'changed.img'))


class ChangedVolumeTest(EmuCase, unittest.TestCase):
    """What no tool writes on purpose: each reads right or gives a clear error."""

    @classmethod
    def setUpClass(cls):
        cls.vol = Volume.get()

    def record(self, path):
        img = changed_image(self.vol.path)
        return img, Record(img, self.vol.mft_no(path))

    def test_bytes_past_the_initialized_size_read_as_zeros(self):
        img, rec = self.record('/big.bin')
        at = rec.attr(0x80)
        struct.pack_into('<Q', rec.data, at + 56, 5000)
        rec.write()
        data = self.vol.files['/big.bin']
        self.assertEqual(self.crcs(img.path, ['/big.bin']), [crc(data[:5000] + bytes(len(data) - 5000))])

    def test_record_sizes(self):
        for value, ok in ((0xf6, True), (0xf4, False), (0x01, False)):
            with self.subTest(value=value):
                img = changed_image(self.vol.path)
                img.poke(64, bytes([value]))
                if ok:
                    self.run_ok(img.path, 'ls (hd0)/')
                else:
                    self.run_error(img.path, 'ls (hd0)/', 'unknown filesystem')

    def test_damage_gives_errors(self):
        def zero_length_attribute(rec):
            struct.pack_into('<I', rec.data, rec.attrs()[1][0] + 4, 0)

        def run_past_the_volume(rec):
            at = rec.attr(0x80)
            pairs = at + struct.unpack_from('<H', rec.data, at + 32)[0]
            hdr = rec.data[pairs]
            n, off = hdr & 0xf, hdr >> 4
            rec.data[pairs + 1 + n:pairs + 1 + n + off] = b'\xff' * (off - 1) + b'\x7f'

        def encrypted(rec):
            at = rec.attr(0x80)
            struct.pack_into('<H', rec.data, at + 12, 0x4000)

        def fixup_mismatch(rec):
            rec.write()
            rec.img.poke(rec.at + 510, b'\x12\x34')

        def bad_index_entry(rec):
            at = rec.attr(0x90)
            value = at + struct.unpack_from('<H', rec.data, at + 20)[0]
            first = value + 16 + struct.unpack_from('<I', rec.data, value + 16)[0]
            struct.pack_into('<H', rec.data, first + 8, 0)

        def bitmap_past_the_allocation(rec):
            at = rec.attr(0xb0)
            value = at + struct.unpack_from('<H', rec.data, at + 20)[0]
            rec.data[value:value + 8] = b'\xff' * 8

        cases = [
            ('attribute of length 0', '/hello.txt', zero_length_attribute, 'cat (hd0)/hello.txt',
             'invalid attribute'),
            ('run past the volume', '/big.bin', run_past_the_volume, 'crc (hd0)/big.bin',
             'run outside the volume'),
            ('encrypted data', '/big.bin', encrypted, 'crc (hd0)/big.bin',
             'encrypted attributes are not supported'),
            ('update sequence mismatch', '/big.bin', fixup_mismatch, 'crc (hd0)/big.bin',
             'Fixup signature not match'),
            ('index entry of length 0', '/small', bad_index_entry, 'ls (hd0)/small', 'invalid index entry'),
            ('bitmap past the allocation', '/' + BIG_DIR, bitmap_past_the_allocation,
             'ls (hd0)/' + BIG_DIR, 'index record outside $INDEX_ALLOCATION'),
        ]
        for what, path, damage, command, message in cases:
            with self.subTest(damage=what):
                img, rec = self.record(path)
                damage(rec)
                if what != 'update sequence mismatch':
                    rec.write()
                self.run_error(img.path, command, message)

    def test_damaged_mft_record_zero(self):
        img = changed_image(self.vol.path)
        rec = Record(img, 0)
        rec.write()
        img.poke(rec.at + 1022, b'\x00\x00')
        self.run_error(img.path, 'ls (hd0)/', 'unknown filesystem')


if __name__ == '__main__':
    unittest.main(verbosity=2)
