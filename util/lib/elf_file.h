// Reading ELF32 i386 files on the host: the kernel image and module objects.
// Everything is validated when the file is opened, so later accessors only
// hand out ranges that lie inside the file.
#pragma once

#include <stdint.h>
#include <vesk/cpp/bytes.h>
#include <vesk/elf.h>

#include <string>
#include <vector>

namespace vesk::util {

struct elf_section {
  unsigned index;
  std::string name;
  elf::shdr hdr;
};

struct elf_symbol {
  std::string name;
  elf::sym sym;
};

class elf_file {
 public:
  // Parses DATA (which must outlive the object) as an ELF32 little-endian
  // i386 file. False with a message in *error when it is not one or when a
  // header, a section or a section name lies outside the file.
  bool open(vesk::bytes data, std::string *error);

  const elf::ehdr &header() const { return m_header; }
  const std::vector<elf_section> &sections() const { return m_sections; }
  // The first section of that name, or null.
  const elf_section *find(const std::string &name) const;
  // The section's bytes in the file (empty for NOBITS sections).
  vesk::bytes contents(const elf_section &s) const;

  // Symbols of the first symbol table. False with a message when there is
  // none or it is malformed.
  bool symbols(std::vector<elf_symbol> *out, std::string *error) const;
  // Entries of a REL section.
  std::vector<elf::rel> relocations(const elf_section &s) const;

 private:
  vesk::bytes m_data;
  elf::ehdr m_header{};
  std::vector<elf_section> m_sections;
};

// What the image builder needs to know of a module object.
struct module_object_info {
  std::string name;               // .modname
  std::vector<std::string> deps;  // .moddeps, in order
};

// Reads the name and dependencies of a relocatable module object. False
// with a message when it is no such object or has no name.
bool read_module_info(vesk::bytes object, module_object_info *out, std::string *error);

}  // namespace vesk::util
