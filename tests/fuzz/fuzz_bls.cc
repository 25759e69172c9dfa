// Fuzz target: boot entry files (module bls). The input is split at lines
// "%%": the first part is loader/loader.conf, each further one an entry
// file whose first line is its name, served from loader/entries by a small
// filesystem of this target on "mem0". Each entry is parsed on its own and
// what it gives is checked: a printable title, and commands that, run
// through the configuration language, read only files of "mem0" (no path
// leaves the device the file is on). The menu order must be one order;
// then `bls -l' and `bls' run over the whole directory, with `prefix' on
// "mem0", adding to a menu of the input's own.
#include <string.h>
#include <vesk/bls.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/parser.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "harness.h"
#include "memdisk.h"

namespace {

constexpr size_t MAX_ENTRIES = 8;

struct file {
  std::string name;
  std::string text;
};
std::string loader_conf;
std::vector<file> entries;

memdisk::scoped_driver *driver;

const std::string *find(const char *path) {
  if (strcmp(path, "/loader/loader.conf") == 0) return &loader_conf;
  const char *dir = "/loader/entries/";
  if (strncmp(path, dir, strlen(dir)) != 0) return nullptr;
  for (const file &f : entries)
    if (f.name == path + strlen(dir)) return &f.text;
  return nullptr;
}

vesk_err_t fz_dir(vesk_device *dev, const char *path, vesk_fs_dir_hook_t hook) {
  if (!dev->disk || strcmp(dev->disk->name, "mem0") != 0)
    return vesk_error(VESK_ERR_BAD_FS, "not a fuzz filesystem");
  if (strcmp(path, "/loader/entries") != 0) return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
  vesk_dirhook_info info = {};
  for (const file &f : entries)
    if (hook(f.name.c_str(), &info)) break;
  return VESK_ERR_NONE;
}
vesk_err_t fz_open(vesk_file *file, const char *name) {
  const std::string *text = find(name);
  if (!text) return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
  file->data = const_cast<std::string *>(text);
  file->size = text->size();
  return VESK_ERR_NONE;
}
vesk_fs fz_fs = {"fuzzbls", fz_dir, fz_open, fuzz::read_text_file,
                 fuzz::close_text_file, nullptr, nullptr, nullptr, nullptr};

// What the commands of an entry are called with.
std::vector<std::vector<std::string>> calls;
vesk_err_t record(vesk_command *cmd, int argc, char **argv) {
  calls.emplace_back(argv, argv + argc);
  calls.back().insert(calls.back().begin(), cmd->name);
  return VESK_ERR_NONE;
}

template <typename F> F *sym(const char *name) {
  void *p = vesk_dl_resolve_symbol(name);
  if (!p) __builtin_trap();
  return reinterpret_cast<F *>(p);
}

bool on_device(const std::string &path) { return path.rfind("(mem0)/", 0) == 0; }

// The entry's title and commands, as the menu would take them.
void check_entry(const vesk_bls_entry *e) {
  for (const char *p = e->title; *p; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) __builtin_trap();
  std::string script = e->script;
  calls.clear();
  (void)vesk_parser_execute(script.data());
  if (calls.empty() || calls.size() > 2) __builtin_trap();
  for (const auto &c : calls) {
    // Every file an entry names is on the device of its file.
    if (c.size() < 2) __builtin_trap();
    if (c[0] == "initrd") {
      for (size_t i = 1; i < c.size(); i++)
        if (!on_device(c[i])) __builtin_trap();
    } else if (!on_device(c[1])) {
      __builtin_trap();
    }
  }
  fuzz::reset();
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init();
  driver = new memdisk::scoped_driver();
  driver->add("mem0", 1);
  driver->add("mem1", 1);
  vesk_fs_register(&fz_fs);
  fuzz::need_module("boot");
  fuzz::need_module("normal");
  fuzz::need_module("extcmd");
  fuzz::need_module("sh");
  fuzz::need_module("bls");
  for (const char *n : {"linux", "initrd", "chainloader"})
    vesk_register_command_prio(n, record, nullptr, nullptr, 10);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    size_t sep = text.find("\n%%\n", pos);
    parts.push_back(text.substr(pos, sep == std::string::npos ? sep : sep - pos));
    if (sep == std::string::npos) break;
    pos = sep + 4;
  }
  loader_conf = parts[0];
  entries.clear();
  for (size_t i = 1; i < parts.size() && entries.size() < MAX_ENTRIES; i++) {
    size_t nl = parts[i].find('\n');
    std::string name = parts[i].substr(0, std::min(nl, static_cast<size_t>(200)));
    name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
    entries.push_back({name, nl == std::string::npos ? "" : parts[i].substr(nl + 1)});
  }

  auto *sh = sym<vesk_handler>("vesk_sh_parser");
  if (vesk_handler_set_current(&vesk_parser_class, sh) != VESK_ERR_NONE) __builtin_trap();
  if (vesk_env_context_open(0) != VESK_ERR_NONE) __builtin_trap();

  auto parse = sym<decltype(vesk_bls_entry_parse)>("vesk_bls_entry_parse");
  auto free_entry = sym<decltype(vesk_bls_entry_free)>("vesk_bls_entry_free");
  auto compare = sym<decltype(vesk_bls_entry_compare)>("vesk_bls_entry_compare");
  std::vector<vesk_bls_entry *> parsed;
  for (const file &f : entries) {
    std::string buf = f.text + '\xff';
    vesk_bls_entry *e = parse("mem0", f.name.c_str(), buf.data(), static_cast<vesk_size_t>(f.text.size()));
    if (e) {
      check_entry(e);
      parsed.push_back(e);
    }
    fuzz::reset();
  }
  for (vesk_bls_entry *a : parsed)
    for (vesk_bls_entry *b : parsed)
      if (sign(compare(a, b)) != -sign(compare(b, a))) __builtin_trap();
  for (vesk_bls_entry *e : parsed) free_entry(e);

  // The strings of loader.conf as versions and as a pattern.
  size_t nl = loader_conf.find('\n');
  std::string a = loader_conf.substr(0, nl), b = nl == std::string::npos ? "" : loader_conf.substr(nl + 1);
  a.erase(std::remove(a.begin(), a.end(), '\0'), a.end());
  b.erase(std::remove(b.begin(), b.end(), '\0'), b.end());
  auto version_compare = sym<decltype(vesk_bls_version_compare)>("vesk_bls_version_compare");
  if (sign(version_compare(a.c_str(), b.c_str())) != -sign(version_compare(b.c_str(), a.c_str())))
    __builtin_trap();
  (void)sym<decltype(vesk_bls_glob_match)>("vesk_bls_glob_match")(a.c_str(), b.c_str());

  // The command over the whole directory, into the input's own menu.
  (void)vesk_env_set("prefix", "(mem0)/EFI/BOOT");
  auto *menu = static_cast<vesk_menu *>(vesk_zalloc(sizeof(vesk_menu)));
  if (!menu || vesk_env_set_data_slot("menu", menu) != VESK_ERR_NONE) __builtin_trap();
  vesk_command *bls = vesk_command_find("bls");
  if (!bls) __builtin_trap();
  char list[] = "-l", named[] = "(mem0)";
  char *with_list[] = {list, nullptr}, *with_device[] = {named, nullptr}, *none[] = {nullptr};
  (void)bls->func(bls, 1, with_list);
  fuzz::reset();
  (void)bls->func(bls, 0, none);
  fuzz::reset();
  (void)bls->func(bls, 1, with_device);
  fuzz::reset();
  if (menu->size > static_cast<int>(2 * entries.size())) __builtin_trap();

  sym<decltype(vesk_menu_free)>("vesk_menu_free")(menu);
  vesk_env_unset_data_slot("menu");
  (void)vesk_env_context_close();
  fuzz::reset();
  return 0;
}
