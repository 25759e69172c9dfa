#!/usr/bin/env python3
"""File read throughput: `crc` of a 40 MiB file on FAT32 in vesk-emu, against
`cat IMAGE > /dev/null` of the same image (hot cache), run in turn.

Prints the median time of each over RUNS runs and the ratio of their
throughputs. vesk's time is the simulator's own figure from the end of
start-up to the end of the run (--stats), so the clock calibration at start-up
is not counted; its firmware read requests are printed beside it. Build dir
from $VESK_BUILD or $BUILD (default build); RUNS from $RUNS (default 5).
"""
import os
import random
import re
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
                          env=dict(os.environ, MTOOLS_SKIP_CHECK='1'), **kw)


STATS_TIME = re.compile(r'vesk-emu: ([0-9.]+) s from the first key request')
STATS_READS = re.compile(r'vesk-emu: disk 0 \([^)]*\): (\d+) firmware reads')


def emu_stats(p):
    """(seconds after start-up, firmware read requests) of a --stats run."""
    err = p.stderr.decode('latin-1')
    return float(STATS_TIME.search(err).group(1)), int(STATS_READS.search(err).group(1))


def timed(cmd, **kw):
    start = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start, p


def main():
    if not os.path.exists(EMU):
        print('fileread: %s not built' % EMU, file=sys.stderr)
        return 1
    tmp = tempfile.mkdtemp(prefix='vesk-bench-')
    try:
        image = os.path.join(tmp, 'fat32.img')
        with open(image, 'wb') as f:
            f.truncate(IMAGE_SIZE)
        run(['mkfs.vfat', '-F', '32', image])
        data = random.Random(40).randbytes(FILE_SIZE)
        src = os.path.join(tmp, 'big.bin')
        with open(src, 'wb') as f:
            f.write(data)
        run(['mcopy', '-i', image, src, '::/big.bin'])
        os.unlink(src)
        want = '%08x' % zlib.crc32(data)

        crc_cmd = [EMU, '--stats', '--disk', image, '-c', 'crc (hd0)/big.bin']
        cat_cmd = ['sh', '-c', 'cat "$1" > /dev/null', 'sh', image]
        timed(cat_cmd)  # warm the page cache
        t, p = timed(crc_cmd)
        if want not in p.stdout.decode('latin-1'):
            print('fileread: crc gave no %s:\n%s' % (want, p.stdout.decode('latin-1')[-400:]),
                  file=sys.stderr)
            return 1

        reads = emu_stats(p)[1]
        vesk_times, cat_times = [], []
        for _ in range(RUNS):
            vesk_times.append(emu_stats(timed(crc_cmd)[1])[0])
            cat_times.append(timed(cat_cmd)[0])
        tv = statistics.median(vesk_times)
        tc = statistics.median(cat_times)
        mib = 1 << 20
        thr_v = FILE_SIZE / tv / mib
        thr_c = IMAGE_SIZE / tc / mib
        print('fileread: crc of 40 MiB on FAT32 in vesk-emu: median %.3f s (%.1f MiB/s, '
              'after start-up; %d firmware reads)' % (tv, thr_v, reads))
        print('fileread: cat of the 64 MiB image:            median %.3f s (%.1f MiB/s)' % (tc, thr_c))
        print('fileread: throughput ratio vesk/cat = %.3f' % (thr_v / thr_c))
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
