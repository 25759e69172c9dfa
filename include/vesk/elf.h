// ELF32 records as they lie in an object file. Endian-typed fields make
// them readable from any address through a vesk::bytes view.
#pragma once

#include <vesk/cpp/endian.h>

namespace vesk::elf {

// Describes the on-disk layout as plain overlays plus the constants to compare fields with. A
// reader checks ehdr, follows shoff to the shdr table, and from there reaches the sym and rel
// arrays.
enum : uint8_t {
  EI_MAG0 = 0,
  EI_CLASS = 4,
  EI_DATA = 5,
  EI_VERSION = 6,
  EI_NIDENT = 16,
  ELFCLASS32 = 1,
  ELFDATA2LSB = 1,
  EV_CURRENT = 1,
};

enum : uint16_t {
  ET_REL = 1,
  ET_EXEC = 2,
  EM_386 = 3,
  SHN_UNDEF = 0,
  // Indexes from here up are markers such as SHN_ABS, not positions in the section table, so test
  // for them before indexing.
  SHN_LORESERVE = 0xff00,
  SHN_ABS = 0xfff1,
  SHN_COMMON = 0xfff2,
};

enum : uint32_t {
  SHT_NULL = 0,
  SHT_PROGBITS = 1,
  SHT_SYMTAB = 2,
  SHT_STRTAB = 3,
  // Occupies no file bytes, so its size says nothing about file data.
  SHT_NOBITS = 8,
  SHT_REL = 9,
  SHF_WRITE = 1,
  SHF_ALLOC = 2,
  SHF_EXECINSTR = 4,
};

enum : uint8_t {
  STT_NOTYPE = 0,
  STT_OBJECT = 1,
  STT_FUNC = 2,
  STT_SECTION = 3,
  STT_FILE = 4,
  STB_LOCAL = 0,
  STB_GLOBAL = 1,
  STB_WEAK = 2,
};

enum : uint8_t {
  R_386_NONE = 0,
  R_386_32 = 1,
  R_386_PC32 = 2,
};

struct ehdr {
  uint8_t ident[EI_NIDENT];
  le16 type;
  le16 machine;
  le32 version;
  le32 entry;
  le32 phoff;
  le32 shoff;
  le32 flags;
  le16 ehsize;
  le16 phentsize;
  le16 phnum;
  le16 shentsize;
  le16 shnum;
  le16 shstrndx;
};
static_assert(sizeof(ehdr) == 52);

struct shdr {
  le32 name;
  le32 type;
  le32 flags;
  le32 addr;
  le32 offset;
  le32 size;
  le32 link;
  le32 info;
  le32 addralign;
  le32 entsize;
};
static_assert(sizeof(shdr) == 40);

struct sym {
  le32 name;
  le32 value;
  le32 size;
  uint8_t info;
  uint8_t other;
  le16 shndx;

  // An info of 0x12 gives type 2 (STT_FUNC) and bind 1 (STB_GLOBAL).
  uint8_t type() const { return info & 0xf; }
  uint8_t bind() const { return info >> 4; }
};
static_assert(sizeof(sym) == 16);

// Has no addend field; the addend is the value already stored at offset.
struct rel {
  le32 offset;
  le32 info;

  // An info of 0x502 gives symbol 5 and type 2 (R_386_PC32).
  uint32_t symbol() const { return info >> 8; }
  uint8_t type() const { return info & 0xff; }
};
static_assert(sizeof(rel) == 8);

}  // namespace vesk::elf
