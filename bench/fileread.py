#!/usr/bin/env python3
"""File read throughput: `crc` of a 40 MiB file in vesk-emu on FAT32, on
ext4 (as `mke2fs -t ext4` makes it: extents, 64-bit) and on ISO 9660 (Rock
Ridge, a CD-ROM), each against `cat IMAGE > /dev/null` of the same image
(hot cache), run in turn.

Prints, per filesystem, the median wall time of each over RUNS runs (whole
processes, start-up included) and the ratio of their throughputs. Build dir
from $VESK_BUILD or $BUILD (default build); RUNS from $RUNS (default 5).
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

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
EMU = os.path.join(BUILD, 'bin', 'vesk-emu')
RUNS = int(os.environ.get('RUNS', '5'))
FILE_SIZE = 40 << 20
IMAGE_SIZE = 64 << 20


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True,
                          env=dict(os.environ, MTOOLS_SKIP_CHECK='1',
                                   PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin'), **kw)


def timed(cmd, **kw):
    start = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start, p


def make_fat(tmp, src):
    image = os.path.join(tmp, 'fat32.img')
    with open(image, 'wb') as f:
        f.truncate(IMAGE_SIZE)
    run(['mkfs.vfat', '-F', '32', image])
    run(['mcopy', '-i', image, os.path.join(src, 'big.bin'), '::/big.bin'])
    return image, ['--disk', image], 'hd0'


def make_ext4(tmp, src):
    image = os.path.join(tmp, 'ext4.img')
    run(['mke2fs', '-q', '-F', '-t', 'ext4', '-d', src, image, '%dk' % (IMAGE_SIZE >> 10)])
    return image, ['--disk', image], 'hd0'


def make_iso(tmp, src):
    image = os.path.join(tmp, 'cd.iso')
    run(['xorriso', '-as', 'mkisofs', '-quiet', '-r', '-o', image, src])
    return image, ['--cdrom', image], 'cd0'


CASES = [('FAT32', make_fat), ('ext4', make_ext4), ('ISO 9660', make_iso)]


def measure(name, image, args, dev, want):
    crc_cmd = [EMU] + args + ['-c', 'crc (%s)/big.bin' % dev]
    cat_cmd = ['sh', '-c', 'cat "$1" > /dev/null', 'sh', image]
    size = os.path.getsize(image)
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
    mib = 1 << 20
    thr_v = FILE_SIZE / tv / mib
    thr_c = size / tc / mib
    print('fileread: %-8s crc of 40 MiB in vesk-emu: median %.3f s (%.1f MiB/s, start-up included)'
          % (name, tv, thr_v))
    print('fileread: %-8s cat of the %d MiB image:    median %.3f s (%.1f MiB/s)'
          % (name, size >> 20, tc, thr_c))
    print('fileread: %-8s throughput ratio vesk/cat = %.3f' % (name, thr_v / thr_c))
    return True


def main():
    if not os.path.exists(EMU):
        print('fileread: %s not built' % EMU, file=sys.stderr)
        return 1
    tmp = tempfile.mkdtemp(prefix='vesk-bench-')
    try:
        src = os.path.join(tmp, 'src')
        os.mkdir(src)
        data = random.Random(40).randbytes(FILE_SIZE)
        with open(os.path.join(src, 'big.bin'), 'wb') as f:
            f.write(data)
        want = '%08x' % zlib.crc32(data)
        ok = True
        for name, make in CASES:
            image, args, dev = make(tmp, src)
            ok = measure(name, image, args, dev, want) and ok
            os.unlink(image)
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
