// Device path building, and a text form for tests and diagnostics.
#include <stdio.h>
#include <string.h>

#include "world.h"

namespace emu {

// A node is type, subtype, then a 16-bit little-endian length that counts the 4 header bytes too:
// 6 bytes of data give length 10, stored as 0a 00. So data can be at most 65531 bytes long, and
// may be null when len is 0.
std::vector<uint8_t> dp_node(uint8_t type, uint8_t subtype, const void *data, size_t len) {
  std::vector<uint8_t> n(4 + len);
  n[0] = type;
  n[1] = subtype;
  n[2] = static_cast<uint8_t>((4 + len) & 0xff);
  n[3] = static_cast<uint8_t>((4 + len) >> 8);
  if (len) memcpy(n.data() + 4, data, len);
  return n;
}

std::vector<uint8_t> dp_end() {
  return dp_node(VESK_EFI_END_DEVICE_PATH_TYPE, VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr,
                 0);
}

void dp_append(std::vector<uint8_t> *path, const std::vector<uint8_t> &node) {
  path->insert(path->end(), node.begin(), node.end());
}

// The path without its end node (paths built here end with exactly one).
std::vector<uint8_t> dp_strip_end(const std::vector<uint8_t> &path) {
  size_t i = 0;
  while (i + 4 <= path.size()) {
    size_t len = path[i + 2] | (path[i + 3] << 8);
    // The walk steps by node length, so an end-type byte inside a node's data is not mistaken for
    // the end. A length below 4 stops it as well, because 0 would never advance.
    if ((path[i] & 0x7f) == VESK_EFI_END_DEVICE_PATH_TYPE || len < 4) break;
    i += len;
  }
  return std::vector<uint8_t>(path.begin(), path.begin() + static_cast<long>(i));
}

// A file-path media node: the path in UTF-16 with "\" separators, NUL ended.
std::vector<uint8_t> dp_file_path(const std::string &path) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < path.size();) {
    // Decode UTF-8 so that non-ASCII names survive.
    uint32_t c = static_cast<uint8_t>(path[i]);
    // The lead byte gives the number of continuation bytes, and the mask below keeps its payload
    // bits. For c3 a9, extra is 1, c becomes 0xc3 & 0x1f = 3, and the loop makes it (3 << 6) |
    // 0x29 = 0xe9.
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    if (extra) c &= 0x3f >> extra;
    i++;
    // The size test keeps a sequence cut off at the end of the string from reading past it.
    for (int k = 0; k < extra && i < path.size(); k++, i++)
      c = (c << 6) | (static_cast<uint8_t>(path[i]) & 0x3f);
    if (c == '/') c = '\\';
    auto put = [&](uint32_t u) {
      data.push_back(static_cast<uint8_t>(u));
      data.push_back(static_cast<uint8_t>(u >> 8));
    };
    if (c >= 0x10000) {
      // Code points above 0xffff need a surrogate pair: 0x1f600 leaves 0xf600, which is written as
      // 0xd83d and 0xde00.
      c -= 0x10000;
      put(0xd800 | (c >> 10));
      put(0xdc00 | (c & 0x3ff));
    } else {
      put(c);
    }
  }
  data.push_back(0);
  data.push_back(0);
  return dp_node(VESK_EFI_MEDIA_DEVICE_PATH_TYPE, VESK_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE,
                 data.data(), data.size());
}

std::string device_path_text(const vesk_efi_device_path_t *dp) {
  std::string out;
  if (!dp) return out;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
  char buf[160];
  // A path carries no total size, so the node count is capped in case the end node is missing.
  for (int guard = 0; guard < 256; guard++) {
    unsigned type = p[0] & 0x7f, sub = p[1], len = p[2] | (p[3] << 8);
    if (type == VESK_EFI_END_DEVICE_PATH_TYPE || len < 4) break;
    // Offsets count from the node header, so data starts at 4. Bytes are combined one at a time
    // because fields need not be aligned.
    auto u16 = [&](int o) { return static_cast<unsigned>(p[o] | (p[o + 1] << 8)); };
    auto u32 = [&](int o) {
      return static_cast<uint32_t>(p[o] | (p[o + 1] << 8) | (p[o + 2] << 16) |
                                   (static_cast<uint32_t>(p[o + 3]) << 24));
    };
    auto u64 = [&](int o) { return u32(o) | (static_cast<uint64_t>(u32(o + 4)) << 32); };
    if (!out.empty()) out += '/';
    if (type == 2 && sub == 1 && len >= 12) {
      snprintf(buf, sizeof buf, "PciRoot(0x%x)", u32(8));
    } else if (type == 1 && sub == 1 && len >= 6) {
      // The function is stored before the device but printed after it.
      snprintf(buf, sizeof buf, "Pci(0x%x,0x%x)", p[5], p[4]);
    } else if (type == 3 && sub == 0x12 && len >= 10) {
      snprintf(buf, sizeof buf, "Sata(0x%x,0x%x,0x%x)", u16(4), u16(6), u16(8));
    } else if (type == 4 && sub == 1 && len >= 42) {
      // Signature type 2 is a GUID: its first three fields are little-endian numbers, its last
      // eight bytes print in stored order.
      if (p[41] == 2) {
        const uint8_t *g = p + 24;
        snprintf(buf, sizeof buf,
                 "HD(%u,GPT,%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X,0x%llx,0x%llx)",
                 u32(4), u32(24), u16(28), u16(30), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                 g[15], static_cast<unsigned long long>(u64(8)),
                 static_cast<unsigned long long>(u64(16)));
      } else {
        snprintf(buf, sizeof buf, "HD(%u,MBR,0x%08X,0x%llx,0x%llx)", u32(4), u32(24),
                 static_cast<unsigned long long>(u64(8)), static_cast<unsigned long long>(u64(16)));
      }
    } else if (type == 4 && sub == 4) {
      std::string s;
      for (unsigned o = 4; o + 1 < len; o += 2) {
        unsigned c = u16(static_cast<int>(o));
        if (!c) break;
        s += c < 0x80 ? static_cast<char>(c) : '?';
      }
      // The name goes straight to out because it may be longer than buf, so this branch must
      // advance p itself.
      out += s;
      p += len;
      continue;
    } else {
      snprintf(buf, sizeof buf, "Node(%u,%u,%u)", type, sub, len);
    }
    out += buf;
    p += len;
  }
  return out;
}

}  // namespace emu
