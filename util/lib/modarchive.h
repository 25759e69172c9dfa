// The module archive of the image's "mods" section: a "mimg" header
// (magic, offset of the first object, total size) and objects back to back,
// each behind a 12-byte header (type, 7 unused bytes, size with header).
#pragma once

#include <stdint.h>
#include <vesk/cpp/bytes.h>

#include <string>
#include <vector>

namespace vesk::util {

constexpr uint32_t MOD_ARCHIVE_HEADER_SIZE = 12;
constexpr uint32_t MOD_OBJECT_HEADER_SIZE = 12;
constexpr uint8_t MOD_TYPE_ELF = 0;

// The archive holding OBJECTS (ELF modules) in the given order.
std::vector<uint8_t> mod_archive_build(const std::vector<std::vector<uint8_t>> &objects);

struct mod_archive_entry {
  uint8_t type;
  vesk::bytes object;  // the object's bytes, header excluded
};

// Splits an archive into its objects. False with a message when the magic
// is wrong or a header or an object runs past the archive's end.
bool mod_archive_parse(vesk::bytes area, std::vector<mod_archive_entry> *out, std::string *error);

}  // namespace vesk::util
