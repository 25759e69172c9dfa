// The FAT filesystem driver's registration.
#pragma once

#include <vesk/fs.h>

struct vesk_dl;

// Registers the "fat" driver; MOD is held while an operation or a file runs.
VESK_EXPORT void vesk_fat_init(vesk_dl *mod);
VESK_EXPORT void vesk_fat_fini(void);
