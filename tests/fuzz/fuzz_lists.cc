// Fuzz target: normal mode's text files. The input is split at lines
// "%%" into command.lst, fs.lst, handler.lst and vesk.cfg, served under
// `prefix` by a small filesystem of this target; normal mode is linked
// afresh for each input (the lists are read once in its lifetime), reads
// the three lists and runs vesk.cfg through the rescue parser, "#!" lines
// included. Then every autoload and handler command the lists made is run
// once, and a device nothing recognises is probed (fs.lst's autoload hook).
// The logical-line reader also runs over the whole input, its lines checked.
#include <string.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/getline.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "harness.h"
#include "memdisk.h"

namespace {

const char *const FILES[] = {"/command.lst", "/fs.lst", "/handler.lst", "/vesk.cfg"};
constexpr int NFILES = 4;
std::string parts[NFILES];

memdisk::scoped_driver *driver;

// "mem0" holds the four files; any other device is no filesystem of ours.
vesk_err_t fz_dir(vesk_device *dev, const char *path, vesk_fs_dir_hook_t hook) {
  if (!dev->disk || strcmp(dev->disk->name, "mem0") != 0)
    return vesk_error(VESK_ERR_BAD_FS, "not a fuzz filesystem");
  if (strcmp(path, "/") != 0) return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
  vesk_dirhook_info info = {};
  for (const char *f : FILES)
    if (hook(f + 1, &info)) break;
  return VESK_ERR_NONE;
}
vesk_err_t fz_open(vesk_file *file, const char *name) {
  for (int i = 0; i < NFILES; i++)
    if (strcmp(name, FILES[i]) == 0) {
      file->data = &parts[i];
      file->size = parts[i].size();
      return VESK_ERR_NONE;
    }
  return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
}
vesk_fs fz_fs = {"fuzzfs", fz_dir, fz_open, fuzz::read_text_file,
                 fuzz::close_text_file, nullptr, nullptr, nullptr, nullptr};

// What every logical line must look like, whatever the input.
void check_lines(const std::string &text) {
  auto getline = reinterpret_cast<decltype(&vesk_getline_bytes)>(
      vesk_dl_resolve_symbol("vesk_getline_bytes"));
  size_t pos = 0;
  auto next = [&](char *c) {
    if (pos == text.size()) return 0;
    *c = text[pos++];
    return 1;
  };
  while (char *line = getline(next)) {
    size_t len = strlen(line);
    if (vesk_isspace(line[0]) && len) __builtin_trap();
    for (size_t i = 0; i < len; i++)
      if (line[i] == '\n' || line[i] == '\r' || line[i] == '\t') __builtin_trap();
    vesk_free(line);
  }
}

vesk_handler *rescue_parser() {
  return static_cast<vesk_handler *>(vesk_named_list_find(
      reinterpret_cast<vesk_named_list *>(vesk_parser_class.handler_list), "rescue"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init();
  driver = new memdisk::scoped_driver();
  driver->add("mem0", 1);
  driver->add("mem1", 1);
  vesk_fs_register(&fz_fs);
  if (!vesk_command_find("set")) vesk_register_core_commands();
  vesk_register_rescue_parser();
  vesk_register_rescue_reader();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  std::string text(reinterpret_cast<const char *>(data), size);
  for (std::string &p : parts) p.clear();
  for (size_t i = 0, pos = 0; i < NFILES && pos <= text.size(); i++) {
    size_t sep = i + 1 < NFILES ? text.find("\n%%\n", pos) : std::string::npos;
    parts[i] = text.substr(pos, sep == std::string::npos ? sep : sep - pos);
    pos = sep == std::string::npos ? text.size() + 1 : sep + 4;
  }

  fuzz::need_module("boot");
  fuzz::need_module("normal");
  check_lines(text);
  (void)vesk_handler_set_current(&vesk_parser_class, rescue_parser());
  (void)vesk_env_set("prefix", "(mem0)");
  (void)vesk_env_export("prefix");
  // What the input sets goes with it.
  if (vesk_env_context_open(1) != VESK_ERR_NONE) __builtin_trap();
  auto execute = reinterpret_cast<decltype(&vesk_normal_execute)>(
      vesk_dl_resolve_symbol("vesk_normal_execute"));
  execute("(mem0)/vesk.cfg", 1, 1);
  fuzz::reset();

  // Each command the lists made, once; names are copied first, as a run
  // may replace or remove records.
  std::vector<std::string> names;
  for (vesk_command *c = vesk_command_list; c; c = c->next)
    if ((c->flags & VESK_COMMAND_FLAG_AUTOLOAD) ||
        (c->description && !strcmp(c->description, "Set active handler")))
      names.push_back(c->name);
  for (const std::string &n : names)
    if (vesk_command *c = vesk_command_find(n.c_str())) {
      char *argv[] = {nullptr};
      (void)c->func(c, 0, argv);
      fuzz::reset();
    }
  // A device nothing recognises: the probe asks fs.lst's modules.
  if (vesk_device *dev = vesk_device_open("mem1")) {
    (void)vesk_fs_probe(dev);
    (void)vesk_device_close(dev);
  }
  fuzz::reset();

  auto menu_free =
      reinterpret_cast<decltype(&vesk_menu_free)>(vesk_dl_resolve_symbol("vesk_menu_free"));
  menu_free(static_cast<vesk_menu *>(vesk_env_get_data_slot("menu")));
  vesk_env_unset_data_slot("menu");
  (void)vesk_env_context_close();
  // A handler command may have switched the parser.
  (void)vesk_handler_set_current(&vesk_parser_class, rescue_parser());
  // Unlinked after each input: what it holds is then freed, as the leak
  // check expects, and the next input starts with unread lists.
  memdisk::unload_module("normal");
  fuzz::reset();
  return 0;
}
