// Fuzz target: the module loader on damaged ELF objects. Seeds: the
// build's modules (build/i386-efi/*.mod).
//
// The loader runs a module's init once it is linked; code damaged by the
// mutator would then crash for reasons that are no fault of the loader.
// So every "vesk_mod_init"/"vesk_mod_fini" in the input is renamed first:
// everything up to the init call is still exercised. What the renaming
// hides (entry points and pointers that would land outside the module) is
// checked after the link instead: a module the loader accepts must have
// every function, object and section symbol inside one of its segments.
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vesk/dl.h>

#include <vector>

#include "fuzz_common.h"

namespace {

void rename_all(std::vector<uint8_t> &buf, const char *name) {
  size_t n = strlen(name) + 1;  // with the NUL: only whole names
  for (size_t i = 0; i + n <= buf.size(); i++)
    if (memcmp(buf.data() + i, name, n) == 0) buf[i + n - 2] = 'X';
}

template <typename T>
bool read_at(const std::vector<uint8_t> &buf, uint64_t off, T *out) {
  if (off > buf.size() || buf.size() - off < sizeof(T)) return false;
  memcpy(out, buf.data() + off, sizeof(T));
  return true;
}

vesk_dl_segment *segment_of(vesk_dl *mod, unsigned section) {
  for (vesk_dl_segment *seg = mod->segment; seg; seg = seg->next)
    if (seg->section == section) return seg;
  return nullptr;
}

[[noreturn]] void outside(const char *what, unsigned i, uint32_t value) {
  fprintf(stderr, "fuzz_dl: accepted module has %s symbol %u at %#x outside its segments\n", what,
          i, value);
  abort();
}

// BUF is the object after the link (symbol values rewritten in place): a
// defined function or object must lie in the segment of its own section,
// a section symbol name the start of its segment, or 0 for a section that
// got none (which no applied relocation may use).
void check_linked(const std::vector<uint8_t> &buf, vesk_dl *mod) {
  Elf32_Ehdr eh;
  if (!read_at(buf, 0, &eh)) abort();
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    Elf32_Shdr st;
    if (!read_at(buf, eh.e_shoff + uint64_t(i) * eh.e_shentsize, &st)) abort();
    if (st.sh_type != SHT_SYMTAB) continue;
    for (uint32_t k = 0; st.sh_entsize >= sizeof(Elf32_Sym) && k < st.sh_size / st.sh_entsize; k++) {
      Elf32_Sym sym;
      if (!read_at(buf, st.sh_offset + uint64_t(k) * st.sh_entsize, &sym)) abort();
      unsigned type = ELF32_ST_TYPE(sym.st_info);
      vesk_dl_segment *seg = segment_of(mod, sym.st_shndx);
      uint32_t start = seg ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(seg->addr)) : 0;
      if (type == STT_FUNC || type == STT_OBJECT) {
        if (sym.st_shndx == SHN_UNDEF) continue;
        if (!seg || !seg->addr || sym.st_value < start || sym.st_value - start > seg->size)
          outside(type == STT_FUNC ? "function" : "object", k, sym.st_value);
      } else if (type == STT_SECTION) {
        if (sym.st_value != start) outside("section", k, sym.st_value);
      }
    }
    return;  // the loader uses the first symbol table only
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::init();
  fuzz::reset();
  std::vector<uint8_t> buf(data, data + size);
  rename_all(buf, "vesk_mod_init");
  rename_all(buf, "vesk_mod_fini");
  if (vesk_dl *mod = vesk_dl_load_core(buf.data(), static_cast<vesk_size_t>(buf.size()))) {
    check_linked(buf, mod);
    mod->ref_count = 0;
    vesk_dl_unload(mod);
  }
  return 0;
}
