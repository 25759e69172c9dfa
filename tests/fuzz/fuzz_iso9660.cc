// Fuzz target: the ISO 9660 driver and fshelp on a damaged volume served
// by the memory disk as a whole disk (at most 3 MiB), explored as fuzz_fs
// does. Seeds: tests/fuzz/make-seeds.sh DIR iso9660.
#include "fuzz_common.h"

FUZZ_DISK_TARGET(false, "fshelp", "iso9660")
