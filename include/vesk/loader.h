// The one current loader and the preboot hooks run around its boot function.
#pragma once

#include <vesk/err.h>

typedef vesk_err_t (*vesk_loader_func_t)(void);

// Non-zero while a loader is registered.
VESK_EXPORT int vesk_loader_loaded;
// Hands control to the prepared image.
VESK_EXPORT vesk_loader_func_t vesk_loader_boot_func;
// Releases what the loader prepared; may be null.
VESK_EXPORT vesk_loader_func_t vesk_loader_unload_func;
// Non-zero when a successful boot function does not come back.
VESK_EXPORT int vesk_loader_noreturn;

struct vesk_preboot_hook {
  vesk_err_t (*preboot_func)(int noreturn);  // may be null
  vesk_err_t (*restore_func)(void);          // may be null
  uint32_t prio;                             // larger runs earlier
  vesk_preboot_hook *next;
  vesk_preboot_hook *prev;
};

// The chain, in running order.
VESK_EXPORT vesk_preboot_hook *vesk_preboots_head;
VESK_EXPORT vesk_preboot_hook *vesk_preboots_tail;

// Makes a loader current; the previous one's unload function runs first.
VESK_EXPORT void vesk_loader_set(vesk_loader_func_t boot, vesk_loader_func_t unload, int noreturn);
// Unloads the current loader, if any.
VESK_EXPORT void vesk_loader_unset(void);
VESK_EXPORT int vesk_loader_is_loaded(void);
// Runs the preboot hooks, the boot function and the restore functions.
VESK_EXPORT vesk_err_t vesk_loader_boot(void);
// Null (no error) when both functions are null; null with an error when out of memory.
VESK_EXPORT vesk_preboot_hook *vesk_loader_register_preboot_hook(vesk_err_t (*preboot_func)(int),
                                                                 vesk_err_t (*restore_func)(void),
                                                                 uint32_t prio);
VESK_EXPORT void vesk_loader_unregister_preboot_hook(vesk_preboot_hook *hook);
// Register and unregister the `boot` command.
VESK_EXPORT void vesk_boot_init(void);
VESK_EXPORT void vesk_boot_fini(void);
