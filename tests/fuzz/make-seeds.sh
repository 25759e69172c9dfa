#!/usr/bin/env bash
# Writes seed disk images into BASE/TARGET (default BASE build/fuzz/seeds),
# each small enough to fuzz (at most 3 MiB): for fs, FAT12/16/32 volumes
# with files, subdirectories and long names, an MBR with logical partitions
# and a GPT; for hfsplus, hfs and reiserfs, volumes made by their tools
# (tests/fuzz/seeds_apple_reiser.py).
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
export MTOOLS_SKIP_CHECK=1
cd "$(dirname "$0")/../.."
BASE=${1:-build/fuzz/seeds}
DIR=$BASE/fs
mkdir -p "$DIR"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

printf 'hello\n' > "$T/HELLO.TXT"
head -c 5000 /dev/urandom > "$T/multi cluster file.bin"
printf 'x' > "$T/a"

# fill IMG@OFFSET: files, a nested directory and a long name.
fill() {
  local i="$1"
  mmd -i "$i" ::/DIR ::/DIR/Sub\ Directory
  mcopy -i "$i" "$T/HELLO.TXT" "$T/a" ::/
  mcopy -i "$i" "$T/multi cluster file.bin" ::/DIR/
  mcopy -i "$i" "$T/HELLO.TXT" "::/DIR/Sub Directory/A long name for a file.txt"
}

# FAT12 on a bare disk, 2 sectors per cluster.
truncate -s 256K "$DIR/fat12.img"
mkfs.vfat -F 12 -s 2 -n SEED12 "$DIR/fat12.img" >/dev/null
fill "$DIR/fat12.img"

# FAT16: the smallest volume that has enough clusters.
truncate -s 2600K "$DIR/fat16.img"
mkfs.vfat -F 16 -s 1 -n SEED16 "$DIR/fat16.img" >/dev/null
fill "$DIR/fat16.img"

# FAT32 (sectors per FAT in the 32-bit field), small.
truncate -s 1M "$DIR/fat32.img"
mkfs.vfat -F 32 -s 1 -n SEED32 "$DIR/fat32.img" >/dev/null 2>&1
# mtools refuses a FAT32 this small: write a file and a directory by hand.
python3 - "$DIR/fat32.img" <<'PY'
import struct, sys
f = open(sys.argv[1], 'r+b')
bs = f.read(512)
bps, spc, res, nfats = struct.unpack_from('<HBHB', bs, 11)
spf, root = struct.unpack_from('<II', bs, 36), struct.unpack_from('<I', bs, 44)[0]
spf = spf[0]
data = (res + nfats * spf) * bps
clus = lambda c: data + (c - 2) * spc * bps
def fat(c, v):
    for i in range(nfats):
        f.seek((res + i * spf) * bps + 4 * c); f.write(struct.pack('<I', v))
def ent(name, attr, c, size):
    return name.encode() + bytes([attr, 0, 0]) + bytes(6) + struct.pack('<H', c >> 16) + bytes(4) + struct.pack('<HI', c & 0xffff, size)
def lfn(name, short):
    csum = 0
    for b in short.encode(): csum = (((csum & 1) << 7) + (csum >> 1) + b) & 0xff
    u = [ord(ch) for ch in name] + [0]
    u += [0xffff] * (-len(u) % 13)
    out = []
    for n in range(len(u) // 13):
        part = u[n * 13:(n + 1) * 13]
        e = bytes([n + 1 | (0x40 if n == len(u) // 13 - 1 else 0)]) + struct.pack('<5H', *part[:5]) + bytes([0x0f, 0, csum]) + struct.pack('<6H', *part[5:11]) + b'\0\0' + struct.pack('<2H', *part[11:])
        out.insert(0, e)
    return b''.join(out)
f.seek(clus(root) + 32)
f.write(ent('HELLO   TXT', 0x20, 3, 6) + ent('DIR        ', 0x10, 4, 0))
f.seek(clus(3)); f.write(b'hello\n')
f.seek(clus(4))
f.write(ent('.          ', 0x10, 4, 0) + ent('..         ', 0x10, 0, 0) + lfn('A long name for a file.txt', 'ALONGN~1TXT') + ent('ALONGN~1TXT', 0x20, 5, 1200))
f.seek(clus(5)); f.write(b'y' * 1200)
for c, v in ((3, 0x0fffffff), (4, 0x0fffffff), (5, 6), (6, 7), (7, 0x0fffffff)): fat(c, v)
PY

# MBR: a primary FAT12 and two logical partitions in an extended one.
truncate -s 2M "$DIR/mbr.img"
printf 'label: dos\nunit: sectors\n\n64,400,1\n500,3000,5\n502,600,1\n1200,1000,6\n' | sfdisk -q "$DIR/mbr.img"
mkfs.vfat -F 12 --offset 64 "$DIR/mbr.img" 200 >/dev/null
mcopy -i "$DIR/mbr.img@@32K" "$T/HELLO.TXT" ::/
mkfs.vfat -F 12 --offset 502 "$DIR/mbr.img" 300 >/dev/null
mcopy -i "$DIR/mbr.img@@251K" "$T/a" ::/

# GPT with two partitions, the first FAT12.
truncate -s 1M "$DIR/gpt.img"
sgdisk -a 1 -n 1:34:800 -t 1:0700 -n 2:801:1500 "$DIR/gpt.img" >/dev/null
mkfs.vfat -F 12 --offset 34 "$DIR/gpt.img" 767 >/dev/null
mcopy -i "$DIR/gpt.img@@17408" "$T/HELLO.TXT" ::/
ls -l "$DIR"
python3 tests/fuzz/seeds_apple_reiser.py "$BASE"
