// The HFS+ filesystem driver's registration.
#pragma once

#include <vesk/fs.h>

struct vesk_dl;

// Registers the "hfsplus" driver; MOD is held while an operation or a file runs.
VESK_EXPORT void vesk_hfsplus_init(vesk_dl *mod);
VESK_EXPORT void vesk_hfsplus_fini(void);
