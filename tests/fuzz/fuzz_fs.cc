// Fuzz target: partition maps (pc, gpt), the FAT driver and fshelp on a
// damaged disk image served by the memory disk. Each input is the whole
// disk (at most 3 MiB): every partition is probed, the root and a few
// directories are listed, and a few files are opened and read.
// Seeds: tests/fuzz/make-seeds.sh.
#include "fuzz_common.h"

// gpt before pc, so the PC map is asked first (as in the image's order).
FUZZ_DISK_TARGET(true, "fshelp", "fat", "gpt", "pc")
