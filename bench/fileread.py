#!/usr/bin/env python3
"""File read throughput: `crc` of a 40 MiB file in vesk-emu on FAT32, ext4
(as `mke2fs -t ext4` makes it: extents, 64-bit), ISO 9660 (Rock Ridge, a
CD-ROM), NTFS, XFS, HFS+, HFS and ReiserFS (filled by Linux under QEMU), each
against `cat IMAGE > /dev/null` of the same
image (hot cache), run in turn.

Prints, per filesystem, the median time of each over RUNS runs and the ratio
of their throughputs. vesk's time is the simulator's own figure from the end
of start-up to the end of the run (--stats), so the clock calibration at
start-up is not counted; its firmware read requests are printed beside it.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'fs'))
import _fscheck  # noqa: E402
import _linux_fill  # noqa: E402

BUILD = os.environ.get('VESK_BUILD') or os.environ.get('BUILD') or 'build'
EMU = os.path.join(BUILD, 'bin', 'vesk-emu')
RUNS = int(os.environ.get('RUNS', '5'))
FILE_SIZE = 40 << 20
IMAGE_SIZE = 64 << 20
STATS_TIME = re.compile(r'vesk-emu: ([0-9.]+) s from the first prompt')
STATS_READS = re.compile(r'vesk-emu: disk 0 \([^)]*\): (\d+) firmware reads')


def run(cmd, extra_env=None, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK='1', PATH=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
    env.update(extra_env or {})
    return subprocess.run(cmd, check=True, capture_output=True, env=env, **kw)


def timed(cmd, **kw):
    start = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start, p


def emu_stats(p):
    """(seconds after start-up, firmware read requests) of a --stats run."""
    err = p.stderr.decode('latin-1')
    return float(STATS_TIME.search(err).group(1)), int(STATS_READS.search(err).group(1))


def blank(tmp, name, size=IMAGE_SIZE):
    image = os.path.join(tmp, name)
    with open(image, 'wb') as f:
        f.truncate(size)
    return image


def make_fat(tmp, src):
    image = blank(tmp, 'fat32.img')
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


def make_ntfs(tmp, src):
    image = blank(tmp, 'ntfs.img')
    run(['mkntfs', '-F', '-q', '-f', image])
    run(['ntfscp', '-f', image, os.path.join(src, 'big.bin'), '/big.bin'])
    return image, ['--disk', image], 'hd0'


def make_xfs(tmp, src):
    image = blank(tmp, 'xfs.img')
    proto = os.path.join(tmp, 'proto')
    with open(proto, 'w') as f:
        f.write('/dev/null\n0 0\nd--755 0 0\nbig.bin ---644 0 0 %s\n$\n' % os.path.join(src, 'big.bin'))
    # mkfs.xfs wants 300 MB unless run as by the filesystem test suites; one
    # allocation group, as its -p cannot spread a file over several.
    run(['mkfs.xfs', '-f', '-q', '-d', 'agcount=1', '-p', proto, image],
        extra_env={'TEST_DIR': '1', 'TEST_DEV': '1', 'QA_CHECK_FS': '1'})
    return image, ['--disk', image], 'hd0'


def make_hfsplus(tmp, src):
    image = _fscheck.xorriso_hfsplus(src, os.path.join(tmp, 'hfsplus.img'))
    return image, ['--disk', image], 'hd0'


def make_hfs(tmp, src):
    image = blank(tmp, 'hfs.img', 48 << 20)
    env = {'HOME': tmp}
    run(['hformat', '-l', 'Bench', image], extra_env=env)
    run(['hmount', image], extra_env=env)
    run(['hcopy', '-r', os.path.join(src, 'big.bin'), ':big.bin'], extra_env=env)
    run(['humount'], extra_env=env)
    return image, ['--disk', image], 'hd0'


def make_reiserfs(tmp, src):
    image = blank(tmp, 'reiserfs.img', 96 << 20)  # room for the 32 MiB journal
    run(['mkreiserfs', '-q', '-f', '-f', image])
    _linux_fill.fill_images([(image, 'reiserfs', src)])
    return image, ['--disk', image], 'hd0'


CASES = [('FAT32', make_fat), ('ext4', make_ext4), ('ISO 9660', make_iso), ('NTFS', make_ntfs),
         ('XFS', make_xfs), ('HFS+', make_hfsplus), ('HFS', make_hfs), ('ReiserFS', make_reiserfs)]


def measure(name, image, args, dev, want):
    crc_cmd = [EMU, '--stats'] + args + ['-c', 'crc (%s)/big.bin' % dev]
    cat_cmd = ['sh', '-c', 'cat "$1" > /dev/null', 'sh', image]
    size = os.path.getsize(image)
    timed(cat_cmd)  # warm the page cache
    _, p = timed(crc_cmd)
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
    thr_c = size / tc / mib
    print('fileread: %-8s crc of 40 MiB in vesk-emu: median %.3f s (%.1f MiB/s, after start-up; '
          '%d firmware reads)' % (name, tv, thr_v, reads))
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
        data = random.Random(40).randbytes(FILE_SIZE)
        src = os.path.join(tmp, 'src')
        os.mkdir(src)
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
