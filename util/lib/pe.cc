/*
 * Writes 32-bit EFI images in PE format, and reads PE files back as section views or as the memory
 * picture a loader would make. The writer checks the sections, appends a .reloc section built from
 * the relocation addresses, fixes the file layout, and then fills in headers and data at the
 * computed offsets. Reading rests on pe_read_sections(), which checks the header chain and the
 * section data against the file; finding a section and laying out an image both start from its
 * result.
 */
#include "pe.h"

#include <string.h>

#include <algorithm>

namespace vesk::util {

namespace {

// A must be a power of two: 0x1201 aligned to 0x200 gives 0x1400.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

template <typename T>
void put(std::vector<uint8_t> &out, size_t off, const T &v) {
  memcpy(out.data() + off, &v, sizeof(T));
}

// Base relocation blocks: one per 4 KiB page, entries padded to 4 bytes.
std::vector<uint8_t> build_relocs(std::vector<uint32_t> rvas) {
  // Sorting brings the addresses of a page together. Duplicates must go, because a loader would
  // add the load offset to the same word twice.
  std::sort(rvas.begin(), rvas.end());
  rvas.erase(std::unique(rvas.begin(), rvas.end()), rvas.end());
  std::vector<uint8_t> out;
  size_t i = 0;
  // The body runs at least once, which is what produces the block for an empty list.
  do {
    uint32_t page = rvas.empty() ? 0 : rvas[i] & ~0xfffu;
    std::vector<uint16_t> entries;
    for (; i < rvas.size() && (rvas[i] & ~0xfffu) == page; i++)
      entries.push_back(static_cast<uint16_t>((pe::REL_BASED_HIGHLOW << 12) | (rvas[i] & 0xfff)));
    // An image without relocations still gets one (empty) block, so the
    // directory exists and the firmware knows the image may be moved.
    if (entries.size() % 2 || entries.empty()) entries.push_back(pe::REL_BASED_ABSOLUTE << 12);
    // Has an effect only for the empty list, where the line above added one entry and a second is
    // needed for 4-byte alignment. That block is 8 + 2 * 2 = 12 bytes long.
    if (entries.size() % 2) entries.push_back(pe::REL_BASED_ABSOLUTE << 12);
    size_t at = out.size();
    out.resize(at + 8 + 2 * entries.size());
    le32 v;
    v.set(page);
    put(out, at, v);
    v.set(static_cast<uint32_t>(8 + 2 * entries.size()));
    put(out, at + 4, v);
    for (size_t k = 0; k < entries.size(); k++) {
      le16 e;
      e.set(entries[k]);
      put(out, at + 8 + 2 * k, e);
    }
  } while (i < rvas.size());
  return out;
}

}  // namespace

bool pe_write_image(const pe_image_spec &conf, std::vector<uint8_t> *out, std::string *error) {
  std::vector<pe_output_section> sections = conf.sections;
  uint32_t next_va = 0;
  for (const pe_output_section &s : sections) {
    // Exactly 8 bytes are allowed; such a name fills its field and has no terminating zero.
    if (s.name.size() > 8) {
      *error = "section name " + s.name + " is longer than 8 bytes";
      return false;
    }
    // Sections must come in ascending address order, since next_va is the end of the previous one
    // rounded up to the alignment.
    if (s.virtual_address % pe::SECTION_ALIGNMENT || s.virtual_address < next_va) {
      *error = "section " + s.name + " is not page aligned or overlaps the one before";
      return false;
    }
    if (s.data.size() > s.virtual_size) {
      *error = "section " + s.name + " holds more data than its size";
      return false;
    }
    next_va = align_up(s.virtual_address + s.virtual_size, pe::SECTION_ALIGNMENT);
  }
  std::vector<uint8_t> relocs = build_relocs(conf.highlow_relocs);
  // Appended last, so it lies behind the caller's sections, and sections.back() finds it for the
  // directory entry below.
  sections.push_back({".reloc", next_va, static_cast<uint32_t>(relocs.size()), relocs,
                      pe::SCN_CNT_INITIALIZED_DATA | pe::SCN_MEM_DISCARDABLE | pe::SCN_MEM_READ});
  uint32_t size_of_image =
      align_up(next_va + static_cast<uint32_t>(relocs.size()), pe::SECTION_ALIGNMENT);

  // Computed after .reloc was added, because its section header takes room too.
  uint32_t headers_end = pe::DOS_HEADER_SIZE + 4 + sizeof(pe::file_header) +
                         sizeof(pe::optional_header32) +
                         static_cast<uint32_t>(sections.size() * sizeof(pe::section_header));
  uint32_t size_of_headers = align_up(headers_end, pe::FILE_ALIGNMENT);
  // The headers are mapped at address 0 and must end before the first section. A spec without
  // sections also fails here, since .reloc would then start at 0.
  if (size_of_headers > sections.front().virtual_address) {
    *error = "no room for the PE headers in front of the first section";
    return false;
  }

  // File layout: headers, then each section's data padded to the file alignment.
  std::vector<uint32_t> raw_offsets;
  uint32_t file_size = size_of_headers;
  for (const pe_output_section &s : sections) {
    // A section without data gets offset 0 and takes no room in the file.
    raw_offsets.push_back(s.data.empty() ? 0 : file_size);
    file_size += align_up(static_cast<uint32_t>(s.data.size()), pe::FILE_ALIGNMENT);
  }
  // Zero filling supplies the padding and the header bytes that are not set below.
  out->assign(file_size, 0);

  (*out)[0] = 'M';
  (*out)[1] = 'Z';
  le32 lfanew;
  lfanew.set(pe::DOS_HEADER_SIZE);
  // Offset 0x3c of the DOS header holds the position of the PE signature.
  put(*out, 0x3c, lfanew);
  memcpy(out->data() + pe::DOS_HEADER_SIZE, "PE\0\0", 4);

  pe::file_header fh{};
  fh.machine.set(pe::MACHINE_I386);
  fh.number_of_sections.set(static_cast<uint16_t>(sections.size()));
  fh.size_of_optional_header.set(sizeof(pe::optional_header32));
  fh.characteristics.set(pe::FILE_EXECUTABLE_IMAGE | pe::FILE_LINE_NUMS_STRIPPED |
                         pe::FILE_LOCAL_SYMS_STRIPPED | pe::FILE_32BIT_MACHINE |
                         pe::FILE_DEBUG_STRIPPED);
  put(*out, pe::DOS_HEADER_SIZE + 4, fh);

  pe::optional_header32 oh{};
  oh.magic.set(pe::OPTIONAL_MAGIC_PE32);
  uint32_t code = 0, data = 0, bss = 0, base_of_code = 0, base_of_data = 0;
  for (const pe_output_section &s : sections) {
    uint32_t raw = align_up(static_cast<uint32_t>(s.data.size()), pe::FILE_ALIGNMENT);
    if (s.characteristics & pe::SCN_CNT_CODE) {
      code += raw;
      // Zero can mean "not set yet", because the header check above rules out a section at address
      // 0.
      if (!base_of_code) base_of_code = s.virtual_address;
    } else {
      if (s.characteristics & pe::SCN_CNT_INITIALIZED_DATA) data += raw;
      // Such a section may have no file data, so its size in memory is counted instead.
      if (s.characteristics & pe::SCN_CNT_UNINITIALIZED_DATA)
        bss += align_up(s.virtual_size, pe::FILE_ALIGNMENT);
      if (!base_of_data) base_of_data = s.virtual_address;
    }
  }
  oh.size_of_code.set(code);
  oh.size_of_initialized_data.set(data);
  oh.size_of_uninitialized_data.set(bss);
  oh.address_of_entry_point.set(conf.entry);
  oh.base_of_code.set(base_of_code);
  oh.base_of_data.set(base_of_data);
  // With a base of 0, the amount a loader adds at each relocation is the load address itself.
  oh.image_base.set(0);
  oh.section_alignment.set(pe::SECTION_ALIGNMENT);
  oh.file_alignment.set(pe::FILE_ALIGNMENT);
  oh.size_of_image.set(size_of_image);
  oh.size_of_headers.set(size_of_headers);
  oh.subsystem.set(pe::SUBSYSTEM_EFI_APPLICATION);
  oh.dll_characteristics.set(pe::DLL_DYNAMIC_BASE);
  oh.number_of_rva_and_sizes.set(pe::DIRECTORY_COUNT);
  oh.directories[pe::DIRECTORY_BASERELOC].virtual_address.set(sections.back().virtual_address);
  oh.directories[pe::DIRECTORY_BASERELOC].size.set(static_cast<uint32_t>(relocs.size()));
  size_t at = pe::DOS_HEADER_SIZE + 4 + sizeof(fh);
  put(*out, at, oh);
  at += sizeof(oh);

  for (size_t i = 0; i < sections.size(); i++, at += sizeof(pe::section_header)) {
    const pe_output_section &s = sections[i];
    pe::section_header sh{};
    // The header starts out zeroed, so a shorter name is padded with zeros.
    memcpy(sh.name, s.name.data(), s.name.size());
    sh.virtual_size.set(s.virtual_size);
    sh.virtual_address.set(s.virtual_address);
    // The file size is rounded up while virtual_size stays exact, which lets a reader tell data
    // from padding.
    sh.size_of_raw_data.set(align_up(static_cast<uint32_t>(s.data.size()), pe::FILE_ALIGNMENT));
    sh.pointer_to_raw_data.set(raw_offsets[i]);
    sh.characteristics.set(s.characteristics);
    put(*out, at, sh);
    if (!s.data.empty()) memcpy(out->data() + raw_offsets[i], s.data.data(), s.data.size());
  }
  return true;
}

// On failure *out may hold the sections read before the bad one.
bool pe_read_sections(vesk::bytes image, std::vector<pe_section_view> *out, std::string *error) {
  out->clear();
  uint32_t lfanew = 0;
  if (image.size() < 2 || image[0] != 'M' || image[1] != 'Z' || !image.read(0x3c, lfanew)) {
    *error = "no DOS header";
    return false;
  }
  pe::file_header fh;
  if (!image.contains(lfanew, 4) || memcmp(image.data() + lfanew, "PE\0\0", 4) != 0 ||
      !image.read(size_t{lfanew} + 4, fh)) {
    *error = "no PE header";
    return false;
  }
  // The table's place follows from the stated size of the optional header, not from a struct's
  // size, so files with another optional header can be read too.
  size_t table = size_t{lfanew} + 4 + sizeof(fh) + fh.size_of_optional_header;
  for (unsigned i = 0; i < fh.number_of_sections; i++) {
    pe::section_header sh;
    if (!image.read(table + i * sizeof(sh), sh)) {
      *error = "section table outside the file";
      return false;
    }
    pe_section_view v;
    // strnlen stops at 8 characters for names without a terminating zero.
    v.name.assign(sh.name, strnlen(sh.name, sizeof(sh.name)));
    v.virtual_address = sh.virtual_address;
    v.virtual_size = sh.virtual_size;
    v.characteristics = sh.characteristics;
    uint32_t raw_size = sh.size_of_raw_data;
    // Cuts off the file padding: 0x1234 bytes stored as 0x1400 give a view of 0x1234. A virtual
    // size of 0 leaves the raw size as it is.
    if (sh.virtual_size) raw_size = std::min<uint32_t>(raw_size, sh.virtual_size);
    if (raw_size && !image.contains(sh.pointer_to_raw_data, raw_size)) {
      *error = "data of section " + v.name + " outside the file";
      return false;
    }
    v.raw = image.subspan(sh.pointer_to_raw_data, raw_size);
    out->push_back(v);
  }
  return true;
}

// The first section of that name wins. False means either that there is none or that the image
// could not be read.
bool pe_find_section(vesk::bytes image, const char *name, pe_section_view *out) {
  std::vector<pe_section_view> sections;
  std::string error;
  if (!pe_read_sections(image, &sections, &error)) return false;
  for (const pe_section_view &s : sections)
    if (s.name == name) {
      *out = s;
      return true;
    }
  return false;
}

// Copies headers and sections to their virtual addresses, with the gaps and the unstored tail of a
// section left zero. Relocations are not applied.
bool pe_layout_image(vesk::bytes image, std::vector<uint8_t> *memory, std::string *error) {
  std::vector<pe_section_view> sections;
  if (!pe_read_sections(image, &sections, error)) return false;
  uint32_t lfanew = 0;
  // The result needs no test, since pe_read_sections() has already read this field.
  image.read(0x3c, lfanew);
  pe::optional_header32 oh;
  if (!image.read(size_t{lfanew} + 4 + sizeof(pe::file_header), oh) ||
      oh.magic != pe::OPTIONAL_MAGIC_PE32) {
    *error = "no PE32 optional header";
    return false;
  }
  uint32_t headers = std::min<uint32_t>(oh.size_of_headers, static_cast<uint32_t>(image.size()));
  // At least as large as the headers, so the copy below fits even when the stated image size is
  // smaller.
  memory->assign(std::max<uint32_t>(oh.size_of_image, headers), 0);
  memcpy(memory->data(), image.data(), headers);
  for (const pe_section_view &s : sections) {
    // Added in 64 bits so that a high address cannot wrap around. The raw size matters when
    // virtual_size is 0, where the view keeps its full length.
    if (uint64_t{s.virtual_address} + std::max<uint32_t>(s.virtual_size, s.raw.size()) >
        memory->size()) {
      *error = "section " + s.name + " lies beyond SizeOfImage";
      return false;
    }
    if (!s.raw.empty()) memcpy(memory->data() + s.virtual_address, s.raw.data(), s.raw.size());
  }
  return true;
}

}  // namespace vesk::util
