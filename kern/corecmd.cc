// The kernel's own commands: enough to inspect variables and devices and
// to load modules by hand from the rescue shell.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

namespace {

vesk_err_t cmd_set(vesk_command *, int argc, char **argv) {
  if (argc < 1) {
    // The stored values: listing must not run read hooks.
    vesk_env_iterate([](vesk_env_var *var) {
      vesk_printf("%s=%s\n", var->name, var->value);
      return 0;
    });
    return VESK_ERR_NONE;
  }

  // The split is at the first equals sign, so `a=b=c` sets `a` to `b=c`. The sign is overwritten
  // with a NUL so that name and value can be passed in place without a copy, then put back so the
  // caller's argument reads as before.
  char *eq = vesk_strchr(argv[0], '=');
  if (!eq) return vesk_error(VESK_ERR_BAD_ARGUMENT, "not an assignment");
  *eq = '\0';
  (void)vesk_env_set(argv[0], eq + 1);  // a failure stays pending
  *eq = '=';
  return VESK_ERR_NONE;
}

vesk_err_t cmd_unset(vesk_command *, int argc, char **argv) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no environment variable specified");
  vesk_env_unset(argv[0]);
  return VESK_ERR_NONE;
}

vesk_err_t cmd_export(vesk_command *, int argc, char **argv) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no environment variable specified");
  (void)vesk_env_export(argv[0]);
  return VESK_ERR_NONE;
}

// The walk gives each disk and then its partitions as "disk,part", in the reverse of the partition
// map's order.
void list_devices() {
  vesk_device_iterate([](const char *name) {
    vesk_printf("(%s) ", name);
    return 0;
  });
  vesk_putchar('\n');
  vesk_refresh();
}

void list_path(const char *arg) {
  char *device_name = vesk_file_get_device_name(arg);
  vesk_device *dev = vesk_device_open(device_name);
  // The open has left its error pending, and cmd_ls returns it from vesk_errno.
  if (!dev) {
    vesk_free(device_name);
    return;
  }

  vesk_fs *fs = vesk_fs_probe(dev);
  const char *path = vesk_file_path_part(arg);

  if (*path == '\0') {
    // A bare device is only being described, so an unrecognised filesystem is an answer here and
    // not a failure. Any other probe error stays pending although "unknown" is still printed; with
    // a path given, even the unknown-filesystem error is kept.
    if (!fs && vesk_errno == VESK_ERR_UNKNOWN_FS) vesk_errno = VESK_ERR_NONE;
    // Without a device name the device is the one `root' names.
    const char *shown = device_name ? device_name : (dev->disk ? dev->disk->name : "");
    vesk_printf("(%s): Filesystem is %s.\n", shown, fs ? fs->name : "unknown");
  } else if (fs) {
    (void)fs->dir(dev, path, [](const char *filename, const vesk_dirhook_info *info) {
      vesk_printf("%s%s ", filename, info->dir ? "/" : "");
      return 0;
    });
    vesk_putchar('\n');
    vesk_refresh();
  }

  (void)vesk_device_close(dev);
  // Freed only now because the name printed above may point into this string.
  vesk_free(device_name);
}

vesk_err_t cmd_ls(vesk_command *, int argc, char **argv) {
  if (argc < 1)
    list_devices();
  else
    list_path(argv[0]);
  return vesk_errno;
}

vesk_err_t cmd_insmod(vesk_command *, int argc, char **argv) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no module specified");
  // A slash makes the argument a file path; otherwise it is a module name. With `prefix` set to
  // `/boot`, `insmod foo` reads `/boot/foo.mod`, or returns the module at once if it is already
  // loaded. A module fresh from a file has a count of 0, so the reference below raises it to 1.
  vesk_dl *mod = vesk_strchr(argv[0], '/') ? vesk_dl_load_file(argv[0]) : vesk_dl_load(argv[0]);
  // Loaded by hand, so memory pressure must not unload it.
  if (mod) vesk_dl_ref(mod);
  return VESK_ERR_NONE;
}

}  // namespace

void vesk_register_core_commands(void) {
  vesk_register_command("set", cmd_set, "set [ENVVAR=VALUE]", "set an environment variable");
  vesk_register_command("unset", cmd_unset, "unset ENVVAR", "remove an environment variable");
  vesk_register_command("export", cmd_export, "export ENVVAR", "Export a variable.");
  vesk_register_command("ls", cmd_ls, "ls [ARG]", "list devices or files");
  vesk_register_command("insmod", cmd_insmod, "insmod MODULE", "insert a module");
}
