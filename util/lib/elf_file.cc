/*
 * Reads 32-bit little-endian i386 ELF files from memory and checks offsets against the data before
 * using them. Opening a file validates its header, loads the section headers and resolves their
 * names; it must succeed before sections, symbols or relocations are asked for. Those queries work
 * on the stored section list and on ranges of the original data. The module reader builds on them
 * to extract a module's name and dependencies. Failures are reported as false with a message in
 * the error string.
 */
#include "elf_file.h"

#include <string.h>

namespace vesk::util {

namespace {

// The NUL-terminated string at OFF of TAB, or false when it runs outside.
bool string_at(vesk::bytes tab, uint32_t off, std::string *out) {
  if (off >= tab.size()) return false;
  // The search covers only the rest of the table: at offset 8 of a 10-byte table it looks at two
  // bytes. A string whose NUL lies beyond the end is refused, so the assignment below cannot read
  // past it.
  const void *end = memchr(tab.data() + off, 0, tab.size() - off);
  if (!end) return false;
  *out = reinterpret_cast<const char *>(tab.data() + off);
  return true;
}

}  // namespace

bool elf_file::open(vesk::bytes data, std::string *error) {
  m_data = data;
  // The same object can be opened again without keeping old sections.
  m_sections.clear();
  if (!data.read(0, m_header)) {
    *error = "ELF header smaller than expected";
    return false;
  }
  const uint8_t *id = m_header.ident;
  if (memcmp(id,
             "\x7f"
             "ELF",
             4) != 0 ||
      id[elf::EI_VERSION] != elf::EV_CURRENT || m_header.version != elf::EV_CURRENT) {
    *error = "not an ELF file";
    return false;
  }
  if (id[elf::EI_CLASS] != elf::ELFCLASS32 || id[elf::EI_DATA] != elf::ELFDATA2LSB ||
      m_header.machine != elf::EM_386) {
    *error = "not a 32-bit little-endian i386 ELF file";
    return false;
  }
  // Computed in 64 bits so that large values cannot wrap: an offset of 0xfffffff0 plus one 40-byte
  // entry gives 0x100000018, not 0x18, and fails the size check.
  uint64_t table_end = uint64_t{m_header.shoff} + uint64_t{m_header.shentsize} * m_header.shnum;
  if (m_header.shnum == 0 || m_header.shentsize < sizeof(elf::shdr) || table_end > data.size()) {
    *error = "section header table outside the file";
    return false;
  }
  for (unsigned i = 0; i < m_header.shnum; i++) {
    elf_section s{i, {}, {}};
    // The result needs no check, since the table was shown to fit and each entry is at least as
    // large as the structure read. Entries may be larger, hence the stride from the header.
    data.read(m_header.shoff + size_t{i} * m_header.shentsize, s.hdr);
    // A NOBITS section takes no space in the file, so its offset and size are not checked here,
    // and contents returns nothing for it.
    if (s.hdr.type != elf::SHT_NOBITS && !data.contains(s.hdr.offset, s.hdr.size)) {
      *error = "section " + std::to_string(i) + " lies outside the file";
      return false;
    }
    m_sections.push_back(s);
  }
  if (m_header.shstrndx >= m_sections.size()) {
    *error = "section name table index out of range";
    return false;
  }
  vesk::bytes names = contents(m_sections[m_header.shstrndx]);
  // Names need a second pass because the string table may come after the sections that use it.
  for (elf_section &s : m_sections)
    if (!string_at(names, s.hdr.name, &s.name)) {
      *error = "name of section " + std::to_string(s.index) + " outside its string table";
      return false;
    }
  return true;
}

// Returns the first match. The pointer refers to the stored list and is valid until the file is
// opened again.
const elf_section *elf_file::find(const std::string &name) const {
  for (const elf_section &s : m_sections)
    if (s.name == name) return &s;
  return nullptr;
}

vesk::bytes elf_file::contents(const elf_section &s) const {
  if (s.hdr.type == elf::SHT_NOBITS) return {};
  return m_data.subspan(s.hdr.offset, s.hdr.size);
}

bool elf_file::symbols(std::vector<elf_symbol> *out, std::string *error) const {
  out->clear();
  const elf_section *symtab = nullptr;
  for (const elf_section &s : m_sections)
    if (s.hdr.type == elf::SHT_SYMTAB) {
      symtab = &s;
      break;
    }
  if (!symtab) {
    *error = "no symbol table";
    return false;
  }
  // This also refuses an entry size of zero, with which the loop below would never advance.
  if (symtab->hdr.entsize < sizeof(elf::sym) || symtab->hdr.link >= m_sections.size()) {
    *error = "malformed symbol table";
    return false;
  }
  vesk::bytes syms = contents(*symtab), strtab = contents(m_sections[symtab->hdr.link]);
  // An incomplete entry at the end is ignored.
  for (size_t off = 0; off + symtab->hdr.entsize <= syms.size(); off += symtab->hdr.entsize) {
    elf_symbol s;
    syms.read(off, s.sym);
    // Name offset zero means an unnamed symbol, which keeps its empty name.
    if (s.sym.name && !string_at(strtab, s.sym.name, &s.name)) {
      *error = "symbol name outside its string table";
      return false;
    }
    out->push_back(s);
  }
  return true;
}

std::vector<elf::rel> elf_file::relocations(const elf_section &s) const {
  std::vector<elf::rel> out;
  vesk::bytes data = contents(s);
  for (size_t off = 0; off + sizeof(elf::rel) <= data.size(); off += sizeof(elf::rel)) {
    elf::rel r{};
    data.read(off, r);
    out.push_back(r);
  }
  return out;
}

bool read_module_info(vesk::bytes object, module_object_info *out, std::string *error) {
  elf_file elf;
  if (!elf.open(object, error)) return false;
  if (elf.header().type != elf::ET_REL) {
    *error = "not a relocatable object";
    return false;
  }
  const elf_section *modname = elf.find(".modname");
  if (!modname) {
    *error = "no module name found";
    return false;
  }
  vesk::bytes name = elf.contents(*modname);
  // The name ends at the first NUL, or with the section when there is none.
  const void *nul = memchr(name.data(), 0, name.size());
  out->name.assign(reinterpret_cast<const char *>(name.data()),
                   nul ? static_cast<const uint8_t *>(nul) - name.data() : name.size());
  if (out->name.empty()) {
    *error = "empty module name";
    return false;
  }
  out->deps.clear();
  // All sections of this name contribute, so the list is walked instead of using find, which stops
  // at the first.
  for (const elf_section &s : elf.sections()) {
    if (s.name != ".moddeps") continue;
    vesk::bytes deps = elf.contents(s);
    size_t pos = 0;
    // The names lie one after another: for "a\0b\0" the position goes from 0 to 2 to 4 and the
    // loop ends. An empty name also ends it, and a last name without a NUL runs to the end of the
    // section.
    while (pos < deps.size() && deps[pos]) {
      const void *end = memchr(deps.data() + pos, 0, deps.size() - pos);
      size_t len =
          end ? static_cast<const uint8_t *>(end) - (deps.data() + pos) : deps.size() - pos;
      out->deps.emplace_back(reinterpret_cast<const char *>(deps.data() + pos), len);
      pos += len + 1;
    }
  }
  return true;
}

}  // namespace vesk::util
