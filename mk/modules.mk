# Modules. For each: MODULES += NAME, NAME_SRCS (sources), NAME_DEPS
# (modules whose exports it uses; written to .moddeps). Keep blocks sorted
# by name and self-contained so they can be added independently.
MODULES :=

# Modules built into the default image (the rest travel as files).
DEFAULT_IMAGE_MODULES :=

# The full image, build/i386-efi/vesk.efi: every module the system is made
# of. It is built from those of them that exist; FULL_IMAGE_STRICT=1 makes
# a missing one an error.
FULL_IMAGE_MODULES := appleldr boot bufio cat chain cmp configfile crc date datetime echo \
  ext2 extcmd fat fixvideo font fs_uuid fshelp gpt gptsync gzio halt help hexdump hfs hfsplus \
  iso9660 linux loadbios loopback ls lspci memrw minicmd mmap normal ntfs pc pci read reboot \
  reiserfs scsi search sh sleep video videotest xfs
FULL_IMAGE_STRICT ?= 0

## test modules used by the loader's unit tests and the image builder's test
MODULES += testmod_a testmod_b testmod_c
testmod_a_SRCS := tests/modules/testmod_a.cc
testmod_a_DEPS :=
testmod_b_SRCS := tests/modules/testmod_b.cc
testmod_b_DEPS := testmod_a
testmod_c_SRCS := tests/modules/testmod_c.cc
testmod_c_DEPS := testmod_a testmod_b

## benchmark probe of the firmware's own rates (bench/ovmf-read; not in the image)
MODULES += fwprobe
fwprobe_SRCS := bench/fwprobe/fwprobe.cc
fwprobe_DEPS :=

## Apple legacy loader: `appleloader`
MODULES += appleldr
appleldr_SRCS := loader/efi/appleloader.cc
appleldr_DEPS := boot
DEFAULT_IMAGE_MODULES += appleldr

## EFI chainloader: `chainloader`
MODULES += chain
chain_SRCS := loader/efi/chainloader.cc
chain_DEPS := boot
DEFAULT_IMAGE_MODULES += chain

## file inspection commands
MODULES += cat
cat_SRCS := commands/cat.cc
cat_DEPS := gzio
DEFAULT_IMAGE_MODULES += cat

MODULES += cmp
cmp_SRCS := commands/cmp.cc
cmp_DEPS := gzio
DEFAULT_IMAGE_MODULES += cmp

MODULES += crc
crc_SRCS := commands/crc.cc lib/crc.cc
crc_DEPS :=
DEFAULT_IMAGE_MODULES += crc

## buffered file reading
MODULES += bufio
bufio_SRCS := io/bufio.cc
bufio_DEPS :=
DEFAULT_IMAGE_MODULES += bufio

## `date`: show and set the firmware clock
MODULES += date
date_SRCS := commands/date.cc
date_DEPS := normal datetime
DEFAULT_IMAGE_MODULES += date

## firmware clock service (GetTime, SetTime)
MODULES += datetime
datetime_SRCS := lib/efi/datetime.cc
datetime_DEPS :=
DEFAULT_IMAGE_MODULES += datetime

## extended commands and their option parser
MODULES += extcmd
extcmd_SRCS := commands/extcmd.cc lib/arg.cc
extcmd_DEPS :=
DEFAULT_IMAGE_MODULES += extcmd

## `fix_video`: the register fix for two Intel graphics chips
MODULES += fixvideo
fixvideo_SRCS := commands/efi/fixvideo.cc
fixvideo_DEPS := pci
DEFAULT_IMAGE_MODULES += fixvideo

## bitmap fonts: `loadfont`, `lsfonts`, glyph lookup, drawing
MODULES += font
font_SRCS := font/font.cc font/loader.cc
font_DEPS := video bufio
DEFAULT_IMAGE_MODULES += font

## FAT filesystem
MODULES += fat
fat_SRCS := fs/fat.cc
fat_DEPS :=
DEFAULT_IMAGE_MODULES += fat

## filesystem path helper
MODULES += fshelp
fshelp_SRCS := fs/fshelp.cc
fshelp_DEPS :=
DEFAULT_IMAGE_MODULES += fshelp

## UUID volumes: disks "UUID=..."
MODULES += fs_uuid
fs_uuid_SRCS := disk/fs_uuid.cc
fs_uuid_DEPS :=
DEFAULT_IMAGE_MODULES += fs_uuid

## GUID partition table map
MODULES += gpt
gpt_SRCS := partmap/gpt.cc
gpt_DEPS :=
DEFAULT_IMAGE_MODULES += gpt

## transparent gzip decompression
MODULES += gzio
gzio_SRCS := fs/gzio.cc fs/inflate.cc
gzio_DEPS := crc
DEFAULT_IMAGE_MODULES += gzio
## hybrid MBR writer: `gptsync`
MODULES += gptsync
gptsync_SRCS := commands/gptsync.cc
gptsync_DEPS :=
DEFAULT_IMAGE_MODULES += gptsync

MODULES += hexdump
hexdump_SRCS := commands/hexdump.cc lib/hexdump.cc
hexdump_DEPS := gzio extcmd
DEFAULT_IMAGE_MODULES += hexdump

## loopback disks: files seen as disks, and the `loopback` command
MODULES += loopback
loopback_SRCS := disk/loopback.cc
loopback_DEPS := extcmd
DEFAULT_IMAGE_MODULES += loopback
## `loadbios`, `fakebios`: a legacy BIOS image and BIOS data in low memory
MODULES += loadbios
loadbios_SRCS := commands/efi/loadbios.cc
loadbios_DEPS := pci
DEFAULT_IMAGE_MODULES += loadbios

## `lspci`
MODULES += lspci
lspci_SRCS := commands/lspci.cc
lspci_DEPS := pci
DEFAULT_IMAGE_MODULES += lspci

MODULES += ls
ls_SRCS := commands/ls.cc
ls_DEPS := normal extcmd
DEFAULT_IMAGE_MODULES += ls

## memory access: `read_byte` ... `write_dword`
MODULES += memrw
memrw_SRCS := commands/memrw.cc
memrw_DEPS :=
DEFAULT_IMAGE_MODULES += memrw

## normal mode (device information and date utilities so far)
MODULES += normal
normal_SRCS := normal/misc.cc normal/datetime.cc
normal_DEPS :=
DEFAULT_IMAGE_MODULES += normal

## NTFS filesystem
MODULES += ntfs
ntfs_SRCS := fs/ntfs.cc
ntfs_DEPS := fshelp
DEFAULT_IMAGE_MODULES += ntfs

## PC (MBR) partition map
MODULES += pc
pc_SRCS := partmap/pc.cc
pc_DEPS :=
DEFAULT_IMAGE_MODULES += pc

## device search: `search`
MODULES += search
search_SRCS := commands/search.cc
search_DEPS := extcmd
DEFAULT_IMAGE_MODULES += search

## loader framework and the `boot` command
MODULES += boot
boot_SRCS := loader/boot.cc
boot_DEPS :=
DEFAULT_IMAGE_MODULES += boot

## Linux loader: `linux`, `initrd`
MODULES += linux
linux_SRCS := loader/i386/efi/linux.cc loader/i386/efi/linux_args.cc loader/i386/efi/linux_video.cc
linux_DEPS := pci mmap boot
DEFAULT_IMAGE_MODULES += linux

## memory map service and `badram`
MODULES += mmap
mmap_SRCS := mmap/mmap.cc mmap/efi/mmap.cc
mmap_DEPS :=
DEFAULT_IMAGE_MODULES += mmap

## PCI configuration access
MODULES += pci
pci_SRCS := pci/pci.cc
pci_DEPS :=
DEFAULT_IMAGE_MODULES += pci

## XFS filesystem
MODULES += xfs
xfs_SRCS := fs/xfs.cc
xfs_DEPS := fshelp
DEFAULT_IMAGE_MODULES += xfs
## SCSI disks of the transports that register (none in the image)
MODULES += scsi
scsi_SRCS := disk/scsi.cc
scsi_DEPS :=
DEFAULT_IMAGE_MODULES += scsi

## video adapter registry and drawing interface
MODULES += video
video_SRCS := video/video.cc
video_DEPS :=
DEFAULT_IMAGE_MODULES += video

## `videotest`
MODULES += videotest
videotest_SRCS := commands/videotest.cc
videotest_DEPS := video font
DEFAULT_IMAGE_MODULES += videotest
