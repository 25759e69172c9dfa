#!/usr/bin/env bash
# Writes seed disk images for a fuzz target into DIR, each small enough to
# fuzz (at most 3 MiB):
#
#   make-seeds.sh [DIR [fs]]   fuzz_fs: FAT12/16/32 volumes with files,
#                              subdirectories and long names, an MBR with
#                              logical partitions and a GPT (default DIR
#                              build/fuzz/seeds/fs)
#   make-seeds.sh DIR ext2     fuzz_ext2: ext2/3/4 volumes from mke2fs -d
#   make-seeds.sh DIR iso9660  fuzz_iso9660: xorriso and genisoimage images
#   make-seeds.sh DIR ntfs     fuzz_ntfs: mkntfs volumes filled through an
#                              ntfs-3g mount (needs root)
#   make-seeds.sh DIR xfs      fuzz_xfs: mkfs.xfs -p volumes (V5 and V4) with
#                              an external log, so the data fits at the front
#   make-seeds.sh DIR hfsplus|hfs|reiserfs
#                              volumes made by xorriso, hformat/hcopy, and
#                              mkreiserfs filled by Linux under QEMU
#                              (tests/fuzz/seeds_apple_reiser.py)
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
export MTOOLS_SKIP_CHECK=1
cd "$(dirname "$0")/../.."
DIR=${1:-build/fuzz/seeds/fs}
KIND=${2:-fs}
mkdir -p "$DIR"
T=$(mktemp -d)
trap 'umount "$T/mnt" 2>/dev/null; rm -rf "$T"' EXIT

ntfs_seeds() {
  local img opts
  mkdir -p "$T/mnt"
  for opts in "-c 512" "-c 4096"; do
    img=$DIR/ntfs${opts#-c }.img
    truncate -s 2M "$img"
    mkntfs -F -q -f $opts -L SEED "$img" >/dev/null 2>&1
    ntfs-3g -o compression "$img" "$T/mnt"
    printf 'hello\n' > "$T/mnt/hello.txt"
    setfattr -n user.stream -v ads "$T/mnt/hello.txt"
    printf 'long\n' > "$T/mnt/A long name.txt"
    setfattr -n system.ntfs_dos_name -v ALONGN~1.TXT "$T/mnt/A long name.txt"
    mkdir -p "$T/mnt/dir/sub" "$T/mnt/comp"
    for i in $(seq 1 40); do printf '%d\n' "$i" > "$T/mnt/dir/entry number $i.txt"; done
    head -c 20000 /dev/urandom > "$T/mnt/dir/sub/data.bin"
    python3 -c "
f = open('$T/mnt/sparse.bin', 'wb')
for i in range(80):
    f.seek(i * 8192); f.write(b'x' * 512)"
    for k in 1 2 3; do ln "$T/mnt/hello.txt" "$T/mnt/link$k-$(printf 'n%.0s' $(seq 1 200))"; done
    setfattr -h -v 0x00000800 -n system.ntfs_attrib_be "$T/mnt/comp"
    yes compressible | head -c 20000 > "$T/mnt/comp/c.txt"
    umount "$T/mnt"
  done
  ls -l "$DIR"
}

xfs_seeds() {
  local src=$T/src proto=$T/proto img opts i
  mkdir -p "$src"
  printf 'hello\n' > "$src/hello"
  head -c 50000 /dev/urandom > "$src/data"
  {
    echo /dev/null
    echo 0 0
    echo d--755 0 0
    echo "hello ---644 0 0 $src/hello"
    echo "data ---644 0 0 $src/data"
    echo "link l--777 0 0 hello"
    echo "remote l--777 0 0 $(printf './%.0s' $(seq 1 300))hello"
    for d in 3 30 120 400; do
      echo "d$d d--755 0 0"
      for i in $(seq 1 "$d"); do echo " entry_with_a_long_name_$i ---644 0 0 $src/hello"; done
      echo " \$"
    done
    echo "\$"
  } > "$proto"
  for opts in "-b size=1024" "-m crc=0 -b size=512 -n ftype=0"; do
    img=$DIR/xfs-${opts// /}.img
    img=${img//=/}
    truncate -s 0 "$img"
    truncate -s 24M "$img"
    truncate -s 0 "$T/log"
    truncate -s 8M "$T/log"
    TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -f -q $opts -d agcount=1 \
      -l logdev="$T/log",size=4m -L SEED -p "$proto" "$img" 2>/dev/null
    # Everything lies at the front: keep up to the last block in use.
    python3 -c "
import sys
d = open(sys.argv[1], 'rb').read()
end = max(i for i in range(0, len(d), 4096) if d[i:i + 4096].strip(b'\0')) + 4096
open(sys.argv[1], 'r+b').truncate(end)" "$img"
  done
  ls -l "$DIR"
}


# A small tree for the ext2 and ISO seeds: files of one and several
# blocks, a file of many extents, a nested directory, long names and links
# (short, long, absolute, to a directory, a loop); with "sparse", a file
# reaching the double indirect block of a 1 KiB-block volume.
tree() {
  local r=$T/tree
  mkdir -p "$r/dir/sub" "$r/d1/d2/d3/d4/d5/d6/d7/d8/d9"
  printf 'hello\n' > "$r/hello.txt"
  head -c 5000 /dev/urandom > "$r/dir/multi block file.bin"
  printf 'leaf\n' > "$r/dir/sub/A long name for a file.txt"
  printf 'deep\n' > "$r/d1/d2/d3/d4/d5/d6/d7/d8/d9/deep.txt"
  python3 - "$r" "$@" <<'PY'
import sys
r = sys.argv[1]
if len(sys.argv) > 2:
    with open(r + '/sparse.bin', 'wb') as f:
        f.write(b'start'); f.seek(300000); f.write(b'end')
with open(r + '/frag.bin', 'wb') as f:  # more extents than the inode holds
    for i in range(8):
        f.seek(i * 2048); f.write(bytes([65 + i]) * 1024)
PY
  ln -s hello.txt "$r/short.lnk"
  ln -s /dir/sub/../../hello.txt "$r/abs.lnk"
  ln -s "$(printf 'x%.0s/' $(seq 1 40))hello.txt" "$r/long.lnk"
  ln -s dir/sub "$r/dir.lnk"
  ln -s loop2 "$r/loop1"
  ln -s loop1 "$r/loop2"
}

# Cuts the zeros at the end of each image in DIR (reads there fail, as
# past any damaged volume's end): smaller inputs fuzz faster.
trim() {
  python3 - "$DIR"/* <<'PY'
import sys
for p in sys.argv[1:]:
    data = open(p, 'rb').read()
    end = (len(data.rstrip(b'\0')) + 4095) & ~4095
    open(p, 'wb').write(data[:end])
PY
}

case "$KIND" in
ext2)
  tree sparse
  # The journal is left out: it only makes the seeds larger.
  for seed in "ext2 ext2" "untyped ext2 -O ^filetype" "ext3 ext3 -O ^has_journal" \
    "ext4 ext4 -O ^has_journal" "ext4-32bit ext4 -O ^has_journal,^64bit" \
    "ext4-noextent ext4 -O ^has_journal,^extent,^64bit" "ext4-4k ext4 -b 4096 -O ^has_journal"; do
    set -- $seed
    name=$1
    shift
    truncate -s 1M "$DIR/$name.img"
    mke2fs -q -F -t "$@" -N 64 -L SEED -d "$T/tree" "$DIR/$name.img" >/dev/null
  done
  trim
  ls -l "$DIR"
  exit 0
  ;;
iso9660)
  tree
  xorriso -as mkisofs -quiet -no-pad -r -J -V SEED -o "$DIR/xorriso-rr-joliet.iso" "$T/tree"
  xorriso -as mkisofs -quiet -no-pad -r -V SEED -o "$DIR/xorriso-rr.iso" "$T/tree"
  genisoimage -quiet -no-pad -r -J -V SEED -o "$DIR/genisoimage-rr-joliet.iso" "$T/tree"
  genisoimage -quiet -no-pad -J -V SEED -o "$DIR/genisoimage-joliet.iso" "$T/tree" 2>/dev/null
  genisoimage -quiet -no-pad -V SEED -hidden dir -o "$DIR/genisoimage-plain.iso" "$T/tree" 2>/dev/null
  trim
  ls -l "$DIR"
  exit 0
  ;;
ntfs) ntfs_seeds && exit 0 ;;
xfs) xfs_seeds && exit 0 ;;
hfsplus | hfs | reiserfs) python3 tests/fuzz/seeds_apple_reiser.py "$DIR" "$KIND" && exit 0 ;;
fs) ;;
*)
  echo "make-seeds.sh: unknown kind $KIND (fs, ext2, iso9660, ntfs, xfs, hfsplus, hfs, reiserfs)" >&2
  exit 2
  ;;
esac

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
