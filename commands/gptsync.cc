// gptsync DEVICE [PARTITION[+/-[TYPE]]] ...: writes a hybrid MBR to sector
// 0 of a GPT disk, listing up to three GPT partitions beside the
// protective entry. Sector 0 is written once, after every check passed.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/mbr.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

namespace {

using vesk::mbr;
using vesk::mbr_entry;

// Builds a hybrid MBR in memory from the one on the disk and writes it back in a single step.
// cmd_gptsync reads and checks sector 0, then add_partition fills one entry per argument, lowering
// the shared lowest start and noting whether an active partition was seen. The protective entry
// comes last, because its length depends on that lowest start. An error on the way returns before
// the write and leaves the disk as it was.
constexpr uint64_t LIMIT_32 = 0xffffffffu;

// CHS of LBA on a 255-head, 63-sector geometry; all ones past 1023 cylinders.
void encode_chs(uint32_t lba, uint8_t chs[3]) {
  // LBA 2048 is cylinder 0, head 32, sector 33, since 2048 = 32 * 63 + 32 and sectors count from
  // 1.
  uint32_t cylinder = lba / (255 * 63);
  if (cylinder >= 1024) {
    chs[0] = chs[1] = chs[2] = 0xff;
    return;
  }
  chs[0] = static_cast<uint8_t>((lba / 63) % 255);
  // The sector takes six bits; the two above hold bits 8 and 9 of the cylinder. Cylinder 600
  // (0x258) puts 0x80 here and 0x58 in the last byte.
  chs[1] = static_cast<uint8_t>((lba % 63 + 1) | ((cylinder >> 2) & 0xc0));
  chs[2] = static_cast<uint8_t>(cylinder & 0xff);
}

void fill_entry(mbr_entry &e, uint8_t status, uint8_t type, uint32_t start, uint32_t length,
                uint32_t last) {
  e.flag = status;
  encode_chs(start, e.start_chs);
  e.type = type;
  encode_chs(last, e.end_chs);
  e.start.set(start);
  e.length.set(length);
}

// The MBR type of the filesystem on partition P of DEVICE's disk.
vesk_err_t detect_type(vesk_device *device, vesk_partition *p, uint8_t *type) {
  // With the partition set, the probe looks inside it rather than at the whole disk. It must be
  // cleared again: the caller frees P, and the later write of sector 0 has to reach the disk
  // itself.
  device->disk->partition = p;
  vesk_fs *fs = vesk_fs_probe(device);
  device->disk->partition = nullptr;
  if (!fs && vesk_errno == VESK_ERR_UNKNOWN_FS) vesk_errno = VESK_ERR_NONE;
  // Any other failure (a read error, say) ends the command before the write.
  if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
  const char *name = fs ? fs->name : "";
  if (!vesk_strcmp(name, "ntfs"))
    *type = 0x07;
  else if (!vesk_strcmp(name, "fat"))
    *type = 0x0c;
  else if (!vesk_strcmp(name, "hfsplus") || !vesk_strcmp(name, "hfs"))
    *type = 0xaf;
  else
    *type = 0x83;
  return VESK_ERR_NONE;
}

vesk_err_t parse_type(const char *text, uint8_t *type) {
  char *end;
  // Base 0 accepts "0x83" as well as "131"; trailing characters are refused below.
  unsigned long v = vesk_strtoul(text, &end, 0);
  if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
  if (*end || v > 0xff) return vesk_error(VESK_ERR_BAD_ARGUMENT, "invalid MBR type `%s'", text);
  *type = static_cast<uint8_t>(v);
  return VESK_ERR_NONE;
}

void free_partition(vesk_partition *p) {
  vesk_free(p->data);
  vesk_free(p);
}

// Fills entry SLOT of M from the argument TEXT ("2", "2+", "3-7").
vesk_err_t add_partition(vesk_device *device, const char *text, mbr &m, int slot, uint64_t *lowest,
                         bool *have_active) {
  // The sign splits partition from type: "3-7" is partition 3 with type 0x07, not active, while
  // "2+" is partition 2, active, with its type detected.
  const char *sign = vesk_strchr(text, '+');
  if (!sign) sign = vesk_strchr(text, '-');
  char *name = sign ? vesk_strndup(text, static_cast<vesk_size_t>(sign - text)) : vesk_strdup(text);
  if (!name) return vesk_errno;
  vesk_partition *p = vesk_partition_probe(device->disk, name);
  vesk_free(name);
  if (!p) return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "no such partition");
  // From here on each return frees the partition, errors included.
  vesk::guard<vesk_partition, free_partition> hold(p);

  // Written as a subtraction so that the sum cannot wrap. Once it passes, start, length and start
  // + length all fit the 32-bit fields of the entry.
  if (p->start > LIMIT_32 || p->len > LIMIT_32 - p->start)
    return vesk_error(VESK_ERR_OUT_OF_RANGE,
                      "only partitions resding in the first 2TB can be presen in hybrid MBR");
  if (p->start < *lowest) *lowest = p->start;

  uint8_t type = 0x83;
  const char *type_text = sign ? sign + 1 : "";
  if (!*type_text) {
    if (detect_type(device, p, &type) != VESK_ERR_NONE) return vesk_errno;
  } else if (parse_type(type_text, &type) != VESK_ERR_NONE) {
    return vesk_errno;
  }

  uint8_t status = 0;
  if (sign && *sign == '+') {
    if (*have_active) return vesk_error(VESK_ERR_BAD_ARGUMENT, "only one partition can be active");
    *have_active = true;
    status = vesk::MBR_FLAG_ACTIVE;
  }
  auto start = static_cast<uint32_t>(p->start), length = static_cast<uint32_t>(p->len);
  fill_entry(m.entries[slot], status, type, start, length, start + length - 1);
  return VESK_ERR_NONE;
}

vesk_err_t cmd_gptsync(vesk_command *, int argc, char **argv) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "device name required");
  if (argc > 4) return vesk_error(VESK_ERR_BAD_ARGUMENT, "only 3 partitions can be in hybrid MBR");

  const char *arg = argv[0];
  vesk_size_t len = vesk_strlen(arg);
  // The device may be given in parentheses: "(hd0)" opens "hd0".
  char *name = len >= 2 && arg[0] == '(' && arg[len - 1] == ')' ? vesk_strndup(arg + 1, len - 2)
                                                                : vesk_strdup(arg);
  if (!name) return vesk_errno;
  vesk::device_guard device(vesk_device_open(name));
  vesk_free(name);
  if (!device) return vesk_errno;
  // A partition's first sector is not the disk's MBR.
  if (!device->disk || device->disk->partition)
    return vesk_error(VESK_ERR_BAD_ARGUMENT, "not a disk");
  vesk_disk *disk = device->disk;

  mbr m;
  // The whole structure is read because it is written back whole: what lies outside the entries
  // and the signature stays as it was.
  if (vesk_disk_read(disk, 0, 0, sizeof m, &m) != VESK_ERR_NONE) return vesk_errno;
  if (m.signature != vesk::MBR_SIGNATURE)
    return vesk_error(VESK_ERR_BAD_PART_TABLE, "no signature");
  if (m.entries[0].type != vesk::MBR_TYPE_GPT_PROTECTIVE)
    return vesk_error(VESK_ERR_BAD_PART_TABLE, "no GPT partition map found");

  // With no partitions listed this stays the disk's size, and the protective entry covers the rest
  // of the disk.
  uint64_t lowest = disk->total_sectors;
  bool have_active = false;
  // Argument i goes to entry i; the limit on argc keeps that within 1 to 3.
  for (int i = 1; i < argc; i++)
    if (add_partition(device.get(), argv[i], m, i, &lowest, &have_active) != VESK_ERR_NONE)
      return vesk_errno;
  // Entries without an argument are wiped, so partitions from an earlier hybrid MBR do not linger.
  for (int i = argc; i < 4; i++) vesk_memset(&m.entries[i], 0, sizeof m.entries[i]);

  uint64_t count = lowest - 1;
  // The entry starts at sector 1 and ends just before the lowest listed partition: with lowest
  // 2048 it is 2047 sectors long and its last sector is 2047. Starting at 1 makes length and last
  // sector equal, hence the same value twice below. A start too large for 32 bits, or 0, gives the
  // maximum length.
  uint32_t protective =
      lowest > LIMIT_32 || lowest == 0 ? 0xffffffffu : static_cast<uint32_t>(count);
  fill_entry(m.entries[0], 0, vesk::MBR_TYPE_GPT_PROTECTIVE, 1, protective, protective);
  m.signature.set(vesk::MBR_SIGNATURE);

  if (vesk_disk_write(disk, 0, 0, sizeof m, &m) != VESK_ERR_NONE) return vesk_errno;
  vesk_printf("New MBR is written to '%s'\n", arg);
  return VESK_ERR_NONE;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(gptsync) {
  cmd = vesk_register_command(
      "gptsync", cmd_gptsync, "gptsync DEVICE [PARTITION[+/-[TYPE]]] ...",
      "Fill hybrid MBR of GPT drive DEVICE. specified partitions will be a part of hybrid mbr. Up "
      "to 3 partitions are allowed. TYPE is an MBR type. + means that partition is active. Only "
      "one partition can be active");
}

VESK_MOD_FINI(gptsync) { vesk_unregister_command(cmd); }
