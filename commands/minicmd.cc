// Module `minicmd`: a small self-contained command set that works without
// normal mode: cat, help, root, dump, rmmod, lsmod, exit.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/parser.h>
#include <vesk/term.h>
#include <vesk/cpp/list_view.h>

#include "cat_text.h"

namespace {

// A table of names and handlers drives registration, and a parallel array keeps the handles for
// removal. The handlers are independent of each other and work directly on kernel state: the
// command list, the module list, the environment and raw memory. Most failures are passed on
// through vesk_errno. Module removal has an extra check, since unloading the code that is
// executing would pull it from under the running command.
constexpr vesk_size_t CHUNK = 512;

vesk_err_t cmd_cat(vesk_command *, int argc, char **args) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no file specified");
  vesk_file *file = vesk_file_open(args[0]);
  if (!file) return vesk_errno;
  char buf[CHUNK];
  // Ends on 0 at the end of the file or on a negative count; a read error stays in vesk_errno and
  // becomes the result.
  vesk_ssize_t n;
  while ((n = vesk_file_read(file, buf, sizeof buf)) > 0) cat_print_bytes(buf, n);
  vesk_printf("\n");
  vesk_refresh();
  (void)vesk_file_close(file);
  return vesk_errno;
}

vesk_err_t cmd_help(vesk_command *, int, char **) {
  // Inactive commands are listed too, marked '-' instead of '+'. The mask strips the flag bits so
  // that just the priority number is printed.
  for (vesk_command &cmd : vesk::list_view(vesk_command_list))
    vesk_printf("%s (%d%c)\t%s\n", cmd.name, cmd.prio & VESK_PRIO_LIST_PRIO_MASK,
                (cmd.prio & VESK_PRIO_LIST_FLAG_ACTIVE) ? '+' : '-',
                cmd.description ? cmd.description : "");
  return VESK_ERR_NONE;
}

vesk_err_t cmd_root(vesk_command *, int argc, char **args) {
  if (argc > 0) {
    // "(hd0,1)" and "hd0,1" alike.
    char *device = vesk_file_get_device_name(args[0]);
    // Null without an error means there were no parentheses, so the argument itself is taken as
    // the name.
    if (!device) {
      if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
      device = vesk_strdup(args[0]);
      if (!device) return vesk_errno;
    }
    (void)vesk_env_set("root", device);
    vesk_free(device);
    // Also catches a failed vesk_env_set, whose own result is discarded above.
    if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
  }

  // A null name opens the current root, so this part both reports a root just set and answers a
  // call without arguments.
  vesk_device *dev = vesk_device_open(nullptr);
  if (!dev) return vesk_errno;
  vesk_fs *fs = vesk_fs_probe(dev);
  // An unrecognised filesystem is a valid answer, printed as "unknown"; other errors are kept for
  // the return value.
  if (!fs && vesk_errno == VESK_ERR_UNKNOWN_FS) vesk_errno = VESK_ERR_NONE;
  const char *root = vesk_env_get("root");
  vesk_printf("(%s): Filesystem is %s.\n", root ? root : "", fs ? fs->name : "unknown");
  (void)vesk_device_close(dev);
  return vesk_errno;
}

vesk_err_t cmd_dump(vesk_command *, int argc, char **args) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no address specified");
  unsigned long addr = vesk_strtoul(args[0], nullptr, 0);
  if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
  unsigned long count = 4;
  if (argc > 1) {
    count = vesk_strtoul(args[1], nullptr, 0);
    if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
  }
  // count is tested before it is decremented, so 0 prints nothing and the default prints 4 bytes.
  for (const auto *p = reinterpret_cast<const volatile uint8_t *>(addr); count--; p++) {
    uint8_t b = *p;
    // Printing the two halves separately keeps the leading zero: 0x0a comes out as "0a".
    vesk_printf("%x%x ", b >> 4, b & 0xf);
  }
  return VESK_ERR_NONE;
}

bool in_module(const vesk_dl *mod, const void *p) {
  auto a = reinterpret_cast<vesk_addr_t>(p);
  for (const vesk_dl_segment *s = mod->segment; s; s = s->next) {
    auto base = reinterpret_cast<vesk_addr_t>(s->addr);
    // Comparing the distance avoids overflow in base + size, and a >= base must come first because
    // the subtraction is unsigned. With base 0x1000 and size 0x200, 0x11ff is inside and 0x1200 is
    // not.
    if (a >= base && a - base < s->size) return true;
  }
  return false;
}

// The code that runs this very command line must stay: this module, the
// current parser's and the current reader's.
bool busy(const vesk_dl *mod) {
  // The address of any function in this module would do; cmd_help merely marks where the module
  // lies.
  return in_module(mod, reinterpret_cast<const void *>(cmd_help)) ||
         in_module(mod, vesk_parser_class.cur_handler) ||
         in_module(mod, vesk_reader_class.cur_handler);
}

vesk_err_t cmd_rmmod(vesk_command *, int argc, char **args) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no module specified");
  vesk_dl *mod = vesk_dl_get(args[0]);
  if (!mod) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no such module");
  if (busy(mod)) return vesk_error(VESK_ERR_BAD_ARGUMENT, "module is in use");
  // Drops one reference and unloads when none is left: a count of 2 becomes 1 and the module
  // stays. A refused unload is not reported.
  if (vesk_dl_unref(mod) <= 0) (void)vesk_dl_unload(mod);
  return VESK_ERR_NONE;
}

vesk_err_t cmd_lsmod(vesk_command *, int, char **) {
  vesk_printf("Name\tRef Count\tDependencies\n");
  vesk_dl_iterate([](vesk_dl *mod) {
    vesk_printf("%s\t%d\t\t", mod->name, mod->ref_count);
    for (vesk_dl_dep *dep = mod->dep; dep; dep = dep->next)
      vesk_printf(dep == mod->dep ? "%s" : ",%s", dep->mod->name);
    vesk_printf("\n");
    vesk_refresh();
    return 0;
  });
  return VESK_ERR_NONE;
}

// There is no return statement, so this relies on vesk_exit not returning.
vesk_err_t cmd_exit(vesk_command *, int, char **) { vesk_exit(); }

struct registration {
  const char *name;
  vesk_command_func_t func;
  const char *summary;
  const char *description;
};

constexpr registration commands[] = {
    {"cat", cmd_cat, "cat FILE", "show the contents of a file"},
    {"help", cmd_help, nullptr, "show this message"},
    {"root", cmd_root, "root [DEVICE]", "set the root device"},
    {"dump", cmd_dump, "dump ADDR", "dump memory"},
    {"rmmod", cmd_rmmod, "rmmod MODULE", "remove a module"},
    {"lsmod", cmd_lsmod, nullptr, "show loaded modules"},
    {"exit", cmd_exit, nullptr, "exit from VESK"},
};

// Slot i belongs to commands[i]; null means not registered.
constinit vesk_command *registered[VESK_ARRAY_SIZE(commands)] = {};

}  // namespace

VESK_MOD_INIT(minicmd) {
  for (vesk_size_t i = 0; i < VESK_ARRAY_SIZE(commands); i++)
    registered[i] = vesk_register_command_prio(commands[i].name, commands[i].func,
                                               commands[i].summary, commands[i].description, 0);
}

VESK_MOD_FINI(minicmd) {
  // Taken by reference so that clearing the slot changes the array and no stale handle remains.
  for (vesk_command *&cmd : registered) {
    if (cmd) vesk_unregister_command(cmd);
    cmd = nullptr;
  }
}
