#!/usr/bin/env python3
"""gptsync in vesk-emu on copies of GPT disks made by sgdisk (with FAT made
by mkfs.vfat): the hybrid MBR it writes is read back with sfdisk --dump and
byte by byte, every other sector of the disk stays as it was, and every
refusal leaves the whole disk unchanged.

Run: python3 tests/emu/test_gptsync.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _emu  # noqa: E402

ENV = dict(os.environ, PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin', LC_ALL='C')
MIB = 1 << 20
TMP = None
ORIGINAL = None  # the GPT disk every test copies
SECTORS = 64 * MIB // 512
PARTS = {1: (2048, 16384), 2: (18432, 16384), 3: (34816, 16384), 4: (51200, 16384)}


def tool(*cmd, data=None):
    p = subprocess.run(cmd, input=data, capture_output=True, env=ENV)
    if p.returncode != 0:
        raise RuntimeError('%s failed: %s' % (' '.join(cmd), p.stderr.decode(errors='replace')))
    return p.stdout.decode()


def vesk(disk, command, *extra):
    return _emu.run(command, disks=[disk], extra=extra)


def chs(lba):
    """The CHS bytes of LBA on a 255-head, 63-sector geometry."""
    lba &= 0xffffffff
    c = lba // (255 * 63)
    if c >= 1024:
        return b'\xff\xff\xff'
    return bytes([(lba // 63) % 255, (lba % 63 + 1) | ((c >> 2) & 0xc0), c & 0xff])


def entry(flag, typ, start, count, last):
    return bytes([flag]) + chs(start) + bytes([typ]) + chs(last) + struct.pack('<II', start, count)


def sectors(path):
    with open(path, 'rb') as f:
        data = f.read()
    return [data[i:i + 512] for i in range(0, len(data), 512)]


def dump_mbr(path):
    """sfdisk --dump of the MBR of PATH alone (a copy without the GPT),
    as a list of (start, size, type, bootable)."""
    only = os.path.join(TMP, 'mbr-only.img')
    with open(path, 'rb') as src, open(only, 'wb') as dst:
        dst.write(src.read(512))
        dst.truncate(os.path.getsize(path))
    text = tool('sfdisk', '--dump', only)
    assert 'label: dos' in text, text
    rows = []
    for m in re.finditer(r'start=\s*(\d+), size=\s*(\d+), type=(\w+)(, bootable)?', text):
        rows.append((int(m.group(1)), int(m.group(2)), m.group(3), bool(m.group(4))))
    return rows


def setUpModule():
    global TMP, ORIGINAL
    TMP = tempfile.mkdtemp(prefix='vesk-gptsync-')
    ORIGINAL = os.path.join(TMP, 'gpt.img')
    with open(ORIGINAL, 'wb') as f:
        f.truncate(64 * MIB)
    tool('sgdisk', '-Z', '-n', '1:0:+8M', '-t', '1:0700', '-n', '2:0:+8M', '-t', '2:8300',
         '-n', '3:0:+8M', '-t', '3:af00', '-n', '4:0:+8M', '-t', '4:0700', ORIGINAL)
    # FAT on 1 and 4; 2 and 3 hold no filesystem.
    for n in (1, 4):
        start, size = PARTS[n]
        tool('mkfs.vfat', '--offset', str(start), ORIGINAL, str(size // 2))
    # Boot code that must survive.
    with open(ORIGINAL, 'r+b') as f:
        f.write(bytes((i * 7 + 1) & 0xff for i in range(446)))
    parts = [(p['start'], p['size']) for p in
             __import__('json').loads(tool('sfdisk', '-J', ORIGINAL))['partitiontable']['partitions']]
    assert parts == [PARTS[n] for n in (1, 2, 3, 4)], parts


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


class Gptsync(unittest.TestCase):
    def setUp(self):
        self.disk = os.path.join(TMP, 'work.img')
        shutil.copyfile(ORIGINAL, self.disk)

    def run_ok(self, command, disk=None):
        status, out = vesk(disk or self.disk, command)
        self.assertEqual((status, out), (0, "New MBR is written to '%s'\n" % command.split()[1]))

    def assert_only_sector0_changed(self, disk=None):
        new, old = sectors(disk or self.disk), sectors(ORIGINAL if disk is None else disk + '.orig')
        self.assertEqual(len(new), len(old))
        changed = [i for i, (a, b) in enumerate(zip(new, old)) if a != b]
        self.assertIn(changed, ([0], []))
        self.assertEqual(new[0][:446], old[0][:446], 'boot code changed')

    def test_hybrid_mbr(self):
        self.run_ok('gptsync (hd0) 1 2+ 4-7')
        self.assertEqual(dump_mbr(self.disk), [
            (1, 2047, 'ee', False),
            (2048, 16384, 'c', False),     # FAT detected
            (18432, 16384, '83', True),    # no filesystem: 0x83; "+" makes it active
            (51200, 16384, '7', False),    # type given
        ])
        s0 = sectors(self.disk)[0]
        self.assertEqual(s0[446:512], entry(0, 0xee, 1, 2047, 2047) +
                         entry(0, 0x0c, 2048, 16384, 2048 + 16383) +
                         entry(0x80, 0x83, 18432, 16384, 18432 + 16383) +
                         entry(0, 0x07, 51200, 16384, 51200 + 16383) + b'\x55\xaa')
        self.assert_only_sector0_changed()

    def test_protective_only(self):
        # sgdisk wrote the same protective MBR already: nothing else may change.
        self.run_ok('gptsync hd0')
        self.assertEqual(dump_mbr(self.disk), [(1, SECTORS - 1, 'ee', False)])
        s0 = sectors(self.disk)[0]
        self.assertEqual(s0[446 + 16:510], bytes(48))
        self.assertEqual(s0[446:462], entry(0, 0xee, 1, SECTORS - 1, SECTORS - 1))
        self.assert_only_sector0_changed()

    def test_protective_entry_ends_before_the_lowest_partition(self):
        self.run_ok('gptsync (hd0) 4 3-0xaf 2')
        self.assertEqual(dump_mbr(self.disk), [
            (1, 18431, 'ee', False),
            (51200, 16384, 'c', False),
            (34816, 16384, 'af', False),
            (18432, 16384, '83', False),
        ])
        self.assert_only_sector0_changed()

    def test_again_over_a_hybrid_mbr(self):
        self.run_ok('gptsync hd0 1+ 2 3')
        self.run_ok('gptsync hd0 4')
        self.assertEqual(dump_mbr(self.disk), [(1, 51199, 'ee', False), (51200, 16384, 'c', False)])

    def test_refusals_leave_the_disk_unchanged(self):
        mbr_disk = os.path.join(TMP, 'mbr.img')
        with open(mbr_disk, 'wb') as f:
            f.truncate(8 * MIB)
        tool('sfdisk', mbr_disk, data=b'label: dos\nstart=2048, size=4096, type=c\n')
        blank = os.path.join(TMP, 'blank.img')
        with open(blank, 'wb') as f:
            f.truncate(8 * MIB)
        cases = [
            ('gptsync', 'device name required'),
            ('gptsync hd0 1 2 3 4', 'only 3 partitions can be in hybrid MBR'),
            ('gptsync hd0 9', 'no such partition'),
            ('gptsync hd0 1 x+', 'no such partition'),
            ('gptsync hd0 1+ 2+', 'only one partition can be active'),
            ('gptsync hd0 1-0x1ff', "invalid MBR type `0x1ff'"),
            ('gptsync hd0 1+7z', "invalid MBR type `7z'"),
            ('gptsync hd0 2-nine', 'unrecognized number'),
            ('gptsync (hd0,1)', 'not a disk'),
            ('gptsync hd5', 'no such disk'),
            ('gptsync hd1 1', 'no GPT partition map found', mbr_disk),
            ('gptsync hd1', 'no signature', blank),
        ]
        for case in cases:
            command, message = case[0], case[1]
            with self.subTest(command):
                extra = ['--disk', case[2]] if len(case) > 2 else []
                status, out = vesk(self.disk, command, *extra)
                self.assertEqual((status, out), (1, 'error: %s\n' % message))
                with open(self.disk, 'rb') as a, open(ORIGINAL, 'rb') as b:
                    self.assertTrue(a.read() == b.read(), 'disk changed')
        # A disk the firmware will not write to.
        status, out = vesk(self.disk, 'gptsync hd0 1', '--readonly')
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith('error: '), out)
        with open(self.disk, 'rb') as a, open(ORIGINAL, 'rb') as b:
            self.assertTrue(a.read() == b.read(), 'disk changed')

    def test_partitions_past_2tib(self):
        big = os.path.join(TMP, 'big.img')
        with open(big, 'wb') as f:
            f.truncate(3 << 40)  # sparse
        tool('sgdisk', '-Z', '-n', '1:2048:+1M', '-n', '2:%d:+1M' % (5 << 30), big)
        try:
            status, out = vesk(big, 'gptsync hd0 2')
            self.assertEqual((status, out), (1, 'error: only partitions resding in the first 2TB '
                                                'can be presen in hybrid MBR\n'))
            # The protective entry covers as much as 32 bits can say.
            self.run_ok('gptsync hd0', disk=big)
            with open(big, 'rb') as f:
                s0 = f.read(512)
            self.assertEqual(s0[446:462], entry(0, 0xee, 1, 0xffffffff, 0xffffffff))
            self.run_ok('gptsync hd0 1', disk=big)
            self.assertEqual(dump_mbr(big)[0], (1, 2047, 'ee', False))
        finally:
            os.unlink(big)


if __name__ == '__main__':
    unittest.main(verbosity=2)
