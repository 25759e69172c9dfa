#!/usr/bin/env python3
"""Damaged disks and modules through the whole simulator, under ASan.

    make SANITIZE=address,undefined BUILD=build/asan emu
    tests/fuzz/emu_campaign.py disks [COUNT] [SEED]     damaged FAT/MBR/GPT seeds
    tests/fuzz/emu_campaign.py modules [COUNT] [SEED]   damaged .mod files, insmod

Each case runs a boot image of the normal build (build/i386-efi) in
build/asan/bin/vesk-emu ($VESK_EMU): disks get listed, read and dumped
with the default image, a module is loaded with insmod into an image that
holds only the disk modules. A case fails when the simulator dies of a
signal, hangs, or a sanitizer reports; its input is kept in
build/asan/campaign/ (--keep-all keeps every input). Exit status 1 when any
case failed. Disk seeds come from tests/fuzz/make-seeds.sh.

Modules are damaged only where the loader must notice: the ELF header,
the section headers and the symbols' types and section indices. Their code
and relocations are left alone, and so are the type, size and target of a
relocation section (one that no longer says what it is, holds fewer whole
entries or names another section leaves its code unrelocated, which no
loader can tell from code that needs no relocations) and the size of code
and data (cut short, they end inside what the code still addresses; the
compiler itself addresses tables from outside their section). A crash is
then the loader's fault."""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
BUILD = os.environ.get('VESK_BUILD') or os.path.join(ROOT, 'build')
EMU = os.environ.get('VESK_EMU') or os.path.join(BUILD, 'asan', 'bin', 'vesk-emu')
IMAGE = os.path.join(BUILD, 'i386-efi', 'vesk.efi')
OUT = os.path.join(BUILD, 'asan', 'campaign')
TIMEOUT = 30
SAN_ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0:abort_on_error=1',
               UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1', MTOOLS_SKIP_CHECK='1')

DEVICES = ['(hd0)', '(hd0,1)', '(hd0,2)', '(hd0,5)']
DISK_COMMANDS = ['ls', 'ls -l'] + [c % d for d in DEVICES for c in (
    'ls -l %s/', 'ls -l -a %s/DIR/', 'ls "%s/DIR/Sub Directory/"', 'crc %s/HELLO.TXT',
    'hexdump -n 0 "%s/DIR/multi cluster file.bin"', 'cat "%s/DIR/Sub Directory/A long name for a file.txt"',
    'crc %s/A', 'hexdump -s 0x200 -n 0x40 %s')]


def run(args, timeout=TIMEOUT):
    """(verdict or None, output) of one simulator run."""
    try:
        p = subprocess.run([EMU] + args, capture_output=True, timeout=timeout, env=SAN_ENV,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 'timeout', (e.stdout or b'') + (e.stderr or b'')
    out = p.stdout + p.stderr
    if b'AddressSanitizer' in out or b'runtime error:' in out:
        return 'sanitizer', out
    if p.returncode < 0:
        return 'signal %d' % -p.returncode, out
    return None, out


def damage_disk(data, rnd):
    """Overwrites a few bytes or fields of the metadata near the start."""
    data = bytearray(data)
    meta = min(len(data), 1 << 17)
    for _ in range(rnd.randint(1, 8)):
        at = rnd.randrange(meta)
        kind = rnd.random()
        if kind < 0.5:
            data[at] ^= 1 << rnd.randrange(8)
        elif kind < 0.8 and at + 4 <= len(data):
            value = rnd.choice([0, 1, 2, 0xff, 0xffff, 0x7fffffff, 0xffffffff, rnd.getrandbits(32)])
            struct.pack_into('<I', data, at & ~3, value)
        else:
            data[at] = rnd.getrandbits(8)
    return data


def damage_module(data, rnd):
    data = bytearray(data)
    shoff, = struct.unpack_from('<I', data, 32)
    shentsize, shnum = struct.unpack_from('<HH', data, 46)
    sections = [struct.unpack_from('<10I', data, shoff + i * shentsize) for i in range(shnum)]
    symtabs = [s for s in sections if s[1] == 2]
    for _ in range(rnd.randint(1, 3)):
        kind = rnd.random()
        if kind < 0.15:  # the ELF header's fields after the identification
            at = rnd.randrange(16, 52)
            data[at] = rnd.getrandbits(8)
        elif kind < 0.6:  # a section header: type, flags, size, alignment, link, info
            i = rnd.randrange(1, shnum)
            field = rnd.choice([1, 2, 5, 6, 7, 8])
            if field in (1, 5, 7) and sections[i][1] == 9:
                continue
            if field == 5 and sections[i][2] & 2:
                continue
            value = rnd.choice([0, 1, 2, 3, 7, 8, 9, 14, 0x10, 0xffffffff, rnd.getrandbits(16)])
            struct.pack_into('<I', data, shoff + i * shentsize + 4 * field, value)
        elif symtabs:  # a symbol's type, binding or section index
            st = symtabs[0]
            k = rnd.randrange(st[5] // 16)
            at = st[4] + 16 * k
            if rnd.random() < 0.5:
                data[at + 12] = (data[at + 12] & 0xf0) | rnd.randrange(8)
            else:
                shndx = rnd.choice([0, rnd.randrange(shnum), 0xff00, 0xfff1, 0xfff2, 0xffff])
                struct.pack_into('<H', data, at + 14, shndx)
    return data


def fat_with(files):
    """A FAT image holding FILES ({name on the volume: bytes}) under /m."""
    tmp = tempfile.mkdtemp(prefix='vesk-campaign-')
    img = os.path.join(tmp, 'mods.img')
    os.mkdir(os.path.join(tmp, 'm'))
    for name, data in files.items():
        with open(os.path.join(tmp, 'm', name), 'wb') as f:
            f.write(data)
    with open(img, 'wb') as f:
        f.truncate((sum(len(d) for d in files.values()) * 2 + (8 << 20)) & ~0xfffff)
    subprocess.run(['mkfs.vfat', img], check=True, capture_output=True)
    subprocess.run(['mcopy', '-s', '-i', img, os.path.join(tmp, 'm'), '::/'], check=True, env=SAN_ENV)
    return tmp, img


def report(failures, total):
    for name, verdict, out in failures:
        print('FAIL %s: %s' % (name, verdict))
        tail = out.decode('latin-1').splitlines()[-25:]
        print('\n'.join('  | ' + l for l in tail))
    print('%d cases, %d failed' % (total, len(failures)))
    return 1 if failures else 0


def disks(count, rnd, keep_all):
    seeds_dir = os.path.join(BUILD, 'fuzz', 'seeds', 'fs')
    if not os.path.isdir(seeds_dir):
        subprocess.run([os.path.join(ROOT, 'tests', 'fuzz', 'make-seeds.sh'), seeds_dir], check=True,
                       capture_output=True)
    seeds = sorted(os.path.join(seeds_dir, n) for n in os.listdir(seeds_dir))
    tmp = tempfile.mkdtemp(prefix='vesk-campaign-')
    failures = []
    try:
        for i in range(count):
            seed = rnd.choice(seeds)
            with open(seed, 'rb') as f:
                data = damage_disk(f.read(), rnd)
            path = os.path.join(tmp, 'disk%d.img' % i)
            with open(path, 'wb') as f:
                f.write(data)
            verdict, out = run(['--image', IMAGE, '--deterministic', '--disk', path, '--snapshot',
                                '-c', '\n'.join(DISK_COMMANDS)])
            name = 'disk-%d-%s' % (i, os.path.basename(seed))
            if verdict or keep_all:
                os.makedirs(OUT, exist_ok=True)
                shutil.copy(path, os.path.join(OUT, name))
            if verdict:
                failures.append((name, verdict, out))
            os.unlink(path)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return report(failures, count)


def modules(count, rnd, keep_all):
    mod_dir = os.path.join(BUILD, 'i386-efi')
    names = sorted(n for n in os.listdir(mod_dir) if n.endswith('.mod'))
    originals = {}
    for n in names:
        with open(os.path.join(mod_dir, n), 'rb') as f:
            originals[n] = f.read()
    cases = {}
    for i in range(count):
        src = rnd.choice(names)
        cases['x%d.mod' % i] = (src, damage_module(originals[src], rnd))
    # Every module as it is, for the dependencies of the damaged ones.
    files = dict(originals)
    files.update({k: v for k, (_, v) in cases.items()})
    tmp, img = fat_with(files)
    # An image with only what reads the disk, so that the damaged copies are
    # not refused at once as second copies of modules the image holds.
    image = os.path.join(tmp, 'min.efi')
    subprocess.run([os.path.join(BUILD, 'bin', 'vesk-mkimage'), '-o', image, '-d', mod_dir, 'fat',
                    'pc', 'gpt'], check=True)
    failures = []
    try:
        for name, (src, data) in sorted(cases.items(), key=lambda kv: int(kv[0][1:-4])):
            verdict, out = run(['--image', image, '--deterministic', '--disk', img, '--snapshot',
                                '--boot', '0:/m/vesk.efi', '-c', 'insmod (hd0)/m/' + name])
            label = '%s-from-%s' % (name, src)
            if verdict or keep_all:
                os.makedirs(OUT, exist_ok=True)
                with open(os.path.join(OUT, label), 'wb') as f:
                    f.write(data)
            if verdict:
                failures.append((label, verdict, out))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return report(failures, count)


def main(argv):
    keep_all = '--keep-all' in argv
    argv = [a for a in argv if a != '--keep-all']
    if len(argv) < 2 or argv[1] not in ('disks', 'modules'):
        print(__doc__)
        return 2
    count = int(argv[2]) if len(argv) > 2 else 200
    rnd = random.Random(int(argv[3]) if len(argv) > 3 else 1)
    for path in (EMU, IMAGE):
        if not os.path.exists(path):
            print('%s: missing (see the usage above)' % path)
            return 2
    return (disks if argv[1] == 'disks' else modules)(count, rnd, keep_all)


if __name__ == '__main__':
    sys.exit(main(sys.argv))
