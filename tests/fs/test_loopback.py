#!/usr/bin/env python3
"""Loopback and UUID disks through vesk-emu: FAT images kept as files on a
FAT partition, opened with `loopback` (plain and with -p), replaced and
deleted, and volumes named (UUID=...). Every byte read is checked against
what went in.

Run: python3 tests/fs/test_loopback.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import shutil
import sys
import tempfile
import unittest
import zlib

sys.dont_write_bytecode = True  # no __pycache__ beside the tests
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_fat as fat  # noqa: E402


def module_setup(prefix):
    """The temporary directory test_fat's helpers work in, for one test program."""
    if not os.path.exists(fat.EMU):
        raise unittest.SkipTest('%s not built' % fat.EMU)
    fat.TMP = tempfile.mkdtemp(prefix=prefix)


def tearDownModule():
    if fat.TMP:
        shutil.rmtree(fat.TMP, ignore_errors=True)


def setUpModule():
    module_setup('vesk-loop-')


def image(name, size_kb, *mkfs_args, files=()):
    """A FAT image file holding FILES (name, bytes); its bytes."""
    path = os.path.join(fat.TMP, name)
    with open(path, 'wb') as f:
        f.truncate(size_kb * 1024)
    fat.mkfs(path, *mkfs_args)
    v = fat.Volume(path)
    made = set()
    for n, data in files:
        parts = n.strip('/').split('/')[:-1]
        for i in range(len(parts)):
            d = '/' + '/'.join(parts[:i + 1])
            if d not in made:
                v.mkdir(d)
                made.add(d)
        v.put(n, data)
    return fat.read_file(path)


def mbr_disk(name, size_mb, start, part):
    """A disk with one MBR partition at sector START holding the bytes PART."""
    path = fat.make_disk(name, size_mb)
    fat.tool('sfdisk', '-q', path, stdin=b'label: dos\nstart=%d, size=%d, type=c\n'
             % (start, len(part) // 512))
    with open(path, 'r+b') as f:
        f.seek(start * 512)
        f.write(part)
    return path


class LoopbackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = {n: fat.rand_bytes(n, size) for n, size in
                    (('inner', 200000), ('a', 50000), ('b', 50000), ('k1000', 1000))}
        nested = image('nested.img', 1024, '-F', '12', files=[('/n.txt', b'nested\n')])
        inner = image('inner.img', 8192, '-F', '16', '-s', '1', '-n', 'INNER', '-i', '1111AAAA',
                      files=[('/data.bin', cls.data['inner']), ('/nested.img', nested)])
        # Alike but for their contents, so their sectors lie at the same places.
        a = image('a.img', 4096, '-F', '16', '-s', '1', '-i', '0000000A', files=[('/same.bin', cls.data['a'])])
        b = image('b.img', 4096, '-F', '16', '-s', '1', '-i', '0000000B', files=[('/same.bin', cls.data['b'])])
        p = image('p.img', 2048, '-F', '12', '-n', 'PART', files=[('/p.txt', b'in a partition\n')])
        parted = fat.read_file(mbr_disk('parted.img', 4, 2048, p))
        outer = image('outer.img', 40960, '-F', '32', '-s', '1', '-n', 'OUTER', files=[
            ('/inner.img', inner), ('/a.img', a), ('/b.img', b), ('/parted.img', parted),
            ('/k1000.bin', cls.data['k1000'])])
        cls.disk = mbr_disk('disk.img', 48, 2048, outer)

    def run_ok(self, command):
        rc, out = fat.vesk([self.disk], command)
        body = fat.command_output(out)
        self.assertEqual(rc, 0, 'command %r failed:\n%s' % (command, out[-2000:]))
        self.assertNotIn('error:', body, command)
        return body

    def run_error(self, command):
        rc, out = fat.vesk([self.disk], command)
        self.assertNotEqual(rc, 0, out[-2000:])
        return fat.command_output(out)

    def crcs(self, body):
        return re.findall(r'^[0-9a-f]{8}$', body, re.M)

    def test_fat_image_inside_a_fat_partition(self):
        body = self.run_ok('loopback loop0 (hd0,1)/inner.img\n'
                           'crc (loop0)/data.bin\nls\nls (loop0)\ncat (loop0)/nested.img')
        self.assertEqual(self.crcs(body), ['%08x' % zlib.crc32(self.data['inner'])])
        self.assertIn('(loop0) (hd0) (hd0,1)', body)  # loopback disks come first
        self.assertIn('Device loop0: Filesystem type fat, Label INNER, UUID 1111-aaaa', body)

    def test_partitions_only_with_p(self):
        body = self.run_ok('loopback -p pd (hd0,1)/parted.img\ncat (pd,1)/p.txt\nls')
        self.assertIn('in a partition\n', body)
        self.assertIn('(pd) (pd,1)', body)
        body = self.run_error('loopback np (hd0,1)/parted.img\nls (np,1)/')
        self.assertIn('error: no partition on this disk', body)

    def test_replaced_and_deleted_disks_read_their_own_file(self):
        # Within the cache's lifetime: a disk id reused for another file
        # would hand out the old file's sectors.
        body = self.run_ok('loopback L (hd0,1)/a.img\ncrc (L)/same.bin\n'
                           'loopback L (hd0,1)/b.img\ncrc (L)/same.bin\nls\n'
                           'loopback -d L\nloopback L (hd0,1)/a.img\ncrc (L)/same.bin\n'
                           'loopback -d L\nloopback M (hd0,1)/b.img\ncrc (M)/same.bin')
        a, b = '%08x' % zlib.crc32(self.data['a']), '%08x' % zlib.crc32(self.data['b'])
        self.assertEqual(self.crcs(body), [a, b, a, b])
        self.assertEqual(body.count('(L)'), 1)  # replaced, not added
        body = self.run_error('loopback L (hd0,1)/a.img\nloopback -d L\nls (L)/')
        self.assertIn('error: no such disk', body)

    def test_a_short_file_reads_as_zeros_past_its_end(self):
        body = self.run_ok('loopback s (hd0,1)/k1000.bin\nhexdump -s 512 -n 512 (s)\nls -l')
        data = self.data['k1000']
        self.assertIn(fat.expected_hexdump(data[512:] + bytes(24), 512), body)
        self.assertIn('Device s: Unknown filesystem\n', body)

    def test_errors(self):
        cases = [('loopback', 'device name required'),
                 ('loopback x', 'file name required'),
                 ('loopback x (hd0,1)/nothere', 'file not found'),
                 ('loopback -d nothere', 'Device not found'),
                 # Its file on the disk itself: refused, not followed for ever.
                 ('loopback self (hd0,1)/inner.img\nloopback self (self)/nested.img\nls (self)/',
                  "loopback device `self' is inside its own file")]
        for command, message in cases:
            with self.subTest(command=command):
                self.assertIn('error: ' + message, self.run_error(command))

    def test_uuid_disks(self):
        want = '%08x' % zlib.crc32(self.data['inner'])
        body = self.run_ok('loopback loop0 (hd0,1)/inner.img\n'
                           'crc (UUID=1111-aaaa)/data.bin\ncrc (UUID=1111-AAAA)/data.bin\n'
                           'cat (UUID=1111-AAAA)/nested.img\nls (UUID=1111-aaaa)/')
        self.assertEqual(self.crcs(body), [want, want])
        self.assertIn('nested.img', body)
        outer_uuid = re.search(r'UUID ([0-9a-f]{4}-[0-9a-f]{4})',
                               self.run_ok('ls (hd0,1)')).group(1)
        body = self.run_ok('crc (UUID=%s)/k1000.bin' % outer_uuid.upper())
        self.assertEqual(self.crcs(body), ['%08x' % zlib.crc32(self.data['k1000'])])
        self.assertIn('error: no such disk', self.run_error('ls (UUID=dead-beef)/'))

    def test_uuid_disks_read_their_own_sectors(self):
        # One whole-disk volume X holding an image Y. Opened by UUID, X is the
        # first volume found; once Y is a loopback disk, Y is. Counted ids
        # would give both the same cache key.
        y = fat.rand_bytes('y', 30000)
        x = image('x.img', 16384, '-F', '16', '-s', '1', '-i', '2222BBBB', files=[
            ('/data.bin', fat.rand_bytes('x', 30000)),
            ('/y.img', image('y.img', 4096, '-F', '16', '-s', '1', '-i', '3333CCCC',
                             files=[('/data.bin', y)]))])
        path = os.path.join(fat.TMP, 'whole.img')
        with open(path, 'wb') as f:
            f.write(x)
        rc, out = fat.vesk([path], 'crc (UUID=2222-bbbb)/data.bin\nloopback y (hd0)/y.img\n'
                                   'crc (UUID=3333-cccc)/data.bin')
        body = fat.command_output(out)
        self.assertEqual(rc, 0, out[-2000:])
        self.assertEqual(self.crcs(body)[-1:], ['%08x' % zlib.crc32(y)])


if __name__ == '__main__':
    unittest.main()
