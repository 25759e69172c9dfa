// PE32 images for 32-bit UEFI: writing one from laid-out sections, and
// finding sections in one (the simulator reads the "mods" area this way).
#pragma once

#include <stdint.h>
#include <vesk/cpp/bytes.h>
#include <vesk/cpp/endian.h>

#include <string>
#include <vector>

namespace vesk::util {

namespace pe {

constexpr uint32_t DOS_HEADER_SIZE = 0x80;  // the PE signature follows at 0x80
constexpr uint32_t SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t FILE_ALIGNMENT = 0x200;
constexpr uint16_t MACHINE_I386 = 0x14c;
constexpr uint16_t OPTIONAL_MAGIC_PE32 = 0x10b;
constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr unsigned DIRECTORY_BASERELOC = 5;
constexpr unsigned DIRECTORY_COUNT = 16;
constexpr uint16_t REL_BASED_ABSOLUTE = 0;
constexpr uint16_t REL_BASED_HIGHLOW = 3;

// COFF file header characteristics.
constexpr uint16_t FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr uint16_t FILE_LINE_NUMS_STRIPPED = 0x0004;
constexpr uint16_t FILE_LOCAL_SYMS_STRIPPED = 0x0008;
constexpr uint16_t FILE_32BIT_MACHINE = 0x0100;
constexpr uint16_t FILE_DEBUG_STRIPPED = 0x0200;
constexpr uint16_t DLL_DYNAMIC_BASE = 0x0040;

// Section characteristics.
constexpr uint32_t SCN_CNT_CODE = 0x00000020;
constexpr uint32_t SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t SCN_MEM_READ = 0x40000000;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

struct file_header {
  le16 machine;
  le16 number_of_sections;
  le32 time_date_stamp;
  le32 pointer_to_symbol_table;
  le32 number_of_symbols;
  le16 size_of_optional_header;
  le16 characteristics;
};
static_assert(sizeof(file_header) == 20);

struct data_directory {
  le32 virtual_address;
  le32 size;
};

struct optional_header32 {
  le16 magic;
  uint8_t major_linker_version;
  uint8_t minor_linker_version;
  le32 size_of_code;
  le32 size_of_initialized_data;
  le32 size_of_uninitialized_data;
  le32 address_of_entry_point;
  le32 base_of_code;
  le32 base_of_data;
  le32 image_base;
  le32 section_alignment;
  le32 file_alignment;
  le16 major_operating_system_version;
  le16 minor_operating_system_version;
  le16 major_image_version;
  le16 minor_image_version;
  le16 major_subsystem_version;
  le16 minor_subsystem_version;
  le32 win32_version_value;
  le32 size_of_image;
  le32 size_of_headers;
  le32 checksum;
  le16 subsystem;
  le16 dll_characteristics;
  le32 size_of_stack_reserve;
  le32 size_of_stack_commit;
  le32 size_of_heap_reserve;
  le32 size_of_heap_commit;
  le32 loader_flags;
  le32 number_of_rva_and_sizes;
  data_directory directories[DIRECTORY_COUNT];
};
static_assert(sizeof(optional_header32) == 224);

struct section_header {
  char name[8];
  le32 virtual_size;
  le32 virtual_address;
  le32 size_of_raw_data;
  le32 pointer_to_raw_data;
  le32 pointer_to_relocations;
  le32 pointer_to_linenumbers;
  le16 number_of_relocations;
  le16 number_of_linenumbers;
  le32 characteristics;
};
static_assert(sizeof(section_header) == 40);

}  // namespace pe

// One section of an image to write. DATA holds the initialised bytes (it
// may be shorter than VIRTUAL_SIZE; the rest is zero when loaded).
struct pe_output_section {
  std::string name;  // at most 8 bytes
  uint32_t virtual_address;
  uint32_t virtual_size;
  std::vector<uint8_t> data;
  uint32_t characteristics;
};

struct pe_image_spec {
  uint32_t entry;                           // RVA of the entry point
  std::vector<pe_output_section> sections;  // ascending, section-aligned
  std::vector<uint32_t> highlow_relocs;     // RVAs of 32-bit absolute words
};

// Writes a PE32 EFI application with image base 0 and a ".reloc" section
// after the given ones. False with a message when the sections overlap,
// are not section-aligned or do not leave room for the headers.
bool pe_write_image(const pe_image_spec &conf, std::vector<uint8_t> *out, std::string *error);

// A section as it lies in an image file.
struct pe_section_view {
  std::string name;
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t characteristics;
  vesk::bytes raw;  // its bytes in the file (at most virtual_size of them)
};

// Every section of the PE image IMAGE (a whole file). False with a message
// when the headers or a section's raw data lie outside it.
bool pe_read_sections(vesk::bytes image, std::vector<pe_section_view> *out, std::string *error);
// The first section named NAME; false when absent or the image is malformed.
bool pe_find_section(vesk::bytes image, const char *name, pe_section_view *out);
// The image as a loader lays it out in memory before relocation: the
// headers and every section at its RVA, zero-filled to SizeOfImage.
bool pe_layout_image(vesk::bytes image, std::vector<uint8_t> *memory, std::string *error);

}  // namespace vesk::util
