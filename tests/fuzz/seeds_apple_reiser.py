#!/usr/bin/env python3
"""Seed volumes for fuzz_hfsplus, fuzz_hfs and fuzz_reiserfs, made by the
real tools (xorriso, hformat/hcopy, mkreiserfs filled by Linux under QEMU),
each at most 3 MiB, into DIR.

    python3 tests/fuzz/seeds_apple_reiser.py DIR hfsplus|hfs|reiserfs
"""
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'fs'))
import _fscheck as fc  # noqa: E402
import _linux_fill  # noqa: E402
import test_hfs  # noqa: E402
import test_hfsplus  # noqa: E402


def small_tree(block):
    t = fc.Tree()
    t.file('/hello.txt', b'hello\n')
    t.file('/empty', b'')
    t.file('/sub/three blocks and a bit', fc.rand_bytes('seed', 3 * block + 100))
    t.file('/sub/deeper/one', b'1')
    t.file('/Ünï.txt', b'u\n')
    t.link('/sub/up', '../hello.txt')
    t.link('/abs', '/sub/deeper/one')
    return t


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)
    print(path, len(data))


def hfsplus_seeds(out):
    tree = small_tree(2048)
    tree.file('/frag.bin', fc.rand_bytes('frag', 20 * 2048))
    plain = test_hfsplus.xorriso_hfsplus(tree, 'seed')
    write(os.path.join(out, 'plain.img'), plain)
    write(os.path.join(out, 'overflow.img'), test_hfsplus.with_overflow(plain, 'frag.bin'))
    hx = bytearray(plain)
    hx[1024:1026] = b'HX'
    write(os.path.join(out, 'hfsx.img'), hx)
    bs = struct.unpack_from('>I', plain, 1024 + 0x28)[0]
    mdb = bytearray(162)
    mdb[0:2] = b'BD'
    struct.pack_into('>I', mdb, 20, bs)
    struct.pack_into('>H', mdb, 28, 4)
    mdb[124:126] = b'H+'
    struct.pack_into('>HH', mdb, 126, 1, len(plain) // bs)
    wrapper = bytearray(4 * 512 + bs)
    wrapper[1024:1024 + 162] = mdb
    write(os.path.join(out, 'wrapped.img'), wrapper + plain)


def hfs_seeds(out):
    v = test_hfs.Volume('seed.img', 800, 'Seed')
    tree = small_tree(512)
    tree.links = {}
    tree.files = {test_hfs.HfsTest.raw(k): d for k, d in tree.files.items()}
    tree.dirs = {test_hfs.HfsTest.raw(k) for k in tree.dirs}
    v.fill(tree)
    write(os.path.join(out, 'plain.img'), fc.read_file(v.done().path))
    frag = test_hfs.fragmented('frag.img', 16000)
    write(os.path.join(out, 'fragmented.img'), fc.read_file(frag.path))


def reiserfs_seeds(out, tmp):
    src = small_tree(4096).write(os.path.join(tmp, 'src'))
    images = []
    for name, fmt in (('r36.img', '3.6'), ('r35.img', '3.5')):
        path = os.path.join(tmp, name)
        with open(path, 'wb') as f:
            f.truncate(3 << 20)
        fc.tool('mkreiserfs', '-q', '-f', '-f', '-s', '513', '--format', fmt, path)
        images.append(path)
    _linux_fill.fill_images([(images[0], 'reiserfs', src)])
    for path in images:
        write(os.path.join(out, os.path.basename(path)), fc.read_file(path))


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ('hfsplus', 'hfs', 'reiserfs'):
        sys.exit('usage: seeds_apple_reiser.py DIR hfsplus|hfs|reiserfs')
    out, kind = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix='vesk-seeds-') as tmp:
        for mod in (test_hfs, test_hfsplus):
            mod.TMP.path = tmp

        if kind == 'hfsplus':
            hfsplus_seeds(out)
        elif kind == 'hfs':
            hfs_seeds(out)
        else:
            reiserfs_seeds(out, tmp)


if __name__ == '__main__':
    main()
