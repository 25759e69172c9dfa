// Fuzz target: the ext2/3/4 driver and fshelp on a damaged volume served
// by the memory disk as a whole disk (at most 3 MiB), explored as fuzz_fs
// does. Seeds: tests/fuzz/make-seeds.sh DIR ext2.
#include "fuzz_common.h"

FUZZ_DISK_TARGET(false, "fshelp", "ext2")
