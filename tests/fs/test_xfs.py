#!/usr/bin/env python3
"""XFS through vesk-emu: volumes made by mkfs.xfs -p PROTOFILE (the default
V5 volume, a V4 one, and a V4 one with 1 KiB blocks, 4 KiB directory blocks
and no file-type bytes), holding edge-size files, long, deep and non-ASCII
names, symbolic links and directories of every format. What crc and ls show
is compared with the tree that went in. Damaged volumes give an error and
never hang. One case loop-mounts a volume to write fragmented and sparse
files and needs root.

Run: python3 tests/fs/test_xfs.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _emu import EMU, EmuCase, ImageCopy, rand_bytes, read_file, tool  # noqa: E402

# mkfs.xfs refuses volumes below 300 MB unless it is run as by the
# filesystem test suites.
MKFS_ENV = dict(os.environ, TEST_DIR='1', TEST_DEV='1', QA_CHECK_FS='1', LC_ALL='C.UTF-8')
PATH_ENV = dict(MKFS_ENV, PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
IMAGE_SIZE = 128 << 20
TMP = None

# Directory sizes that give every format with 4 KiB directory blocks:
# short-form (in the inode), block, leaf, node, node with a B-tree map.
DIR_SIZES = {'d3': 3, 'd40': 40, 'd400': 400, 'd1200': 1200, 'd3000': 3000}
DIR_FORMATS = {'d3': 'local', 'd40': 'block', 'd400': 'leaf', 'd1200': 'node', 'd3000': 'node'}

LONG_NAME = 'long_' + 'n' * 246 + '.txt'  # 255 bytes
DEEP = '/'.join('level%02d_with_a_long_name' % i for i in range(12))
REMOTE_TARGET = './' * 300 + 'hello.txt'  # too long for the inode: kept in a block


def xfs_db(img, *cmds):
    args = ['xfs_db', '-r']
    for c in cmds:
        args += ['-c', c]
    return tool(*(args + [img]), env=PATH_ENV).decode()


def dir_entry_name(i):
    return 'entry_with_a_longish_name_%05d' % i


class Tree:
    """Files, directories and links, written out as a protofile."""

    def __init__(self, block_size):
        self.files = {}  # path -> bytes
        self.dirs = ['/']
        self.links = {}  # path -> target
        bs = block_size
        for name, size in (('empty.bin', 0), ('one.bin', 1), ('block-1.bin', bs - 1),
                           ('block.bin', bs), ('block+1.bin', bs + 1), ('big.bin', 3 * 1024 * 1024 + 123)):
            self.files['/' + name] = rand_bytes(name, size)
        self.files['/hello.txt'] = b'Hello, XFS!\n'
        self.files['/' + LONG_NAME] = b'a name of 255 bytes\n'
        self.files['/Ünïcödé_€.txt'] = b'non-ascii name\n'
        self.files['/日本語のファイル名.txt'] = b'cjk name\n'
        path = ''
        for part in DEEP.split('/'):
            path += '/' + part
            self.dirs.append(path)
        self.files['/' + DEEP + '/deep_file.txt'] = b'at the bottom\n'
        self.dirs.append('/dirs')
        for d, n in DIR_SIZES.items():
            self.dirs.append('/dirs/' + d)
            for i in range(n):
                self.files['/dirs/%s/%s' % (d, dir_entry_name(i))] = b'%s %d\n' % (d.encode(), i)
        self.links['/link-to-hello'] = 'hello.txt'
        self.links['/abs-link'] = '/dirs/d3/' + dir_entry_name(1)
        self.links['/link-to-dir'] = DEEP.split('/')[0]
        self.links['/remote-link'] = REMOTE_TARGET
        self.links['/chain1'] = 'chain2'
        self.links['/chain2'] = 'link-to-hello'
        self.links['/dangling'] = 'nowhere'

    def children(self, d):
        prefix = d.rstrip('/') + '/'
        out = []
        for p in sorted(set(self.files) | set(self.dirs) | set(self.links)):
            if p != '/' and p.startswith(prefix) and '/' not in p[len(prefix):]:
                out.append(p)
        return out

    def protofile(self, path, srcdir):
        lines = ['/dev/null', '0 0', 'd--755 0 0']
        n = [0]

        def walk(d, depth):
            ind = ' ' * depth
            for p in self.children(d):
                name = p.rsplit('/', 1)[1]
                if p in self.dirs:
                    lines.append('%s%s d--755 0 0' % (ind, name))
                    walk(p, depth + 1)
                    lines.append('%s$' % ind)
                elif p in self.links:
                    lines.append('%s%s l--777 0 0 %s' % (ind, name, self.links[p]))
                else:
                    src = os.path.join(srcdir, 'f%d' % n[0])
                    n[0] += 1
                    with open(src, 'wb') as f:
                        f.write(self.files[p])
                    lines.append('%s%s ---644 0 0 %s' % (ind, name, src))
        walk('/', 1)
        lines.append('$')
        with open(path, 'w', encoding='utf-8') as f:
            f.write('\n'.join(lines) + '\n')


def mkfs(path, proto, *opts):
    with open(path, 'wb') as f:
        f.truncate(IMAGE_SIZE)
    tool('mkfs.xfs', '-f', '-q', *opts, '-p', proto, path, env=PATH_ENV)


# name, mkfs options, block size
VARIANTS = [
    ('v5', ['-L', 'VESK-V5', '-m', 'uuid=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0'], 4096),
    ('v4', ['-L', 'vesk v4', '-m', 'crc=0,uuid=11112222-3333-4444-5555-666677778888'], 4096),
    ('v4-1k', ['-m', 'crc=0', '-n', 'ftype=0', '-b', 'size=1024'], 1024),
]


def setUpModule():
    global TMP
    if not os.path.exists(EMU):
        raise unittest.SkipTest('%s not built' % EMU)
    TMP = tempfile.mkdtemp(prefix='vesk-xfs-')


def tearDownModule():
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)


class Volumes:
    """The images, made once for all tests."""
    made = None

    @classmethod
    def get(cls):
        if cls.made is None:
            cls.made = {}
            for name, opts, bs in VARIANTS:
                tree = Tree(bs)
                src = os.path.join(TMP, 'src-' + name)
                os.makedirs(src)
                proto = os.path.join(TMP, name + '.proto')
                tree.protofile(proto, src)
                img = os.path.join(TMP, name + '.img')
                mkfs(img, proto, *opts)
                shutil.rmtree(src)
                cls.made[name] = (img, tree)
        return cls.made


class XfsTest(EmuCase, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.vols = Volumes.get()

    def test_volumes_are_what_the_cases_claim(self):
        img, _ = self.vols['v5']
        sb = xfs_db(img, 'sb 0', 'p versionnum inodesize features_incompat')
        self.assertIn('inodesize = 512', sb)
        self.assertRegex(sb, r'versionnum = 0x[0-9a-f]*5\n')
        for name, (img, _) in self.vols.items():
            for d, fmt in DIR_FORMATS.items():
                with self.subTest(volume=name, dir=d):
                    info = xfs_db(img, 'path /dirs/' + d, 'p core.format core.size', 'bmap')
                    if fmt == 'local':
                        self.assertIn('(local)', info)
                        continue
                    self.assertNotIn('(local)', info)
                    leaves = [int(o) for o in re.findall(r'data offset (\d+)', info)]
                    bs = 1024 if name == 'v4-1k' else 4096
                    leaf_blocks = {o for o in leaves if (o * bs) >> 35 == 1}
                    self.assertEqual(fmt == 'block', not leaf_blocks, info)
                    if fmt == 'leaf':
                        self.assertFalse(any((o * bs) >> 36 for o in leaves), info)
                    if fmt == 'node':
                        self.assertTrue(any((o * bs) >> 36 for o in leaves), info)
            info = xfs_db(img, 'path /dirs/d3000', 'p core.format')
            self.assertIn('(btree)', info, name)

    def test_crc_of_every_file(self):
        for name, (img, tree) in self.vols.items():
            with self.subTest(volume=name):
                paths = [p for p in sorted(tree.files) if not p.startswith('/dirs/')]
                for d, n in DIR_SIZES.items():
                    paths += ['/dirs/%s/%s' % (d, dir_entry_name(i)) for i in sorted({0, n // 2, n - 1})]
                got = self.crcs(img, paths)
                self.assertEqual(got, ['%08x' % zlib.crc32(tree.files[p]) for p in paths])

    def test_ls_long_shows_sizes(self):
        for name, (img, tree) in self.vols.items():
            with self.subTest(volume=name):
                lines = self.run_ok(img, 'ls -l (hd0)/').splitlines()
                for p in tree.children('/'):
                    base = p[1:]
                    if p in tree.files and base.isascii():
                        self.assertIn('%-12d%s' % (len(tree.files[p]), base), lines)
                    elif p in tree.dirs:
                        self.assertIn('%-12s%s/' % ('DIR', base), lines)

    def test_every_directory_format_lists_its_entries(self):
        for name, (img, tree) in self.vols.items():
            for d, n in DIR_SIZES.items():
                with self.subTest(volume=name, dir=d):
                    names = self.run_ok(img, 'ls -a (hd0)/dirs/' + d).split()
                    self.assertEqual(sorted(names), sorted(['./', '../'] + [dir_entry_name(i) for i in range(n)]))

    def test_symbolic_links(self):
        for name, (img, tree) in self.vols.items():
            with self.subTest(volume=name):
                hello = '%08x' % zlib.crc32(tree.files['/hello.txt'])
                got = self.crcs(img, ['/link-to-hello', '/remote-link', '/chain1', '/abs-link',
                                      '/link-to-dir/level01_with_a_long_name/../level01_with_a_long_name/' +
                                      '/'.join(DEEP.split('/')[2:]) + '/deep_file.txt'])
                self.assertEqual(got, [hello, hello, hello,
                                       '%08x' % zlib.crc32(tree.files['/dirs/d3/' + dir_entry_name(1)]),
                                       '%08x' % zlib.crc32(tree.files['/' + DEEP + '/deep_file.txt'])])
                self.run_error(img, 'cat (hd0)/dangling', 'file not found')
                body = self.run_ok(img, 'ls (hd0)/link-to-dir')
                self.assertIn('level01_with_a_long_name/', body)

    def test_device_information(self):
        body = self.run_ok(self.vols['v5'][0], 'ls (hd0)')
        self.assertIn('Device hd0: Filesystem type xfs, Label VESK-V5, UUID '
                      '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n', body)
        body = self.run_ok(self.vols['v4'][0], 'ls (hd0)')
        self.assertIn('Filesystem type xfs, Label vesk v4, UUID 11112222-3333-4444-5555-666677778888\n', body)
        img = self.vols['v4-1k'][0]
        uuid = tool('blkid', '-o', 'value', '-s', 'UUID', img, env=PATH_ENV).decode().strip()
        body = self.run_ok(img, 'ls (hd0)')
        self.assertIn('Filesystem type xfs, UUID %s\n' % uuid, body)

    def test_volume_options(self):
        # ASCII case-insensitive names; 64-bit extent counters in the inodes.
        src = os.path.join(TMP, 'opt-hello')
        with open(src, 'wb') as f:
            f.write(b'any case\n')
        proto = os.path.join(TMP, 'opt.proto')
        with open(proto, 'w') as f:
            f.write('/dev/null\n0 0\nd--755 0 0\nSub d--755 0 0\n Hello.Txt ---644 0 0 %s\n $\n$\n' % src)
        want = '%08x' % zlib.crc32(b'any case\n')
        for opts, paths in ((['-n', 'version=ci'], ['/sub/HELLO.TXT', '/SUB/hello.txt']),
                            (['-i', 'nrext64=1'], ['/Sub/Hello.Txt'])):
            with self.subTest(options=opts):
                img = os.path.join(TMP, 'opt.img')
                mkfs(img, proto, *opts)
                self.assertEqual(self.crcs(img, paths), [want] * len(paths))

    def test_paths_that_are_not_there(self):
        img = self.vols['v5'][0]
        self.run_error(img, 'ls (hd0)/hello.txt/x', 'not a directory')
        self.run_error(img, 'cat (hd0)/dirs', 'not a regular file')
        self.run_error(img, 'cat (hd0)/dirs/d3000/' + dir_entry_name(3000), 'file not found')
        self.run_error(img, 'cat (hd0)/HELLO.TXT', 'file not found')  # names keep their case
        body = self.run_ok(img, 'ls -l (hd0)/hello.txt')
        self.assertIn('%-12d%s' % (12, 'hello.txt'), body.splitlines())


class Image(ImageCopy):
    """A copy of a volume with helpers to find its structures."""

    def __init__(self, src, name):
        super().__init__(src, os.path.join(TMP, name))
        self.sb = read_file(self.path)[:512]
        self.bs = struct.unpack_from('>I', self.sb, 4)[0]
        self.v5 = (struct.unpack_from('>H', self.sb, 100)[0] & 0xf) == 5
        self.core = 176 if self.v5 else 100

    def ino(self, path):
        return int(re.search(r'inode (\d+)', xfs_db(self.path, 'path ' + path, 'stack')).group(1))

    def inode_offset(self, path):
        out = xfs_db(self.path, 'convert ino %d byte' % self.ino(path))
        return int(re.search(r'0x[0-9a-f]+', out).group(0), 16)

    def first_block_offset(self, path):
        out = xfs_db(self.path, 'path ' + path, 'bmap')
        fsb = int(re.search(r'startblock (\d+)', out).group(1))
        out = xfs_db(self.path, 'convert fsblock %d byte' % fsb)
        return int(re.search(r'0x[0-9a-f]+', out).group(0), 16)


class ChangedVolumeTest(EmuCase, unittest.TestCase):
    """Variants no mkfs option makes, and damage: each reads right or gives
    a clear error."""

    @classmethod
    def setUpClass(cls):
        cls.vols = Volumes.get()

    def image(self, variant='v5'):
        return Image(self.vols[variant][0], 'changed-%s.img' % variant)

    def test_short_form_directory_with_8_byte_inode_numbers(self):
        for variant in ('v5', 'v4-1k'):
            with self.subTest(volume=variant):
                img = self.image(variant)
                ftype = variant != 'v4-1k'
                inode = img.inode_offset('/dirs/d3')
                at = inode + img.core
                size = struct.unpack_from('>Q', img.peek(inode + 56, 8))[0]
                fork = img.peek(at, size)
                count, i8 = fork[0], fork[1]
                self.assertEqual(i8, 0)
                out = bytes([count, 1]) + struct.pack('>Q', struct.unpack_from('>I', fork, 2)[0])
                pos = 6
                for _ in range(count):
                    n = fork[pos]
                    head = fork[pos:pos + 3 + n + (1 if ftype else 0)]
                    ino = struct.unpack_from('>I', fork, pos + len(head))[0]
                    out += head + struct.pack('>Q', ino)
                    pos += len(head) + 4
                img.poke(at, out)
                img.poke(inode + 56, struct.pack('>Q', len(out)))
                names = self.run_ok(img.path, 'ls -a (hd0)/dirs/d3').split()
                self.assertEqual(sorted(names), sorted(['./', '../'] + [dir_entry_name(i) for i in range(3)]))
                tree = self.vols[variant][1]
                self.assertEqual(self.crcs(img.path, ['/dirs/d3/' + dir_entry_name(2), '/dirs/d3/../../hello.txt']),
                                 ['%08x' % zlib.crc32(tree.files['/dirs/d3/' + dir_entry_name(2)]),
                                  '%08x' % zlib.crc32(tree.files['/hello.txt'])])

    def test_unwritten_extent_reads_as_zeros(self):
        img = self.image()
        at = img.inode_offset('/big.bin') + img.core
        rec = bytearray(img.peek(at, 16))
        rec[0] |= 0x80
        img.poke(at, bytes(rec))
        size = len(self.vols['v5'][1].files['/big.bin'])
        self.assertEqual(self.crcs(img.path, ['/big.bin']), ['%08x' % zlib.crc32(bytes(size))])

    def test_damage_gives_errors(self):
        def inode_magic(img):
            img.poke(img.inode_offset('/hello.txt'), b'XX')

        def extent_past_the_volume(img):
            at = img.inode_offset('/big.bin') + img.core
            rec = bytearray(img.peek(at, 16))
            rec[7] |= 0x01  # a start block far beyond the last group
            img.poke(at, bytes(rec))

        def zero_length_free_entry(img):
            at = img.first_block_offset('/dirs/d40') + 64 + 32  # past ".", ".." in a V5 block
            img.poke(at, b'\xff\xff\x00\x00')

        def broken_bmap_child(img):
            at = img.inode_offset('/dirs/d3000') + img.core
            level, n = struct.unpack_from('>HH', img.peek(at, 4))
            fork = 512 - img.core
            ptr = struct.unpack_from('>Q', img.peek(at + 4 + (fork - 4) // 16 * 8, 8))[0]
            out = xfs_db(img.path, 'convert fsblock %d byte' % ptr)
            img.poke(int(re.search(r'0x[0-9a-f]+', out).group(0), 16), b'XXXX')

        def looping_bmap_child(img):
            # A child pointing at itself stays at the same level: refused.
            at = img.inode_offset('/dirs/d3000') + img.core
            fork = 512 - img.core
            ptr = struct.unpack_from('>Q', img.peek(at + 4 + (fork - 4) // 16 * 8, 8))[0]
            out = xfs_db(img.path, 'convert fsblock %d byte' % ptr)
            child = int(re.search(r'0x[0-9a-f]+', out).group(0), 16)
            img.poke(child + 4, struct.pack('>H', 1))

        def unknown_feature(img):
            v = struct.unpack_from('>I', img.sb, 216)[0] | 0x40000000
            img.poke(216, struct.pack('>I', v))

        def bad_geometry(img):
            img.poke(123, bytes([img.sb[123] + 1]))  # inodes per block

        cases = [
            ('bad inode magic', inode_magic, 'cat (hd0)/hello.txt', 'not a correct XFS inode.'),
            ('extent past the volume', extent_past_the_volume, 'crc (hd0)/big.bin', 'invalid XFS extent'),
            ('free entry of length 0', zero_length_free_entry, 'ls (hd0)/dirs/d40',
             'invalid XFS free directory entry'),
            ('broken B-tree child', broken_bmap_child, 'ls (hd0)/dirs/d3000', 'not a correct XFS BMAP node.'),
            ('looping B-tree child', looping_bmap_child, 'ls (hd0)/dirs/d3000', 'not a correct XFS BMAP node.'),
            ('unknown incompatible feature', unknown_feature, 'ls (hd0)/',
             'xfs does not support features 0x40000000 yet'),
            ('inconsistent geometry', bad_geometry, 'ls (hd0)/', 'unknown filesystem'),
        ]
        for what, damage, command, message in cases:
            with self.subTest(damage=what):
                img = self.image()
                damage(img)
                self.run_error(img.path, command, message)

    def test_huge_directory_size_stays_in_the_data_area(self):
        img = self.image()
        img.poke(img.inode_offset('/dirs/d1200') + 56, struct.pack('>Q', 1 << 50))
        names = self.run_ok(img.path, 'ls (hd0)/dirs/d1200').split()
        self.assertEqual(len(names), 1200)


@unittest.skipUnless(os.geteuid() == 0, 'needs root: loop-mounts the volume')
class MountedWritesTest(EmuCase, unittest.TestCase):
    """Files the kernel writes: fragmented (an extent B-tree), sparse and
    preallocated ones, a symbolic link kept in a block with its header.
    Needs root for the loop mount (of V5 only: this kernel has no V4)."""

    def test_fragmented_sparse_and_preallocated_files(self):
        for variant, opts in (('v5', []),):
            with self.subTest(volume=variant):
                proto = os.path.join(TMP, 'empty.proto')
                with open(proto, 'w') as f:
                    f.write('/dev/null\n0 0\nd--755 0 0\n$\n')
                img = os.path.join(TMP, 'mounted-%s.img' % variant)
                mkfs(img, proto, *opts)
                mnt = os.path.join(TMP, 'mnt')
                os.makedirs(mnt, exist_ok=True)
                tool('mount', '-o', 'loop', img, mnt, env=PATH_ENV)
                want = {}
                try:
                    # Islands with holes between them: one extent each, so
                    # the map becomes a B-tree with more than one leaf.
                    islands = bytearray()
                    with open(os.path.join(mnt, 'sparse.bin'), 'wb') as f:
                        for i in range(700):
                            chunk = rand_bytes('island%d' % i, 4096)
                            f.seek(i * 12288)
                            f.write(chunk)
                            islands += bytes(i * 12288 - len(islands)) + chunk
                    want['/sparse.bin'] = bytes(islands)
                    # Two files written in turn, synced each time, interleave on disk.
                    a, b = bytearray(), bytearray()
                    with open(os.path.join(mnt, 'a.bin'), 'wb') as fa, open(os.path.join(mnt, 'b.bin'), 'wb') as fb:
                        for i in range(64):
                            for f, buf, tag in ((fa, a, 'a'), (fb, b, 'b')):
                                chunk = rand_bytes('%s%d' % (tag, i), 8192)
                                f.write(chunk)
                                f.flush()
                                os.fsync(f.fileno())
                                buf += chunk
                    want['/a.bin'], want['/b.bin'] = bytes(a), bytes(b)
                    with open(os.path.join(mnt, 'prealloc.bin'), 'wb') as f:
                        f.write(b'head')
                        os.posix_fallocate(f.fileno(), 0, 1 << 20)
                    want['/prealloc.bin'] = b'head' + bytes((1 << 20) - 4)
                    os.symlink(REMOTE_TARGET.replace('hello.txt', 'a.bin'), os.path.join(mnt, 'remote-link'))
                    want['/remote-link'] = want['/a.bin']
                finally:
                    tool('umount', mnt, env=PATH_ENV)
                info = xfs_db(img, 'path /sparse.bin', 'p core.format core.nextents')
                self.assertIn('(btree)', info)
                self.assertGreater(int(re.search(r'nextents = (\d+)', info).group(1)), 600)
                paths = sorted(want)
                self.assertEqual(self.crcs(img, paths), ['%08x' % zlib.crc32(want[p]) for p in paths])
                body = self.run_ok(img, 'hexdump -s 12280 -n 16 (hd0)/sparse.bin')
                self.assertIn('00002ff8  00 00 00 00 00 00 00 00  %s' % ' '.join(
                    '%02x' % x for x in want['/sparse.bin'][12288:12292]), body)


if __name__ == '__main__':
    unittest.main(verbosity=2)
