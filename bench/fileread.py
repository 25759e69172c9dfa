#!/usr/bin/env python3
"""File read throughput: `crc` of a 40 MiB file on FAT32, NTFS and XFS in
vesk-emu, each against `cat IMAGE > /dev/null` of the same 64 MiB image (hot
cache), run in turn.

Prints, for each filesystem, the median time of each over RUNS runs and the
ratio of their throughputs. vesk's time is the simulator's own figure from
the end of start-up to the end of the run (--stats), so the clock calibration
at start-up is not counted; its firmware read requests are printed beside it.
Build dir from $VESK_BUILD or $BUILD (default build); RUNS from $RUNS
(default 5).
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


def run(cmd, extra_env=None, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK='1', PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
    env.update(extra_env or {})
    return subprocess.run(cmd, check=True, capture_output=True, env=env, **kw)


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


def make_fat32(image, src, tmp):
    run(['mkfs.vfat', '-F', '32', image])
    run(['mcopy', '-i', image, src, '::/big.bin'])


def make_ntfs(image, src, tmp):
    run(['mkntfs', '-F', '-q', '-f', image])
    run(['ntfscp', '-f', image, src, '/big.bin'])


def make_xfs(image, src, tmp):
    proto = os.path.join(tmp, 'proto')
    with open(proto, 'w') as f:
        f.write('/dev/null\n0 0\nd--755 0 0\nbig.bin ---644 0 0 %s\n$\n' % src)
    # mkfs.xfs wants 300 MB unless run as by the filesystem test suites; one
    # allocation group, as its -p cannot spread a file over several.
    run(['mkfs.xfs', '-f', '-q', '-d', 'agcount=1', '-p', proto, image],
        extra_env={'TEST_DIR': '1', 'TEST_DEV': '1', 'QA_CHECK_FS': '1'})


CASES = [('FAT32', make_fat32), ('NTFS', make_ntfs), ('XFS', make_xfs)]


def bench_case(name, make, tmp, data, src, want):
    image = os.path.join(tmp, name.lower() + '.img')
    with open(image, 'wb') as f:
        f.truncate(IMAGE_SIZE)
    make(image, src, tmp)
    crc_cmd = [EMU, '--stats', '--disk', image, '-c', 'crc (hd0)/big.bin']
    cat_cmd = ['sh', '-c', 'cat "$1" > /dev/null', 'sh', image]
    timed(cat_cmd)  # warm the page cache
    t, p = timed(crc_cmd)
    if want not in p.stdout.decode('latin-1'):
        print('fileread: %s: crc gave no %s:\n%s' % (name, want, p.stdout.decode('latin-1')[-400:]),
              file=sys.stderr)
        return False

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
    print('fileread: crc of 40 MiB on %-5s in vesk-emu: median %.3f s (%.1f MiB/s, '
          'after start-up; %d firmware reads)' % (name, tv, thr_v, reads))
    print('fileread: cat of the 64 MiB %-5s image:      median %.3f s (%.1f MiB/s)' % (name, tc, thr_c))
    print('fileread: %s throughput ratio vesk/cat = %.3f' % (name, thr_v / thr_c))
    os.unlink(image)
    return True


def main():
    if not os.path.exists(EMU):
        print('fileread: %s not built' % EMU, file=sys.stderr)
        return 1
    tmp = tempfile.mkdtemp(prefix='vesk-bench-')
    try:
        data = random.Random(40).randbytes(FILE_SIZE)
        src = os.path.join(tmp, 'big.bin')
        with open(src, 'wb') as f:
            f.write(data)
        want = '%08x' % zlib.crc32(data)
        ok = True
        for name, make in CASES:
            ok = bench_case(name, make, tmp, data, src, want) and ok
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
