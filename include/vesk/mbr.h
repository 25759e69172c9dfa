// The master boot record: what the PC and GPT maps read and gptsync writes.
#pragma once

#include <vesk/cpp/endian.h>

namespace vesk {

struct mbr_entry {
  uint8_t flag;  // 0x80: active
  uint8_t start_chs[3];
  uint8_t type;
  uint8_t end_chs[3];
  le32 start;  // relative to the table's base
  le32 length;
};
static_assert(sizeof(mbr_entry) == 16);

struct mbr {
  uint8_t code[446];
  mbr_entry entries[4];
  le16 signature;
};
static_assert(sizeof(mbr) == 512);

constexpr uint16_t MBR_SIGNATURE = 0xaa55;
constexpr uint8_t MBR_TYPE_GPT_PROTECTIVE = 0xee;
constexpr uint8_t MBR_FLAG_ACTIVE = 0x80;

}  // namespace vesk
