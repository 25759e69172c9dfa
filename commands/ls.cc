// ls [-l|-h|-a] [FILE]: lists devices, a directory or one file.
#include <vesk/dl.h>
#include <vesk/extcmd.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/term.h>

namespace {

// Without an argument the device layer's names are printed; with one, list_path splits it into
// device and path and decides between device details, a directory listing and a single file.
// Directory entries come back through a hook into print_entry, which shares the `listing` options
// and opens each file by its full name to learn its size in long mode. Errors travel in
// vesk_errno, which is cleared where a failure is expected and is otherwise the command's result.
enum { OPT_LONG, OPT_HUMAN, OPT_ALL };

// Rows follow the order of the enum above, whose values index ext->state.
const vesk_arg_option options[] = {
    {"long", 'l', 0, "show a long list with more detailed information", nullptr, 0},
    {"human-readable", 'h', 0, "print sizes in a human readable format", nullptr, 0},
    {"all", 'a', 0, "list all files", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

void list_devices(bool longlist) {
  vesk_device_iterate([&](const char *name) -> int {
    if (longlist)
      vesk_normal_print_device_info(name);
    else
      vesk_printf("(%s) ", name);
    // Zero lets the iteration go on to the next device.
    return 0;
  });
  vesk_printf("\n");
  vesk_refresh();
}

// SIZE with a unit letter and two decimals, as "1.50K".
void print_human_size(uint64_t size) {
  static const char units[] = " KMG";
  // Hundredths are carried in an integer. For 1536, scaled is 153600, then (153600 + 512) >> 10 =
  // 150, which splits into 1 and 50 and prints "1.50K".
  uint64_t scaled = size * 100;
  uint64_t s = size;
  int unit = 0;
  // Stops at index 3, the last letter in units, so larger sizes stay in G.
  while (s >= 1024 && unit < 3) {
    s /= 1024;
    scaled = (scaled + 512) >> 10;
    unit++;
  }
  if (!unit) {
    vesk_printf("%-12llu", static_cast<unsigned long long>(size));
    return;
  }
  uint32_t rem;
  const uint64_t whole = vesk_divmod64(scaled, 100, &rem);
  char buf[32];
  vesk_sprintf(buf, "%u.%02u%c", static_cast<unsigned>(whole), rem, units[unit]);
  vesk_printf("%-12s", buf);
}

struct listing {
  bool longlist;
  bool human;
  bool all;
  const char *dirname;  // as given, device part included
};

int print_entry(const listing &ls, const char *name, const vesk_dirhook_info *info) {
  if (name[0] == '.' && !ls.all) return 0;
  if (!ls.longlist) {
    vesk_printf("%s%s ", name, info->dir ? "/" : "");
    return 0;
  }

  if (info->dir) {
    vesk_printf("%-12s", "DIR");
  } else {
    const vesk_size_t n = vesk_strlen(ls.dirname);
    // Avoids a doubled slash: "(hd0)/boot/" and "a" give "(hd0)/boot/a", and "(hd0)/boot" gives
    // the same.
    const bool slash = n && ls.dirname[n - 1] == '/';
    char *path = vesk_xasprintf(slash ? "%s%s" : "%s/%s", ls.dirname, name);
    vesk_file *file = path ? vesk_file_open(path) : nullptr;
    vesk_free(path);
    if (!file) {
      // An entry that cannot be opened is left out, silently.
      vesk_errno = VESK_ERR_NONE;
      return 0;
    }
    if (ls.human)
      print_human_size(vesk_file_size(file));
    else
      vesk_printf("%-12llu", static_cast<unsigned long long>(vesk_file_size(file)));
    vesk_file_close(file);
  }

  if (info->mtime_set) {
    vesk_datetime dt;
    vesk_unixtime2datetime(info->mtime, &dt);
    if (ls.human)
      vesk_printf(" %d-%02d-%02d %02d:%02d:%02d %-11s ", dt.year, dt.month, dt.day, dt.hour,
                  dt.minute, dt.second, vesk_get_weekday_name(&dt));
    else
      vesk_printf(" %04d%02d%02d%02d%02d%02d ", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                  dt.second);
  }
  vesk_printf("%s%s\n", name, info->dir ? "/" : "");
  return 0;
}

void list_path(listing &ls, const char *arg) {
  char *device_name = vesk_file_get_device_name(arg);
  // A null name without an error means that the argument has no device part; the null is then
  // passed to vesk_device_open.
  if (!device_name && vesk_errno) return;  // "(hd0" without its ")"
  const char *path = vesk_file_path_part(arg);

  vesk_device *dev = vesk_device_open(device_name);
  if (!dev) {
    vesk_free(device_name);
    return;
  }
  vesk_fs *fs = vesk_fs_probe(dev);

  if (!device_name && !*path) {
    vesk_error(VESK_ERR_BAD_ARGUMENT, "invalid argument");
  } else if (!*path) {
    // A device without a known filesystem can still be described, so that error from the probe is
    // dropped.
    if (vesk_errno == VESK_ERR_UNKNOWN_FS) vesk_errno = VESK_ERR_NONE;
    vesk_normal_print_device_info(device_name);
  } else if (fs) {
    // Keeps the device part, because print_entry opens files by full name while fs->dir gets the
    // bare path.
    ls.dirname = arg;
    auto hook = [&](const char *name, const vesk_dirhook_info *info) -> int {
      return print_entry(ls, name, info);
    };
    fs->dir(dev, path, hook);
    const vesk_size_t n = vesk_strlen(path);
    // The filesystem reports a bad file type when the path is not a directory. With a trailing
    // slash the user asked for a directory, so the error stands.
    if (vesk_errno == VESK_ERR_BAD_FILE_TYPE && n && path[n - 1] != '/') {
      // The argument names a file: show just that entry.
      vesk_errno = VESK_ERR_NONE;
      vesk_file *file = vesk_file_open(arg);
      if (file) {
        vesk_file_close(file);
        const char *base = vesk_strrchr(path, '/');
        base = base ? base + 1 : path;
        // Its size is found through the directory that holds it.
        char *dir = vesk_strndup(arg, static_cast<vesk_size_t>(base - arg));
        if (dir) {
          ls.dirname = dir;
          vesk_dirhook_info info;
          // Zeroed fields make print_entry treat the name as a file with no modification time.
          vesk_memset(&info, 0, sizeof(info));
          print_entry(ls, base, &info);
          vesk_free(dir);
        }
      }
    }
  }

  // Ends the line of short entries, which are separated by spaces; after an error nothing is
  // added.
  if (!vesk_errno) vesk_printf("\n");
  vesk_refresh();
  vesk_device_close(dev);
  vesk_free(device_name);
}

vesk_err_t cmd_ls(vesk_extcmd *ext, int argc, char **args) {
  listing ls{ext->state[OPT_LONG].set != 0, ext->state[OPT_HUMAN].set != 0,
             ext->state[OPT_ALL].set != 0, nullptr};
  if (argc == 0)
    list_devices(ls.longlist);
  else
    list_path(ls, args[0]);
  return vesk_errno;
}

vesk_extcmd *cmd;

}  // namespace

VESK_MOD_INIT(ls) {
  cmd = vesk_register_extcmd("ls", cmd_ls, VESK_COMMAND_FLAG_BOTH, "ls [-l|-h|-a] [FILE]",
                             "List devices and files.", options);
}

VESK_MOD_FINI(ls) { vesk_unregister_extcmd(cmd); }
