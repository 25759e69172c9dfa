// bls [-l] [DEVICE]...: a menu entry for each loader/entries/*.conf file
// that distributions write per installed kernel, on the named devices or
// on the device of `prefix' and every Extended Boot Loader partition; the
// `default' and `timeout' of loader/loader.conf unless already set. It only
// reads: boot counters in the names are taken as they are.
#include <vesk/bls.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/extcmd.h>
#include <vesk/fs.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/term.h>
#include <vesk/cpp/error_scope.h>

namespace {

constexpr const char ENTRIES_DIR[] = "/loader/entries";
constexpr const char LOADER_CONF[] = "/loader/loader.conf";
// Far more kernels than any machine keeps installed; a directory that
// holds more is damaged or hostile, and the rest of it is left out.
constexpr vesk_size_t MAX_ENTRIES = 1024;
// Longer than any name a filesystem holds.
constexpr vesk_size_t MAX_PATTERN = 256;

// bc13c2ff-59e6-4262-a352-b275fd6f7172 as a GPT entry stores it.
constexpr uint8_t XBOOTLDR_TYPE[VESK_GPT_ENTRY_TYPE_SIZE] = {
    0xff, 0xc2, 0x13, 0xbc, 0xe6, 0x59, 0x62, 0x42, 0xa3, 0x52, 0xb2, 0x75, 0xfd, 0x6f, 0x71, 0x72};
constexpr int32_t XBOOTLDR_MBR_TYPE = 0xea;

enum { OPT_LIST };
const vesk_arg_option options[] = {
    {"list", 'l', 0, "list the entries in menu order instead of adding them", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

void note(const char *path, const char *what) { vesk_printf("bls: %s: %s\n", path, what); }

// A growing array of owned pointers, freed with FREE.
template <typename T, void (*FREE)(T *)> class owned_array {
 public:
  owned_array() = default;
  ~owned_array() {
    for (vesk_size_t i = 0; i < m_size; i++) FREE(m_items[i]);
    vesk_free(m_items);
  }
  owned_array(const owned_array &) = delete;
  owned_array &operator=(const owned_array &) = delete;

  // Takes ITEM; false (ITEM freed) when memory runs out.
  bool push(T *item) {
    if (m_size == m_cap) {
      vesk_size_t cap = m_cap ? m_cap * 2 : 16;
      auto *grown = static_cast<T **>(vesk_realloc(m_items, cap * sizeof(T *)));
      if (!grown) {
        FREE(item);
        return false;
      }
      m_items = grown;
      m_cap = cap;
    }
    m_items[m_size++] = item;
    return true;
  }
  vesk_size_t size() const { return m_size; }
  T *operator[](vesk_size_t i) const { return m_items[i]; }
  T **data() { return m_items; }

 private:
  T **m_items = nullptr;
  vesk_size_t m_size = 0;
  vesk_size_t m_cap = 0;
};

void free_text(char *s) { vesk_free(s); }
using names = owned_array<char, free_text>;
using entries = owned_array<vesk_bls_entry, vesk_bls_entry_free>;

// The error of a named device that could not be read; a later one prints
// it first, and the last is the command's result.
class device_failure {
 public:
  void take(const char *device) {
    if (m_code != VESK_ERR_NONE) vesk_err_printf("error: %s\n", m_message);
    m_code = vesk_errno;
    vesk_snprintf(m_message, sizeof m_message, "(%s): %s", device, vesk_errmsg);
    vesk_errno = VESK_ERR_NONE;
  }
  vesk_err_t result() {
    if (m_code == VESK_ERR_NONE) return VESK_ERR_NONE;
    return vesk_error(m_code, "%s", m_message);
  }

 private:
  vesk_err_t m_code = VESK_ERR_NONE;
  char m_message[VESK_MAX_ERRMSG];
};

// Merge sort: stable, and n log n comparisons whatever the input.
bool sort_entries(entries &list) {
  vesk_size_t n = list.size();
  if (n < 2) return true;
  auto *tmp = static_cast<vesk_bls_entry **>(vesk_malloc(n * sizeof(vesk_bls_entry *)));
  if (!tmp) return false;
  vesk_bls_entry **v = list.data();
  for (vesk_size_t width = 1; width < n; width *= 2) {
    for (vesk_size_t lo = 0; lo < n; lo += 2 * width) {
      vesk_size_t mid = lo + width < n ? lo + width : n;
      vesk_size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      vesk_size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = vesk_bls_entry_compare(v[j], v[i]) < 0 ? v[j++] : v[i++];
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    vesk_memcpy(v, tmp, n * sizeof(vesk_bls_entry *));
  }
  vesk_free(tmp);
  return true;
}

bool is_missing(vesk_err_t err) {
  return err == VESK_ERR_FILE_NOT_FOUND || err == VESK_ERR_BAD_FILE_TYPE;
}

// The file at PATH whole, with a byte of room after it; null when it does
// not exist (QUIET_MISSING), is too large or cannot be read (a note says
// so), or when memory runs out (the error is pending).
char *read_text(const char *path, vesk_size_t *size_out, bool quiet_missing) {
  vesk::file_guard file(vesk_file_open(path));
  if (!file) {
    if (!(quiet_missing && is_missing(vesk_errno))) note(path, vesk_errmsg);
    vesk_errno = VESK_ERR_NONE;
    return nullptr;
  }
  vesk_off_t size = vesk_file_size(file.get());
  if (size > VESK_BLS_MAX_FILE_SIZE) {
    note(path, "larger than 64 KiB, left out");
    return nullptr;
  }
  auto n = static_cast<vesk_size_t>(size);
  auto *text = static_cast<char *>(vesk_malloc(n + 1));
  if (!text) return nullptr;
  for (vesk_size_t got = 0; got < n;) {
    vesk_ssize_t r = vesk_file_read(file.get(), text + got, n - got);
    if (r <= 0) {
      note(path, r < 0 ? vesk_errmsg : "shorter than its size");
      vesk_errno = VESK_ERR_NONE;
      vesk_free(text);
      return nullptr;
    }
    got += static_cast<vesk_size_t>(r);
  }
  *size_out = n;
  return text;
}

struct run {
  bool list = false;
  names devices;
  entries found;
  char *default_pattern = nullptr;  // from the first loader.conf that has one
  char *timeout = nullptr;
  device_failure failure;

  ~run() {
    vesk_free(default_pattern);
    vesk_free(timeout);
  }
};

bool has_device(const run &r, const char *name) {
  for (vesk_size_t i = 0; i < r.devices.size(); i++)
    if (vesk_strcmp(r.devices[i], name) == 0) return true;
  return false;
}

// "(hd0,1)" or "hd0,1"; false when memory runs out.
bool add_device(run &r, const char *name) {
  vesk_size_t n = vesk_strlen(name);
  if (n >= 2 && name[0] == '(' && name[n - 1] == ')') {
    name++;
    n -= 2;
  }
  char *copy = vesk_strndup(name, n);
  if (!copy) return false;
  if (has_device(r, copy)) {
    vesk_free(copy);
    return true;
  }
  return r.devices.push(copy);
}

bool is_xbootldr(const vesk_partition *p) {
  if (!p->partmap || !p->data) return false;
  if (vesk_strcmp(p->partmap->name, "gpt_partition_map") == 0)
    return vesk_memcmp(p->data, XBOOTLDR_TYPE, sizeof XBOOTLDR_TYPE) == 0;
  if (vesk_strcmp(p->partmap->name, "pc_partition_map") == 0) {
    const auto *d = static_cast<const vesk_pc_partition_data *>(p->data);
    return d->bsd_part == -1 && d->dos_type == XBOOTLDR_MBR_TYPE;
  }
  return false;
}

// Every Extended Boot Loader partition of every disk; false when memory
// runs out. A disk that cannot be read holds none.
bool add_xbootldr_partitions(run &r) {
  vesk::error_scope quiet;
  bool ok = true;
  (void)vesk_disk_dev_iterate([&](const char *disk_name) {
    vesk::disk_guard disk(vesk_disk_open(disk_name));
    if (disk && disk->has_partitions)
      (void)vesk_partition_iterate(disk.get(), [&](vesk_disk *, const vesk_partition *p) {
        if (!is_xbootldr(p)) return 0;
        char *part = vesk_partition_get_name(p);
        char *name = part ? vesk_xasprintf("%s,%s", disk_name, part) : nullptr;
        vesk_free(part);
        ok = name && add_device(r, name);
        vesk_free(name);
        return ok ? 0 : 1;
      });
    vesk_errno = VESK_ERR_NONE;
    return ok ? 0 : 1;
  });
  return ok;
}

// The device of `prefix' (else `root'), then every Extended Boot Loader
// partition.
bool add_default_devices(run &r) {
  if (const char *prefix = vesk_env_get("prefix")) {
    char *dev = vesk_file_get_device_name(prefix);
    vesk_errno = VESK_ERR_NONE;
    bool ok = dev ? add_device(r, dev) : true;
    vesk_free(dev);
    if (!ok) return false;
  }
  if (!r.devices.size())
    if (const char *root = vesk_env_get("root"))
      if (*root && !add_device(r, root)) return false;
  if (add_xbootldr_partitions(r)) return true;
  vesk_error(VESK_ERR_OUT_OF_MEMORY, "out of memory");
  return false;
}

bool wanted_name(const char *name, const vesk_dirhook_info *info) {
  if (info->dir || name[0] == '.') return false;  // "._x.conf" and the like are not entries
  vesk_size_t n = vesk_strlen(name);
  return n > 5 && vesk_strcasecmp(name + n - 5, ".conf") == 0;
}

// The entry file names of DEVICE; false when the device cannot be read
// (error pending) or memory runs out.
bool list_entry_files(const char *device, names &files, bool *out_of_memory) {
  vesk::device_guard dev(vesk_device_open(device));
  if (!dev) return false;
  vesk_fs *fs = vesk_fs_probe(dev.get());
  if (!fs) return false;
  bool too_many = false;
  auto hook = [&](const char *name, const vesk_dirhook_info *info) -> int {
    if (!wanted_name(name, info)) return 0;
    if (files.size() == MAX_ENTRIES) {
      too_many = true;
      return 1;
    }
    char *copy = vesk_strdup(name);
    if (!copy || !files.push(copy)) {
      *out_of_memory = true;
      return 1;
    }
    return 0;
  };
  vesk_err_t err = fs->dir(dev.get(), ENTRIES_DIR, hook);
  if (*out_of_memory) return false;
  if (too_many) {
    char *dir = vesk_xasprintf("(%s)%s", device, ENTRIES_DIR);
    vesk_printf("bls: %s: more than %u entries, the rest left out\n", dir ? dir : device,
                static_cast<unsigned>(MAX_ENTRIES));
    vesk_free(dir);
  }
  if (err != VESK_ERR_NONE && is_missing(err)) {
    vesk_errno = VESK_ERR_NONE;
    return true;
  }
  return err == VESK_ERR_NONE;
}

// `timeout' of loader.conf as the variable takes it: seconds, "0" for the
// kinds of menu that are not shown, null for "menu-force" (wait for the
// user) and for what is no timeout at all (*VALID is false then).
const char *timeout_value(const char *value, char *buf, vesk_size_t size, bool *valid) {
  *valid = true;
  if (vesk_strcmp(value, "menu-force") == 0) return nullptr;
  if (vesk_strcmp(value, "menu-hidden") == 0 || vesk_strcmp(value, "menu-disabled") == 0)
    return "0";
  uint32_t seconds = 0;
  for (const char *p = value; *p; p++) {
    if (*p < '0' || *p > '9' || seconds > 100000000) {
      *valid = false;
      return nullptr;
    }
    seconds = seconds * 10 + static_cast<uint32_t>(*p - '0');
  }
  vesk_snprintf(buf, size, "%u", seconds);
  return buf;
}

// loader/loader.conf of DEVICE: `default' and `timeout', unless an
// earlier device gave them. False when memory runs out.
bool read_loader_conf(run &r, const char *device) {
  char *path = vesk_xasprintf("(%s)%s", device, LOADER_CONF);
  if (!path) return false;
  vesk_size_t size = 0;
  char *text = read_text(path, &size, true);
  if (!text) {
    vesk_free(path);
    return vesk_errno == VESK_ERR_NONE;
  }
  const char *pattern = nullptr, *timeout = nullptr;
  vesk_bls_each_line(text, size, [&](const char *key, const char *value) -> int {
    if (vesk_strcmp(key, "default") == 0) pattern = value;
    if (vesk_strcmp(key, "timeout") == 0) timeout = value;
    return 0;
  });
  bool ok = true;
  // "@saved" and the like name what the firmware's variables hold.
  if (pattern && (!*pattern || *pattern == '@')) pattern = nullptr;
  if (pattern && vesk_strlen(pattern) > MAX_PATTERN) {
    note(path, "`default' is too long, ignored");
    pattern = nullptr;
  }
  if (pattern && !r.default_pattern) ok = (r.default_pattern = vesk_strdup(pattern)) != nullptr;
  if (timeout && !r.timeout) {
    char buf[16];
    bool valid;
    const char *v = timeout_value(timeout, buf, sizeof buf, &valid);
    if (!valid) note(path, "`timeout' is not a number of seconds, ignored");
    if (v) ok = ok && (r.timeout = vesk_strdup(v)) != nullptr;
  }
  vesk_free(text);
  vesk_free(path);
  return ok;
}

// Reads the entries of DEVICE and its loader.conf; false when memory runs
// out. A named device that cannot be read is the run's failure.
bool scan_device(run &r, const char *device, bool named) {
  names files;
  bool out_of_memory = false;
  if (!list_entry_files(device, files, &out_of_memory)) {
    if (out_of_memory) return false;
    if (named) {
      r.failure.take(device);
    } else {
      vesk_dprintf("bls", "(%s): %s\n", device, vesk_errmsg);
      vesk_errno = VESK_ERR_NONE;
    }
    return true;
  }
  for (vesk_size_t i = 0; i < files.size(); i++) {
    char *path = vesk_xasprintf("(%s)%s/%s", device, ENTRIES_DIR, files[i]);
    if (!path) return false;
    vesk_size_t size = 0;
    char *text = read_text(path, &size, false);
    vesk_free(path);
    if (!text) {
      if (vesk_errno != VESK_ERR_NONE) return false;
      continue;
    }
    vesk_bls_entry *e = vesk_bls_entry_parse(device, files[i], text, size);
    vesk_free(text);
    if (!e) {
      if (vesk_errno != VESK_ERR_NONE) return false;
      continue;
    }
    if (!r.found.push(e)) return false;
  }
  return read_loader_conf(r, device);
}

bool matches_default(const char *pattern, const vesk_bls_entry *e) {
  // The pattern is for the name as a whole, "NAME.conf"; "NAME" will do.
  if (vesk_bls_glob_match(pattern, e->id)) return true;
  char *name = vesk_xasprintf("%s.conf", e->id);
  bool match = name && vesk_bls_glob_match(pattern, name);
  vesk_free(name);
  return match;
}

void list_entries(const run &r) {
  for (vesk_size_t i = 0; i < r.found.size(); i++) {
    const vesk_bls_entry *e = r.found[i];
    vesk_printf("(%s)%s/%s: %s\n", e->device, ENTRIES_DIR, e->file, e->title);
  }
}

// Whether the configuration has set variable NAME (an empty value sets
// nothing).
bool is_set(const char *name) {
  const char *v = vesk_env_get(name);
  return v && *v;
}

// Adds the entries to the menu as `menuentry' does, then `default' and
// `timeout' where the configuration has not set them.
vesk_err_t add_entries(run &r) {
  auto *menu = static_cast<vesk_menu *>(vesk_env_get_data_slot("menu"));
  int index = menu ? menu->size : 0;
  int default_index = -1;
  for (vesk_size_t i = 0; i < r.found.size(); i++) {
    vesk_bls_entry *e = r.found[i];
    const char *args[] = {e->title};
    if (vesk_menu_addentry(1, args, e->script) != VESK_ERR_NONE) {
      if (vesk_errno == VESK_ERR_OUT_OF_MEMORY || !menu) return vesk_errno;
      char *path = vesk_xasprintf("(%s)%s/%s", e->device, ENTRIES_DIR, e->file);
      note(path ? path : e->file, vesk_errmsg);
      vesk_free(path);
      vesk_errno = VESK_ERR_NONE;
      continue;
    }
    if (default_index < 0 && r.default_pattern && matches_default(r.default_pattern, e))
      default_index = index;
    index++;
  }
  if (r.default_pattern && default_index < 0)
    vesk_dprintf("bls", "default `%s' names no entry\n", r.default_pattern);
  if (default_index >= 0 && !is_set("default")) {
    char buf[16];
    vesk_snprintf(buf, sizeof buf, "%d", default_index);
    if (vesk_env_set("default", buf) != VESK_ERR_NONE) return vesk_errno;
  }
  if (r.timeout && !is_set("timeout"))
    if (vesk_env_set("timeout", r.timeout) != VESK_ERR_NONE) return vesk_errno;
  return VESK_ERR_NONE;
}

vesk_err_t cmd_bls(vesk_extcmd *ext, int argc, char **args) {
  run r;
  r.list = ext->state[OPT_LIST].set;
  for (int i = 0; i < argc; i++)
    if (!add_device(r, args[i])) return vesk_errno;
  if (argc == 0 && !add_default_devices(r)) return vesk_errno;

  for (vesk_size_t i = 0; i < r.devices.size(); i++)
    if (!scan_device(r, r.devices[i], argc > 0)) return vesk_errno;
  if (!sort_entries(r.found)) return vesk_errno;

  if (r.list)
    list_entries(r);
  else if (add_entries(r) != VESK_ERR_NONE)
    return vesk_errno;
  return r.failure.result();
}

vesk_extcmd *cmd;

}  // namespace

VESK_MOD_INIT(bls) {
  cmd = vesk_register_extcmd("bls", cmd_bls, VESK_COMMAND_FLAG_BOTH, "bls [-l] [DEVICE]...",
                             "Add a menu entry for each loader/entries/*.conf file of the "
                             "devices (by default the device of `prefix' and the Extended "
                             "Boot Loader partitions).",
                             options);
}

VESK_MOD_FINI(bls) { vesk_unregister_extcmd(cmd); }
