// The module loader: links ELF32 relocatable modules at run time.
#pragma once

#include <vesk/err.h>
#include <vesk/cpp/function_ref.h>

struct vesk_dl;

struct vesk_dl_dep {
  vesk_dl_dep *next;
  vesk_dl *mod;
};

struct vesk_dl_segment {
  vesk_dl_segment *next;
  void *addr;
  vesk_size_t size;
  unsigned section;
};

typedef void (*vesk_dl_init_t)(vesk_dl *mod);
typedef void (*vesk_dl_fini_t)(void);

struct vesk_dl {
  char *name;
  int ref_count;
  vesk_dl_dep *dep;
  vesk_dl_segment *segment;
  vesk_dl_init_t init;
  vesk_dl_fini_t fini;
};

struct vesk_symbol {
  vesk_symbol *next;
  const char *name;
  void *addr;
  vesk_dl *mod;
};

#define VESK_SYMTAB_SIZE 509
// The global symbol table's buckets (for tests and diagnostics).
VESK_INTERNAL vesk_symbol *vesk_symtab[VESK_SYMTAB_SIZE];

// One entry of the kernel's exported symbol table (generated at build time).
struct vesk_exported_symbol {
  const char *name;
  void *addr;
};
VESK_INTERNAL const vesk_exported_symbol vesk_exported_symbols[];

VESK_INTERNAL void vesk_register_exported_symbols(void);
VESK_EXPORT vesk_err_t vesk_dl_register_symbol(const char *name, void *addr, vesk_dl *mod);
VESK_EXPORT void *vesk_dl_resolve_symbol(const char *name);
VESK_EXPORT vesk_err_t vesk_dl_check_header(void *ehdr, vesk_size_t size);
VESK_INTERNAL vesk_dl *vesk_dl_load_core(void *addr, vesk_size_t size);
VESK_EXPORT vesk_dl *vesk_dl_load_file(const char *filename);
VESK_EXPORT vesk_dl *vesk_dl_load(const char *name);
VESK_EXPORT vesk_dl *vesk_dl_get(const char *name);
VESK_EXPORT void vesk_dl_iterate(vesk::function_ref<int(vesk_dl *)> hook);
VESK_EXPORT int vesk_dl_ref(vesk_dl *mod);
VESK_EXPORT int vesk_dl_unref(vesk_dl *mod);
VESK_EXPORT int vesk_dl_unload(vesk_dl *mod);
VESK_INTERNAL void vesk_dl_unload_unneeded(void);

// Applies the i386 relocations of a linked object (the ELF header at EHDR).
VESK_INTERNAL vesk_err_t vesk_arch_dl_relocate_symbols(vesk_dl *mod, void *ehdr, vesk_size_t size);
VESK_EXPORT void vesk_arch_sync_caches(void *address, vesk_size_t len);

// Module entry points. Both stay local to the module's object.
#define VESK_MOD_INIT(name)                                                               \
  extern "C" __attribute__((visibility("hidden"), used)) void vesk_mod_init(vesk_dl *mod); \
  extern "C" void vesk_mod_init([[maybe_unused]] vesk_dl *mod)
#define VESK_MOD_FINI(name)                                                        \
  extern "C" __attribute__((visibility("hidden"), used)) void vesk_mod_fini(void); \
  extern "C" void vesk_mod_fini(void)
