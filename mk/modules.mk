# Modules. For each: MODULES += NAME, NAME_SRCS (sources), NAME_DEPS
# (modules whose exports it uses; written to .moddeps). Keep blocks sorted
# by name and self-contained so they can be added independently.
MODULES :=
TEST_MODULES :=

# Modules built into the default image (the rest travel as files).
DEFAULT_IMAGE_MODULES :=

## test modules used by the loader's unit tests, the image builder's test and
## the script tests (testfs: a filesystem to autoload); left out of the lists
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

## menu entries from loader/entries/*.conf (Boot Loader Specification)
MODULES += bls
bls_SRCS := commands/bls.cc commands/bls_entry.cc commands/bls_match.cc
bls_DEPS := normal extcmd
DEFAULT_IMAGE_MODULES += bls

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

MODULES += ls
ls_SRCS := commands/ls.cc
ls_DEPS := normal extcmd
DEFAULT_IMAGE_MODULES += ls

## normal mode: configuration, menu, command line, autoload lists
MODULES += normal
normal_SRCS := normal/main.cc normal/autoload.cc normal/color.cc normal/getline.cc normal/menu.cc normal/menu_viewer.cc normal/menu_text.cc normal/cmdline.cc normal/misc.cc normal/datetime.cc lib/getline.cc
normal_DEPS := boot
DEFAULT_IMAGE_MODULES += normal

## PC (MBR) partition map
MODULES += pc
pc_SRCS := partmap/pc.cc
pc_DEPS :=
DEFAULT_IMAGE_MODULES += pc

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

## script engine: the configuration language (lexer, parser, execution)
MODULES += sh
sh_SRCS := script/sh/main.cc script/sh/lexer.cc script/sh/parser.cc script/sh/script.cc \
  script/sh/function.cc script/sh/execute.cc
sh_DEPS := normal
DEFAULT_IMAGE_MODULES += sh
# The parser's tables, generated from the grammar.
SH_TABLES := $(BUILD)/gen/script/sh/parser_tables.h
$(SH_TABLES): script/sh/grammar.txt mk/lalr.py
	@mkdir -p $(@D)
	$(PYTHON) mk/lalr.py $< -o $@ --report $(@D)/parser_tables.txt
$(EFI)/obj/script/sh/parser.cc.o $(HOST)/kobj/script/sh/parser.cc.o: $(SH_TABLES)
$(EFI)/obj/script/sh/% $(HOST)/kobj/script/sh/%: TARGET_FLAGS += -I$(BUILD)/gen/script/sh
