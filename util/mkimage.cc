// vesk-mkimage: turns the linked kernel and a set of modules into the PE32
// UEFI application the firmware starts.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lib/cli.h"
#include "lib/elf_file.h"
#include "lib/modarchive.h"
#include "lib/pe.h"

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
          "  -V, --version          show the version\n"
          "\n"
          "Exit status: 0 when the image was written, 1 otherwise.\n",
          program);
}

int fail(const std::string &msg) {
  fprintf(stderr, "%s: error: %s\n", program, msg.c_str());
  return 1;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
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
      *error = "`" + name + "' is not a module: cannot read " + path + needed_by;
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

    m_path.pop_back();
    m_state[name] = DONE;
    m_objects.push_back(std::move(obj));
    return true;
  }

  const std::vector<std::vector<uint8_t>> &objects() const { return m_objects; }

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
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char *opt, std::string *dest) {
      size_t n = strlen(opt);
      if (a.compare(0, n, opt) == 0 && a.size() > n && a[n] == '=') {
        *dest = a.substr(n + 1);
        return true;
      }
      return false;
    };
    if (vesk::util::standard_option(a, program, usage)) {
      return 0;
    } else if (a == "-o" || a == "--output" || a == "-d" || a == "--directory") {
      if (i + 1 >= argc) return fail("option " + a + " needs an argument");
      (a[1] == 'o' || a == "--output" ? output : dir) = argv[++i];
    } else if (value("--output", &output) || value("--directory", &dir)) {
    } else if (!a.empty() && a[0] == '-') {
      usage(stderr);
      return fail("unknown option " + a);
    } else {
      modules.push_back(a);
    }
  }
  if (output.empty() || dir.empty()) {
    usage(stderr);
    return fail("both -o and -d are required");
  }

  std::string kernel_path = dir + "/kernel.img", error;
  std::vector<uint8_t> kernel;
  if (!read_file(kernel_path, &kernel)) return fail("cannot read " + kernel_path);
  elf_file elf;
  pe_image_spec conf{};
  if (!elf.open(vesk::bytes(kernel.data(), kernel.size()), &error) ||
      !kernel_layout(elf, &conf, &error))
    return fail(kernel_path + ": " + error);

  module_resolver resolver(dir);
  for (const std::string &m : modules)
    if (!resolver.add(m, &error)) return fail(error);
  std::vector<uint8_t> archive = mod_archive_build(resolver.objects());

  // The kernel rewrites module symbol tables in place, so the area is writable.
  const pe_output_section &last = conf.sections.back();
  uint32_t mods_va = (last.virtual_address + last.virtual_size + pe::SECTION_ALIGNMENT - 1) &
                     ~(pe::SECTION_ALIGNMENT - 1);
  conf.sections.push_back({"mods", mods_va, static_cast<uint32_t>(archive.size()), archive,
                           pe::SCN_CNT_INITIALIZED_DATA | pe::SCN_MEM_READ | pe::SCN_MEM_WRITE});

  std::vector<uint8_t> image;
  if (!pe_write_image(conf, &image, &error)) return fail(error);
  std::ofstream f(output, std::ios::binary | std::ios::trunc);
  if (!f || !f.write(reinterpret_cast<const char *>(image.data()), image.size()) || !f.flush()) {
    f.close();
    remove(output.c_str());
    return fail("cannot write " + output);
  }
  return 0;
}
