// i386 relocations of a module being linked.
#include <vesk/dl.h>
#include <vesk/err.h>

#include "dl_object.h"

using namespace vesk;

vesk_err_t vesk_arch_dl_relocate_symbols(vesk_dl *mod, void *ehdr, vesk_size_t size) {
  dl_object obj(ehdr, size);
  elf::shdr symtab;
  if (!obj.find_symtab(symtab)) return vesk_error(VESK_ERR_BAD_MODULE, "no symtab found");

  for (unsigned i = 0; i < obj.section_count(); i++) {
    elf::shdr s;
    if (!obj.section(i, s)) return vesk_error(VESK_ERR_BAD_OS, "ELF sections outside core");
    if (s.type != elf::SHT_REL) continue;
    // Whole entries, patching a section of this object: anything else is
    // damage that would leave code unrelocated.
    if (s.size % sizeof(elf::rel) || s.info == 0 || s.info >= obj.section_count())
      return vesk_error(VESK_ERR_BAD_MODULE, "invalid relocation section %u", i);
    vesk_dl_segment *seg = dl_find_segment(mod, s.info);
    if (!seg) continue;
    bytes rels;
    if (!obj.contents(s, rels)) return vesk_error(VESK_ERR_BAD_OS, "ELF sections outside core");

    for (size_t off = 0; off + sizeof(elf::rel) <= rels.size(); off += sizeof(elf::rel)) {
      elf::rel r;
      rels.read(off, r);
      uint32_t where = r.offset;
      if (where > seg->size || seg->size - where < 4)
        return vesk_error(VESK_ERR_BAD_MODULE, "reloc offset is out of the segment");
      elf::sym sym;
      if (!obj.symbol(symtab, r.symbol(), sym))
        return vesk_error(VESK_ERR_BAD_MODULE, "reloc symbol `%u' is out of the symbol table",
                          r.symbol());

      // Every symbol but the null one resolved to a place in memory; one
      // that got none (a section without a segment, a name of another
      // kind) stands at 0, and patching with it would point near address 0.
      if (r.type() != elf::R_386_NONE && r.symbol() != 0 && sym.value == 0)
        return vesk_error(VESK_ERR_BAD_MODULE, "reloc symbol `%u' is in no loaded section",
                          r.symbol());

      uint8_t *addr = static_cast<uint8_t *>(seg->addr) + where;
      uint32_t word;
      __builtin_memcpy(&word, addr, sizeof(word));
      switch (r.type()) {
        case elf::R_386_NONE:
          continue;
        case elf::R_386_32:
          word += sym.value;
          break;
        case elf::R_386_PC32:
          word += sym.value - static_cast<uint32_t>(reinterpret_cast<vesk_addr_t>(addr));
          break;
        default:
          // Patching a word whose meaning is unknown would corrupt the module.
          return vesk_error(VESK_ERR_BAD_MODULE, "unknown relocation type `%d'", r.type());
      }
      __builtin_memcpy(addr, &word, sizeof(word));
    }
  }
  return VESK_ERR_NONE;
}
