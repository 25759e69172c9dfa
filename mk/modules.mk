# Modules. For each: MODULES += NAME, NAME_SRCS (sources), NAME_DEPS
# (modules whose exports it uses; written to .moddeps). Keep blocks sorted
# by name and self-contained so they can be added independently.
MODULES :=
TEST_MODULES :=

# Modules built into the default image (the rest travel as files).
DEFAULT_IMAGE_MODULES :=

# The full image, build/i386-efi/vesk.efi: every module the system is made
# of. A missing one is a build error (FULL_IMAGE_STRICT=0: a note, and the
# image holds those that exist).
FULL_IMAGE_MODULES := appleldr bls boot bufio cat chain cmp configfile crc date datetime echo \
  ext2 extcmd fat fixvideo font fs_uuid fshelp gpt gptsync gzio halt help hexdump hfs hfsplus \
  iso9660 linux loadbios loopback ls lspci memrw minicmd mmap normal ntfs pc pci read reboot \
  reiserfs scsi search sh sleep video videotest xfs
FULL_IMAGE_STRICT ?= 1

# Modules only tests and benchmarks load: built into build/test-modules/,
# never beside the image (so they never reach an ESP), left out of the lists.

## test modules used by the loader's unit tests, the image builder's test and
## the script tests (testfs: a filesystem to autoload)
TEST_MODULES += testmod_a testmod_b testmod_c testfs
MODULES += testmod_a testmod_b testmod_c testfs
testfs_SRCS := tests/modules/testfs.cc
testfs_DEPS :=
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

## menu entries from the boot loader entries loader/entries/*.conf (BLS)
MODULES += bls
bls_SRCS := commands/bls.cc commands/bls_entry.cc commands/bls_match.cc
bls_DEPS := normal extcmd
DEFAULT_IMAGE_MODULES += bls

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
## ext2/3/4 filesystem
MODULES += ext2
ext2_SRCS := fs/ext2.cc
ext2_DEPS := fshelp
DEFAULT_IMAGE_MODULES += ext2
## the basic interactive commands
MODULES += echo
echo_SRCS := commands/echo.cc
echo_DEPS := extcmd
DEFAULT_IMAGE_MODULES += echo

MODULES += halt
halt_SRCS := commands/halt.cc
halt_DEPS :=

MODULES += help
help_SRCS := commands/help.cc
help_DEPS := extcmd
DEFAULT_IMAGE_MODULES += help

MODULES += minicmd
minicmd_SRCS := commands/minicmd.cc
minicmd_DEPS :=

MODULES += read
read_SRCS := commands/read.cc
read_DEPS :=

MODULES += reboot
reboot_SRCS := commands/reboot.cc
reboot_DEPS :=

MODULES += sleep
sleep_SRCS := commands/sleep.cc
sleep_DEPS := extcmd

## configfile, source and .: run another configuration file
MODULES += configfile
configfile_SRCS := commands/configfile.cc
configfile_DEPS := normal
DEFAULT_IMAGE_MODULES += configfile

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
## ISO 9660 filesystem (Joliet, Rock Ridge)
MODULES += iso9660
iso9660_SRCS := fs/iso9660.cc
iso9660_DEPS := fshelp
DEFAULT_IMAGE_MODULES += iso9660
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

## memory access: `read_byte` ... `write_dword`
MODULES += memrw
memrw_SRCS := commands/memrw.cc
memrw_DEPS :=
DEFAULT_IMAGE_MODULES += memrw

## normal mode: configuration, menu, command line, autoload lists
MODULES += normal
normal_SRCS := normal/main.cc normal/autoload.cc normal/color.cc normal/getline.cc normal/menu.cc normal/menu_viewer.cc normal/menu_screen.cc normal/menu_text.cc normal/menu_entry.cc normal/cmdline.cc normal/completion.cc normal/misc.cc normal/datetime.cc lib/getline.cc
normal_DEPS := boot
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
## script engine: the configuration language (lexer, parser, execution)
MODULES += sh
sh_SRCS := script/sh/main.cc script/sh/lexer.cc script/sh/parser.cc script/sh/script.cc script/sh/function.cc script/sh/execute.cc
sh_DEPS := normal
DEFAULT_IMAGE_MODULES += sh
# The parser's tables, generated from the grammar.
SH_TABLES := $(BUILD)/gen/script/sh/parser_tables.h
$(SH_TABLES): script/sh/grammar.txt mk/lalr.py
	@mkdir -p $(@D)
	$(PYTHON) mk/lalr.py $< -o $@ --report $(@D)/parser_tables.txt
$(EFI)/obj/script/sh/parser.cc.o $(HOST)/kobj/script/sh/parser.cc.o: $(SH_TABLES)
$(EFI)/obj/script/sh/% $(HOST)/kobj/script/sh/%: TARGET_FLAGS += -I$(BUILD)/gen/script/sh
