// Bounds-checked access to a module object while it is linked. Shared by
// the generic loader and the relocation code.
#pragma once

#include <vesk/cpp/bytes.h>
#include <vesk/dl.h>
#include <vesk/elf.h>

namespace vesk {

class dl_object {
 public:
  dl_object(void *addr, vesk_size_t size)
      : m_base(static_cast<uint8_t *>(addr)), m_view(addr, size) {
    m_view.read(0, m_header);
  }

  const elf::ehdr &header() const { return m_header; }
  unsigned section_count() const { return m_header.shnum; }

  // Section header I; false when I is not a section of the table.
  bool section(unsigned i, elf::shdr &out) const {
    if (i >= m_header.shnum) return false;
    return m_view.read(m_header.shoff + static_cast<size_t>(i) * m_header.shentsize, out);
  }

  // The section's bytes in the object; false when they lie outside it.
  bool contents(const elf::shdr &s, bytes &out) const {
    if (!m_view.contains(s.offset, s.size)) return false;
    out = m_view.subspan(s.offset, s.size);
    return true;
  }

  // The NUL-terminated string at OFF of string table STRTAB, or null when
  // it does not lie wholly inside the table.
  const char *string(const elf::shdr &strtab, uint32_t off) const {
    bytes tab;
    if (!contents(strtab, tab) || off >= tab.size()) return nullptr;
    for (size_t i = off; i < tab.size(); i++)
      if (tab[i] == 0) return reinterpret_cast<const char *>(tab.data() + off);
    return nullptr;
  }

  // The section's name from the section-name table, or null when invalid.
  const char *section_name(const elf::shdr &s) const {
    elf::shdr names;
    if (!section(m_header.shstrndx, names)) return nullptr;
    return string(names, s.name);
  }

  // Symbols of a symbol table; 0 when its entries are too small to be ones.
  uint32_t symbol_count(const elf::shdr &symtab) const {
    if (symtab.entsize < sizeof(elf::sym)) return 0;
    return symtab.size / symtab.entsize;
  }
  bool symbol(const elf::shdr &symtab, uint32_t i, elf::sym &out) const {
    if (i >= symbol_count(symtab)) return false;
    return m_view.read(symtab.offset + static_cast<size_t>(i) * symtab.entsize, out);
  }
  // Symbol values are rewritten in place once resolved.
  bool set_symbol_value(const elf::shdr &symtab, uint32_t i, uint32_t value) {
    elf::sym s;
    if (!symbol(symtab, i, s)) return false;
    le32 v;
    v.set(value);
    size_t off = symtab.offset + static_cast<size_t>(i) * symtab.entsize + 4;
    __builtin_memcpy(m_base + off, &v, sizeof(v));
    return true;
  }

  // The first symbol table section; false when there is none.
  bool find_symtab(elf::shdr &out) const {
    for (unsigned i = 0; i < section_count(); i++)
      if (section(i, out) && out.type == elf::SHT_SYMTAB) return true;
    return false;
  }

 private:
  uint8_t *m_base;
  bytes m_view;
  elf::ehdr m_header{};
};

// The segment loaded from section SECTION, or null.
inline vesk_dl_segment *dl_find_segment(vesk_dl *mod, unsigned section) {
  for (vesk_dl_segment *seg = mod->segment; seg; seg = seg->next)
    if (seg->section == section) return seg;
  return nullptr;
}

}  // namespace vesk
