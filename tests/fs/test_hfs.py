#!/usr/bin/env python3
"""HFS (Mac OS Standard) through vesk-emu: volumes made by hformat and
filled with hcopy (hfsutils), among them fragmented files whose extents
continue in the extents overflow tree. What ls and crc show is compared
with the files that went in; damaged trees end in an error.

Run: python3 tests/fs/test_hfs.py   (build directory from $VESK_BUILD, default build)
"""
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _fscheck as fc  # noqa: E402

TMP = fc.Scratch('vesk-hfs-')
setUpModule = TMP.setup
tearDownModule = TMP.teardown


class Volume:
    """An HFS volume in an image file, made by hformat, filled by hcopy."""

    def __init__(self, name, size_kb, label):
        self.path = TMP(name)
        with open(self.path, 'wb') as f:
            f.truncate(size_kb * 1024)
        fc.tool('hformat', '-l', label, self.path)
        # hfsutils keep the mounted volume in ~/.hcwd: one test run of its own.
        self.env = dict(os.environ, HOME=TMP('home-' + name))
        os.makedirs(self.env['HOME'], exist_ok=True)
        self.hfs('hmount', self.path)

    def hfs(self, *cmd):
        # Volume names are byte strings held as Latin-1 text.
        p = fc.subprocess.run([c.encode('latin-1') for c in cmd], capture_output=True, env=self.env)
        if p.returncode != 0:
            raise RuntimeError('%s: %s' % (cmd, p.stderr.decode(errors='replace')))

    @staticmethod
    def hpath(path):
        return ':' + path.strip('/').replace('/', ':')

    def fill(self, tree):
        for d in sorted(tree.dirs - {'/'}):
            self.hfs('hmkdir', self.hpath(d))
        src = TMP('src.bin')
        for p, data in tree.files.items():
            with open(src, 'wb') as f:
                f.write(data)
            self.hfs('hcopy', '-r', src, self.hpath(p))

    def put(self, name, data):
        src = TMP('src.bin')
        with open(src, 'wb') as f:
            f.write(data)
        try:
            self.hfs('hcopy', '-r', src, self.hpath(name))
            return True
        except RuntimeError:
            return False

    def done(self):
        self.hfs('humount')
        return self


class Hfs:
    """Just enough HFS to find records in an image (trees within the
    extents the MDB gives)."""

    def __init__(self, data):
        self.d = data
        m = 1024
        self.bs = self.u32(m + 20)
        self.first = self.u16(m + 28)
        self.cat = [struct.unpack_from('>HH', data, m + 150 + 4 * i) for i in range(3)]
        self.ext = [struct.unpack_from('>HH', data, m + 134 + 4 * i) for i in range(3)]

    def u16(self, at):
        return struct.unpack_from('>H', self.d, at)[0]

    def u32(self, at):
        return struct.unpack_from('>I', self.d, at)[0]

    def offset(self, tree, pos):
        """Image offset of byte POS of a tree file."""
        for start, count in tree:
            if pos < count * self.bs:
                return self.first * 512 + start * self.bs + pos
            pos -= count * self.bs
        raise ValueError('beyond the extents')

    def node(self, tree, n):
        ns = self.u16(self.offset(tree, 32))
        return self.offset(tree, n * ns), ns

    def root(self, tree):
        return self.u32(self.offset(tree, 16))

    def records(self, tree):
        """(node offset, record offset, key bytes, data offset) of each leaf record."""
        out = []
        n = self.u32(self.offset(tree, 24))  # first leaf
        while n:
            at, ns = self.node(tree, n)
            for i in range(self.u16(at + 10)):
                r = at + self.u16(at + ns - 2 - 2 * i)
                klen = self.d[r]
                data = r + 1 + klen + ((1 + klen) & 1)
                out.append((at, r, bytes(self.d[r + 1:r + 1 + klen]), data))
            n = self.u32(at)
        return out

    def file_id(self, parent, name):
        for _, _, key, data in self.records(self.cat):
            if struct.unpack_from('>I', key, 1)[0] == parent and key[6:6 + key[5]] == name:
                return self.u32(data + 20)
        raise KeyError(name)


def fragmented(name, small):
    """A small volume filled with files of SMALL bytes, every other one
    deleted, then /frag written into the holes."""
    v = Volume(name, 2048, 'Frag')
    n = 0
    while n < 100 and v.put('/f%d' % n, fc.rand_bytes('small', small)):
        n += 1
    for i in range(0, n, 2):
        v.hfs('hdel', ':f%d' % i)
    v.frag = fc.rand_bytes(name, 500000)
    assert v.put('/frag', v.frag)
    return v.done()


class HfsTest(fc.TreeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        v = Volume('plain.img', 24 * 1024, 'Test Volume')
        with open(v.path, 'rb') as f:
            f.seek(1024 + 20)
            block = struct.unpack('>I', f.read(4))[0]
        cls.tree = fc.common_tree(block, long_name_len=31, links=False)
        cls.tree.file('/ReadMe', b'read me\n')
        cls.tree.file('/\x80pfel', b'mac roman\n')  # "Äpfel" in Mac Roman
        # Names are bytes: the test tree's str names go to the volume as
        # UTF-8, and the one above as the raw byte.
        cls.tree.files = {cls.raw(k): v for k, v in cls.tree.files.items()}
        cls.tree.dirs = {cls.raw(k) for k in cls.tree.dirs}
        v.fill(cls.tree)
        cls.vol = v.done()
        cls.disk = v.path
        cls.frag_a = fragmented('frag-a.img', 16000)
        cls.frag_b = fragmented('frag-b.img', 12000)

    @staticmethod
    def raw(name):
        """A str name whose characters are its bytes (Latin-1), from UTF-8."""
        if '\x80' in name:
            return name
        return name.encode().decode('latin-1')

    def name(self, path):
        return path

    def run_ok(self, command, disks=None):
        # Byte names travel as the bytes they stand for.
        return super().run_ok(command.encode('latin-1').decode('utf-8', 'surrogateescape'), disks)

    def test_ls_sizes(self):
        # The console shows every byte beyond ASCII as "?".
        for d in sorted(self.tree.dirs):
            with self.subTest(dir=d):
                body = self.run_ok('ls -l "(hd0)%s"' % d)
                listed = {}
                for line in body.splitlines():
                    parts = line.split(None, 1)
                    if len(parts) == 2:
                        listed[parts[1]] = parts[0]
                want = {fc.shown(n.encode('latin-1').decode('utf-8', 'replace')) + ('/' if s is None else ''): 'DIR' if s is None else str(s)
                        for n, s in self.tree.entries(d).items()}
                self.assertEqual({n: listed.get(n) for n in want}, want, body)

    def test_label_and_no_uuid(self):
        body = self.run_ok('ls (hd0)')
        self.assertIn('Device hd0: Filesystem type hfs, Label Test Volume\n', body)

    def test_names_in_collation_order(self):
        body = self.run_ok('cat (hd0)/readme\ncat (hd0)/HELLO.TXT\ncat "(hd0)/\x8aPFEL"')
        self.assertIn('read me', body)
        self.assertIn('Hello, world!', body)
        self.assertIn('mac roman', body)  # Mac Roman "ä" finds "Ä"

    def test_fragmented_files(self):
        for v in (self.frag_a, self.frag_b):
            img = Hfs(fc.read_file(v.path))
            at, _ = img.node(img.ext, img.root(img.ext))
            self.assertGreater(img.u16(at + 10), 0, 'no overflow records in %s' % v.path)
        ids = [Hfs(fc.read_file(v.path)).file_id(2, b'frag') for v in (self.frag_a, self.frag_b)]
        self.assertEqual(ids[0], ids[1], 'both volumes give the file the same ID')
        # One run reads both: what one volume's overflow records say must
        # never be used for the other's file of the same ID.
        body = self.run_ok('crc (hd0)/frag\ncrc (hd1)/frag\ncrc (hd0)/frag',
                           [self.frag_a.path, self.frag_b.path])
        a, b = ('%08x' % zlib.crc32(v.frag) for v in (self.frag_a, self.frag_b))
        self.assertEqual(fc.re.findall(r'^[0-9a-f]{8}$', body, fc.re.M), [a, b, a])

    def damaged(self, path, damage):
        img = bytearray(fc.read_file(path))
        damage(Hfs(img))
        out = TMP('damaged.img')
        with open(out, 'wb') as f:
            f.write(img)
        return out

    def test_missing_overflow_record_is_a_read_error(self):
        def drop(img):
            at, _ = img.node(img.ext, img.root(img.ext))
            struct.pack_into('>H', img.d, at + 10, 0)
        rc, body = fc.vesk([self.damaged(self.frag_a.path, drop)], 'crc (hd0)/frag')
        self.assertNotEqual(rc, 0, body)
        self.assertRegex(body, r'error: no extent of file \d+ holds its block \d+')

    def test_wrapper_is_left_to_hfsplus(self):
        def embed(img):
            img.d[1024 + 124:1024 + 126] = b'H+'
        rc, body = fc.vesk([self.damaged(self.disk, embed)], 'ls (hd0)/')
        self.assertIn('error: unknown filesystem', body)

    def test_damaged_catalog(self):
        def child_loop(img):
            root = img.root(img.cat)
            at, ns = img.node(img.cat, root)
            self.assertEqual(img.d[at + 8], 0, 'the catalog root is an index node')
            for i in range(img.u16(at + 10)):
                r = at + img.u16(at + ns - 2 - 2 * i)
                klen = img.d[r]
                struct.pack_into('>I', img.d, r + 1 + klen + ((1 + klen) & 1), root)

        def count_too_big(img):
            for node, _, _, _ in img.records(img.cat):
                struct.pack_into('>H', img.d, node + 10, 300)

        def size_not_512(img):
            struct.pack_into('>H', img.d, img.offset(img.cat, 32), 100)

        for damage, message in ((child_loop, 'B-tree loop'), (count_too_big, 'damaged'),
                                (size_not_512, 'unknown filesystem')):
            with self.subTest(damage.__name__):
                rc, body = fc.vesk([self.damaged(self.disk, damage)], 'ls (hd0)/sub')
                self.assertNotEqual(rc, 0, body)
                self.assertIn(message, body)


if __name__ == '__main__':
    unittest.main(verbosity=2)
