#!/usr/bin/env python3
"""HFS+ through vesk-emu: the HFS+ partition of an `xorriso -hfsplus` image,
cut out of its Apple partition map; HFSX and the HFS wrapper made from it;
extents overflow records and damaged B-trees written into it. What ls and
crc show is compared with the tree that went in.

Run: python3 tests/fs/test_hfsplus.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import shutil
import struct
import sys
import unicodedata
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _fscheck as fc  # noqa: E402

TMP = fc.Scratch('vesk-hfsplus-')
setUpModule = TMP.setup
tearDownModule = TMP.teardown
EPOCH_DIFF = 2082844800


def xorriso_hfsplus(tree, name):
    """The HFS+ volume of an xorriso image of TREE, as bytes."""
    src = tree.write(TMP(name + '.src'))
    data = bytearray(fc.read_file(fc.xorriso_hfsplus(src, TMP(name + '.hfsplus'))))
    shutil.rmtree(src)
    return data


class HfsPlus:
    """Just enough HFS+ to find and change records in an image."""

    def __init__(self, data, base=0):
        self.d = data
        self.base = base
        self.vh = base + 1024
        self.bs = self.u32(self.vh + 0x28)

    def u16(self, at):
        return struct.unpack_from('>H', self.d, at)[0]

    def u32(self, at):
        return struct.unpack_from('>I', self.d, at)[0]

    def fork(self, at):
        size = struct.unpack_from('>Q', self.d, at)[0]
        return size, [struct.unpack_from('>II', self.d, at + 16 + 8 * i) for i in range(8)]

    def file_offset(self, fork_at, pos):
        """Image offset of byte POS of the fork at FORK_AT (no overflow)."""
        _, ext = self.fork(fork_at)
        for start, count in ext:
            if pos < count * self.bs:
                return self.base + start * self.bs + pos
            pos -= count * self.bs
        raise ValueError('beyond the extents')

    def tree(self, fork_at):
        """(node size, image offset of node N) of a B-tree file."""
        head = self.file_offset(fork_at, 0)
        ns = self.u16(head + 14 + 18)
        return ns, lambda n: self.file_offset(fork_at, n * ns)

    def catalog_records(self):
        """(image offset of the record's data, parent ID, name) of every leaf record."""
        ns, node = self.tree(self.vh + 0x110)
        n = self.u32(self.file_offset(self.vh + 0x110, 0) + 14 + 10)  # first leaf
        out = []
        while n:
            at = node(n)
            count = self.u16(at + 10)
            for i in range(count):
                r = at + self.u16(at + ns - 2 - 2 * i)
                klen, parent, nlen = struct.unpack_from('>HIH', self.d, r)
                name = bytes(self.d[r + 8:r + 8 + 2 * nlen]).decode('utf-16-be')
                out.append((r + 2 + klen, parent, name))
            n = self.u32(at)
        return out

    def record(self, parent, name):
        for at, p, n in self.catalog_records():
            if p == parent and n == name:
                return at
        raise KeyError(name)

    def folder_id(self, parent, name):
        return self.u32(self.record(parent, name) + 8)


def leaf_node(ns, records, kind=-1, height=1):
    node = bytearray(ns)
    struct.pack_into('>IIbBHH', node, 0, 0, 0, kind, height, len(records), 0)
    at = 14
    for i, r in enumerate(records):
        struct.pack_into('>H', node, ns - 2 - 2 * i, at)
        node[at:at + len(r)] = r
        at += len(r)
    struct.pack_into('>H', node, ns - 2 - 2 * len(records), at)
    return node


def extent_record(file_id, start, extents, fork=0):
    key = struct.pack('>HBBII', 10, fork, 0, file_id, start)
    ext = b''.join(struct.pack('>II', s, c) for s, c in extents)
    return key + ext.ljust(64, b'\0')


def with_overflow(image, name, fork_of_last=0):
    """The file NAME of the root split into eight one-block extents in its
    record and two overflow records (the second of fork FORK_OF_LAST) in a
    new extents tree appended to the volume."""
    vol = HfsPlus(bytearray(image))
    bs = vol.bs
    rec = vol.record(2, name)
    file_id = vol.u32(rec + 8)
    _, ext = vol.fork(rec + 0x58)
    start, count = ext[0]
    assert count > 17, 'the file has enough blocks'
    ones = [(start + i, 1) for i in range(8)]
    vol.d[rec + 0x68:rec + 0xa8] = b''.join(struct.pack('>II', s, c) for s, c in ones)
    records = [extent_record(file_id, 8, [(start + 8 + i, 1) for i in range(8)]),
               extent_record(file_id, 16, [(start + 16, count - 16)], fork_of_last)]
    return with_extents_tree(vol.d, records)


def with_extents_tree(image, records):
    """IMAGE with a new extents overflow tree of one leaf holding RECORDS,
    appended to the volume."""
    vol = HfsPlus(bytearray(image))
    bs = vol.bs
    ns = 512
    header = bytearray(ns)
    struct.pack_into('>IIbBHH', header, 0, 0, 0, 1, 0, 3, 0)
    struct.pack_into('>HIIIIHHII', header, 14, 1, 1, len(records), 1, 1, ns, 10, 2, 0)
    struct.pack_into('>H', header, ns - 2, 14)
    new_block = len(vol.d) // bs
    vol.d += (header + leaf_node(ns, records)).ljust(bs, b'\0')
    struct.pack_into('>QII', vol.d, vol.vh + 0xc0, 2 * ns, bs, 1)
    struct.pack_into('>II', vol.d, vol.vh + 0xc0 + 16, new_block, 1)
    return vol.d


class HfsPlusTest(fc.TreeChecks, fc.LinkChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = fc.common_tree(2048)
        cls.tree.file('/MixedCase.Data', b'mixed\n')
        cls.image = xorriso_hfsplus(cls.tree, 'plain')
        cls.disk = cls.write('plain.img', cls.image)

    @staticmethod
    def write(name, data):
        path = TMP(name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def name(self, path):
        # HFS+ keeps names decomposed.
        return unicodedata.normalize('NFD', path)

    def vesk_body(self, disk, command):
        return fc.vesk([disk], command)[1]

    def test_device_information(self):
        body = self.run_ok('ls (hd0)')
        self.assertRegex(body, r'Device hd0: Filesystem type hfsplus, Last modification time '
                               r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \w+, UUID [0-9a-f]{16}\n')
        self.assertNotIn('Label', body)
        img = bytearray(self.image)
        img[1024 + 0x68:1024 + 0x70] = bytes.fromhex('0123456789abcdef')
        struct.pack_into('>I', img, 1024 + 0x14, EPOCH_DIFF)
        body = self.vesk_body(self.write('uuid.img', img), 'ls (hd0)')
        self.assertIn('Filesystem type hfsplus, Last modification time 1970-01-01 00:00:00 Thursday, '
                      'UUID 0123456789abcdef\n', body)

    def test_plain_hfsplus_ignores_case(self):
        body = self.run_ok('cat (hd0)/HELLO.TXT\ncat (hd0)/mixedcase.DATA\ncat (hd0)/SUB/../Hello.Txt')
        self.assertEqual(body.count('Hello, world!'), 2)
        self.assertIn('mixed', body)

    def test_hfsx_names_compare_as_the_header_says(self):
        vol = HfsPlus(bytearray(self.image))
        vol.d[1024:1026] = b'HX'
        cat_header = vol.file_offset(vol.vh + 0x110, 0) + 14
        for compare, found in ((0xbc, False), (0xcf, True)):
            with self.subTest(key_compare=hex(compare)):
                vol.d[cat_header + 37] = compare
                disk = self.write('hfsx.img', vol.d)
                self.assertIn('Hello, world!', self.vesk_body(disk, 'cat (hd0)/hello.txt'))
                body = self.vesk_body(disk, 'cat (hd0)/HELLO.TXT')
                if found:
                    self.assertIn('Hello, world!', body)
                else:
                    self.assertIn('error: file not found', body)

    def test_files_without_a_mode_are_not_listed(self):
        vol = HfsPlus(bytearray(self.image))
        struct.pack_into('>H', vol.d, vol.record(2, 'hello.txt') + 0x2a, 0)
        disk = self.write('nomode.img', vol.d)
        body = self.vesk_body(disk, 'ls (hd0)/')
        self.assertNotIn('hello.txt', body)
        self.assertIn('big.bin', body)
        self.assertIn('error: file not found', self.vesk_body(disk, 'cat (hd0)/hello.txt'))

    def wrapped(self, first_block, embed_sig=b'H+'):
        """The volume inside an HFS wrapper whose allocation blocks are the
        HFS+ block size; the volume is the wrapper's block 1."""
        bs = HfsPlus(self.image).bs
        mdb = bytearray(162)
        mdb[0:2] = b'BD'
        struct.pack_into('>I', mdb, 20, bs)
        struct.pack_into('>H', mdb, 28, first_block)
        mdb[36:42] = b'\x05Outer'
        mdb[124:126] = embed_sig
        struct.pack_into('>HH', mdb, 126, 1, len(self.image) // bs)
        img = bytearray(first_block * 512 + bs)
        img[1024:1024 + 162] = mdb
        return img + self.image

    def test_hfs_wrapper(self):
        t = self.tree
        disk = self.write('wrapped.img', self.wrapped(4))
        names = ['/big.bin', '/sub/inner.bin', '/abs']
        body = fc.vesk([disk], '\n'.join('crc (hd0)%s' % n for n in names) + '\nls (hd0)')[1]
        self.assertEqual(re.findall(r'^[0-9a-f]{8}$', body, re.M),
                         ['%08x' % zlib.crc32(t.resolve(n)) for n in names])
        self.assertIn('Filesystem type hfsplus', body)

    def test_hfs_wrapper_refusals(self):
        # Without H+ inside, or not on an HFS+ block, the wrapper is no volume.
        for what, img in (('other signature', self.wrapped(4, b'XX')),
                          ('unaligned', self.wrapped(3))):
            with self.subTest(what):
                rc, body = fc.vesk([self.write('badwrap.img', img)], 'ls (hd0)/')
                self.assertNotEqual(rc, 0)
                self.assertIn('error: unknown filesystem', body)

    def overflowed(self, fork_of_last=0):
        return with_overflow(self.image, 'big.bin', fork_of_last)

    def test_extents_overflow(self):
        disk = self.write('overflow.img', self.overflowed())
        data = self.tree.files['/big.bin']
        body = self.run_ok('crc (hd0)/big.bin\nhexdump -s 20000 -n 16 (hd0)/big.bin', [disk])
        self.assertIn('%08x' % zlib.crc32(data), body)
        self.assertIn(' '.join('%02x' % b for b in data[20000:20008]), body)

    def test_catalog_in_overflow_extents(self):
        # The catalog's first extent record is empty: even its header node
        # is found through the extents tree.
        vol = HfsPlus(self.image)
        _, ext = vol.fork(vol.vh + 0x110)
        img = with_extents_tree(self.image, [extent_record(4, 0, [e for e in ext if e[1]])])
        img[vol.vh + 0x110 + 16:vol.vh + 0x110 + 80] = bytes(64)
        body = self.run_ok('crc (hd0)/sub/inner.bin', [self.write('catalog.img', img)])
        self.assertIn('%08x' % zlib.crc32(self.tree.files['/sub/inner.bin']), body)

    def test_overflow_of_another_fork_is_not_taken(self):
        disk = self.write('rsrc.img', self.overflowed(fork_of_last=0xff))
        rc, body = fc.vesk([disk], 'crc (hd0)/big.bin')
        self.assertNotEqual(rc, 0)
        self.assertRegex(body, r'error: no block found for the file id 0x[0-9a-f]+ and the block '
                               r'offset 0x10\n')

    def test_damaged_trees(self):
        vol = HfsPlus(self.image)
        ns, node = vol.tree(vol.vh + 0x110)
        head = vol.file_offset(vol.vh + 0x110, 0)
        root, first_leaf = vol.u32(head + 14 + 2), vol.u32(head + 14 + 10)
        self.assertEqual(vol.d[node(root) + 8], 0, 'the catalog root is an index node')

        def child_to_root(img):
            at = node(root)
            r = at + vol.u16(at + ns - 2)
            struct.pack_into('>I', img, r + 2 + vol.u16(r), root)

        def flink_back(img):
            # The leaf that goes on with the root's records ends with them
            # and links back to itself.
            def parent(at, i):
                return vol.u32(at + vol.u16(at + ns - 2 - 2 * i) + 2)
            n = vol.u32(node(first_leaf))
            at = node(n)
            self.assertEqual(parent(at, 0), 2, 'the root continues in the second leaf')
            last = max(i for i in range(vol.u16(at + 10)) if parent(at, i) == 2)
            struct.pack_into('>H', img, at + 10, last + 1)
            struct.pack_into('>I', img, at, n)

        def bad_offsets(img):
            at = node(first_leaf)
            for i in range(vol.u16(at + 10)):
                struct.pack_into('>H', img, at + ns - 2 - 2 * i, 0xfff0)

        def huge_count(img):
            struct.pack_into('>H', img, node(first_leaf) + 10, 0xffff)

        def root_outside(img):
            struct.pack_into('>I', img, head + 14 + 2, 0x7fffffff)

        def node_size_odd(img):
            struct.pack_into('>H', img, head + 14 + 18, 1000)

        def long_link(img):
            at = vol.record(vol.folder_id(2, 'sub'), 'up')
            struct.pack_into('>Q', img, at + 0x58, 0xffffffffffffffff)

        cases = [(child_to_root, 'ls (hd0)/sub', 'B-tree loop'),
                 (flink_back, 'ls (hd0)/', 'B-tree loop'),
                 (bad_offsets, 'crc (hd0)/big.bin', 'file not found'),
                 (huge_count, 'ls (hd0)/sub', 'damaged'),
                 (root_outside, 'ls (hd0)/', 'outside the tree'),
                 (node_size_odd, 'ls (hd0)/', 'unknown filesystem'),
                 (long_link, 'crc (hd0)/sub/up', 'symbolic link too long')]
        for damage, command, message in cases:
            with self.subTest(damage.__name__):
                img = bytearray(self.image)
                damage(img)
                rc, body = fc.vesk([self.write('damaged.img', img)], command)
                self.assertNotEqual(rc, 0, body)
                self.assertIn(message, body)


if __name__ == '__main__':
    unittest.main(verbosity=2)
