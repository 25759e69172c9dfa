# Modules. For each: MODULES += NAME, NAME_SRCS (sources), NAME_DEPS
# (modules whose exports it uses; written to .moddeps). Keep blocks sorted
# by name and self-contained so they can be added independently.
MODULES :=

# Modules built into the default image (the rest travel as files).
DEFAULT_IMAGE_MODULES :=

## test modules used by the loader's unit tests and the image builder's test
MODULES += testmod_a testmod_b testmod_c
testmod_a_SRCS := tests/modules/testmod_a.cc
testmod_a_DEPS :=
testmod_b_SRCS := tests/modules/testmod_b.cc
testmod_b_DEPS := testmod_a
testmod_c_SRCS := tests/modules/testmod_c.cc
testmod_c_DEPS := testmod_a testmod_b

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
cat_DEPS :=
DEFAULT_IMAGE_MODULES += cat

MODULES += cmp
cmp_SRCS := commands/cmp.cc
cmp_DEPS :=
DEFAULT_IMAGE_MODULES += cmp

MODULES += crc
crc_SRCS := commands/crc.cc lib/crc.cc
crc_DEPS :=
DEFAULT_IMAGE_MODULES += crc

## extended commands and their option parser
MODULES += extcmd
extcmd_SRCS := commands/extcmd.cc lib/arg.cc
extcmd_DEPS :=
DEFAULT_IMAGE_MODULES += extcmd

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

## GUID partition table map
MODULES += gpt
gpt_SRCS := partmap/gpt.cc
gpt_DEPS :=
DEFAULT_IMAGE_MODULES += gpt

MODULES += hexdump
hexdump_SRCS := commands/hexdump.cc lib/hexdump.cc
hexdump_DEPS := extcmd
DEFAULT_IMAGE_MODULES += hexdump

## HFS (Mac OS Standard)
MODULES += hfs
hfs_SRCS := fs/hfs.cc fs/hfs_btree.cc
hfs_DEPS :=
DEFAULT_IMAGE_MODULES += hfs

## HFS+ (and HFSX, and HFS+ inside an HFS wrapper)
MODULES += hfsplus
hfsplus_SRCS := fs/hfsplus.cc fs/hfs_btree.cc
hfsplus_DEPS := fshelp
DEFAULT_IMAGE_MODULES += hfsplus

MODULES += ls
ls_SRCS := commands/ls.cc
ls_DEPS := normal extcmd
DEFAULT_IMAGE_MODULES += ls

## normal mode (device information and date utilities so far)
MODULES += normal
normal_SRCS := normal/misc.cc normal/datetime.cc
normal_DEPS :=
DEFAULT_IMAGE_MODULES += normal

## PC (MBR) partition map
MODULES += pc
pc_SRCS := partmap/pc.cc
pc_DEPS :=
DEFAULT_IMAGE_MODULES += pc

## ReiserFS (3.5 and 3.6 keys)
MODULES += reiserfs
reiserfs_SRCS := fs/reiserfs.cc
reiserfs_DEPS := fshelp
DEFAULT_IMAGE_MODULES += reiserfs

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
