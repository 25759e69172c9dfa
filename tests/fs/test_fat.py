#!/usr/bin/env python3
"""FAT12/16/32 through vesk-emu: images made by mkfs.vfat, mtools, sfdisk and
sgdisk; what ls, cat, cmp, hexdump and crc show is compared with the files
that went in. Damaged volumes must give an error and never hang or crash.

Run: python3 tests/fs/test_fat.py   (build directory from $VESK_BUILD, default build)
"""
import hashlib
import os
import re
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _emu import EMU, EmuCase, command_output, rand_bytes, read_file, tool, vesk  # noqa: E402

TMP = None  # the temporary directory of this run


class Volume:
    """A FAT filesystem at OFFSET bytes of image PATH, filled through mtools."""

    def __init__(self, path, offset=0):
        self.path = path
        self.offset = offset
        self.files = {}  # path on the volume -> bytes

    def target(self, name):
        return ['-i', '%s@@%d' % (self.path, self.offset), '::' + name]

    def mkdir(self, name):
        tool('mmd', *self.target(name))

    def put(self, name, data):
        src = os.path.join(TMP, 'src.bin')
        with open(src, 'wb') as f:
            f.write(data)
        tool('mcopy', '-o', '-i', '%s@@%d' % (self.path, self.offset), src, '::' + name)
        self.files[name] = data

    def delete(self, name):
        tool('mdel', *self.target(name))
        del self.files[name]


def make_disk(name, size_mb):
    path = os.path.join(TMP, name)
    with open(path, 'wb') as f:
        f.truncate(size_mb << 20)
    return path


def mkfs(path, *args, offset_sectors=0, size_kb=None):
    cmd = ['mkfs.vfat'] + list(args)
    if offset_sectors:
        cmd.append('--offset=%d' % offset_sectors)
    cmd.append(path)
    if size_kb:
        cmd.append(str(size_kb))
    tool(*cmd)


def forget_next_free(path):
    """Clears the FAT32 FSInfo hint of the next free cluster."""
    with open(path, 'r+b') as f:
        bs = f.read(512)
        fsinfo = struct.unpack_from('<H', bs, 48)[0]
        f.seek(fsinfo * 512 + 492)
        f.write(struct.pack('<I', 0xffffffff))


def setUpModule():
    global TMP
    if not os.path.exists(EMU):
        raise unittest.SkipTest('%s not built' % EMU)
    TMP = tempfile.mkdtemp(prefix='vesk-fat-')


def tearDownModule():
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)


class FatImage:
    """Just enough of FAT to find and damage structures in an image."""

    def __init__(self, data, offset=0):
        self.data = data
        self.off = offset
        b = data[offset:offset + 90]
        (self.bps, self.spc, self.reserved, self.nfats, self.root_entries, total16, _media,
         spf16) = struct.unpack_from('<HBHBHHBH', b, 11)
        total32, spf32, = struct.unpack_from('<II', b, 32)
        self.spf = spf16 or spf32
        self.total = total16 or total32
        self.root_start = self.reserved + self.nfats * self.spf
        self.root_secs = (self.root_entries * 32 + self.bps - 1) // self.bps
        self.data_start = self.root_start + self.root_secs
        self.clusters = (self.total - self.data_start) // self.spc
        if spf16 == 0:
            self.bits = 32
            self.root_cluster = struct.unpack_from('<I', b, 44)[0]
        else:
            self.bits = 12 if self.clusters + 2 <= 4087 else 16
            self.root_cluster = None
        self.csize = self.bps * self.spc

    def sector(self, n):
        return self.off + n * self.bps

    def get(self, n):
        base = self.sector(self.reserved)
        if self.bits == 32:
            return struct.unpack_from('<I', self.data, base + 4 * n)[0] & 0x0fffffff
        if self.bits == 16:
            return struct.unpack_from('<H', self.data, base + 2 * n)[0]
        v = struct.unpack_from('<H', self.data, base + n + n // 2)[0]
        return (v >> 4) if n & 1 else (v & 0xfff)

    def set(self, n, value):
        for copy in range(self.nfats):
            base = self.sector(self.reserved + copy * self.spf)
            if self.bits == 32:
                struct.pack_into('<I', self.data, base + 4 * n, value)
            elif self.bits == 16:
                struct.pack_into('<H', self.data, base + 2 * n, value)
            else:
                at = base + n + n // 2
                v = struct.unpack_from('<H', self.data, at)[0]
                v = (v & 0x000f) | (value << 4) if n & 1 else (v & 0xf000) | value
                struct.pack_into('<H', self.data, at, v)

    def chain(self, first):
        out = []
        c = first
        while 2 <= c < self.clusters + 2 and len(out) <= self.clusters:
            out.append(c)
            c = self.get(c)
        return out

    def cluster_offset(self, c):
        return self.sector(self.data_start + (c - 2) * self.spc)

    def dir_entries(self, first_cluster=None):
        """(image offset, 11-byte name, attributes, first cluster, size) of each entry."""
        if first_cluster is None and self.bits != 32:
            spans = [(self.sector(self.root_start), self.root_secs * self.bps)]
        else:
            c = first_cluster if first_cluster is not None else self.root_cluster
            spans = [(self.cluster_offset(x), self.csize) for x in self.chain(c)]
        out = []
        for start, length in spans:
            for at in range(start, start + length, 32):
                e = self.data[at:at + 32]
                if e[0] == 0:
                    return out
                if e[0] == 0xe5 or e[11] == 0x0f:
                    continue
                hi, lo, size = struct.unpack_from('<H4xHI', e, 20)
                out.append((at, bytes(e[:11]), e[11], hi << 16 | lo, size))
        return out

    def entry(self, short_name, first_cluster=None):
        want = short_name.encode().ljust(11)
        for e in self.dir_entries(first_cluster):
            if e[1] == want:
                return e
        raise KeyError(short_name)


def expected_hexdump(data, base=0):
    """The dump of one buffer: 16-byte rows, runs of equal rows folded to "*"."""
    lines = []
    n = len(data)
    row = lambda p: data[p:p + 16]
    pos = 0
    while pos < n:
        chunk = row(pos)
        cells = ''
        for i in range(16):
            cells += '%02x ' % chunk[i] if i < len(chunk) else '   '
            if i in (7, 15):
                cells += ' '
        text = ''.join(chr(b) if 32 <= b <= 126 else '.' for b in chunk)
        lines.append('%08x  %s|%s|' % (base + pos, cells, text))
        r = pos
        pos += 16
        if n - r < 64 or any(row(r) != row(r + 16 * k) for k in (1, 2, 3)):
            continue
        lines.append('*')
        cur = r + 16
        while n - cur >= 48 and row(cur) == row(cur + 32):
            cur += 16
        pos = cur + 16
    return ''.join(l + '\n' for l in lines)


SIZES = {'empty.bin': 0, 'one.bin': 1, 's511.bin': 511, 's512.bin': 512, 's513.bin': 513,
         'k1536.bin': 1536}


def fill_common(vol, big_size):
    """The same tree on every volume: edge sizes, long names, deep directories."""
    for name, size in SIZES.items():
        vol.put('/' + name, rand_bytes(name, size))
    vol.put('/big.bin', rand_bytes('big', big_size))
    vol.put('/hello.txt', b'Hello, FAT!\r\nline two\ttab\x01\n')
    vol.put('/A long file name with spaces.txt', b'long name contents\n')
    vol.put('/MixedCase.Data', b'mixed\n')
    vol.put('/Ünïcödé €.txt', b'utf-16 name\n')
    vol.mkdir('/EFI')
    vol.mkdir('/EFI/BOOT')
    vol.put('/EFI/BOOT/README.TXT', b'readme in efi/boot\n')
    path = ''
    for i in range(12):
        path += '/level%02d with a long name' % i
        vol.mkdir(path)
    vol.put(path + '/deep file.txt', b'at the bottom\n')
    vol.deep = path + '/deep file.txt'


class FatTest(EmuCase, unittest.TestCase):
    """Images are made once; each test runs commands against them."""

    @classmethod
    def setUpClass(cls):
        cls.vols = {}

        p = make_disk('fat12.img', 2)
        mkfs(p, '-F', '12', '-n', 'MY DISK', '-i', '1234ABCD')
        v = Volume(p)
        fill_common(v, 300 * 1024)
        v.put('/long.txt', ''.join('line %05d of a long text\n' % i for i in range(2000)).encode())
        v.put('/a)b.txt', b'a parenthesis in the name\n')
        v.mkdir('/d(x)')
        v.put('/d(x)/inner.txt', b'inside d(x)\n')
        cls.vols['fat12'] = v

        p = make_disk('fat16.img', 24)
        mkfs(p, '-F', '16', '-n', 'SIXTEEN')
        v = Volume(p)
        fill_common(v, 3 * 1024 * 1024 + 123)
        v.mkdir('/many')
        for i in range(300):
            v.put('/many/entry number %03d.txt' % i, b'%d\n' % i)
        changed = bytearray(v.files['/s512.bin'])
        changed[300] ^= 0x80
        v.put('/d512.bin', bytes(changed))
        # Runs of equal rows, long and short, for the folding of hexdump.
        v.put('/runs.bin', bytes(16 * 10) + b'A' * 64 + b'B' * 48 + b'C' * 80 + b'tail' + bytes(40))
        cls.vols['fat16'] = v

        # FAT32 with one-sector clusters: long chains, a fragmented file.
        p = make_disk('fat32.img', 40)
        mkfs(p, '-F', '32', '-s', '1', '-n', 'THIRTYTWO', '-i', 'CAFEF00D')
        v = Volume(p)
        fill_common(v, 5 * 1024 * 1024 + 7)
        for i in range(40):
            v.put('/frag%02d.bin' % i, rand_bytes('frag%d' % i, 4096))
        for i in range(0, 40, 2):
            v.delete('/frag%02d.bin' % i)
        forget_next_free(p)  # so that the next file is put into the holes
        v.put('/fragmented.bin', rand_bytes('fragmented', 200 * 1024))
        cls.vols['fat32'] = v

        # 2048-byte logical sectors.
        p = make_disk('fat16-2k.img', 64)
        mkfs(p, '-F', '16', '-S', '2048')
        v = Volume(p)
        fill_common(v, 100 * 1024 + 5)
        cls.vols['fat16-2k'] = v

        cls.hashes = {}
        for v in cls.vols.values():
            cls.hashes[v.path] = hashlib.sha256(read_file(v.path)).hexdigest()

    def test_crc_of_every_file(self):
        for kind, v in self.vols.items():
            with self.subTest(kind=kind):
                # One run, one command per line.
                names = sorted(v.files)
                body = self.run_ok(v.path, '\n'.join('crc "(hd0)%s"' % n for n in names))
                got = re.findall(r'^[0-9a-f]{8}$', body, re.M)
                want = ['%08x' % zlib.crc32(v.files[n]) for n in names]
                self.assertEqual(got, want)

    def test_cat_shows_text_and_marks_other_bytes(self):
        v = self.vols['fat16']
        body = self.run_ok(v.path, 'cat (hd0)/hello.txt')
        # The terminal expands the tab.
        self.assertRegex(body, r'Hello, FAT!<d>\nline two[\t ]+tab<1>\n')
        body = self.run_ok(v.path, 'cat "(hd0)/A long file name with spaces.txt"')
        self.assertIn('long name contents\n', body)

    def test_cat_stops_at_escape(self):
        v = self.vols['fat12']
        text = v.files['/long.txt']
        rc, out = vesk([v.path], 'cat (hd0)/long.txt', extra=['--keys', '\\e'])
        body = command_output(out)
        self.assertEqual(rc, 0, out)
        self.assertIn(text[:512].decode(), body)  # the first chunk, then the key is seen
        self.assertNotIn('line 01000', body)

    def test_names_are_found_ignoring_case(self):
        v = self.vols['fat32']
        body = self.run_ok(v.path, 'cat (hd0)/efi/boot/readme.txt')
        self.assertIn('readme in efi/boot', body)
        body = self.run_ok(v.path, 'cat (hd0)/mixedcase.DATA')
        self.assertIn('mixed', body)
        body = self.run_ok(v.path, 'cat (hd0)/EFI/../hello.txt')  # ".." of a first-level directory
        self.assertIn('Hello, FAT!', body)

    def test_long_names_beyond_ascii(self):
        # The name goes through UTF-16 on disk and UTF-8 in the lookup.
        for kind, v in self.vols.items():
            with self.subTest(kind=kind):
                body = self.run_ok(v.path, 'cat "(hd0)/Ünïcödé €.txt"')
                self.assertIn('utf-16 name', body)

    def test_deep_directories(self):
        for kind, v in self.vols.items():
            with self.subTest(kind=kind):
                body = self.run_ok(v.path, 'cat "(hd0)%s"' % v.deep)
                self.assertIn('at the bottom', body)

    def test_ls_lists_short_and_long_names(self):
        for kind, v in self.vols.items():
            with self.subTest(kind=kind):
                body = self.run_ok(v.path, 'ls (hd0)/')
                names = set(body.split())
                for n in ['empty.bin', 's513.bin', 'hello.txt', 'big.bin', 'efi/', 'MixedCase.Data']:
                    self.assertIn(n, names)
                self.assertIn('A long file name with spaces.txt', body)
                self.assertNotIn('MY', names)  # the label is not an entry

    def test_ls_of_a_directory_with_hundreds_of_entries(self):
        v = self.vols['fat16']
        body = self.run_ok(v.path, 'ls -a (hd0)/many')
        listed = [l for l in body.split('.txt') if 'entry number' in l]
        self.assertEqual(len(listed), 300, body[-500:])
        self.assertIn('entry number 299.txt', body)
        self.assertIn('./', body)
        self.assertIn('../', body)
        body = self.run_ok(v.path, 'ls (hd0)/many')
        self.assertNotIn('./', body.split())

    def test_ls_long_shows_sizes(self):
        for kind, v in self.vols.items():
            with self.subTest(kind=kind):
                body = self.run_ok(v.path, 'ls -l (hd0)/')
                lines = body.splitlines()
                for name in list(SIZES) + ['big.bin']:
                    size = len(v.files['/' + name])
                    self.assertIn('%-12d%s' % (size, name), lines)
                self.assertIn('%-12s%s' % ('DIR', 'efi/'), lines)
        body = self.run_ok(self.vols['fat12'].path, 'ls -l -h (hd0)/')
        self.assertIn('%-12s%s' % ('1.50K', 'k1536.bin'), body.splitlines())
        self.assertIn('%-12s%s' % ('300.00K', 'big.bin'), body.splitlines())
        self.assertIn('%-12s%s' % ('511', 's511.bin'), body.splitlines())

    def test_ls_of_a_file_and_of_a_file_with_slash(self):
        v = self.vols['fat12']
        body = self.run_ok(v.path, 'ls -l (hd0)/EFI/BOOT/README.TXT')
        self.assertIn('%-12d%s' % (19, 'README.TXT'), body.splitlines())
        body = self.run_error(v.path, 'ls (hd0)/EFI/BOOT/README.TXT/')
        self.assertIn('not a directory', body)

    def test_device_information(self):
        body = self.run_ok(self.vols['fat12'].path, 'ls (hd0)')
        self.assertIn('Device hd0: Filesystem type fat, Label MY, UUID 1234-abcd\n', body)
        body = self.run_ok(self.vols['fat16'].path, 'ls -l')
        self.assertIn('Device hd0: Filesystem type fat, Label SIXTEEN, UUID ', body)
        body = self.run_ok(self.vols['fat16-2k'].path, 'ls (hd0)')  # no label
        self.assertRegex(body, r'Device hd0: Filesystem type fat, UUID [0-9a-f]{4}-[0-9a-f]{4}\n')
        # FAT32 keeps its serial number elsewhere in the boot sector.
        body = self.run_ok(self.vols['fat32'].path, 'ls (hd0)')
        self.assertIn('Device hd0: Filesystem type fat, Label THIRTYTWO, UUID cafe-f00d\n', body)

    def test_hexdump_of_files(self):
        v = self.vols['fat32']
        data = v.files['/big.bin']
        body = self.run_ok(v.path, 'hexdump (hd0)/big.bin')
        self.assertIn(expected_hexdump(data[:256]), body)
        body = self.run_ok(v.path, 'hexdump -s 1000 -n 0x40 (hd0)/big.bin')
        self.assertIn(expected_hexdump(data[1000:1064], 1000), body)
        body = self.run_ok(v.path, 'hexdump --skip=510 --length=5 (hd0)/s513.bin')
        self.assertIn(expected_hexdump(v.files['/s513.bin'][510:515], 510), body)

    def test_hexdump_folds_repeated_rows(self):
        self.assertEqual(expected_hexdump(bytes(256)),
                         '00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n'
                         '*\n'
                         '000000f0  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n')
        v = self.vols['fat16-2k']
        body = self.run_ok(v.path, 'hexdump -n 0 (hd0)/s512.bin')
        self.assertIn(expected_hexdump(v.files['/s512.bin']), body)
        v = self.vols['fat16']
        data = v.files['/runs.bin']
        want = expected_hexdump(data)
        self.assertEqual(want.count('*\n'), 3, want)
        body = self.run_ok(v.path, 'hexdump -n 0 (hd0)/runs.bin')
        self.assertIn(want, body)

    def test_hexdump_of_the_disk(self):
        v = self.vols['fat16']
        raw = read_file(v.path)[:4096]
        body = self.run_ok(v.path, 'hexdump -s 0x1f0 -n 0x20 (hd0)')
        self.assertIn(expected_hexdump(raw[0x1f0:0x210], 0x1f0), body)
        # A window boundary at 2048: two dumps, each labelled with its offset.
        body = self.run_ok(v.path, 'hexdump -s 2040 -n 16 (hd0)')
        self.assertIn(expected_hexdump(raw[2040:2048], 2040) + expected_hexdump(raw[2048:2056], 2048),
                      body)

    def test_cmp(self):
        v = self.vols['fat16']
        body = self.run_ok(v.path, 'cmp (hd0)/big.bin (hd0)/BIG.BIN')
        self.assertIn("Compare `(hd0)/big.bin' and `(hd0)/BIG.BIN':\nThe files are identical.\n", body)
        a, b = v.files['/s512.bin'][300], v.files['/d512.bin'][300]
        signed = lambda x: x if x < 128 else x + 0xffffff00  # printed as a signed char
        body = self.run_ok(v.path, 'cmp (hd0)/s512.bin (hd0)/d512.bin')
        self.assertIn('Differ at the offset 300: 0x%x [(hd0)/s512.bin], 0x%x [(hd0)/d512.bin]\n'
                      % (signed(a), signed(b)), body)
        body = self.run_ok(v.path, 'cmp (hd0)/s512.bin (hd0)/s513.bin')
        self.assertIn('Differ in size: 512 [(hd0)/s512.bin], 513 [(hd0)/s513.bin]\n', body)

    def test_paths_without_a_device_name(self):
        # --boot makes `root' the disk: a path alone names a file on it, and
        # a ")" in such a path belongs to the path.
        v = self.vols['fat12']

        def run(command):
            rc, out = vesk([v.path], command, ['--boot', '0'])
            self.assertEqual(rc, 0, out)
            return command_output(out)

        lines = run('ls -l /').splitlines()
        self.assertIn('%-12d%s' % (len(v.files['/a)b.txt']), 'a)b.txt'), lines)
        self.assertIn('%-12s%s' % ('DIR', 'd(x)/'), lines)
        self.assertIn('%-12d%s' % (len(v.files['/hello.txt']), 'hello.txt'), lines)
        body = run('ls -l /d(x)/')
        self.assertIn('%-12d%s' % (len(v.files['/d(x)/inner.txt']), 'inner.txt'), body.splitlines())
        self.assertNotIn('hello.txt', body)
        self.assertIn('a parenthesis in the name', run('cat /a)b.txt'))
        self.assertIn('inside d(x)', run('cat /d(x)/inner.txt'))
        self.assertIn('%08x\n' % zlib.crc32(v.files['/a)b.txt']), run('crc /a)b.txt'))
        self.assertIn('%-12d%s' % (len(v.files['/a)b.txt']), 'a)b.txt'), run('ls -l /a)b.txt').splitlines())
        # The same through the device name.
        self.assertIn('a parenthesis in the name', self.run_ok(v.path, 'cat (hd0)/a)b.txt'))

    def test_errors_of_lookups(self):
        v = self.vols['fat16']
        cases = [('crc (hd0)/nothere', 'file not found'),
                 ('crc (hd0)/EFI', 'not a file'),
                 ('crc (hd0)/hello.txt/x', 'not a directory'),
                 ('ls (hd0)/nothere/', 'file not found'),
                 ('crc', 'file name required'),
                 ('cmp (hd0)/hello.txt', 'two arguments required'),
                 ('hexdump -s x (hd0)/hello.txt', "The argument `-s' requires an integer.")]
        for command, message in cases:
            with self.subTest(command=command):
                self.assertIn(message, self.run_error(v.path, command))

    def test_fragmented_file(self):
        v = self.vols['fat32']
        fat = FatImage(bytearray(read_file(v.path)))
        chain = fat.chain(fat.entry('FRAGME~1BIN')[3])
        runs = sum(1 for a, b in zip(chain, chain[1:]) if b != a + 1)
        self.assertGreater(runs, 5, 'the file is not fragmented')
        data = v.files['/fragmented.bin']
        body = self.run_ok(v.path, 'crc (hd0)/fragmented.bin')
        self.assertIn('%08x\n' % zlib.crc32(data), body)
        body = self.run_ok(v.path, 'hexdump -s 8190 -n 8 (hd0)/fragmented.bin')
        self.assertIn(expected_hexdump(data[8190:8198], 8190), body)

    def test_disks_are_not_written(self):
        for v in self.vols.values():
            vesk([v.path], 'ls -l (hd0)/')
            self.assertEqual(hashlib.sha256(read_file(v.path)).hexdigest(),
                             self.hashes[v.path])


class PartitionTableTest(unittest.TestCase):
    """FAT volumes inside MBR (with logical partitions) and GPT disks. FAT32
    volumes get 65525 clusters or more, as mtools tells the type by the count."""

    def fill(self, disk, start, size_kb, fat, name):
        """Makes a volume in a file of its own, then copies it into the partition."""
        part = os.path.join(TMP, 'part-%s.img' % name)
        with open(part, 'wb') as f:
            f.truncate(size_kb * 1024)
        extra = ['-s', '1'] if fat != 12 else []
        mkfs(part, '-F', str(fat), *extra, '-n', name)
        v = Volume(part)
        v.put('/where.txt', ('in %s\n' % name).encode())
        v.put('/data.bin', rand_bytes(name, 70000))
        with open(disk, 'r+b') as f:
            f.seek(start * 512)
            f.write(read_file(part))
        os.unlink(part)
        return v

    def check(self, disk, part, vol, name):
        body = command_output(vesk([disk], 'cat (hd0,%s)/where.txt' % part)[1])
        self.assertIn('in %s\n' % name, body)
        body = command_output(vesk([disk], 'crc (hd0,%s)/data.bin' % part)[1])
        self.assertIn('%08x\n' % zlib.crc32(vol.files['/data.bin']), body)

    def test_mbr_with_logical_partitions(self):
        disk = make_disk('mbr.img', 72)
        tool('sfdisk', '-q', disk, stdin=b'label: dos\n'
             b'start=2048, size=16384, type=6\n'
             b'start=18432, type=5\n'
             b'start=20480, size=8192, type=1\n'
             b'start=30720, size=73728, type=c\n')
        parts = {'1': (2048, 16384, 16, 'PRIMARY'), '5': (20480, 8192, 12, 'LOGICAL5'),
                 '6': (30720, 73728, 32, 'LOGICAL6')}
        vols = {p: self.fill(disk, s, n // 2, f, name) for p, (s, n, f, name) in parts.items()}
        for p, (_, _, _, name) in parts.items():
            with self.subTest(partition=p):
                self.check(disk, p, vols[p], name)
        body = command_output(vesk([disk], 'ls')[1])
        self.assertIn('(hd0) (hd0,6) (hd0,5) (hd0,1)', body)  # the extended one is no device
        body = command_output(vesk([disk], 'ls -l')[1])
        self.assertIn('Device hd0: Partition table\n', body)
        self.assertRegex(body, r'(?m)^[\t ]+Partition hd0,5: Filesystem type fat, Label LOGICAL5, '
                               r'UUID [0-9a-f]{4}-[0-9a-f]{4}$')

    def test_gpt(self):
        disk = make_disk('gpt.img', 56)
        tool('sgdisk', '-n', '1:2048:+8M', '-t', '1:0700', '-n', '2:0:+36M', '-t', '2:ef00',
             '-n', '3:0:+2M', disk)
        out = tool('sgdisk', '-i', '2', disk).decode()
        start2 = int(out.split('First sector: ')[1].split()[0])
        vols = {'1': self.fill(disk, 2048, 8 * 1024, 16, 'GPTONE'),
                '2': self.fill(disk, start2, 36 * 1024, 32, 'GPTTWO')}
        self.check(disk, '1', vols['1'], 'GPTONE')
        self.check(disk, '2', vols['2'], 'GPTTWO')
        body = command_output(vesk([disk], 'hexdump -n 16 (hd0,1)')[1])
        raw = read_file(disk)[2048 * 512:2048 * 512 + 16]
        self.assertIn(expected_hexdump(raw, 2048 * 512), body)
        # A partition without a filesystem: its device line, not an error.
        rc, out = vesk([disk], 'ls (hd0,3)')
        self.assertEqual(rc, 0, out)
        self.assertRegex(command_output(out), r'(?m)^[\t ]+Partition hd0,3: Unknown filesystem$')


def synthetic_fat(clusters, bits, chain, data):
    """A volume of exactly CLUSTERS one-sector clusters whose FAT has BITS-bit
    entries, holding /A.BIN on the clusters of CHAIN."""
    spf = 16
    reserved, root_secs = 1, 1
    total = reserved + spf + root_secs + clusters
    img = bytearray(total * 512)
    struct.pack_into('<3s8sHBHBHHBHHHII', img, 0, b'\xeb\x3c\x90', b'TESTFAT ', 512, 1, reserved, 1,
                     16, total if total < 0x10000 else 0, 0xf8, spf, 32, 2, 0,
                     0 if total < 0x10000 else total)
    struct.pack_into('<BBBI11s8s', img, 36, 0x80, 0, 0x29, 0x1234abcd, b'NO NAME    ', b'FAT16   ')
    img[510:512] = b'\x55\xaa'
    fat = FatImage(img)
    fat.bits = bits  # what the volume was written for, whatever its count says
    fat.set(0, 0xff8 if bits == 12 else 0xfff8)
    fat.set(1, 0xfff if bits == 12 else 0xffff)
    for a, b in zip(chain, chain[1:] + [0xfff if bits == 12 else 0xffff]):
        fat.set(a, b)
    struct.pack_into('<11sB8xH4xHI', img, (reserved + spf) * 512, b'A       BIN', 0x20, 0, chain[0],
                     len(data))
    for i, c in enumerate(chain):
        piece = data[i * 512:(i + 1) * 512]
        at = (reserved + spf + root_secs + c - 2) * 512
        img[at:at + len(piece)] = piece
    return img


class LayoutTest(unittest.TestCase):
    """Entry widths by cluster count, and the active FAT of FAT32."""

    def test_fat12_up_to_4085_clusters(self):
        data = rand_bytes('layout', 1500)
        chain = [2, 4000, 3]  # misread widths would wander elsewhere
        for clusters, bits in ((4085, 12), (4086, 16)):
            with self.subTest(clusters=clusters):
                path = os.path.join(TMP, 'synthetic.img')
                with open(path, 'wb') as f:
                    f.write(synthetic_fat(clusters, bits, chain, data))
                self.assertEqual(FatImage(bytearray(read_file(path))).bits, bits)
                body = command_output(vesk([path], 'crc (hd0)/a.bin')[1])
                self.assertIn('%08x\n' % zlib.crc32(data), body)

    def test_fat32_active_fat(self):
        path = make_disk('active.img', 40)
        mkfs(path, '-F', '32', '-s', '1')
        v = Volume(path)
        v.put('/file.bin', rand_bytes('active', 5000))
        img = FatImage(bytearray(read_file(path)))
        chain = img.chain(img.entry('FILE    BIN')[3])
        fat0 = img.sector(img.reserved)
        for c in chain:  # break the chain in the first FAT only
            struct.pack_into('<I', img.data, fat0 + 4 * c, 1)
        want = '%08x\n' % zlib.crc32(v.files['/file.bin'])
        for flags, ok in ((0x81, True), (0x01, False), (0x80, False)):
            with self.subTest(flags=flags):
                struct.pack_into('<H', img.data, 40, flags)
                with open(path, 'wb') as f:
                    f.write(img.data)
                body = command_output(vesk([path], 'crc (hd0)/file.bin')[1])
                if ok:
                    self.assertIn(want, body)
                else:
                    self.assertIn('error: invalid cluster 1', body)


    def test_fat32_reserved_bits_of_links_are_ignored(self):
        path = make_disk('reserved.img', 40)
        mkfs(path, '-F', '32', '-s', '1')
        v = Volume(path)
        v.put('/file.bin', rand_bytes('reserved', 5000))
        img = FatImage(bytearray(read_file(path)))
        chain = img.chain(img.entry('FILE    BIN')[3])
        self.assertGreater(len(chain), 2)
        for f in range(2):  # every link of the chain, in both FATs
            fat = img.sector(img.reserved + f * img.spf)
            for c in chain:
                at = fat + 4 * c
                struct.pack_into('<I', img.data, at, struct.unpack_from('<I', img.data, at)[0] | 0xf0000000)
        with open(path, 'wb') as f:
            f.write(img.data)
        body = command_output(vesk([path], 'crc (hd0)/file.bin')[1])
        self.assertIn('%08x\n' % zlib.crc32(v.files['/file.bin']), body)

class DamagedVolumeTest(unittest.TestCase):
    """Each damage gives a clear error; the system carries on (vesk-emu exits)."""

    @classmethod
    def setUpClass(cls):
        cls.base = {}
        for bits, mb, extra in ((12, 2, []), (16, 16, ['-s', '1']), (32, 40, ['-s', '1'])):
            p = make_disk('base%d.img' % bits, mb)
            mkfs(p, '-F', str(bits), *extra)
            v = Volume(p)
            v.put('/file.bin', rand_bytes('file', 20000))
            v.mkdir('/dir')
            for i in range(60):
                v.put('/dir/a rather long name number %02d' % i, b'x')
            cls.base[bits] = (p, v)
        # Only the front of each image holds anything; the rest stays a hole.
        cls.front = {}
        for bits, (p, v) in cls.base.items():
            data = read_file(p)
            cls.front[bits] = (data[:(len(data.rstrip(b'\0')) + 4095) & ~4095], len(data))

    def damaged(self, bits, damage):
        front, size = self.front[bits]
        img = FatImage(bytearray(front))
        damage(img)
        out = os.path.join(TMP, 'damaged%d.img' % bits)
        with open(out, 'wb') as f:
            f.write(img.data)
            f.truncate(size)
        return out

    def expect_error(self, disk, command, message):
        rc, out = vesk([disk], command)
        self.assertNotEqual(rc, 0, out)
        self.assertIn('error: ' + message, command_output(out))

    def test_bad_boot_sectors(self):
        def poke(fmt, off, value):
            return lambda img: struct.pack_into(fmt, img.data, off, value)

        def no_type(img):
            img.data[54:62] = b'        '
            img.data[82:90] = b'        '

        cases = [('bytes per sector 0', poke('<H', 11, 0)),
                 ('bytes per sector 1000', poke('<H', 11, 1000)),
                 ('bytes per sector 256', poke('<H', 11, 256)),
                 ('sectors per cluster 0', poke('<B', 13, 0)),
                 ('sectors per cluster 3', poke('<B', 13, 3)),
                 ('no reserved sectors', poke('<H', 14, 0)),
                 ('no FATs', poke('<B', 16, 0)),
                 ('no type text', no_type),
                 ('total below the data area', poke('<H', 19, 8)),
                 ('media does not match the FAT', poke('<B', 21, 0xf9))]
        for bits in (12, 16, 32):
            for what, damage in cases:
                if bits == 32 and what == 'total below the data area':
                    damage = poke('<I', 32, 100)
                with self.subTest(bits=bits, damage=what):
                    disk = self.damaged(bits, damage)
                    rc, out = vesk([disk], 'ls (hd0)\nls (hd0)/')
                    body = command_output(out)
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn('error: unknown filesystem\n', body)
                    self.assertIn('Device hd0: ', body)
                    self.assertNotIn('Filesystem type fat', body)

    def test_fat32_checks(self):
        cases = [('version 1', lambda img: struct.pack_into('<H', img.data, 42, 1)),
                 ('root entries on FAT32', lambda img: struct.pack_into('<H', img.data, 17, 16)),
                 ('active FAT out of range', lambda img: struct.pack_into('<H', img.data, 40, 0x85))]
        for what, damage in cases:
            with self.subTest(damage=what):
                self.expect_error(self.damaged(32, damage), 'ls (hd0)/', 'unknown filesystem')

    def file_chain(self, img):
        return img.chain(img.entry('FILE    BIN')[3])

    def test_looping_chains(self):
        for bits in (12, 16, 32):
            with self.subTest(bits=bits, what='file'):
                def loop(img):
                    chain = self.file_chain(img)
                    img.set(chain[2], chain[1])  # reached well before the file's end
                disk = self.damaged(bits, loop)
                self.expect_error(disk, 'crc (hd0)/file.bin', 'invalid cluster ')
            with self.subTest(bits=bits, what='directory'):
                def dir_loop(img):
                    chain = img.chain(img.entry('DIR')[3])
                    self.assertGreater(len(chain), 2)
                    img.set(chain[-2], chain[0])  # the last cluster holds the end mark
                disk = self.damaged(bits, dir_loop)
                self.expect_error(disk, 'ls (hd0)/dir', 'invalid cluster ')
                self.expect_error(disk, 'crc "(hd0)/dir/no such name"', 'invalid cluster ')

    def test_broken_chains(self):
        for bits in (12, 16, 32):
            def to_one(img):
                img.set(self.file_chain(img)[1], 1)

            def outside(img):
                img.set(self.file_chain(img)[1], img.clusters + 5)

            def bad_first(img):
                at = img.entry('FILE    BIN')[0]
                struct.pack_into('<H', img.data, at + 26, 0xfff0 if bits == 16 else 0xff0)
                if bits == 32:
                    struct.pack_into('<H', img.data, at + 20, 0x0fff)

            with self.subTest(bits=bits, what='entry 1'):
                self.expect_error(self.damaged(bits, to_one), 'crc (hd0)/file.bin',
                                  'invalid cluster 1')
            with self.subTest(bits=bits, what='outside the volume'):
                disk = self.damaged(bits, outside)
                fat = FatImage(bytearray(read_file(disk)))
                self.expect_error(disk, 'crc (hd0)/file.bin', 'invalid cluster %d' % (fat.clusters + 5))
            with self.subTest(bits=bits, what='bad first cluster'):
                self.expect_error(self.damaged(bits, bad_first), 'cat (hd0)/file.bin',
                                  'invalid cluster ')

    def test_chain_shorter_than_the_size(self):
        for bits in (12, 16, 32):
            with self.subTest(bits=bits):
                path, vol = self.base[bits]
                base = FatImage(bytearray(read_file(path)))
                keep = 2 * base.csize

                def cut(img):
                    img.set(self.file_chain(img)[1], 0x0ffffff8 if bits == 32 else 0xfff8 >> (16 - bits))
                disk = self.damaged(bits, cut)
                rc, out = vesk([disk], 'crc (hd0)/file.bin')
                self.assertIn('%08x\n' % zlib.crc32(vol.files['/file.bin'][:keep]), command_output(out))

    def test_huge_size_on_fat32(self):
        def huge(img):
            struct.pack_into('<I', img.data, img.entry('FILE    BIN')[0] + 28, 3000000000)
        disk = self.damaged(32, huge)
        body = command_output(vesk([disk], 'ls -l (hd0)/')[1])
        self.assertIn('%-12d%s' % (3000000000, 'file.bin'), body.splitlines())
        body = command_output(vesk([disk], 'ls -l -h (hd0)/')[1])
        self.assertIn('%-12s%s' % ('2.79G', 'file.bin'), body.splitlines())

    def test_checksum_mismatch_shows_the_short_name(self):
        def bad_checksum(img):
            for at in range(img.cluster_offset(img.entry('DIR')[3]), img.cluster_offset(img.entry('DIR')[3]) + img.csize, 32):
                if img.data[at + 11] == 0x0f:
                    img.data[at + 13] ^= 0xff
                    return
        disk = self.damaged(16, bad_checksum)
        body = command_output(vesk([disk], 'ls (hd0)/dir')[1])
        self.assertIn('a rather long name number 01', body)
        self.assertNotIn('a rather long name number 00', body)
        self.assertIn('arathe~1', body)


if __name__ == '__main__':
    unittest.main(verbosity=2)
