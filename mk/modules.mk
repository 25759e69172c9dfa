# Modules. For each: MODULES += NAME, NAME_SRCS (sources), NAME_DEPS
# (modules whose exports it uses; written to .moddeps). Keep blocks sorted
# by name and self-contained so they can be added independently.
MODULES :=

# Modules built into the default image (the rest travel as files).
DEFAULT_IMAGE_MODULES :=

# Modules only tests and benchmarks load: built into build/test-modules/,
# never beside the image, so they never reach an ESP.
TEST_MODULES :=

## test modules used by the loader's unit tests and the image builder's test
MODULES += testmod_a testmod_b testmod_c
TEST_MODULES += testmod_a testmod_b testmod_c
testmod_a_SRCS := tests/modules/testmod_a.cc
testmod_a_DEPS :=
testmod_b_SRCS := tests/modules/testmod_b.cc
testmod_b_DEPS := testmod_a
testmod_c_SRCS := tests/modules/testmod_c.cc
testmod_c_DEPS := testmod_a testmod_b

## benchmark probe of the firmware's own rates (bench/ovmf-read; not in the image)
MODULES += fwprobe
TEST_MODULES += fwprobe
fwprobe_SRCS := bench/fwprobe/fwprobe.cc
fwprobe_DEPS :=

## the command reference's probe: every registered command (mk/cmdref.py)
MODULES += cmddump
TEST_MODULES += cmddump
cmddump_SRCS := mk/cmddump.cc
cmddump_DEPS :=

## console probe: the firmware's keystrokes for typed bytes (tests/e2e/test_keys.py)
MODULES += keyprobe
TEST_MODULES += keyprobe
keyprobe_SRCS := tests/modules/keyprobe.cc
keyprobe_DEPS :=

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

MODULES += hexdump
hexdump_SRCS := commands/hexdump.cc lib/hexdump.cc
hexdump_DEPS := gzio extcmd
DEFAULT_IMAGE_MODULES += hexdump

## loopback disks: files seen as disks, and the `loopback` command
MODULES += loopback
loopback_SRCS := disk/loopback.cc
loopback_DEPS := extcmd
DEFAULT_IMAGE_MODULES += loopback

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
