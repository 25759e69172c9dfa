// search [-f|-l|-u] [-s [VAR]] [-n] NAME: the devices that hold a file, a
// filesystem label or a filesystem UUID, in the device layer's order.
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/extcmd.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

enum { OPT_FILE, OPT_LABEL, OPT_UUID, OPT_SET, OPT_NO_FLOPPY };

const vesk_arg_option options[] = {
    {"file", 'f', 0, "search devices by a file (default)", nullptr, 0},
    {"label", 'l', 0, "search devices by a filesystem label", nullptr, 0},
    {"fs-uuid", 'u', 0, "search devices by a filesystem UUID", nullptr, 0},
    {"set", 's', VESK_ARG_OPTION_OPTIONAL, "set a variable to the first device found", "VAR",
     VESK_ARG_TYPE_STRING},
    {"no-floppy", 'n', 0, "do not probe any floppy drive", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

struct search {
  const char *key;
  const char *var;  // set to the first match, which ends the walk; or null
  bool no_floppy;
  int count;
};

bool is_floppy(const char *name) { return name[0] == 'f' && name[1] == 'd' && vesk_isdigit(name[2]); }

// Walks the devices; MATCH tells whether the device NAME matches (1) or not
// (0), or that it ran out of memory (-1, error kept). Errors of single
// devices are swallowed. Each match is counted and printed, or stored in
// the variable, which ends the walk. False when memory ran out.
bool walk(search &s, vesk::function_ref<int(const char *)> match) {
  bool failed = false;
  (void)vesk_device_iterate([&](const char *name) {
    if (s.no_floppy && is_floppy(name)) return 0;
    const int m = match(name);
    if (m < 0) {
      failed = true;
      return 1;
    }
    vesk_errno = VESK_ERR_NONE;
    if (!m) return 0;
    s.count++;
    if (!s.var) {
      vesk_printf(" %s", name);
      return 0;
    }
    failed = vesk_env_set(s.var, name) != VESK_ERR_NONE;
    return 1;
  });
  // The walk keeps the error of a device it could not open; that is swallowed too.
  if (!failed) vesk_errno = VESK_ERR_NONE;
  return !failed;
}

// By label (exact) or by UUID (ignoring case).
void search_fs(search &s, bool by_uuid) {
  const bool ok = walk(s, [&](const char *name) {
    vesk_device *dev = vesk_device_open(name);
    if (!dev) return 0;
    vesk_fs *fs = vesk_fs_probe(dev);
    auto op = fs ? (by_uuid ? fs->uuid : fs->label) : nullptr;
    char *text = nullptr;
    bool match = false;
    if (op && op(dev, &text) == VESK_ERR_NONE && text)
      match = by_uuid ? vesk_strcasecmp(text, s.key) == 0 : vesk_strcmp(text, s.key) == 0;
    vesk_free(text);
    (void)vesk_device_close(dev);
    return match ? 1 : 0;
  });
  if (ok && s.count == 0) vesk_error(VESK_ERR_FILE_NOT_FOUND, "no such device: %s", s.key);
}

void search_file(search &s) {
  const bool ok = walk(s, [&](const char *name) {
    char *path = vesk_xasprintf("(%s)%s", name, s.key);
    if (!path) return -1;
    vesk_file *file = vesk_file_open(path);
    vesk_free(path);
    if (!file) return 0;
    (void)vesk_file_close(file);
    return 1;
  });
  if (ok && s.count == 0) vesk_error(VESK_ERR_FILE_NOT_FOUND, "no such device");
}

vesk_err_t cmd_search(vesk_extcmd *ext, int argc, char **args) {
  if (argc == 0) return vesk_error(VESK_ERR_INVALID_COMMAND, "no argument specified");
  const vesk_arg_state *st = ext->state;
  search s = {args[0], nullptr, false, 0};
  if (st[OPT_SET].set) s.var = st[OPT_SET].arg && *st[OPT_SET].arg ? st[OPT_SET].arg : "root";
  s.no_floppy = st[OPT_NO_FLOPPY].set;

  if (st[OPT_LABEL].set)
    search_fs(s, false);
  else if (st[OPT_UUID].set)
    search_fs(s, true);
  else
    search_file(s);
  return vesk_errno;
}

vesk_extcmd *cmd;

}  // namespace

VESK_MOD_INIT(search) {
  cmd = vesk_register_extcmd(
      "search", cmd_search, VESK_COMMAND_FLAG_BOTH, "search [-f|-l|-u|-s] NAME",
      "Search devices by file, filesystem label or filesystem UUID. If --set is specified, the "
      "first device found is set to a variable. If no variable name is specified, \"root\" is "
      "used.",
      options);
}

VESK_MOD_FINI(search) { vesk_unregister_extcmd(cmd); }
