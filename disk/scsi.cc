// The SCSI disk driver: disks named after their transport ("usb0",
// "usb0l1"), probed with INQUIRY, TEST UNIT READY and READ CAPACITY, read
// and written with READ/WRITE (10), or (16) past 32-bit block numbers.
// Blocks larger than a sector are read whole and cut to what is asked.
#include <vesk/cpp/endian.h>
#include <vesk/cpp/list_view.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/scsi.h>

namespace {

// Turns sector requests on a named disk into SCSI commands sent through one of the transports
// linked here. Opening matches the name to a transport, checks the LUN against what that transport
// lists, then opens and probes the unit. The resulting record stays in disk->data until close, and
// its block size and last block drive all later arithmetic. Reads and writes share one loop that
// converts sectors to blocks, relying on the limits the probe enforced.
vesk_scsi_dev *transports;

vesk::list_view<vesk_scsi_dev> transport_list() {
  return vesk::list_view<vesk_scsi_dev>(transports);
}

constexpr vesk_size_t MAX_TRANSFER = 0x10000;  // bytes per command
constexpr int READY_TRIES = 3;

struct inquiry_data {
  uint8_t devtype;
  uint8_t rmb;  // bit 7: removable
  uint8_t rest[34];
};
// The struct is laid over the raw reply, and its size is also sent as the length byte of the
// INQUIRY command.
static_assert(sizeof(inquiry_data) == 36);

// Both replies give the address of the last block, not a count, so the capacity is one block more.
struct capacity10 {
  vesk::be32 last_block;
  vesk::be32 block_size;
};
struct capacity16 {
  vesk::be64 last_block;
  vesk::be32 block_size;
  uint8_t rest[20];
};
static_assert(sizeof(capacity16) == 32);

// "usb0l2" for transport "usb": bus 0, LUN 2. False when NAME is not one of DEV's.
bool parse_name(const vesk_scsi_dev &dev, const char *name, int *bus, unsigned *lun) {
  vesk_size_t n = vesk_strlen(dev.name);
  // The digit right after the prefix is required, so a longer word that merely starts with the
  // transport's name does not match.
  if (vesk_strncmp(name, dev.name, n) != 0 || !vesk_isdigit(name[n])) return false;
  const char *p = name + n;
  unsigned long b = 0, l = 0;
  // The bound in the loop stops the sum long before it could overflow; a number that reaches it is
  // refused below.
  for (; vesk_isdigit(*p) && b < 0x10000; p++) b = b * 10 + static_cast<unsigned>(*p - '0');
  if (*p == 'l' && vesk_isdigit(p[1]))
    for (p++; vesk_isdigit(*p) && l < 0x100; p++) l = l * 10 + static_cast<unsigned>(*p - '0');
  // An "l" without a digit is still under p here and fails the match. The limits keep the bus
  // within 16 bits and the LUN within 8, as the disk id needs. The outputs are written only on
  // success.
  if (*p || b >= 0x10000 || l >= 0x100) return false;
  *bus = static_cast<int>(b);
  *lun = static_cast<unsigned>(l);
  return true;
}

// Used for commands that return data. A transport may fail without raising an error, so a generic
// one is raised then and callers can rely on a nonzero result.
vesk_err_t command(vesk_scsi *s, const uint8_t *cdb, vesk_size_t cdb_len, void *buf,
                   vesk_size_t len) {
  if (s->dev->read(s, cdb_len, cdb, len, buf) == VESK_ERR_NONE) return VESK_ERR_NONE;
  if (vesk_errno == VESK_ERR_NONE)
    vesk_error(VESK_ERR_READ_ERROR, "SCSI command 0x%x failed", cdb[0]);
  return vesk_errno;
}

// The wide form holds the block in bytes 2 to 9 and the count in 10 to 13; the short form uses
// bytes 2 to 5 and 7 to 8. The short count has only 16 bits, which suffices because scsi_io caps
// each command at MAX_TRANSFER bytes.
void put_lba_count(uint8_t *cdb, bool wide, uint64_t block, uint32_t count) {
  if (wide) {
    vesk::be64 b;
    b.set(block);
    vesk::be32 c;
    c.set(count);
    vesk_memcpy(cdb + 2, &b, 8);
    vesk_memcpy(cdb + 10, &c, 4);
  } else {
    vesk::be32 b;
    b.set(static_cast<uint32_t>(block));
    vesk::be16 c;
    c.set(static_cast<uint16_t>(count));
    vesk_memcpy(cdb + 2, &b, 4);
    vesk_memcpy(cdb + 7, &c, 2);
  }
}

// COUNT blocks from BLOCK, with READ or WRITE (10), or (16) when needed.
vesk_err_t transfer(vesk_scsi *s, bool write, uint64_t block, uint32_t count, void *buf) {
  // The sum is 64-bit and errs towards the long form: block 0xfffffff0 with 16 blocks gives
  // 0x100000000 and goes wide, though its last block would still fit in 32 bits.
  bool wide = block + count > 0xffffffffull;
  uint8_t cdb[16] = {};
  cdb[0] = wide ? (write ? VESK_SCSI_CMD_WRITE16 : VESK_SCSI_CMD_READ16)
                : (write ? VESK_SCSI_CMD_WRITE10 : VESK_SCSI_CMD_READ10);
  put_lba_count(cdb, wide, block, count);
  vesk_size_t len = count * s->block_size;
  vesk_size_t cdb_len = wide ? 16 : 10;
  vesk_err_t err =
      write ? s->dev->write(s, cdb_len, cdb, len, buf) : s->dev->read(s, cdb_len, cdb, len, buf);
  if (err != VESK_ERR_NONE && vesk_errno == VESK_ERR_NONE)
    vesk_error(write ? VESK_ERR_WRITE_ERROR : VESK_ERR_READ_ERROR, "SCSI %s of block 0x%llx failed",
               write ? "write" : "read", static_cast<unsigned long long>(block));
  return err != VESK_ERR_NONE ? vesk_errno : VESK_ERR_NONE;
}

// Checks the type first, then readiness, then capacity, filling in S on the way. Success promises
// a block size that is a power of two between one sector and MAX_TRANSFER, which scsi_io depends
// on.
vesk_err_t probe(vesk_scsi *s, const char *name) {
  uint8_t inquiry[6] = {VESK_SCSI_CMD_INQUIRY, 0, 0, 0, sizeof(inquiry_data), 0};
  inquiry_data id;
  if (command(s, inquiry, sizeof inquiry, &id, sizeof id) != VESK_ERR_NONE) return vesk_errno;
  s->devtype = id.devtype & 0x1f;
  s->removable = id.rmb >> 7;
  if (s->devtype != VESK_SCSI_DEVTYPE_DIRECT && s->devtype != VESK_SCSI_DEVTYPE_CDROM)
    return vesk_error(VESK_ERR_BAD_DEVICE, "%s is not a disk (SCSI device type 0x%x)", name,
                      s->devtype);

  // A unit often reports a reset or a media change to the first command.
  uint8_t tur[6] = {VESK_SCSI_CMD_TEST_UNIT_READY};
  vesk_err_t err = VESK_ERR_NONE;
  for (int i = 0; i < READY_TRIES; i++) {
    // Cleared on each try so that the error of a failed attempt does not outlive a later success.
    vesk_errno = VESK_ERR_NONE;
    uint8_t nothing;
    err = s->dev->read(s, sizeof tur, tur, 0, &nothing);
    if (err == VESK_ERR_NONE) break;
  }
  if (err != VESK_ERR_NONE) {
    vesk_errno = VESK_ERR_NONE;
    return vesk_error(VESK_ERR_BAD_DEVICE, "%s is not ready", name);
  }

  uint8_t cap10[10] = {VESK_SCSI_CMD_READ_CAPACITY10};
  capacity10 c10;
  if (command(s, cap10, sizeof cap10, &c10, sizeof c10) != VESK_ERR_NONE) return vesk_errno;
  s->last_block = c10.last_block;
  s->block_size = c10.block_size;
  // All ones means the last block does not fit in 32 bits, so the long command is asked and its
  // answer replaces both values.
  if (c10.last_block == 0xffffffffu) {
    uint8_t cap16[16] = {VESK_SCSI_CMD_SERVICE_ACTION_IN16, VESK_SCSI_READ_CAPACITY16_ACTION};
    cap16[13] = sizeof(capacity16);
    capacity16 c16;
    if (command(s, cap16, sizeof cap16, &c16, sizeof c16) != VESK_ERR_NONE) return vesk_errno;
    s->last_block = c16.last_block;
    s->block_size = c16.block_size;
  }
  uint32_t bs = s->block_size;
  // A power of two shares no bit with its predecessor: 2048 & 2047 is 0, while 2352 & 2351 is not.
  // Zero is already caught by the lower limit.
  if (bs < VESK_DISK_SECTOR_SIZE || bs > MAX_TRANSFER || (bs & (bs - 1)))
    return vesk_error(VESK_ERR_BAD_DEVICE, "%s: unsupported block size %u", name,
                      static_cast<unsigned>(bs));
  // Leaves 16 spare bits, so multiplying the block count by the sectors per block cannot overflow
  // 64 bits.
  if (s->last_block >= (~0ull >> 16))
    return vesk_error(VESK_ERR_BAD_DEVICE, "%s: capacity out of range", name);
  return VESK_ERR_NONE;
}

int scsi_iterate(vesk_disk_iterate_hook_t hook) {
  for (vesk_scsi_dev &dev : transport_list()) {
    int stop = dev.iterate([&](int bus, unsigned luns) {
      for (unsigned lun = 0; lun < luns; lun++) {
        char name[48];
        // LUN 0 has no suffix, giving "usb0" and then "usb0l1"; parse_name reads both forms back.
        if (lun == 0)
          vesk_snprintf(name, sizeof name, "%s%d", dev.name, bus);
        else
          vesk_snprintf(name, sizeof name, "%s%dl%u", dev.name, bus, lun);
        if (hook(name)) return 1;
      }
      return 0;
    });
    if (stop) return 1;
  }
  return 0;
}

// Gives 0 for a bus the transport does not list, which makes scsi_open refuse every LUN on it.
unsigned luns_of(vesk_scsi_dev &dev, int bus) {
  unsigned found = 0;
  dev.iterate([&](int b, unsigned luns) {
    if (b != bus) return 0;
    found = luns;
    return 1;
  });
  return found;
}

vesk_err_t scsi_open(const char *name, vesk_disk *disk) {
  vesk_scsi_dev *dev = nullptr;
  int bus = 0;
  unsigned lun = 0;
  for (vesk_scsi_dev &d : transport_list())
    if (parse_name(d, name, &bus, &lun)) {
      dev = &d;
      break;
    }
  if (!dev || lun >= luns_of(*dev, bus))
    return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "not a SCSI disk");

  auto *s = static_cast<vesk_scsi *>(vesk_zalloc(sizeof(vesk_scsi)));
  if (!s) return vesk_errno;
  s->dev = dev;
  s->bus = bus;
  s->lun = lun;
  if (dev->open(bus, s) != VESK_ERR_NONE) {
    vesk_free(s);
    return vesk_errno ? vesk_errno : vesk_error(VESK_ERR_UNKNOWN_DEVICE, "not a SCSI disk");
  }
  if (probe(s, name) != VESK_ERR_NONE) {
    // The probe's error is set aside while the transport closes, so the caller sees why the open
    // failed.
    vesk_error_push();
    if (dev->close) dev->close(s);
    vesk_error_pop();
    vesk_free(s);
    return vesk_errno;
  }
  unsigned spb = s->block_size >> VESK_DISK_SECTOR_BITS;
  disk->total_sectors = (s->last_block + 1) * spb;
  // Unique among the driver's disks, for the sector cache.
  uint32_t tag = 0;
  for (const char *p = dev->name; *p; p++) tag = tag * 31 + static_cast<uint8_t>(*p);
  // The low byte is the LUN, the next two the bus and the top one comes from the transport's name:
  // bus 1, LUN 2 gives 0x000102 below the top byte.
  disk->id = (tag & 0xff) << 24 | (static_cast<uint32_t>(bus) & 0xffff) << 8 | lun;
  disk->has_partitions = s->devtype == VESK_SCSI_DEVTYPE_DIRECT || s->removable;
  disk->data = s;
  return VESK_ERR_NONE;
}

void scsi_close(vesk_disk *disk) {
  auto *s = static_cast<vesk_scsi *>(disk->data);
  if (s->dev->close) s->dev->close(s);
  vesk_free(s);
}

// Reads or writes COUNT sectors from SECTOR: whole blocks go straight to
// and from BUF, partial ones through a bounce buffer (read, patched, and
// written back for a write).
vesk_err_t scsi_io(vesk_disk *disk, bool write, vesk_disk_addr_t sector, vesk_size_t count,
                   char *buf) {
  auto *s = static_cast<vesk_scsi *>(disk->data);
  const unsigned spb = s->block_size >> VESK_DISK_SECTOR_BITS;  // a power of two
  const unsigned shift = static_cast<unsigned>(__builtin_ctz(spb));
  // At least 1, since the probe refuses blocks larger than MAX_TRANSFER; with 0 the loop would
  // never advance.
  const uint32_t max_blocks = MAX_TRANSFER / s->block_size;
  char *bounce = nullptr;
  while (count > 0) {
    uint64_t block = sector >> shift;
    unsigned in = static_cast<unsigned>(sector & (spb - 1));
    uint32_t blocks;
    // With 4 sectors per block, sector 6 and count 11, the first pass takes 2 sectors through the
    // bounce buffer, the second moves 2 whole blocks from sector 8, and the last takes 1 sector at
    // 16.
    bool whole = in == 0 && count >= spb;
    if (whole) {
      uint64_t n = count / spb;
      blocks = n < max_blocks ? static_cast<uint32_t>(n) : max_blocks;
      if (transfer(s, write, block, blocks, buf) != VESK_ERR_NONE) break;
    } else {
      blocks = 1;
      // Allocated at the first partial block and reused for the other end of the request.
      if (!bounce && !(bounce = static_cast<char *>(vesk_malloc(s->block_size)))) break;
      // Needed for writes too: the block's sectors outside the request must go back unchanged.
      if (transfer(s, false, block, 1, bounce) != VESK_ERR_NONE) break;
      vesk_size_t n = spb - in < count ? spb - in : count;
      char *part = bounce + (in << VESK_DISK_SECTOR_BITS);
      if (write) {
        vesk_memcpy(part, buf, n << VESK_DISK_SECTOR_BITS);
        if (transfer(s, true, block, 1, bounce) != VESK_ERR_NONE) break;
      } else {
        vesk_memcpy(buf, part, n << VESK_DISK_SECTOR_BITS);
      }
      sector += n;
      count -= n;
      buf += n << VESK_DISK_SECTOR_BITS;
      continue;
    }
    vesk_size_t sectors = blocks * spb;
    sector += sectors;
    count -= sectors;
    buf += sectors << VESK_DISK_SECTOR_BITS;
  }
  vesk_free(bounce);
  return vesk_errno;
}

vesk_err_t scsi_read(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t count, char *buf) {
  return scsi_io(disk, false, sector, count, buf);
}

vesk_err_t scsi_write(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t count,
                      const char *buf) {
  return scsi_io(disk, true, sector, count, const_cast<char *>(buf));
}

vesk_disk_dev scsi_disk_dev = {
    "scsi", VESK_DISK_ID_SCSI, scsi_iterate, scsi_open, scsi_close, scsi_read, scsi_write, nullptr,
};

}  // namespace

// A new transport goes to the front, so scsi_open tries its name before those registered earlier.
void vesk_scsi_dev_register(vesk_scsi_dev *dev) { transport_list().push_front(dev); }

void vesk_scsi_dev_unregister(vesk_scsi_dev *dev) { transport_list().remove(dev); }

VESK_MOD_INIT(scsi) { vesk_disk_dev_register(&scsi_disk_dev); }

VESK_MOD_FINI(scsi) { vesk_disk_dev_unregister(&scsi_disk_dev); }
