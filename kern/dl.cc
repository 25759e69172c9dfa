// The module loader: the global symbol table, linking of ELF32 objects,
// dependencies, reference counts and unloading.
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "dl_object.h"

using namespace vesk;

vesk_symbol *vesk_symtab[VESK_SYMTAB_SIZE];

namespace {

struct dl_list {
  dl_list *next;
  vesk_dl *mod;
};
dl_list *loaded_modules;

// Names being loaded right now, innermost first: a name that comes back
// while its own load is still running is a dependency cycle.
struct loading_entry {
  const char *name;
  loading_entry *next;
};
loading_entry *loading;

class loading_guard {
 public:
  explicit loading_guard(const char *name) : m_entry{name, loading} { loading = &m_entry; }
  ~loading_guard() { pop(); }
  void set_name(const char *name) { m_entry.name = name; }
  void pop() {
    if (loading == &m_entry) loading = m_entry.next;
  }
  loading_guard(const loading_guard &) = delete;
  loading_guard &operator=(const loading_guard &) = delete;

 private:
  loading_entry m_entry;
};

bool is_loading(const char *name) {
  for (loading_entry *e = loading; e; e = e->next)
    if (e->name && vesk_strcmp(e->name, name) == 0) return true;
  return false;
}

// Keeps the pending error across cleanup that may run other code (a fini,
// a file close), so the error that caused the cleanup is the one reported.
class error_keeper {
 public:
  error_keeper() : m_code(vesk_errno) { __builtin_memcpy(m_msg, vesk_errmsg, sizeof(m_msg)); }
  ~error_keeper() {
    vesk_errno = m_code;
    __builtin_memcpy(vesk_errmsg, m_msg, sizeof(m_msg));
  }
  error_keeper(const error_keeper &) = delete;
  error_keeper &operator=(const error_keeper &) = delete;

 private:
  vesk_err_t m_code;
  char m_msg[VESK_MAX_ERRMSG];
};

unsigned symbol_bucket(const char *name) {
  uint32_t key = 0;
  for (const char *p = name; *p; p++)
    key = key * 65599 + static_cast<uint32_t>(static_cast<int>(*p));
  return (key + (key >> 5)) % VESK_SYMTAB_SIZE;
}

void unregister_symbols(vesk_dl *mod) {
  for (unsigned i = 0; i < VESK_SYMTAB_SIZE; i++) {
    vesk_symbol **p = &vesk_symtab[i];
    while (*p) {
      vesk_symbol *sym = *p;
      if (sym->mod == mod) {
        *p = sym->next;
        vesk_free(const_cast<char *>(sym->name));
        vesk_free(sym);
      } else {
        p = &sym->next;
      }
    }
  }
}

// Heap copy of the first LEN bytes of DATA, up to a NUL.
char *copy_string(const uint8_t *data, size_t len) {
  size_t n = 0;
  while (n < len && data[n]) n++;
  char *s = static_cast<char *>(vesk_malloc(n + 1));
  if (!s) return nullptr;
  __builtin_memcpy(s, data, n);
  s[n] = 0;
  return s;
}

// Unloads MOD whatever its reference count: fini, list node, symbols,
// dependency references, segments, record.
void release(vesk_dl *mod) {
  // Unlinked first, so that an allocation failing inside fini cannot make
  // the out-of-memory path unload this module a second time.
  for (dl_list **p = &loaded_modules; *p; p = &(*p)->next)
    if ((*p)->mod == mod) {
      dl_list *node = *p;
      *p = node->next;
      vesk_free(node);
      break;
    }
  if (mod->fini) mod->fini();
  unregister_symbols(mod);
  while (vesk_dl_dep *dep = mod->dep) {
    mod->dep = dep->next;
    if (vesk_dl_unref(dep->mod) == 0) vesk_dl_unload(dep->mod);
    vesk_free(dep);
  }
  while (vesk_dl_segment *seg = mod->segment) {
    mod->segment = seg->next;
    vesk_free(seg->addr);
    vesk_free(seg);
  }
  vesk_free(mod->name);
  vesk_free(mod);
}

vesk_err_t outside_core() { return vesk_error(VESK_ERR_BAD_OS, "ELF sections outside core"); }

VESK_NODISCARD vesk_err_t read_name(const dl_object &obj, vesk_dl *mod) {
  for (unsigned i = 0; i < obj.section_count(); i++) {
    elf::shdr s;
    obj.section(i, s);
    const char *name = obj.section_name(s);
    if (!name) return outside_core();
    if (vesk_strcmp(name, ".modname") != 0) continue;
    bytes data;
    if (!obj.contents(s, data)) return outside_core();
    mod->name = copy_string(data.data(), data.size());
    return mod->name ? VESK_ERR_NONE : vesk_errno;
  }
  return vesk_error(VESK_ERR_BAD_MODULE, "no module name found");
}

VESK_NODISCARD vesk_err_t add_dependency(vesk_dl *mod, const char *name) {
  vesk_dl *dep = vesk_dl_load(name);
  if (!dep) return vesk_errno;
  // Referenced before allocating, so that running out of memory cannot
  // unload a dependency just read from a file with no references yet.
  vesk_dl_ref(dep);
  auto *node = static_cast<vesk_dl_dep *>(vesk_malloc(sizeof(vesk_dl_dep)));
  if (!node) {
    vesk_dl_unref(dep);
    return vesk_errno;
  }
  node->mod = dep;
  node->next = mod->dep;
  mod->dep = node;
  return VESK_ERR_NONE;
}

VESK_NODISCARD vesk_err_t resolve_dependencies(const dl_object &obj, vesk_dl *mod) {
  for (unsigned i = 0; i < obj.section_count(); i++) {
    elf::shdr s;
    obj.section(i, s);
    const char *secname = obj.section_name(s);
    if (!secname) return outside_core();
    if (vesk_strcmp(secname, ".moddeps") != 0) continue;
    bytes data;
    if (!obj.contents(s, data)) return outside_core();
    size_t pos = 0;
    while (pos < data.size() && data[pos]) {
      char *name = copy_string(data.data() + pos, data.size() - pos);
      if (!name) return vesk_errno;
      pos += vesk_strlen(name) + 1;
      vesk_err_t err = add_dependency(mod, name);
      vesk_free(name);
      if (err) return err;
    }
  }
  return VESK_ERR_NONE;
}

VESK_NODISCARD vesk_err_t load_segments(const dl_object &obj, vesk_dl *mod) {
  for (unsigned i = 0; i < obj.section_count(); i++) {
    elf::shdr s;
    obj.section(i, s);
    if (!(s.flags & elf::SHF_ALLOC)) continue;
    // Memory of any other kind would be neither copied nor cleared, and
    // relocation and init would then run whatever it held.
    if (s.type != elf::SHT_PROGBITS && s.type != elf::SHT_NOBITS)
      return vesk_error(VESK_ERR_BAD_MODULE, "invalid type `%u' of allocated section %u",
                        static_cast<unsigned>(s.type), i);
    auto *seg = static_cast<vesk_dl_segment *>(vesk_malloc(sizeof(vesk_dl_segment)));
    if (!seg) return vesk_errno;
    seg->addr = nullptr;
    seg->size = s.size;
    seg->section = i;
    seg->next = mod->segment;
    mod->segment = seg;
    if (s.size == 0) continue;
    bytes data;
    if (s.type == elf::SHT_PROGBITS && !obj.contents(s, data)) return outside_core();
    seg->addr = vesk_memalign(s.addralign, s.size);
    if (!seg->addr) return vesk_errno;
    if (s.type == elf::SHT_PROGBITS)
      __builtin_memcpy(seg->addr, data.data(), s.size);
    else if (s.type == elf::SHT_NOBITS)
      vesk_memset(seg->addr, 0, s.size);
  }
  return VESK_ERR_NONE;
}

// Address of the segment of section SHNDX; false for an index that names
// no section at all.
bool section_address(const dl_object &obj, vesk_dl *mod, unsigned shndx, uint32_t &addr) {
  if (shndx >= obj.section_count() && (shndx < elf::SHN_LORESERVE || shndx == 0xffff)) return false;
  vesk_dl_segment *seg = dl_find_segment(mod, shndx);
  addr = seg ? static_cast<uint32_t>(reinterpret_cast<vesk_addr_t>(seg->addr)) : 0;
  return true;
}

VESK_NODISCARD vesk_err_t resolve_symbols(dl_object &obj, vesk_dl *mod) {
  elf::shdr symtab, strtab;
  if (!obj.find_symtab(symtab)) return vesk_error(VESK_ERR_BAD_MODULE, "no symbol table");
  bytes syms;
  if (!obj.contents(symtab, syms) || symtab.entsize < sizeof(elf::sym) ||
      !obj.section(symtab.link, strtab))
    return outside_core();

  for (uint32_t i = 0; i < obj.symbol_count(symtab); i++) {
    elf::sym sym;
    obj.symbol(symtab, i, sym);
    const char *name = sym.name ? obj.string(strtab, sym.name) : "";
    if (!name) return outside_core();
    uint8_t type = sym.type();
    uint32_t value = sym.value, base;

    // An undefined name is resolved whatever type the compiler gave it.
    if (sym.shndx == elf::SHN_UNDEF && *name &&
        (type == elf::STT_NOTYPE || type == elf::STT_OBJECT || type == elf::STT_FUNC)) {
      void *addr = vesk_dl_resolve_symbol(name);
      if (!addr) return vesk_error(VESK_ERR_BAD_MODULE, "the symbol `%s' not found", name);
      obj.set_symbol_value(symtab, i, static_cast<uint32_t>(reinterpret_cast<vesk_addr_t>(addr)));
      continue;
    }

    switch (type) {
      case elf::STT_NOTYPE:
      case elf::STT_FILE:
        value = 0;
        break;
      case elf::STT_OBJECT:
      case elf::STT_FUNC: {
        if (!section_address(obj, mod, sym.shndx, base)) return outside_core();
        // Code and data of a module lie in its own sections, at addresses
        // known only now: a name outside a loaded section (an absolute or
        // common one included) would make pointers to it, and the init and
        // fini entry points, land near address 0.
        vesk_dl_segment *seg = dl_find_segment(mod, sym.shndx);
        if (!seg || !seg->addr || value > seg->size)
          return vesk_error(VESK_ERR_BAD_MODULE, "the symbol `%s' lies in no loaded section", name);
        // A function in zero-filled memory would run zeros.
        elf::shdr code;
        if (type == elf::STT_FUNC && (!obj.section(sym.shndx, code) || code.type != elf::SHT_PROGBITS))
          return vesk_error(VESK_ERR_BAD_MODULE, "the function `%s' lies in no code", name);
        value += base;
        void *addr = reinterpret_cast<void *>(static_cast<vesk_addr_t>(value));
        if (sym.bind() != elf::STB_LOCAL) {
          vesk_err_t err = vesk_dl_register_symbol(name, addr, mod);
          if (err) return err;
        }
        if (type == elf::STT_FUNC && vesk_strcmp(name, "vesk_mod_init") == 0)
          mod->init = reinterpret_cast<vesk_dl_init_t>(addr);
        else if (type == elf::STT_FUNC && vesk_strcmp(name, "vesk_mod_fini") == 0)
          mod->fini = reinterpret_cast<vesk_dl_fini_t>(addr);
        break;
      }
      case elf::STT_SECTION:
        if (!section_address(obj, mod, sym.shndx, value)) return outside_core();
        break;
      default:
        return vesk_error(VESK_ERR_BAD_MODULE, "unknown symbol type `%d'", type);
    }
    obj.set_symbol_value(symtab, i, value);
  }
  return VESK_ERR_NONE;
}

}  // namespace

void vesk_register_exported_symbols(void) {
  for (const vesk_exported_symbol *p = vesk_exported_symbols; p->name; p++)
    if (vesk_dl_register_symbol(p->name, p->addr, nullptr)) return;
}

vesk_err_t vesk_dl_register_symbol(const char *name, void *addr, vesk_dl *mod) {
  auto *sym = static_cast<vesk_symbol *>(vesk_malloc(sizeof(vesk_symbol)));
  if (!sym) return VESK_ERR_OUT_OF_MEMORY;
  sym->name = name;
  if (mod) {
    sym->name = vesk_strdup(name);
    if (!sym->name) {
      vesk_free(sym);
      return VESK_ERR_OUT_OF_MEMORY;
    }
  }
  sym->addr = addr;
  sym->mod = mod;
  unsigned b = symbol_bucket(name);
  sym->next = vesk_symtab[b];
  vesk_symtab[b] = sym;
  return VESK_ERR_NONE;
}

void *vesk_dl_resolve_symbol(const char *name) {
  for (vesk_symbol *sym = vesk_symtab[symbol_bucket(name)]; sym; sym = sym->next)
    if (vesk_strcmp(sym->name, name) == 0) return sym->addr;
  return nullptr;
}

vesk_err_t vesk_dl_check_header(void *ehdr, vesk_size_t size) {
  elf::ehdr e;
  if (!bytes(ehdr, size).read(0, e))
    return vesk_error(VESK_ERR_BAD_OS, "ELF header smaller than expected");
  bool arch = e.ident[elf::EI_CLASS] == elf::ELFCLASS32 &&
              e.ident[elf::EI_DATA] == elf::ELFDATA2LSB && e.machine == elf::EM_386;
  bool generic = e.ident[0] == 0x7f && e.ident[1] == 'E' && e.ident[2] == 'L' &&
                 e.ident[3] == 'F' && e.ident[elf::EI_VERSION] == elf::EV_CURRENT &&
                 e.version == elf::EV_CURRENT;
  if (!arch || !generic) return vesk_error(VESK_ERR_BAD_OS, "invalid arch independent ELF magic");
  return VESK_ERR_NONE;
}

vesk_dl *vesk_dl_load_core(void *addr, vesk_size_t size) {
  vesk_dprintf("modules", "module at %p, size 0x%lx\n", addr, static_cast<unsigned long>(size));
  if (vesk_dl_check_header(addr, size)) return nullptr;
  dl_object obj(addr, size);
  const elf::ehdr &e = obj.header();
  if (e.type != elf::ET_REL) {
    vesk_error(VESK_ERR_BAD_MODULE, "invalid ELF file type");
    return nullptr;
  }
  if (static_cast<uint64_t>(e.shoff) + static_cast<uint64_t>(e.shentsize) * e.shnum > size ||
      (e.shnum && e.shentsize < sizeof(elf::shdr))) {
    outside_core();
    return nullptr;
  }

  auto *mod = static_cast<vesk_dl *>(vesk_malloc(sizeof(vesk_dl)));
  if (!mod) return nullptr;
  *mod = vesk_dl{nullptr, 1, nullptr, nullptr, nullptr, nullptr};
  vesk_dprintf("modules", "relocating to %p\n", static_cast<void *>(mod));

  loading_guard in_progress(nullptr);
  auto fail = [&]() -> vesk_dl * {
    in_progress.pop();
    error_keeper keep;
    mod->fini = nullptr;
    release(mod);
    return nullptr;
  };

  if (read_name(obj, mod)) return fail();
  // A second copy is refused before any of its code runs: its init would
  // register over the loaded copy's records, and damaged code would crash.
  if (vesk_dl_get(mod->name)) {
    vesk_error(VESK_ERR_BAD_MODULE, "`%s' is already loaded", mod->name);
    return fail();
  }
  // From here on the module's own name counts as being loaded.
  in_progress.set_name(mod->name);
  if (resolve_dependencies(obj, mod) || load_segments(obj, mod) || resolve_symbols(obj, mod) ||
      vesk_arch_dl_relocate_symbols(mod, addr, size))
    return fail();

  for (vesk_dl_segment *seg = mod->segment; seg; seg = seg->next)
    if (seg->size) {
      vesk_dprintf("modules", "flushing 0x%lx bytes at %p\n", static_cast<unsigned long>(seg->size),
                   seg->addr);
      vesk_arch_sync_caches(seg->addr, seg->size);
    }
  vesk_dprintf("modules", "module name: %s\n", mod->name);
  vesk_dprintf("modules", "init function: %p\n", reinterpret_cast<void *>(mod->init));
  if (mod->init) mod->init(mod);
  in_progress.pop();

  // The init may itself have loaded a module of this name.
  dl_list *node = nullptr;
  if (vesk_dl_get(mod->name))
    vesk_error(VESK_ERR_BAD_MODULE, "`%s' is already loaded", mod->name);
  else
    node = static_cast<dl_list *>(vesk_malloc(sizeof(dl_list)));
  if (!node) {
    // The init ran, so the fini runs too and undoes what it registered.
    error_keeper keep;
    release(mod);
    return nullptr;
  }
  node->mod = mod;
  node->next = loaded_modules;
  loaded_modules = node;
  return mod;
}

vesk_dl *vesk_dl_load_file(const char *filename) {
  vesk_file *file = vesk_file_open(filename);
  if (!file) return nullptr;
  auto close = [&]() {
    error_keeper keep;
    vesk_file_close(file);
  };
  auto size = static_cast<vesk_size_t>(vesk_file_size(file));
  void *buf = vesk_malloc(size);
  if (!buf) {
    close();
    return nullptr;
  }
  vesk_ssize_t got = vesk_file_read(file, buf, size);
  if (got < 0 || static_cast<vesk_size_t>(got) != size) {
    // A short read without an error of its own still fails the load.
    if (vesk_errno == VESK_ERR_NONE)
      vesk_error(VESK_ERR_FILE_READ_ERROR, "premature end of file %s", filename);
    close();
    vesk_free(buf);
    return nullptr;
  }
  close();
  vesk_dl *mod = vesk_dl_load_core(buf, size);
  vesk_free(buf);
  if (mod) mod->ref_count = 0;
  return mod;
}

vesk_dl *vesk_dl_load(const char *name) {
  if (vesk_dl *mod = vesk_dl_get(name)) return mod;
  if (is_loading(name)) {
    vesk_error(VESK_ERR_BAD_MODULE, "dependency cycle detected: `%s'", name);
    return nullptr;
  }
  const char *prefix = vesk_env_get("prefix");
  if (!prefix) {
    vesk_error(VESK_ERR_FILE_NOT_FOUND, "\"prefix\" is not set");
    return nullptr;
  }
  auto *filename = static_cast<char *>(vesk_malloc(vesk_strlen(prefix) + vesk_strlen(name) + 6));
  if (!filename) return nullptr;
  vesk_sprintf(filename, "%s/%s.mod", prefix, name);
  vesk_dl *mod;
  {
    loading_guard in_progress(name);
    mod = vesk_dl_load_file(filename);
  }
  vesk_free(filename);
  if (!mod) return nullptr;
  if (vesk_strcmp(mod->name, name) != 0) vesk_error(VESK_ERR_BAD_MODULE, "mismatched names");
  return mod;
}

vesk_dl *vesk_dl_get(const char *name) {
  for (dl_list *l = loaded_modules; l; l = l->next)
    if (vesk_strcmp(l->mod->name, name) == 0) return l->mod;
  return nullptr;
}

void vesk_dl_iterate(vesk::function_ref<int(vesk_dl *)> hook) {
  for (dl_list *l = loaded_modules, *next; l; l = next) {
    next = l->next;
    if (hook(l->mod)) break;
  }
}

int vesk_dl_ref(vesk_dl *mod) {
  for (vesk_dl_dep *dep = mod->dep; dep; dep = dep->next) vesk_dl_ref(dep->mod);
  return ++mod->ref_count;
}

int vesk_dl_unref(vesk_dl *mod) {
  for (vesk_dl_dep *dep = mod->dep; dep; dep = dep->next) vesk_dl_unref(dep->mod);
  return --mod->ref_count;
}

int vesk_dl_unload(vesk_dl *mod) {
  if (mod->ref_count > 0) return 0;
  release(mod);
  return 1;
}

void vesk_dl_unload_unneeded(void) {
  for (bool again = true; again;) {
    again = false;
    for (dl_list *l = loaded_modules; l; l = l->next)
      if (vesk_dl_unload(l->mod)) {
        again = true;
        break;
      }
  }
}
