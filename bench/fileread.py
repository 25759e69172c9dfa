#!/usr/bin/env python3
"""File read throughput: `crc` of a 40 MiB file in vesk-emu, against
`cat IMAGE > /dev/null` of the same image (hot cache), run in turn, for
each filesystem: FAT32 (mkfs.vfat + mtools), HFS+ (xorriso -hfsplus, the
partition cut from its Apple map), HFS (hformat + hcopy) and ReiserFS
(mkreiserfs, filled by Linux under QEMU).

Prints, per filesystem, the median wall time of each over RUNS runs (whole
processes, start-up included) and the ratio of their throughputs. Build dir
from $VESK_BUILD or $BUILD (default build); RUNS from $RUNS (default 5);
FS=fat,hfsplus,... picks cases.
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'fs'))
import _fscheck  # noqa: E402
import _linux_fill  # noqa: E402

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
EMU = os.path.join(BUILD, 'bin', 'vesk-emu')
RUNS = int(os.environ.get('RUNS', '5'))
FILE_SIZE = 40 << 20
MIB = 1 << 20


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True,
                          env=dict(os.environ, MTOOLS_SKIP_CHECK='1', **kw.pop('env', {})), **kw)


def timed(cmd, **kw):
    start = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start, p


def blank(path, size):
    with open(path, 'wb') as f:
        f.truncate(size)
    return path


def make_fat(tmp, src):
    image = blank(os.path.join(tmp, 'fat32.img'), 64 * MIB)
    run(['mkfs.vfat', '-F', '32', image])
    run(['mcopy', '-i', image, src, '::/big.bin'])
    return image


def make_hfsplus(tmp, src):
    d = os.path.join(tmp, 'hfsplus.src')
    os.makedirs(d)
    os.link(src, os.path.join(d, 'big.bin'))
    return _fscheck.xorriso_hfsplus(d, os.path.join(tmp, 'hfsplus.img'))


def make_hfs(tmp, src):
    image = blank(os.path.join(tmp, 'hfs.img'), 48 * MIB)
    env = {'HOME': tmp}
    run(['hformat', '-l', 'Bench', image], env=env)
    run(['hmount', image], env=env)
    run(['hcopy', '-r', src, ':big.bin'], env=env)
    run(['humount'], env=env)
    return image


def make_reiserfs(tmp, src):
    image = blank(os.path.join(tmp, 'reiserfs.img'), 96 * MIB)  # a 32 MiB journal
    run(['mkreiserfs', '-q', '-f', '-f', image])
    d = os.path.join(tmp, 'reiserfs.src')
    os.makedirs(d)
    os.link(src, os.path.join(d, 'big.bin'))
    _linux_fill.fill_images([(image, 'reiserfs', d)])
    return image


CASES = [('fat', 'FAT32', make_fat), ('hfsplus', 'HFS+', make_hfsplus), ('hfs', 'HFS', make_hfs),
         ('reiserfs', 'ReiserFS', make_reiserfs)]


def measure(name, image, want):
    crc_cmd = [EMU, '--disk', image, '-c', 'crc (hd0)/big.bin']
    cat_cmd = ['sh', '-c', 'cat "$1" > /dev/null', 'sh', image]
    timed(cat_cmd)  # warm the page cache
    t, p = timed(crc_cmd)
    if want not in p.stdout.decode('latin-1'):
        print('fileread: %s: crc gave no %s:\n%s' % (name, want, p.stdout.decode('latin-1')[-400:]),
              file=sys.stderr)
        return False
    vesk_times, cat_times = [], []
    for _ in range(RUNS):
        vesk_times.append(timed(crc_cmd)[0])
        cat_times.append(timed(cat_cmd)[0])
    tv = statistics.median(vesk_times)
    tc = statistics.median(cat_times)
    size = os.path.getsize(image)
    thr_v = FILE_SIZE / tv / MIB
    thr_c = size / tc / MIB
    print('fileread: %-8s crc of 40 MiB in vesk-emu: median %.3f s (%.1f MiB/s, start-up included); '
          'cat of the %d MiB image: median %.3f s (%.1f MiB/s); throughput ratio vesk/cat = %.3f'
          % (name, tv, thr_v, size // MIB, tc, thr_c, thr_v / thr_c))
    return True


def main():
    if not os.path.exists(EMU):
        print('fileread: %s not built' % EMU, file=sys.stderr)
        return 1
    pick = set(filter(None, os.environ.get('FS', '').split(',')))
    tmp = tempfile.mkdtemp(prefix='vesk-bench-')
    ok = True
    try:
        data = random.Random(40).randbytes(FILE_SIZE)
        src = os.path.join(tmp, 'big.bin')
        with open(src, 'wb') as f:
            f.write(data)
        want = '%08x' % zlib.crc32(data)
        del data
        for key, name, make in CASES:
            if pick and key not in pick:
                continue
            try:
                image = make(tmp, src)
            except (subprocess.CalledProcessError, RuntimeError, OSError) as e:
                print('fileread: %s: cannot make the image: %s' % (name, e), file=sys.stderr)
                ok = False
                continue
            ok = measure(name, image, want) and ok
            os.unlink(image)
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
