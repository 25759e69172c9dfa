// genlists: writes the autoload lists "command.lst", "fs.lst" and
// "handler.lst" from what each module registers. Every module is linked
// into a kernel running on the simulated firmware, dependencies first; the
// commands, filesystems and handlers that appear while a module's init runs
// are that module's.
#include <stdio.h>
#include <string.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/kernel.h>
#include <vesk/list.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "emu.h"
// Last: it declares a variable that hides the system table type name.
#include <vesk/efi/efi.h>

namespace {

struct registry_snapshot {
  std::set<const void *> commands, filesystems, handlers;
};

registry_snapshot snapshot() {
  registry_snapshot s;
  for (vesk_command *c = vesk_command_list; c; c = c->next) s.commands.insert(c);
  for (vesk_fs *f = vesk_fs_list; f; f = f->next) s.filesystems.insert(f);
  for (vesk_handler_class *k = vesk_handler_class_list; k; k = k->next)
    for (vesk_handler *h = k->handler_list; h; h = h->next) s.handlers.insert(h);
  return s;
}

// Lines in order of what they name (a command line's "*" aside).
struct by_name {
  static std::string key(const std::string &l) { return l[0] == '*' ? l.substr(1) : l; }
  bool operator()(const std::string &a, const std::string &b) const {
    return key(a) != key(b) ? key(a) < key(b) : a < b;
  }
};
using list_lines = std::set<std::string, by_name>;

struct lists {
  list_lines commands, filesystems, handlers;
};

// What appeared since BEFORE belongs to MODULE.
void collect(const registry_snapshot &before, const std::string &module, lists *out) {
  for (vesk_command *c = vesk_command_list; c; c = c->next)
    if (!before.commands.count(c))
      out->commands.insert(std::string((c->prio & VESK_PRIO_LIST_PRIO_MASK) ? "*" : "") + c->name +
                           ": " + module);
  for (vesk_fs *f = vesk_fs_list; f; f = f->next)
    if (!before.filesystems.count(f)) out->filesystems.insert(module);
  for (vesk_handler_class *k = vesk_handler_class_list; k; k = k->next)
    for (vesk_handler *h = k->handler_list; h; h = h->next)
      if (!before.handlers.count(h))
        out->handlers.insert(std::string(k->name) + "." + h->name + ": " + module);
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool write_list(const std::string &path, const list_lines &lines) {
  std::ofstream f(path + ".tmp");
  for (const std::string &l : lines) f << l << "\n";
  f.close();
  if (!f || rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    fprintf(stderr, "genlists: %s: cannot write\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0) {
    printf("Usage: %s OUTDIR MODULE.mod...\n"
           "Links every module into a simulated kernel and writes OUTDIR/command.lst,\n"
           "OUTDIR/fs.lst and OUTDIR/handler.lst from what each one registers.\n",
           argv[0]);
    return argc < 2 ? 2 : 0;
  }
  std::string outdir = argv[1];

  emu::options opts;
  opts.capture_output = true;
  opts.deterministic = true;
  std::string error;
  if (!emu::setup(opts, &error)) {
    fprintf(stderr, "genlists: %s\n", error.c_str());
    return 1;
  }
  vesk_efi_image_handle = emu::image_handle();
  vesk_efi_system_table = emu::system_table();
  vesk_machine_init();
  vesk_register_exported_symbols();

  // Objects stay where they were linked from, as in the boot image.
  std::vector<std::vector<uint8_t>> images;
  std::vector<std::string> pending(argv + 2, argv + argc);
  lists out;
  while (!pending.empty()) {
    std::vector<std::string> later;
    std::string last_error;
    for (const std::string &path : pending) {
      images.emplace_back();
      if (!read_file(path, &images.back())) {
        fprintf(stderr, "genlists: %s: cannot read\n", path.c_str());
        return 1;
      }
      registry_snapshot before = snapshot();
      vesk_errno = VESK_ERR_NONE;
      vesk_dl *mod = vesk_dl_load_core(images.back().data(),
                                       static_cast<vesk_size_t>(images.back().size()));
      if (!mod) {
        // Most likely a dependency that is not linked yet: next round.
        last_error = path + ": " + vesk_errmsg;
        later.push_back(path);
        continue;
      }
      collect(before, mod->name, &out);
    }
    if (later.size() == pending.size()) {
      fprintf(stderr, "genlists: cannot link %s\n", last_error.c_str());
      return 1;
    }
    pending = later;
  }

  bool ok = write_list(outdir + "/command.lst", out.commands) &&
            write_list(outdir + "/fs.lst", out.filesystems) &&
            write_list(outdir + "/handler.lst", out.handlers);
  emu::teardown();
  return ok ? 0 : 1;
}
