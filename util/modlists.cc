// vesk-modlists: writes the autoload lists that normal mode reads beside
// the modules. Each module is linked, in dependency order, by the real
// module loader on the simulated firmware, and what its init registered
// becomes its lines:
//   command.lst  "NAME: MODULE" per command ("*NAME: MODULE" when it is
//                registered above priority 0, as extended commands are)
//   fs.lst       "MODULE" per module that registered a filesystem
//   handler.lst  "CLASS.HANDLER: MODULE" per handler it registered
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/list.h>
#include <vesk/mm.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emu.h"
#include "lib/cli.h"
#include "lib/elf_file.h"
// Last: it declares a variable that hides the system table type name.
#include <vesk/efi/efi.h>

namespace {

const char *program = "vesk-modlists";
constexpr size_t HEAP_SIZE = 64u << 20;

void usage(FILE *out) {
  fprintf(out,
          "Usage: %s -d MODDIR -o OUTDIR MODULE...\n"
          "Links MODDIR/MODULE.mod (and what it depends on) on a simulated firmware and\n"
          "writes OUTDIR/command.lst, fs.lst and handler.lst from what each module\n"
          "registers.\n"
          "\n"
          "  -d DIR     where the .mod files are\n"
          "  -o DIR     where the lists go\n"
          "  -h, --help, -V, --version\n"
          "\n"
          "Exit status: 0 when the lists were written, 1 when a module could not be read\n"
          "or linked or a list not written, 2 for bad usage.\n",
          program);
}

int fail(const std::string &msg) {
  fprintf(stderr, "%s: error: %s\n", program, msg.c_str());
  return 1;
}

struct registrations {
  std::map<std::string, int> commands;  // name -> priority
  std::set<std::string> filesystems;
  std::set<std::string> handlers;  // "class.handler"
};

registrations snapshot() {
  registrations r;
  for (vesk_command *c = vesk_command_list; c; c = c->next)
    if (!(c->flags & VESK_COMMAND_FLAG_AUTOLOAD))
      r.commands[c->name] = c->prio & VESK_PRIO_LIST_PRIO_MASK;
  for (vesk_fs *fs = vesk_fs_list; fs; fs = fs->next) r.filesystems.insert(fs->name);
  for (vesk_handler_class *c = vesk_handler_class_list; c; c = c->next)
    for (vesk_handler *h = c->handler_list; h; h = h->next)
      r.handlers.insert(std::string(c->name) + "." + h->name);
  return r;
}

class linker {
 public:
  explicit linker(std::string dir) : m_dir(std::move(dir)) {}

  // Links NAME after its dependencies; what it added goes to the lists.
  bool add(const std::string &name, std::string *error) {
    if (m_done.count(name)) return true;
    if (m_active.count(name)) {
      *error = "dependency cycle through `" + name + "'";
      return false;
    }
    std::string path = m_dir + "/" + name + ".mod";
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      *error = "cannot read " + path;
      return false;
    }
    auto &obj =
        m_objects.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    vesk::util::module_object_info info;
    if (!vesk::util::read_module_info(vesk::bytes(obj.data(), obj.size()), &info, error)) {
      *error = path + ": " + *error;
      return false;
    }
    m_active.insert(name);
    for (const std::string &dep : info.deps)
      if (!add(dep, error)) return false;
    m_active.erase(name);

    registrations before = snapshot();
    vesk_errno = VESK_ERR_NONE;
    if (!vesk_dl_load_core(obj.data(), static_cast<vesk_size_t>(obj.size()))) {
      *error = path + ": " + vesk_errmsg;
      return false;
    }
    registrations after = snapshot();
    for (auto &[cmd, prio] : after.commands)
      if (!before.commands.count(cmd)) commands[cmd] = (prio > 0 ? "*" : "") + cmd + ": " + name;
    for (const std::string &fs : after.filesystems)
      if (!before.filesystems.count(fs)) filesystems.insert(name);
    for (const std::string &h : after.handlers)
      if (!before.handlers.count(h)) handlers[h] = h + ": " + name;
    m_done.insert(name);
    return true;
  }

  std::map<std::string, std::string> commands, handlers;
  std::set<std::string> filesystems;

 private:
  std::string m_dir;
  std::set<std::string> m_done, m_active;
  // Linked modules keep using their image (the loader rewrites it in place).
  std::deque<std::vector<uint8_t>> m_objects;
};

bool write_lines(const std::string &path, const std::vector<std::string> &lines,
                 std::string *error) {
  std::string tmp = path + ".tmp";
  std::ofstream f(tmp, std::ios::trunc);
  for (const std::string &l : lines) f << l << "\n";
  f.close();
  if (!f || rename(tmp.c_str(), path.c_str()) != 0) {
    remove(tmp.c_str());
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir, out;
  std::vector<std::string> modules;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (vesk::util::standard_option(a, program, usage)) {
      return 0;
    } else if (a == "-d" || a == "-o") {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s: option %s needs a directory\n", program, a.c_str());
        return 2;
      }
      (a == "-d" ? dir : out) = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      usage(stderr);
      return 2;
    } else {
      modules.push_back(a);
    }
  }
  if (dir.empty() || out.empty()) {
    usage(stderr);
    return 2;
  }

  // The kernel's heap, exports and a firmware for the modules' init functions.
  void *heap = mmap(nullptr, HEAP_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (heap == MAP_FAILED) return fail("cannot map a heap");
  vesk_mm_init_region(heap, HEAP_SIZE);
  vesk_register_exported_symbols();
  std::string error;
  emu::options o;
  o.capture_output = true;
  if (!emu::setup(o, &error)) return fail(error);
  vesk_efi_system_table = emu::system_table();
  vesk_efi_image_handle = emu::image_handle();

  linker l(dir);
  for (const std::string &m : modules)
    if (!l.add(m, &error)) return fail(error);

  std::vector<std::string> commands, handlers,
      filesystems(l.filesystems.begin(), l.filesystems.end());
  for (auto &[k, v] : l.commands) commands.push_back(v);
  for (auto &[k, v] : l.handlers) handlers.push_back(v);
  if (!write_lines(out + "/command.lst", commands, &error) ||
      !write_lines(out + "/fs.lst", filesystems, &error) ||
      !write_lines(out + "/handler.lst", handlers, &error))
    return fail(error);
  return 0;
}
