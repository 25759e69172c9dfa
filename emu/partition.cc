// The firmware's own partition driver: MBR (with extended and logical
// partitions) and GPT tables become child handles with hard-drive nodes.
#include <string.h>

#include "world.h"

namespace emu {
namespace {

// Turns the partition table of one disk into child block devices. partitions_scan reads block 0
// and requires the 0x55 0xaa signature, then takes the GPT path if one of the four entries has
// type 0xee and the MBR path otherwise. Both paths check each entry against the disk's bounds,
// build its device path node with hd_node and register it through add_child. Start blocks are
// absolute on the disk throughout, even for logical partitions.
constexpr unsigned MAX_LOGICAL = 128;  // bounds a looping EBR chain

uint32_t le32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t *p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// The structure is zeroed first, so a 4-byte MBR signature leaves the rest of the signature field
// zero. The first four bytes, the node header, are skipped because dp_node gets type and subtype
// as arguments.
std::vector<uint8_t> hd_node(uint32_t number, uint64_t start, uint64_t size, const uint8_t *sig,
                             size_t sig_len, uint8_t partmap, uint8_t sig_type) {
  vesk_efi_hard_drive_device_path n;
  memset(&n, 0, sizeof n);
  n.partition_number = number;
  n.partition_start = start;
  n.partition_size = size;
  memcpy(n.partition_signature, sig, sig_len);
  n.partmap_type = partmap;
  n.signature_type = sig_type;
  return dp_node(VESK_EFI_MEDIA_DEVICE_PATH_TYPE, VESK_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE,
                 reinterpret_cast<uint8_t *>(&n) + 4, sizeof n - 4);
}

blockdev *add_child(world &w, blockdev *parent, const std::vector<uint8_t> &node, uint32_t number,
                    uint64_t start, uint64_t size) {
  // The parent's end node has to go before the new node is appended, or the path would stop at the
  // parent.
  std::vector<uint8_t> path = dp_strip_end(parent->path);
  dp_append(&path, node);
  dp_append(&path, dp_end());
  return add_blockdev(w, parent->disk, start, size, number, path, true);
}

bool scan_gpt(world &w, blockdev *disk) {
  uint64_t bs = w.disks[disk->disk]->block_size;
  std::vector<uint8_t> hdr(bs);
  if (!disk_read_raw(w, disk->disk, 1, 1, hdr.data()) || memcmp(hdr.data(), "EFI PART", 8) != 0)
    return false;
  uint64_t entries_lba = le64(&hdr[72]);
  uint32_t count = le32(&hdr[80]), esize = le32(&hdr[84]);
  // An entry size that divides the block size keeps entries from straddling blocks, and the count
  // limit bounds the table allocation.
  if (esize < 128 || esize > bs || bs % esize || count > 1024) return false;
  if (count == 0) return true;  // a GPT without entries: no partitions
  // Rounds up to whole blocks: 128 entries of 128 bytes on 512-byte blocks give 32.
  uint64_t blocks = (static_cast<uint64_t>(count) * esize + bs - 1) / bs;
  std::vector<uint8_t> table(blocks * bs);
  if (!disk_read_raw(w, disk->disk, entries_lba, blocks, table.data())) return false;
  static const uint8_t zero[16] = {};
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = &table[static_cast<size_t>(i) * esize];
    // An all-zero type GUID marks an unused slot; later entries still keep their slot number i +
    // 1.
    if (memcmp(e, zero, 16) == 0) continue;
    uint64_t first = le64(e + 32), last = le64(e + 40);
    // The last block is inclusive, so 2048 to 4095 is 2048 blocks.
    if (last < first || last >= disk->blocks) continue;
    add_child(w, disk, hd_node(i + 1, first, last - first + 1, e + 16, 16, 2, 2), i + 1, first,
              last - first + 1);
  }
  return true;
}

void scan_mbr(world &w, blockdev *disk, const uint8_t *mbr) {
  const uint8_t *sig = mbr + 440;
  for (unsigned i = 0; i < 4; i++) {
    const uint8_t *e = mbr + 446 + 16 * i;
    uint8_t type = e[4];
    uint64_t start = le32(e + 8), size = le32(e + 12);
    // The sum is taken in 64 bits, so two large 32-bit fields cannot wrap past the check.
    if (type == 0 || size == 0 || start == 0 || start + size > disk->blocks) continue;
    blockdev *ext =
        add_child(w, disk, hd_node(i + 1, start, size, sig, 4, 1, 1), i + 1, start, size);
    if (!is_extended(type)) continue;
    // Logical partitions: EBR chain; entry 0 is relative to its EBR, entry 1
    // links the next EBR relative to the extended partition's start.
    uint64_t ebr = start;
    unsigned number = 5;
    std::vector<uint8_t> buf(w.disks[disk->disk]->block_size);
    for (unsigned k = 0; k < MAX_LOGICAL; k++) {
      if (ebr >= start + size || !disk_read_raw(w, disk->disk, ebr, 1, buf.data())) break;
      if (buf[510] != 0x55 || buf[511] != 0xaa) break;
      const uint8_t *l = &buf[446], *link = &buf[462];
      uint64_t ls = ebr + le32(l + 8), lsize = le32(l + 12);
      if (l[4] != 0 && lsize != 0 && le32(l + 8) != 0 && ls + lsize <= start + size) {
        std::vector<uint8_t> node = hd_node(number, ls, lsize, sig, 4, 1, 1);
        if (w.opts.nested_partitions)
          add_child(w, ext, node, number, ls, lsize);
        else
          add_child(w, disk, node, number, ls, lsize);
        number++;
      }
      uint64_t next = le32(link + 8);
      // Each link must lead forward: with start 1000 and ebr 1500, a next of 500 gives 1500 again
      // and ends the chain.
      if (!is_extended(link[4]) || next == 0 || start + next <= ebr) break;
      ebr = start + next;
    }
  }
}

}  // namespace

void partitions_scan(world &w, blockdev *disk) {
  std::vector<uint8_t> mbr(w.disks[disk->disk]->block_size);
  if (!disk_read_raw(w, disk->disk, 0, 1, mbr.data()) || mbr.size() < 512) return;
  if (mbr[510] != 0x55 || mbr[511] != 0xaa) return;
  for (unsigned i = 0; i < 4; i++)
    if (mbr[446 + 16 * i + 4] == 0xee) {
      scan_gpt(w, disk);
      return;
    }
  scan_mbr(w, disk, mbr.data());
}

}  // namespace emu
