#!/usr/bin/env python3
"""ext2, ext3 and ext4 through vesk-emu: volumes made by `mke2fs -d` from a
tree written here (1 KiB and 4 KiB blocks, block maps and extents, 32- and
64-bit group descriptors), read back with crc, cat, hexdump and ls and
compared with the tree. Damaged volumes give an error and never hang.

Run: python3 tests/fs/test_ext2.py   (build directory from $VESK_BUILD, default build)
"""
import os
import re
import shutil
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _fsutil import (Scratch, command_output, crc, crcs, ls_long, rand_bytes, tool,  # noqa: E402
                     vesk)

SCRATCH = Scratch('vesk-ext2-')
setUpModule = SCRATCH.setup
tearDownModule = SCRATCH.cleanup


# Files of a volume with blocks of BS bytes: path -> contents. Sparse files
# are written with holes; the sizes sit on the edges of the block maps.
def tree_files(bs):
    p = bs // 4  # block numbers per map block
    files = {}
    for n in (0, 1, bs - 1, bs, bs + 1, 12 * bs, 12 * bs + 1):
        files['/size%d.bin' % n] = rand_bytes('size%d' % n, n)
    # Past the single indirect block: the double one.
    files['/big.bin'] = rand_bytes('big', (12 + p + 40) * bs + 123)
    files['/hello.txt'] = b'Hello, ext!\n'
    files['/sub/nested.txt'] = b'nested file\n'
    files['/sub/inner/leaf.txt'] = b'leaf\n'
    files['/' + 'n' * 255] = b'longest name\n'
    files['/Ünïcödé €.txt'] = b'utf-8 name\n'
    files['/with spaces.txt'] = b'spaces\n'
    for n in (59, 60, 61):
        files['/' + 't' * (n - 4) + '.txt'] = b'target of the %d-byte link\n' % n
    deep = ''.join('/d%02d' % i for i in range(30))
    files[deep + '/bottom.txt'] = b'at the bottom\n'
    for i in range(400):
        files['/many/entry number %03d with a long name.txt' % i] = b'%d\n' % i
    return files


# path -> (size, [(offset, bytes)]): written with holes between the pieces.
def sparse_files(bs):
    p = bs // 4
    out = {
        # mke2fs leaves zero blocks as holes: the file's first extent
        # starts at block 2.
        '/lead0.bin': (2 * 4096 + 5000, [(2 * 4096, rand_bytes('lead0', 5000))]),
        '/holes.bin': (40 * bs, [(0, b'head'), (17 * bs + 3, rand_bytes('mid', bs)),
                                 (40 * bs - 4, b'tail')]),
    }
    # Data past the double indirect range: the triple indirect block.
    triple = (12 + p + p * p + 5) * bs
    if triple < 100 << 20:
        out['/triple.bin'] = (triple + 3000, [(0, b'first'), (triple, rand_bytes('triple', 3000))])
    # Beyond 4 GiB: the size's high half.
    out['/huge.bin'] = ((4 << 30) + 10000, [(0, b'start'), ((4 << 30) + 5000, b'past four GiB')])
    return out


def sparse_bytes(size, pieces):
    data = bytearray(size)
    for off, piece in pieces:
        data[off:off + len(piece)] = piece
    return bytes(data)


# Links: path -> target. Each resolves as the comment says.
LINKS = {
    '/hello.lnk': 'hello.txt',               # fast
    '/abs.lnk': '/sub/nested.txt',           # absolute
    '/sub/up.lnk': '../hello.txt',           # relative, through ".."
    '/dir.lnk': 'sub/inner',                 # to a directory
    '/slow.lnk': '.' + '/.' * 150 + '/hello.txt',  # 312 bytes: in a data block
    '/loop1': 'loop2', '/loop2': 'loop1',    # a loop
    '/self': 'self',
}
for n in (59, 60, 61):
    LINKS['/link%d' % n] = 't' * (n - 4) + '.txt'
# A chain of seven links resolves, one of eight does not.
for i in range(1, 9):
    LINKS['/chain%d' % i] = 'chain%d' % (i + 1) if i < 8 else 'hello.txt'


def write_tree(root, bs):
    files = tree_files(bs)
    for path, data in files.items():
        full = root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'wb') as f:
            f.write(data)
    sparse = sparse_files(bs)
    for path, (size, pieces) in sparse.items():
        with open(root + path, 'wb') as f:
            f.truncate(size)
            for off, piece in pieces:
                f.seek(off)
                f.write(piece)
    for path, target in LINKS.items():
        os.symlink(target, root + path)
    # A fixed time on one file, to check the listing's times.
    os.utime(root + '/hello.txt', (1234567890, 1234567890))
    return files, sparse


# name -> (mke2fs options, block size)
KINDS = {
    'ext2-1k': (['-t', 'ext2', '-b', '1024'], 1024),
    'ext2-untyped': (['-t', 'ext2', '-b', '4096', '-O', '^filetype'], 4096),
    'ext3-4k': (['-t', 'ext3', '-b', '4096'], 4096),
    'ext4-1k': (['-t', 'ext4', '-b', '1024'], 1024),
    'ext4-4k': (['-t', 'ext4', '-b', '4096'], 4096),
    'ext4-32bit': (['-t', 'ext4', '-b', '4096', '-O', '^64bit'], 4096),
    'ext4-noextent': (['-t', 'ext4', '-b', '1024', '-O', '^extent,^64bit'], 1024),
}


def mke2fs(path, opts, tree, size_mb=48, label=None):
    with open(path, 'wb') as f:
        f.truncate(size_mb << 20)
    cmd = ['mke2fs', '-q', '-F'] + opts
    if label:
        cmd += ['-L', label]
    if tree:
        cmd += ['-d', tree]
    tool(*(cmd + [path]))


def blkid(path, tag):
    return tool('blkid', '-p', '-s', tag, '-o', 'value', path).decode().strip()


def debugfs(path, request):
    return tool('debugfs', '-R', request, path).decode()


def console_text(name):
    """NAME as the simulator's console shows it: "?" for what is not ASCII."""
    return ''.join(c if ord(c) < 128 else '?' for c in name)


class Volume:
    def __init__(self, kind, opts, bs):
        self.kind = kind
        self.bs = bs
        self.root = SCRATCH.path('tree-' + kind)
        os.makedirs(self.root)
        self.files, self.sparse = write_tree(self.root, bs)
        self.path = SCRATCH.path(kind + '.img')
        self.label = kind.upper()[:16]
        mke2fs(self.path, opts, self.root, label=self.label)

    def run(self, command):
        return vesk(command, disks=[self.path])


class Ext2Test(unittest.TestCase):
    """Each volume is made once; every test reads all of them."""

    @classmethod
    def setUpClass(cls):
        cls.vols = [Volume(k, o, bs) for k, (o, bs) in KINDS.items()]

    def run_ok(self, vol, command):
        rc, out = vol.run(command)
        body = command_output(out)
        self.assertEqual(rc, 0, '%s: %r failed:\n%s' % (vol.kind, command, out[-2000:]))
        self.assertNotIn('error:', body, command)
        return body

    def run_error(self, vol, command, message):
        rc, out = vol.run(command)
        body = command_output(out)
        self.assertNotEqual(rc, 0, '%s: %r succeeded:\n%s' % (vol.kind, command, out[-2000:]))
        self.assertIn('error: ' + message, body, command)

    def test_crc_of_every_file(self):
        for v in self.vols:
            with self.subTest(kind=v.kind):
                names = sorted(v.files)
                body = self.run_ok(v, '\n'.join('crc "(hd0)%s"' % n for n in names))
                self.assertEqual(crcs(body), [crc(v.files[n]) for n in names])

    def test_sparse_files_read_as_zeros_between_their_data(self):
        for v in self.vols:
            with self.subTest(kind=v.kind):
                names = sorted(n for n in v.sparse if n != '/huge.bin')
                body = self.run_ok(v, '\n'.join('crc (hd0)%s' % n for n in names))
                self.assertEqual(crcs(body), [crc(sparse_bytes(*v.sparse[n])) for n in names])
                # Past 4 GiB: the size has a high half.
                size, pieces = v.sparse['/huge.bin']
                body = self.run_ok(v, 'ls -l (hd0)/huge.bin\nhexdump -n 8 (hd0)/huge.bin')
                self.assertEqual(ls_long(body)['huge.bin'], size)
                self.assertIn('|start...|', body)

    def test_listings_match_the_tree(self):
        for v in self.vols:
            for d in ('/', '/sub', '/many', '/d00/d01'):
                with self.subTest(kind=v.kind, dir=d):
                    body = self.run_ok(v, 'ls -l -a "(hd0)%s"' % d)
                    got = ls_long(body)
                    host = os.path.join(v.root, d.lstrip('/'))
                    for name in os.listdir(host):
                        full = os.path.join(host, name)
                        if os.path.islink(full):
                            continue
                        want = 'DIR' if os.path.isdir(full) else os.path.getsize(full)
                        self.assertEqual(got.get(console_text(name)), want, name)
                    self.assertEqual(got.get('.'), 'DIR')
                    self.assertEqual(got.get('..'), 'DIR')
                    if d == '/':
                        self.assertIn('lost+found', got)

    def test_listing_shows_modification_times(self):
        v = self.vols[0]
        body = self.run_ok(v, 'ls -l (hd0)/')
        self.assertEqual(ls_long(body, with_time=True)['hello.txt'], (12, '20090213233130'))

    def test_device_information(self):
        for v in self.vols:
            with self.subTest(kind=v.kind):
                body = self.run_ok(v, 'ls (hd0)')
                uuid = blkid(v.path, 'UUID')
                self.assertRegex(body, r'Device hd0: Filesystem type ext2, Label %s, '
                                       r'Last modification time \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \w+day, '
                                       r'UUID %s\n' % (re.escape(v.label), uuid))
                wtime = struct.unpack_from('<I', open(v.path, 'rb').read(2048), 1024 + 0x30)[0]
                self.assertIn(time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(wtime)), body)

    def test_symbolic_links(self):
        for v in self.vols:
            with self.subTest(kind=v.kind):
                cases = ['/hello.lnk', '/abs.lnk', '/sub/up.lnk', '/dir.lnk/leaf.txt', '/slow.lnk',
                         '/link59', '/link60', '/link61', '/chain2']
                body = self.run_ok(v, '\n'.join('crc (hd0)%s' % c for c in cases))
                want = [v.files['/hello.txt'], v.files['/sub/nested.txt'], v.files['/hello.txt'],
                        v.files['/sub/inner/leaf.txt'], v.files['/hello.txt']]
                want += [v.files['/' + 't' * (n - 4) + '.txt'] for n in (59, 60, 61)]
                want += [v.files['/hello.txt']]
                self.assertEqual(crcs(body), [crc(w) for w in want])
                for path in ('/chain1', '/loop1', '/self'):
                    self.run_error(v, 'crc (hd0)%s' % path, 'too deep nesting of symlinks')

    def test_links_of_59_60_61_bytes_sit_where_mke2fs_put_them(self):
        # The 60-byte target has a data block of its own; the 59-byte one not.
        v = self.vols[0]
        self.assertIn('Fast link dest', debugfs(v.path, 'stat /link59'))
        self.assertNotIn('Fast link dest', debugfs(v.path, 'stat /link60'))

    def test_names(self):
        for v in self.vols:
            with self.subTest(kind=v.kind):
                deep = [n for n in v.files if n.endswith('/bottom.txt')][0]
                body = self.run_ok(v, 'cat "(hd0)%s"\ncat "(hd0)/%s"\ncat "(hd0)/Ünïcödé €.txt"'
                                   % (deep, 'n' * 255))
                self.assertIn('at the bottom\n\nlongest name\n\nutf-8 name\n', body)

    def test_hexdump_across_block_edges(self):
        for v in self.vols:
            with self.subTest(kind=v.kind):
                data = v.files['/big.bin']
                p = v.bs // 4
                for off in (v.bs - 8, 12 * v.bs - 8, (12 + p) * v.bs - 8):
                    body = self.run_ok(v, 'hexdump -s %d -n 16 (hd0)/big.bin' % off)
                    self.assertIn(' '.join('%02x' % b for b in data[off:off + 8]), body)
                    self.assertIn(' '.join('%02x' % b for b in data[off + 8:off + 16]), body)

    def test_lookup_errors(self):
        v = self.vols[3]
        cases = [('crc (hd0)/nothere', 'file not found'),
                 ('crc (hd0)/sub', 'not a regular file'),
                 ('crc (hd0)/hello.txt/x', 'not a directory'),
                 ('ls (hd0)/nothere/', 'file not found')]
        for command, message in cases:
            with self.subTest(command=command):
                self.run_error(v, command, message)


def poke(path, offset, fmt, *values):
    with open(path, 'r+b') as f:
        f.seek(offset)
        f.write(struct.pack(fmt, *values))


def inode_location(path, name):
    """Byte offset of NAME's inode in the image."""
    out = debugfs(path, 'imap ' + name)
    m = re.search(r'located at block (\d+), offset 0x([0-9a-f]+)', out)
    bs = int(re.search(r'Block size: +(\d+)', tool('dumpe2fs', '-h', path).decode()).group(1))
    return int(m.group(1)) * bs + int(m.group(2), 16), bs


class FeatureTest(unittest.TestCase):
    """Which volumes are read and which are refused."""

    def image(self, name, opts, files=None, size_mb=16):
        root = SCRATCH.path('ftree-' + name)
        os.makedirs(root, exist_ok=True)
        for p, data in (files or {'/file.txt': b'feature test\n'}).items():
            with open(root + p, 'wb') as f:
                f.write(data)
        path = SCRATCH.path(name + '.img')
        mke2fs(path, opts, root, size_mb=size_mb)
        return path

    def reads(self, path, name='/file.txt', want=b'feature test\n'):
        rc, out = vesk('crc (hd0)%s' % name, disks=[path])
        self.assertIn(crc(want) + '\n', command_output(out), out)

    def refused(self, path):
        rc, out = vesk('ls (hd0)/', disks=[path])
        self.assertIn('error: unknown filesystem', command_output(out))

    def test_default_ext4_is_64bit_and_read(self):
        for bs in ('1024', '4096'):
            with self.subTest(bs=bs):
                path = self.image('default' + bs, ['-t', 'ext4', '-b', bs])
                self.assertIn('64bit', tool('dumpe2fs', '-h', path).decode())
                self.reads(path)

    def test_unsupported_incompatible_features_are_refused(self):
        for name, opts in (('meta_bg', ['-t', 'ext4', '-O', 'meta_bg,^resize_inode']),
                           ('inline_data', ['-t', 'ext4', '-O', 'inline_data'])):
            with self.subTest(feature=name):
                self.refused(self.image(name, opts))

    def test_damaged_64bit_descriptor_size_is_refused(self):
        path = self.image('desc32', ['-t', 'ext4'])
        poke(path, 1024 + 0xfe, '<H', 32)
        self.refused(path)

    def test_recovery_flag_still_mounts(self):
        path = self.image('recover', ['-t', 'ext3'])
        with open(path, 'rb') as f:
            f.seek(1024 + 0x60)
            incompat = struct.unpack('<I', f.read(4))[0]
        poke(path, 1024 + 0x60, '<I', incompat | 0x4)
        self.reads(path)

    def test_inside_a_gpt_partition(self):
        part = self.image('part', ['-t', 'ext4'], {'/file.txt': b'in partition two\n'}, size_mb=20)
        disk = SCRATCH.path('gpt.img')
        with open(disk, 'wb') as f:
            f.truncate(40 << 20)
        tool('sgdisk', '-n', '1:2048:+8M', '-t', '1:ef00', '-n', '2:0:+20M', '-t', '2:8300', disk)
        start = int(re.search(r'First sector: (\d+)', tool('sgdisk', '-i', '2', disk).decode()).group(1))
        with open(disk, 'r+b') as f, open(part, 'rb') as src:
            f.seek(start * 512)
            f.write(src.read())
        rc, out = vesk('crc (hd0,2)/file.txt\nls (hd0,2)', disks=[disk])
        body = command_output(out)
        self.assertIn(crc(b'in partition two\n') + '\n', body)
        self.assertIn('Partition hd0,2: Filesystem type ext2', body)

    def test_unwritten_extents_read_as_zeros(self):
        # The freed blocks of old.bin still hold its bytes when pre.bin gets them.
        path = self.image('unwritten', ['-t', 'ext4', '-b', '4096'], {'/old.bin': b'STALE' * 20000})
        for req in ('rm /old.bin', 'write /dev/null /pre.bin', 'fallocate /pre.bin 0 24',
                    'sif /pre.bin size 100000'):
            tool('debugfs', '-w', '-R', req, path)
        self.assertIn('[u]', debugfs(path, 'stat /pre.bin'))
        self.reads(path, '/pre.bin', bytes(100000))


def extent_root(path, name):
    """(byte offset of the extent header in NAME's inode, block size)."""
    at, bs = inode_location(path, name)
    return at + 0x28, bs


class DamagedVolumeTest(unittest.TestCase):
    """Damage each gives an error; vesk-emu always ends."""

    @classmethod
    def setUpClass(cls):
        cls.root = SCRATCH.path('dtree')
        os.makedirs(cls.root)
        with open(cls.root + '/frag.bin', 'wb') as f:  # 20 extents: a tree of depth 1
            for i in range(20):
                f.seek(i * 2 * 4096)
                f.write(bytes([65 + i]) * 4096)
        with open(cls.root + '/file.txt', 'wb') as f:
            f.write(b'plain\n')
        os.symlink('file.txt', cls.root + '/link')
        os.makedirs(cls.root + '/dir')
        for i in range(50):
            open(cls.root + '/dir/f%02d' % i, 'wb').close()
        cls.clean = {}
        for kind, opts in (('ext4', ['-t', 'ext4', '-b', '4096']), ('ext2', ['-t', 'ext2'])):
            path = SCRATCH.path('clean-%s.img' % kind)
            mke2fs(path, opts, cls.root, size_mb=8)
            cls.clean[kind] = path

    def damaged(self, kind, damage):
        path = SCRATCH.path('damaged.img')
        shutil.copyfile(self.clean[kind], path)
        damage(path)
        return path

    def expect_error(self, path, command, message):
        rc, out = vesk(command, disks=[path])
        self.assertNotEqual(rc, 0, out)
        self.assertIn('error: ' + message, command_output(out))

    def test_extent_trees(self):
        def child_block(path):
            at, bs = extent_root(path, '/frag.bin')
            with open(path, 'rb') as f:
                f.seek(at + 12)
                _, lo, hi = struct.unpack('<IIH', f.read(10))
            return (hi << 32 | lo) * bs

        def depth_kept(path):  # the leaf claims the depth of its parent
            poke(path, child_block(path) + 6, '<H', 1)

        def self_index(path):  # ... and names itself as its child
            at = child_block(path)
            poke(path, at + 6, '<H', 1)
            poke(path, at + 16, '<I', at // 4096)

        def too_many(path):  # more entries than the inode holds
            at, _ = extent_root(path, '/frag.bin')
            poke(path, at + 2, '<HH', 5, 5)

        def bad_magic(path):
            poke(path, child_block(path), '<H', 0x1234)

        for name, damage in (('depth', depth_kept), ('self', self_index), ('count', too_many),
                             ('magic', bad_magic)):
            with self.subTest(damage=name):
                self.expect_error(self.damaged('ext4', damage), 'crc (hd0)/frag.bin',
                                  'invalid extent')

    def test_directory_entry_of_length_zero(self):
        def zero(path):
            blocks = debugfs(path, 'blocks /dir').split()
            bs = 1024
            poke(path, int(blocks[0]) * bs + 12 + 12 + 4, '<H', 0)  # after "." and ".."
        for command in ('ls (hd0)/dir', 'crc (hd0)/dir/f49'):
            with self.subTest(command=command):
                self.expect_error(self.damaged('ext2', zero), command, 'invalid directory entry')

    def test_directory_larger_than_the_volume(self):
        # Its blocks all map to one real block: millions of entries to walk.
        def repeated(path):
            at, bs = inode_location(path, '/dir')
            block = int(debugfs(path, 'blocks /dir').split()[0])
            maps = (7000, 7001, 7002)
            for m, value in zip(maps, (block,) + maps[:2]):
                poke(path, m * bs, '<256I', *([value] * 256))
            poke(path, at + 4, '<I', 0xfffff000)
            poke(path, at + 0x28, '<15I', *([block] * 12 + list(maps)))
        self.expect_error(self.damaged('ext2', repeated), 'ls (hd0)/dir', 'invalid directory size')

    def test_huge_link_size(self):
        # i_size + 1 would wrap to 0.
        def huge(path):
            at, _ = inode_location(path, '/link')
            poke(path, at + 4, '<I', 0xffffffff)
        self.expect_error(self.damaged('ext2', huge), 'crc (hd0)/link', 'invalid symlink')

    def test_block_past_the_volume(self):
        def far(path):
            at, _ = inode_location(path, '/file.txt')
            poke(path, at + 0x28, '<I', 0xfffffff0)
        self.expect_error(self.damaged('ext2', far), 'crc (hd0)/file.txt', 'out of ')

    def test_bad_superblocks(self):
        cases = [('no inodes per group', 0x28, '<I', 0), ('block size 2^40', 0x18, '<I', 30),
                 ('inode size 0', 0x58, '<H', 0), ('inode size 100', 0x58, '<H', 100),
                 ('inode size past the block', 0x58, '<H', 8192), ('bad magic', 0x38, '<H', 0xef54)]
        for what, off, fmt, value in cases:
            with self.subTest(damage=what):
                path = self.damaged('ext2', lambda p: poke(p, 1024 + off, fmt, value))
                self.expect_error(path, 'ls (hd0)/', 'unknown filesystem')


if __name__ == '__main__':
    unittest.main(verbosity=2)
