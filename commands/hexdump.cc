// hexdump [-s SKIP] [-n LENGTH] FILE_OR_DEVICE: dumps a file, a disk or memory.
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/extcmd.h>
#include <vesk/gzio.h>
#include <vesk/hexdump.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

namespace {

// Picks one of three sources from the form of the argument: "(mem)" reads memory in place, another
// name in parentheses goes to the disk driver, and the rest is opened as a file. Disk and file
// data pass through a heap buffer of this size, and vesk_hexdump prints each piece with its
// running offset. A length of 0 means up to the end for a file, but nothing for a disk.
constexpr vesk_size_t WINDOW = 2048;

// cmd_hexdump reads the parsed state by position, 0 for skip and 1 for length, so the rows must
// keep this order.
const vesk_arg_option options[] = {
    {"skip", 's', 0, "skip offset bytes from the beginning of file.", nullptr, VESK_ARG_TYPE_INT},
    {"length", 'n', 0, "read only length bytes", nullptr, VESK_ARG_TYPE_INT},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

uint32_t option_number(const vesk_arg_state &st, uint32_t dflt) {
  return st.set && st.arg ? vesk_strtoul(st.arg, nullptr, 0) : dflt;
}

vesk_err_t dump_disk(const char *conf, vesk_size_t speclen, uint64_t skip, uint32_t length) {
  // Drops both parentheses: "(hd0)" has length 5, so 3 characters are copied, giving "hd0".
  char *name = vesk_strndup(conf + 1, speclen - 2);
  if (!name) return vesk_errno;
  vesk_disk *disk = vesk_disk_open(name);
  vesk_free(name);
  if (!disk) return vesk_errno;

  char *buf = static_cast<char *>(vesk_malloc(WINDOW));
  if (buf) {
    // The driver is read directly, so a partition's start is added here.
    if (disk->partition) skip += disk->partition->start << VESK_DISK_SECTOR_BITS;
    while (length > 0) {
      // Reads start on a window boundary. With 512-byte sectors, skip 3000 and length 256 give
      // sector 4, in 952, n 256 and count 3, enough for the 1208 bytes needed.
      const vesk_disk_addr_t sector = (skip / WINDOW) * (WINDOW >> VESK_DISK_SECTOR_BITS);
      const uint32_t in = static_cast<uint32_t>(skip % WINDOW);
      // Stopping at the window's end keeps in + n within the buffer; the next round then starts at
      // in = 0.
      const uint32_t n = length < WINDOW - in ? length : WINDOW - in;
      const uint32_t count = (in + n + VESK_DISK_SECTOR_SIZE - 1) >> VESK_DISK_SECTOR_BITS;
      if (disk->dev->read(disk, sector, count, buf)) break;
      vesk_hexdump(skip, buf + in, n);
      skip += n;
      length -= n;
    }
    vesk_free(buf);
  }
  vesk_disk_close(disk);
  return vesk_errno;
}

vesk_err_t dump_file(const char *name, uint32_t skip, uint32_t length) {
  vesk_file *file = vesk_gzfile_open(name, 1);
  if (!file) return vesk_errno;
  char *buf = static_cast<char *>(vesk_malloc(WINDOW));
  if (buf && vesk_file_seek(file, skip) != static_cast<vesk_off_t>(-1)) {
    uint64_t offset = skip;
    for (;;) {
      const vesk_ssize_t got = vesk_file_read(file, buf, WINDOW);
      if (got <= 0) break;
      uint32_t n = static_cast<uint32_t>(got);
      // Zero stands for no limit here, so the length is tested before it is compared or counted
      // down.
      if (length && n > length) n = length;
      vesk_hexdump(offset, buf, n);
      offset += n;
      if (length) {
        length -= n;
        if (!length) break;
      }
      // A short read is taken as the end of the file.
      if (static_cast<vesk_size_t>(got) < WINDOW) break;
    }
  }
  vesk_free(buf);
  vesk_file_close(file);
  return vesk_errno;
}

vesk_err_t cmd_hexdump(vesk_extcmd *ext, int argc, char **args) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "file name required");
  const uint32_t skip = option_number(ext->state[0], 0);
  const uint32_t length = option_number(ext->state[1], 256);
  const char *arg = args[0];
  const vesk_size_t len = vesk_strlen(arg);

  // Must come before the test for parentheses, which would take "(mem)" for a disk name.
  if (!vesk_strcmp(arg, "(mem)")) {
    vesk_hexdump(skip, reinterpret_cast<const char *>(static_cast<uintptr_t>(skip)), length);
    return VESK_ERR_NONE;
  }
  if (len >= 2 && arg[0] == '(' && arg[len - 1] == ')') return dump_disk(arg, len, skip, length);
  return dump_file(arg, skip, length);
}

vesk_extcmd *cmd;

}  // namespace

VESK_MOD_INIT(hexdump) {
  cmd = vesk_register_extcmd("hexdump", cmd_hexdump, VESK_COMMAND_FLAG_BOTH,
                             "hexdump [OPTIONS] FILE_OR_DEVICE",
                             "Dump the contents of a file or memory.", options);
}

VESK_MOD_FINI(hexdump) { vesk_unregister_extcmd(cmd); }
