// vesk-mkimage: turns the linked kernel and a set of modules into the PE32
// UEFI application the firmware starts.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "lib/elf_file.h"
#include "lib/modarchive.h"
#include "lib/pe.h"
#include "version.h"

using namespace vesk;
using namespace vesk::util;

namespace {

const char *program = "vesk-mkimage";

void usage(FILE *out) {
  fprintf(out,
          "Usage: %s -o IMAGE -d MODDIR [MODULE...]\n"
          "Writes the PE32 UEFI application IMAGE from MODDIR/kernel.img and the\n"
          "modules MODDIR/MODULE.mod, with every module they depend on, in the\n"
          "order their dependencies require.\n"
          "\n"
          "  -o, --output=IMAGE     the image to write\n"
          "  -d, --directory=DIR    where kernel.img and the .mod files are\n"
          "  -h, --help             show this text\n"
          "  -V, --version          print the version\n"
          "\n"
          "An image without a filesystem module (such as fat) cannot read the\n"
          "modules and vesk.cfg beside it; it is written, with a warning.\n"
          "\n"
          "Exit status: 0 when the image was written, 1 when it could not be\n"
          "(IMAGE is then left as it was), 2 for a bad command line.\n",
          program);
}

int fail(const std::string &msg) {
  fprintf(stderr, "%s: error: %s\n", program, msg.c_str());
  return 1;
}

// A bad command line: one line, and the status --help documents.
int usage_error(const std::string &msg) {
  fprintf(stderr, "%s: %s (see --help)\n", program, msg.c_str());
  return 2;
}

// False with errno set when PATH cannot be read whole.
bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  int e = errno;
  fclose(f);
  errno = ok ? 0 : e;
  return ok;
}

// False with errno set when DATA cannot be written to PATH whole.
bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size() && fflush(f) == 0;
  int e = errno;
  if (fclose(f) != 0 && ok) return false;
  errno = e;
  return ok;
}

// Whether the module object registers a filesystem driver.
bool registers_filesystem(vesk::bytes obj) {
  elf_file elf;
  std::vector<elf_symbol> syms;
  std::string error;
  if (!elf.open(obj, &error) || !elf.symbols(&syms, &error)) return false;
  for (const elf_symbol &s : syms)
    if (s.name == "vesk_fs_register" && s.sym.shndx == elf::SHN_UNDEF) return true;
  return false;
}

// Module objects in dependency order, each after everything it needs.
class module_resolver {
 public:
  explicit module_resolver(std::string dir) : m_dir(std::move(dir)) {}

  bool add(const std::string &name, std::string *error) {
    auto state = m_state.find(name);
    if (state != m_state.end()) {
      if (state->second == DONE) return true;
      *error = "dependency cycle: " + cycle_text(name);
      return false;
    }
    m_state[name] = VISITING;
    m_path.push_back(name);

    std::string needed_by =
        m_path.size() > 1 ? ", needed by `" + m_path[m_path.size() - 2] + "'" : std::string();
    if (!valid_name(name)) {
      *error = "`" + name + "' is not a module name";
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mod") == 0)
        *error += " (name modules without \".mod\")";
      *error += needed_by;
      return false;
    }
    std::string path = m_dir + "/" + name + ".mod";
    std::vector<uint8_t> obj;
    if (!read_file(path, &obj)) {
      *error = "`" + name + "' is not a module: cannot read " + path + ": " + strerror(errno) +
               needed_by;
      return false;
    }
    module_object_info info;
    if (!read_module_info(vesk::bytes(obj.data(), obj.size()), &info, error)) {
      *error = path + ": " + *error;
      return false;
    }
    // The kernel finds dependencies by module name, so the file name must match.
    if (info.name != name) {
      *error = path + ": module name `" + info.name + "' does not match the file name";
      return false;
    }
    for (const std::string &dep : info.deps)
      if (!add(dep, error)) return false;
    if (registers_filesystem(vesk::bytes(obj.data(), obj.size()))) m_filesystem = true;

    m_path.pop_back();
    m_state[name] = DONE;
    m_objects.push_back(std::move(obj));
    return true;
  }

  const std::vector<std::vector<uint8_t>> &objects() const { return m_objects; }
  bool has_filesystem() const { return m_filesystem; }

 private:
  // Module names are plain words: no directories, no ".mod".
  static bool valid_name(const std::string &name) {
    if (name.empty()) return false;
    for (char c : name)
      if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
  }

  enum state { VISITING, DONE };

  std::string cycle_text(const std::string &name) const {
    std::string text;
    bool in_cycle = false;
    for (const std::string &n : m_path) {
      if (n == name) in_cycle = true;
      if (in_cycle) text += n + " -> ";
    }
    return text + name;
  }

  std::string m_dir;
  std::map<std::string, state> m_state;
  std::vector<std::string> m_path;
  std::vector<std::vector<uint8_t>> m_objects;
  bool m_filesystem = false;
};

uint32_t section_flags(const elf::shdr &s) {
  uint32_t c = pe::SCN_MEM_READ;
  if (s.flags & elf::SHF_EXECINSTR)
    c |= pe::SCN_CNT_CODE | pe::SCN_MEM_EXECUTE;
  else if (s.type == elf::SHT_NOBITS)
    c |= pe::SCN_CNT_UNINITIALIZED_DATA;
  else
    c |= pe::SCN_CNT_INITIALIZED_DATA;
  if (s.flags & elf::SHF_WRITE) c |= pe::SCN_MEM_WRITE;
  return c;
}

// The kernel's loadable sections and base relocations as a PE image layout.
bool kernel_layout(const elf_file &elf, pe_image_spec *conf, std::string *error) {
  if (elf.header().type != elf::ET_EXEC) {
    *error = "not an executable";
    return false;
  }
  std::vector<const elf_section *> alloc;
  for (const elf_section &s : elf.sections())
    if ((s.hdr.flags & elf::SHF_ALLOC) && s.hdr.size) alloc.push_back(&s);
  if (alloc.empty()) {
    *error = "no loadable sections";
    return false;
  }
  for (size_t i = 1; i < alloc.size(); i++)
    if (alloc[i]->hdr.addr < alloc[i - 1]->hdr.addr) {
      *error = "loadable sections are not in address order";
      return false;
    }
  for (const elf_section *s : alloc) {
    if (s->hdr.addr % pe::SECTION_ALIGNMENT) {
      *error = "section " + s->name + " is not page aligned";
      return false;
    }
    pe_output_section out{
        s->name.substr(0, 8), s->hdr.addr, s->hdr.size, {}, section_flags(s->hdr)};
    vesk::bytes data = elf.contents(*s);
    out.data.assign(data.data(), data.data() + data.size());
    conf->sections.push_back(std::move(out));
  }

  std::vector<elf_symbol> syms;
  if (!elf.symbols(&syms, error)) return false;
  bool have_entry = false;
  for (const elf_symbol &s : syms)
    if (s.name == "_start" && s.sym.shndx != elf::SHN_UNDEF) {
      conf->entry = s.sym.value;
      have_entry = true;
    }
  if (!have_entry) {
    *error = "no entry point `_start'";
    return false;
  }
  const pe_output_section *code = nullptr;
  for (const pe_output_section &s : conf->sections)
    if (s.characteristics & pe::SCN_CNT_CODE) {
      code = &s;
      break;
    }
  if (!code || conf->entry != code->virtual_address) {
    *error = "`_start' is not the first byte of the code section";
    return false;
  }

  // --emit-relocs kept the link's relocations; their offsets are addresses.
  for (const elf_section &rel : elf.sections()) {
    if (rel.hdr.type != elf::SHT_REL) continue;
    if (rel.hdr.info >= elf.sections().size()) {
      *error = "relocation section " + rel.name + " patches no section";
      return false;
    }
    const elf_section &target = elf.sections()[rel.hdr.info];
    if (!(target.hdr.flags & elf::SHF_ALLOC)) continue;
    for (const elf::rel &r : elf.relocations(rel)) {
      switch (r.type()) {
        case elf::R_386_NONE:
        case elf::R_386_PC32:
          continue;
        case elf::R_386_32:
          break;
        default:
          *error = "relocation type " + std::to_string(r.type()) + " in " + rel.name +
                   " cannot be expressed in a PE image";
          return false;
      }
      if (r.symbol() >= syms.size()) {
        *error = "relocation symbol out of range in " + rel.name;
        return false;
      }
      uint16_t shndx = syms[r.symbol()].sym.shndx;
      if (shndx == elf::SHN_ABS || shndx == elf::SHN_UNDEF) continue;
      uint32_t where = r.offset;
      if (target.hdr.size < 4 || where < target.hdr.addr ||
          where - target.hdr.addr > target.hdr.size - 4) {
        *error = "relocation outside its section in " + rel.name;
        return false;
      }
      conf->highlow_relocs.push_back(where);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string output, dir;
  std::vector<std::string> modules;
  bool options_done = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // -o FILE, -oFILE, --output FILE, --output=FILE (and the same for -d).
    auto value = [&](const char *shrt, const char *lng, std::string *dest, bool *bad) {
      size_t n = strlen(lng);
      if (a == shrt || a == lng) {
        if (i + 1 >= argc) {
          *bad = true;
          return true;
        }
        *dest = argv[++i];
        return true;
      }
      if (a.compare(0, 2, shrt) == 0 && a.size() > 2) {
        *dest = a.substr(2);
        return true;
      }
      if (a.compare(0, n, lng) == 0 && a.size() > n && a[n] == '=') {
        *dest = a.substr(n + 1);
        return true;
      }
      return false;
    };
    bool bad = false;
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      modules.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "-V" || a == "--version") {
      printf("%s (vesk) %s\n", program, VESK_VERSION);
      return 0;
    } else if (value("-o", "--output", &output, &bad) ||
               value("-d", "--directory", &dir, &bad)) {
      if (bad) return usage_error("option " + a + " needs an argument");
    } else {
      return usage_error("unknown option " + a);
    }
  }
  if (output.empty() || dir.empty()) return usage_error("both -o and -d are required");

  std::string kernel_path = dir + "/kernel.img", error;
  std::vector<uint8_t> kernel;
  if (!read_file(kernel_path, &kernel)) return fail("cannot read " + kernel_path + ": " + strerror(errno));
  elf_file elf;
  pe_image_spec conf{};
  if (!elf.open(vesk::bytes(kernel.data(), kernel.size()), &error) ||
      !kernel_layout(elf, &conf, &error))
    return fail(kernel_path + ": " + error);

  module_resolver resolver(dir);
  for (const std::string &m : modules)
    if (!resolver.add(m, &error)) return fail(error);
  // Without one the loader cannot read the modules and vesk.cfg beside it.
  if (!resolver.has_filesystem())
    fprintf(stderr,
            "%s: warning: the image holds no filesystem module (such as fat); "
            "it cannot read files from its own ESP\n",
            program);
  std::vector<uint8_t> archive = mod_archive_build(resolver.objects());

  // The kernel rewrites module symbol tables in place, so the area is writable.
  const pe_output_section &last = conf.sections.back();
  uint32_t mods_va = (last.virtual_address + last.virtual_size + pe::SECTION_ALIGNMENT - 1) &
                     ~(pe::SECTION_ALIGNMENT - 1);
  conf.sections.push_back({"mods", mods_va, static_cast<uint32_t>(archive.size()), archive,
                           pe::SCN_CNT_INITIALIZED_DATA | pe::SCN_MEM_READ | pe::SCN_MEM_WRITE});

  std::vector<uint8_t> image;
  if (!pe_write_image(conf, &image, &error)) return fail(error);
  // Through a temporary name, so that a failed write leaves IMAGE as it was.
  std::string tmp = output + ".tmp";
  if (!write_file(tmp, image) || rename(tmp.c_str(), output.c_str()) != 0) {
    int e = errno;
    remove(tmp.c_str());
    return fail("cannot write " + output + ": " + strerror(e));
  }
  return 0;
}
