// The disk layer: the driver registry, opening disks by name, and byte-range
// reads and writes checked against the partition and the disk, served through
// the sector cache.
#include <vesk/cpp/list_view.h>
#include <vesk/disk.h>
#include <vesk/disk_cache.h>
#include <vesk/kernel.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

vesk_disk_dev *vesk_disk_dev_list;

void (*vesk_disk_firmware_fini)(void);
int vesk_disk_firmware_is_tainted;
vesk_err_t (*vesk_disk_ata_pass_through)(vesk_disk *disk, void *parms);

namespace {

constexpr uint64_t CACHE_UNIT_MASK = ~static_cast<uint64_t>(VESK_DISK_CACHE_SECTORS - 1);
constexpr uint64_t CACHE_EXPIRY_MS = 2000;
// Longest run of uncached whole units asked of the driver in one call: each
// firmware call costs far more than the bytes it moves, and the run is read
// straight into the caller's buffer, so the bound only caps one request.
constexpr vesk_size_t MAX_RUN_UNITS = (4u << 20) / VESK_DISK_CACHE_SIZE;
// Units at the end of such a run that are kept in the cache.
constexpr vesk_size_t RUN_CACHED_UNITS = 16;

// Time of the last open or close; the cache expires when opens are far apart.
uint64_t last_open_close_time;

vesk::list_view<vesk_disk_dev> drivers() {
  return vesk::list_view<vesk_disk_dev>(vesk_disk_dev_list);
}

// The partition separator: the first "," not escaped by a backslash.
const char *find_partition_separator(const char *name) {
  for (const char *p = name; *p; p++) {
    if (p[0] == '\\' && p[1] == ',')
      p++;
    else if (*p == ',')
      return p;
  }
  return nullptr;
}

// A driver that fails without saying why still fails visibly.
vesk_err_t driver_status(vesk_err_t err, const char *what, const vesk_disk *disk) {
  if (err != VESK_ERR_NONE && vesk_errno == VESK_ERR_NONE)
    vesk_error(err, "%s %s failed", disk->name, what);
  return err;
}

// Turns a partition-relative (SECTOR, OFFSET) request into an absolute
// sector and an in-sector offset, failing when any byte falls outside.
VESK_NODISCARD vesk_err_t check_range(vesk_disk *disk, uint64_t *sector, uint64_t *offset,
                                      vesk_size_t size) {
  uint64_t s;
  if (__builtin_add_overflow(*sector, *offset >> VESK_DISK_SECTOR_BITS, &s))
    s = ~static_cast<uint64_t>(0);
  *sector = s;
  *offset &= VESK_DISK_SECTOR_SIZE - 1;
  uint64_t n = (*offset + size + VESK_DISK_SECTOR_SIZE - 1) >> VESK_DISK_SECTOR_BITS;

  if (vesk_partition *p = disk->partition) {
    if (s >= p->len || p->len - s < n || __builtin_add_overflow(s, p->start, &s))
      return vesk_error(VESK_ERR_OUT_OF_RANGE, "out of partition");
    *sector = s;
  }
  if (s >= disk->total_sectors || n > disk->total_sectors - s)
    return vesk_error(VESK_ERR_OUT_OF_RANGE, "out of disk");
  return VESK_ERR_NONE;
}

// One call per sector touched, each with the bytes read from that sector,
// so that the lengths add up to what was read.
void call_read_hook(vesk_disk *disk, uint64_t sector, unsigned offset, uint64_t len) {
  if (!disk->read_hook) return;
  while (len > 0) {
    uint64_t piece = VESK_DISK_SECTOR_SIZE - offset;
    if (piece > len) piece = len;
    disk->read_hook(sector, offset, static_cast<unsigned>(piece));
    len -= piece;
    offset = 0;
    sector++;
  }
}

// Uncached whole units from UNIT on, at most MAX, stopping at a cached one.
vesk_size_t uncached_units(const vesk_disk *disk, uint64_t unit, vesk_size_t max) {
  vesk_size_t n = 0;
  while (n < max && !vesk_disk_cache_contains(disk->dev->id, disk->id,
                                              unit + static_cast<uint64_t>(n) * VESK_DISK_CACHE_SECTORS))
    n++;
  return n;
}

// Reads N whole uncached units at UNIT in one driver call straight into BUF.
// What a reader sees is what the unit-by-unit road gives: the hook hears of
// every unit in turn, and the last units stay cached, for the small reads
// that often follow a long one and for metadata read in larger windows; a
// long file read does not sweep the whole cache. False when the driver
// refused; the error is cleared, since the unit-by-unit road then reads (and
// reports) the range.
bool read_run(vesk_disk *disk, uint64_t unit, vesk_size_t n, char *buf, bool report) {
  if (disk->dev->read(disk, unit, n * VESK_DISK_CACHE_SECTORS, buf) != VESK_ERR_NONE) {
    vesk_errno = VESK_ERR_NONE;
    return false;
  }
  if (report)
    for (vesk_size_t i = 0; i < n; i++)
      call_read_hook(disk, unit + static_cast<uint64_t>(i) * VESK_DISK_CACHE_SECTORS, 0,
                     VESK_DISK_CACHE_SIZE);
  for (vesk_size_t i = n > RUN_CACHED_UNITS ? n - RUN_CACHED_UNITS : 0; i < n; i++)
    vesk_disk_cache_store(disk->dev->id, disk->id,
                          unit + static_cast<uint64_t>(i) * VESK_DISK_CACHE_SECTORS,
                          buf + i * VESK_DISK_CACHE_SIZE);
  return true;
}

// Reads from an absolute, already checked range through the cache. A unit
// the driver refuses (typically one that runs past the end of the disk) is
// read again as exactly the sectors needed, and not cached. Runs of whole
// uncached units go to the driver in one call each.
VESK_NODISCARD vesk_err_t read_checked(vesk_disk *disk, uint64_t sector, unsigned offset,
                                       vesk_size_t size, char *buf, bool report) {
  char *work = static_cast<char *>(vesk_malloc(VESK_DISK_CACHE_SIZE));
  if (!work) return vesk_errno;
  const uint32_t dev_id = disk->dev->id;
  // End of a run the driver refused in one piece: up to there, unit by unit.
  uint64_t unit_by_unit_end = 0;

  while (size > 0) {
    uint64_t unit = sector & CACHE_UNIT_MASK;
    if (sector == unit && offset == 0 && size >= 2 * VESK_DISK_CACHE_SIZE &&
        unit >= unit_by_unit_end) {
      vesk_size_t whole = size / VESK_DISK_CACHE_SIZE;
      vesk_size_t n = uncached_units(disk, unit, whole < MAX_RUN_UNITS ? whole : MAX_RUN_UNITS);
      if (n >= 2) {
        if (read_run(disk, unit, n, buf, report)) {
          vesk_size_t bytes = n * VESK_DISK_CACHE_SIZE;
          sector = unit + static_cast<uint64_t>(n) * VESK_DISK_CACHE_SECTORS;
          buf += bytes;
          size -= bytes;
          continue;
        }
        unit_by_unit_end = unit + static_cast<uint64_t>(n) * VESK_DISK_CACHE_SECTORS;
      }
    }
    unsigned pos = static_cast<unsigned>(sector - unit) << VESK_DISK_SECTOR_BITS;
    vesk_size_t len = VESK_DISK_CACHE_SIZE - pos - offset;
    if (len > size) len = size;
    // A unit the caller takes whole is read straight into its buffer.
    char *into = len == VESK_DISK_CACHE_SIZE ? buf : work;

    if (const char *data = vesk_disk_cache_fetch(dev_id, disk->id, unit)) {
      vesk_memcpy(buf, data + pos + offset, len);
      vesk_disk_cache_unlock(dev_id, disk->id, unit);
    } else if (disk->dev->read(disk, unit, VESK_DISK_CACHE_SECTORS, into) == VESK_ERR_NONE) {
      if (into != buf) vesk_memcpy(buf, into + pos + offset, len);
      vesk_disk_cache_store(dev_id, disk->id, unit, into);
    } else {
      vesk_errno = VESK_ERR_NONE;
      uint64_t count = (static_cast<uint64_t>(offset) + size + VESK_DISK_SECTOR_SIZE - 1) >>
                       VESK_DISK_SECTOR_BITS;
      uint64_t bytes = count << VESK_DISK_SECTOR_BITS;
      char *grown = bytes <= 0xffffffffu
                        ? static_cast<char *>(vesk_realloc(work, static_cast<vesk_size_t>(bytes)))
                        : nullptr;
      if (!grown) {
        if (bytes > 0xffffffffu) vesk_error(VESK_ERR_OUT_OF_MEMORY, "out of memory");
        break;
      }
      work = grown;
      vesk_err_t err = disk->dev->read(disk, sector, static_cast<vesk_size_t>(count), work);
      if (driver_status(err, "read", disk) != VESK_ERR_NONE) {
        vesk_error_push();
        vesk_dprintf("disk", "%s read failed\n", disk->name);
        vesk_error_pop();
        break;
      }
      vesk_memcpy(buf, work + offset, size);
      if (report) call_read_hook(disk, sector, offset, size);
      break;
    }

    if (report) call_read_hook(disk, sector, offset, len);
    sector = unit + VESK_DISK_CACHE_SECTORS;
    buf += len;
    size -= len;
    offset = 0;
  }

  vesk_free(work);
  return vesk_errno;
}

}  // namespace

void vesk_disk_dev_register(vesk_disk_dev *dev) { drivers().push_front(dev); }

void vesk_disk_dev_unregister(vesk_disk_dev *dev) { drivers().remove(dev); }

int vesk_disk_dev_iterate(vesk_disk_iterate_hook_t hook) {
  for (vesk_disk_dev &dev : drivers())
    if (dev.iterate && dev.iterate(hook)) return 1;
  return 0;
}

vesk_disk *vesk_disk_open(const char *name) {
  vesk_dprintf("disk", "Opening `%s'...\n", name);

  auto *disk = static_cast<vesk_disk *>(vesk_malloc(sizeof(vesk_disk)));
  if (!disk) return nullptr;
  disk->dev = nullptr;
  disk->total_sectors = 0;
  disk->has_partitions = 0;
  disk->id = 0;
  disk->partition = nullptr;
  disk->read_hook = nullptr;
  disk->data = nullptr;
  disk->name = vesk_strdup(name);

  const char *sep = find_partition_separator(name);
  char *raw = nullptr;
  if (disk->name && sep) raw = vesk_strndup(name, static_cast<vesk_size_t>(sep - name));

  if (disk->name && (!sep || raw)) {
    const char *disk_name = raw ? raw : name;
    vesk_disk_dev *found = nullptr;
    for (vesk_disk_dev &dev : drivers()) {
      vesk_err_t err = dev.open(disk_name, disk);
      if (err == VESK_ERR_NONE) {
        found = &dev;
        break;
      }
      if (err != VESK_ERR_UNKNOWN_DEVICE) {
        driver_status(err, "open", disk);
        break;
      }
      vesk_errno = VESK_ERR_NONE;
    }

    if (found) {
      // Bound before anything else can fail, so that the close below gives
      // back what the driver's open took.
      disk->dev = found;
      if (sep && !disk->has_partitions) {
        vesk_error(VESK_ERR_BAD_DEVICE, "no partition on this disk");
      } else if (sep) {
        disk->partition = vesk_partition_probe(disk, sep + 1);
        if (!disk->partition) vesk_error(VESK_ERR_UNKNOWN_DEVICE, "no such partition");
      }
    } else if (vesk_errno == VESK_ERR_NONE) {
      vesk_error(VESK_ERR_UNKNOWN_DEVICE, "no such disk");
    }

    uint64_t now = vesk_get_time_ms();
    if (now > last_open_close_time + CACHE_EXPIRY_MS) vesk_disk_cache_invalidate_all();
    last_open_close_time = now;
  }

  vesk_free(raw);
  if (vesk_errno != VESK_ERR_NONE || !disk->name) {
    vesk_error_push();
    vesk_dprintf("disk", "Opening `%s' failed.\n", name);
    vesk_error_pop();
    vesk_disk_close(disk);
    return nullptr;
  }
  return disk;
}

void vesk_disk_close(vesk_disk *disk) {
  vesk_dprintf("disk", "Closing `%s'.\n", disk->name ? disk->name : "");
  if (disk->dev && disk->dev->close) disk->dev->close(disk);
  last_open_close_time = vesk_get_time_ms();
  if (disk->partition) {
    vesk_free(disk->partition->data);
    vesk_free(disk->partition);
  }
  vesk_free(const_cast<char *>(disk->name));
  vesk_free(disk);
}

vesk_err_t vesk_disk_read(vesk_disk *disk, vesk_disk_addr_t sector, vesk_off_t offset,
                          vesk_size_t size, void *buf) {
  vesk_dprintf("disk", "Reading `%s'...\n", disk->name);
  if (check_range(disk, &sector, &offset, size) != VESK_ERR_NONE) {
    vesk_error_push();
    vesk_dprintf("disk", "Read out of range: sector 0x%llx (%s).\n",
                 static_cast<unsigned long long>(sector), vesk_errmsg);
    vesk_error_pop();
    return vesk_errno;
  }
  return read_checked(disk, sector, static_cast<unsigned>(offset), size, static_cast<char *>(buf),
                      true);
}

vesk_err_t vesk_disk_write(vesk_disk *disk, vesk_disk_addr_t sector, vesk_off_t offset,
                           vesk_size_t size, const void *buf) {
  vesk_dprintf("disk", "Writing `%s'...\n", disk->name);
  if (check_range(disk, &sector, &offset, size) != VESK_ERR_NONE)
    return static_cast<vesk_err_t>(-1);

  const uint32_t dev_id = disk->dev->id;
  auto *src = static_cast<const char *>(buf);
  unsigned r = static_cast<unsigned>(offset);
  while (size > 0) {
    if (r != 0 || size < VESK_DISK_SECTOR_SIZE) {
      // A partial sector: read it, overlay the caller's bytes, write it back.
      char tmp[VESK_DISK_SECTOR_SIZE];
      vesk_size_t len = VESK_DISK_SECTOR_SIZE - r;
      if (len > size) len = size;
      if (read_checked(disk, sector, 0, VESK_DISK_SECTOR_SIZE, tmp, false) != VESK_ERR_NONE) break;
      vesk_memcpy(tmp + r, src, len);
      vesk_disk_cache_drop(dev_id, disk->id, sector);
      if (driver_status(disk->dev->write(disk, sector, 1, tmp), "write", disk) != VESK_ERR_NONE)
        break;
      sector++;
      src += len;
      size -= len;
      r = 0;
    } else {
      vesk_size_t n = size >> VESK_DISK_SECTOR_BITS;
      if (driver_status(disk->dev->write(disk, sector, n, src), "write", disk) != VESK_ERR_NONE)
        break;
      // One drop per unit touched covers every sector written.
      for (uint64_t unit = sector & CACHE_UNIT_MASK; unit < sector + n;
           unit += VESK_DISK_CACHE_SECTORS)
        vesk_disk_cache_drop(dev_id, disk->id, unit);
      sector += n;
      src += static_cast<vesk_size_t>(n << VESK_DISK_SECTOR_BITS);
      size -= n << VESK_DISK_SECTOR_BITS;
    }
  }
  return vesk_errno;
}

uint64_t vesk_disk_get_size(vesk_disk *disk) {
  return disk->partition ? disk->partition->len : disk->total_sectors;
}
