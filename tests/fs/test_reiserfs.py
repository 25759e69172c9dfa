#!/usr/bin/env python3
"""ReiserFS through vesk-emu: volumes made by mkreiserfs in the 3.6 and the
3.5 format and filled by Linux's own reiserfs driver (Debian's 686 kernel
under QEMU: this machine's kernel no longer has one). What ls and crc show
is compared with the tree that went in; damaged trees end in an error.

Run: python3 tests/fs/test_reiserfs.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _fscheck as fc  # noqa: E402
import _linux_fill  # noqa: E402

TMP = fc.Scratch('vesk-reiserfs-')
setUpModule = TMP.setup
tearDownModule = TMP.teardown
UUID = '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0'
BLOCK = 4096


def the_tree():
    t = fc.common_tree(BLOCK)
    for i in range(300):  # directory items over several leaves
        t.file('/many/a rather long entry name number %03d' % i, b'%d\n' % i)
    return t


def mkreiserfs(name, *args):
    path = TMP(name)
    with open(path, 'wb') as f:
        f.truncate(64 << 20)
    fc.tool('mkreiserfs', '-q', '-f', '-f', *args, path)
    return path


class Reiser:
    """Just enough ReiserFS to find tree blocks in an image."""

    def __init__(self, data):
        self.d = data
        sb = 65536
        self.blocks, _, self.root = struct.unpack_from('<III', data, sb)
        self.bs = struct.unpack_from('<H', data, sb + 44)[0]
        self.height = struct.unpack_from('<H', data, sb + 68)[0]

    def block(self, n):
        return n * self.bs

    def head(self, n):
        return struct.unpack_from('<HH', self.d, self.block(n))  # level, items

    def child(self, n, i):
        level, items = self.head(n)
        return struct.unpack_from('<I', self.d, self.block(n) + 24 + items * 16 + i * 8)[0]

    def first_leaf(self):
        n = self.root
        while self.head(n)[0] > 1:
            n = self.child(n, 0)
        return n


class ReiserfsTest(fc.TreeChecks, fc.LinkChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = the_tree()
        src = cls.tree.write(TMP('src'))
        # Only the 3.6 superblock has a label and a UUID. Linux refuses the
        # 3.5 volumes mkreiserfs makes ("invalid format" in the root leaf),
        # so that one stays as made: a root holding "." and "..".
        cls.disks = {'3.6': mkreiserfs('r36.img', '--format', '3.6', '-l', 'NEWKEYS', '-u', UUID),
                     '3.5': mkreiserfs('r35.img', '--format', '3.5')}
        _linux_fill.fill_images([(cls.disks['3.6'], 'reiserfs', src)])
        cls.disk = cls.disks['3.6']

    def test_old_format(self):
        # Old keys and old stat data: the root and its entries.
        body = self.run_ok('ls -la (hd0)/', [self.disks['3.5']])
        self.assertEqual(body.split(), ['DIR', './'])
        for command in ('crc (hd0)/hello.txt', 'ls (hd0)/sub'):
            rc, body = fc.vesk([self.disks['3.5']], command)
            self.assertIn('error: file not found', body)

    def test_large_directory(self):
        body = self.run_ok('ls (hd0)/many')
        self.assertEqual(len(re.findall('a rather long entry name number', body)), 300)

    def test_tail_after_indirect_blocks(self):
        # Three blocks in an indirect item, the rest in a direct one.
        data = self.tree.files['/three blocks and a bit']
        for skip in (3 * BLOCK - 2, 3 * BLOCK + 50):
            body = self.run_ok('hexdump -s %d -n 8 "(hd0)/three blocks and a bit"' % skip)
            self.assertIn(' '.join('%02x' % b for b in data[skip:skip + 8]), body)

    def test_device_information(self):
        body = self.run_ok('ls (hd0)', [self.disks['3.6']])
        self.assertIn('Device hd0: Filesystem type reiserfs, Label NEWKEYS, UUID %s\n' % UUID, body)
        body = self.run_ok('ls (hd0)', [self.disks['3.5']])
        self.assertIn('Device hd0: Filesystem type reiserfs, UUID 00000000-0000-0000-0000-000000000000\n',
                      body)

    def damaged(self, damage):
        img = bytearray(fc.read_file(self.disk))
        damage(Reiser(img))
        out = TMP('damaged.img')
        with open(out, 'wb') as f:
            f.write(img)
        return out

    def test_damaged_trees(self):
        def level_loop(r):
            self.assertGreater(r.height, 1, 'the tree has internal nodes')
            items = r.head(r.root)[1]
            for i in range(items + 1):
                struct.pack_into('<I', r.d, r.block(r.root) + 24 + items * 16 + i * 8, r.root)

        def leaf_claims_level(r):
            struct.pack_into('<H', r.d, r.block(r.first_leaf()), r.head(r.root)[0])

        def root_outside(r):
            struct.pack_into('<I', r.d, 65536 + 8, r.blocks + 10)

        def item_outside(r):
            n = r.first_leaf()
            for i in range(r.head(n)[1]):
                struct.pack_into('<H', r.d, r.block(n) + 24 + i * 24 + 20, 0xff00)

        def too_many_items(r):
            struct.pack_into('<H', r.d, r.block(r.first_leaf()) + 2, 5000)

        cases = [(level_loop, 'level loop'), (leaf_claims_level, 'level loop'),
                 (root_outside, 'unknown filesystem'), (item_outside, 'damaged item'),
                 (too_many_items, 'damaged tree block')]
        for damage, message in cases:
            with self.subTest(damage.__name__):
                rc, body = fc.vesk([self.damaged(damage)], 'ls (hd0)/\ncrc (hd0)/big.bin')
                self.assertNotEqual(rc, 0, body)
                self.assertIn(message, body)

    def test_not_reiserfs(self):
        img = self.damaged(lambda r: r.d.__setitem__(slice(65536 + 52, 65536 + 58), b'XXXXXX'))
        rc, body = fc.vesk([img], 'ls (hd0)/')
        self.assertIn('error: unknown filesystem', body)


if __name__ == '__main__':
    unittest.main(verbosity=2)
