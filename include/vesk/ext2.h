// The ext2/3/4 filesystem driver's registration.
#pragma once

#include <vesk/fs.h>

struct vesk_dl;

// Registers the "ext2" driver; MOD is held while an operation or a file runs.
VESK_EXPORT void vesk_ext2_init(vesk_dl *mod);
VESK_EXPORT void vesk_ext2_fini(void);
