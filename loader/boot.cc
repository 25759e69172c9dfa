// The current loader, the `boot` command and the chain of preboot hooks.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>
#include <vesk/kernel.h>
#include <vesk/loader.h>
#include <vesk/mm.h>

int vesk_loader_loaded;
vesk_loader_func_t vesk_loader_boot_func;
vesk_loader_func_t vesk_loader_unload_func;
int vesk_loader_noreturn;

vesk_preboot_hook *vesk_preboots_head;
vesk_preboot_hook *vesk_preboots_tail;

namespace {

constinit vesk_command *cmd_boot = nullptr;

vesk_err_t boot_command(vesk_command *, int, char **) { return vesk_loader_boot(); }

// After the platform was ended for a loader that does not return, there is
// no console, disk or heap to go back to: a failure there stops the system
// with its reason instead of returning into the reader loop.
vesk_err_t stopped_after_fini(vesk_err_t err) {
  if (!vesk_loader_noreturn) return err;
  if (err == VESK_ERR_NONE) vesk_fatal("the operating system returned\n");
  vesk_fatal("error: %s\n", vesk_errmsg);
}

}  // namespace

void vesk_loader_set(vesk_loader_func_t boot, vesk_loader_func_t unload, int noreturn) {
  // The old loader gives its image back before the new one takes its place.
  if (vesk_loader_loaded && vesk_loader_unload_func) vesk_loader_unload_func();
  vesk_loader_boot_func = boot;
  vesk_loader_unload_func = unload;
  vesk_loader_noreturn = noreturn;
  vesk_loader_loaded = 1;
}

void vesk_loader_unset(void) {
  if (vesk_loader_loaded && vesk_loader_unload_func) vesk_loader_unload_func();
  vesk_loader_boot_func = nullptr;
  vesk_loader_unload_func = nullptr;
  vesk_loader_loaded = 0;
}

int vesk_loader_is_loaded(void) { return vesk_loader_loaded; }

vesk_preboot_hook *vesk_loader_register_preboot_hook(vesk_err_t (*preboot_func)(int),
                                                     vesk_err_t (*restore_func)(void),
                                                     uint32_t prio) {
  if (!preboot_func && !restore_func) return nullptr;
  auto *hook = static_cast<vesk_preboot_hook *>(vesk_malloc(sizeof(vesk_preboot_hook)));
  if (!hook) {
    vesk_error(VESK_ERR_OUT_OF_MEMORY, "hook not added");
    return nullptr;
  }
  hook->preboot_func = preboot_func;
  hook->restore_func = restore_func;
  hook->prio = prio;

  // Before the first hook of lower or equal priority: the newest of equals runs first.
  vesk_preboot_hook *at = vesk_preboots_head;
  while (at && at->prio > prio) at = at->next;
  if (at) {
    hook->next = at;
    hook->prev = at->prev;
    at->prev = hook;
  } else {
    hook->next = nullptr;
    hook->prev = vesk_preboots_tail;
    vesk_preboots_tail = hook;
  }
  if (hook->prev)
    hook->prev->next = hook;
  else
    vesk_preboots_head = hook;
  return hook;
}

void vesk_loader_unregister_preboot_hook(vesk_preboot_hook *hook) {
  if (!hook) return;
  if (hook->prev)
    hook->prev->next = hook->next;
  else
    vesk_preboots_head = hook->next;
  if (hook->next)
    hook->next->prev = hook->prev;
  else
    vesk_preboots_tail = hook->prev;
  vesk_free(hook);
}

vesk_err_t vesk_loader_boot(void) {
  if (!vesk_loader_loaded) return vesk_error(VESK_ERR_NO_KERNEL, "no loaded kernel");

  // An image that takes the machine over needs the platform ended first.
  // Its pages stay allocated: the loader still uses them, and the firmware
  // would hand freed pages out again before the hand-over.
  if (vesk_loader_noreturn) {
    vesk_efi_keep_pages = 1;
    vesk_machine_fini();
  }

  for (vesk_preboot_hook *hook = vesk_preboots_head; hook; hook = hook->next) {
    if (!hook->preboot_func) continue;
    vesk_err_t err = hook->preboot_func(vesk_loader_noreturn);
    if (err != VESK_ERR_NONE) {
      // What the restore functions report is ignored; the hook's error stays.
      vesk_error_push();
      for (vesk_preboot_hook *undo = hook->prev; undo; undo = undo->prev)
        if (undo->restore_func) undo->restore_func();
      vesk_error_pop();
      return stopped_after_fini(err);
    }
  }

  vesk_err_t err = vesk_loader_boot_func();

  for (vesk_preboot_hook *hook = vesk_preboots_tail; hook; hook = hook->prev) {
    if (!hook->restore_func) continue;
    vesk_err_t restored = hook->restore_func();
    if (err == VESK_ERR_NONE) err = restored;
  }
  return stopped_after_fini(err);
}

void vesk_boot_init(void) {
  cmd_boot =
      vesk_register_command_prio("boot", boot_command, nullptr, "boot an operating system", 0);
}

void vesk_boot_fini(void) {
  if (cmd_boot) vesk_unregister_command(cmd_boot);
  cmd_boot = nullptr;
}

VESK_MOD_INIT(boot) { vesk_boot_init(); }

VESK_MOD_FINI(boot) { vesk_boot_fini(); }
