/*
 * Packs module objects into one little-endian archive and splits such an archive up again.
 * Building appends header and object in turn and fills in the total size at the end; parsing
 * checks the archive header first and then hops from object to object by their stored sizes.
 */
#include "modarchive.h"

#include <string.h>
#include <vesk/cpp/endian.h>

namespace vesk::util {

namespace {

// Overwrites four bytes that must already exist; it does not grow the vector.
void put32(std::vector<uint8_t> &out, size_t off, uint32_t v) {
  le32 e;
  e.set(v);
  memcpy(out.data() + off, &e, sizeof(e));
}

}  // namespace

std::vector<uint8_t> mod_archive_build(const std::vector<std::vector<uint8_t>> &objects) {
  std::vector<uint8_t> out(MOD_ARCHIVE_HEADER_SIZE, 0);
  memcpy(out.data(), "mimg", 4);
  put32(out, 4, MOD_ARCHIVE_HEADER_SIZE);
  for (const std::vector<uint8_t> &obj : objects) {
    size_t at = out.size();
    // The type byte and the seven unused bytes stay zero.
    out.resize(at + MOD_OBJECT_HEADER_SIZE, 0);
    out[at] = MOD_TYPE_ELF;
    put32(out, at + 8, static_cast<uint32_t>(MOD_OBJECT_HEADER_SIZE + obj.size()));
    out.insert(out.end(), obj.begin(), obj.end());
  }
  // Known only now: one object of 100 bytes gives 12 + 12 + 100 = 124.
  put32(out, 8, static_cast<uint32_t>(out.size()));
  return out;
}

bool mod_archive_parse(vesk::bytes area, std::vector<mod_archive_entry> *out, std::string *error) {
  out->clear();
  le32 offset, size;
  if (!area.contains(0, 4) || memcmp(area.data(), "mimg", 4) != 0 || !area.read(4, offset) ||
      !area.read(8, size)) {
    *error = "no module archive (magic \"mimg\" missing)";
    return false;
  }
  if (size > area.size() || offset > size) {
    *error = "module archive larger than its section";
    return false;
  }
  // The area may be longer than the archive; what follows the stated size is ignored.
  vesk::bytes all = area.subspan(0, size);
  for (size_t pos = offset; pos < all.size();) {
    uint8_t type = all[pos];
    le32 objsize;
    // The minimum size also keeps the loop moving, since a size of 0 would never advance pos.
    if (!all.read(pos + 8, objsize) || objsize < MOD_OBJECT_HEADER_SIZE ||
        !all.contains(pos, objsize)) {
      *error = "object header at offset " + std::to_string(pos) + " runs past the archive";
      return false;
    }
    out->push_back(
        {type, all.subspan(pos + MOD_OBJECT_HEADER_SIZE, objsize - MOD_OBJECT_HEADER_SIZE)});
    pos += objsize;
  }
  return true;
}

}  // namespace vesk::util
