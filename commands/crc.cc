// crc FILE: the CRC-32 of a file's bytes.
#include <vesk/command.h>
#include <vesk/crc.h>
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// Large reads let the disk layer hand long runs to the firmware whole; a
// heap that cannot give that much still gets the checksum, in small reads.
constexpr vesk_size_t CHUNK = 1u << 20;
constexpr vesk_size_t SMALL_CHUNK = 512;

vesk_err_t cmd_crc(vesk_command *, int argc, char **argv) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "file name required");
  vesk_file *file = vesk_file_open(argv[0]);
  if (!file) return vesk_errno;

  char small[SMALL_CHUNK];
  char *big = static_cast<char *>(vesk_malloc(CHUNK));
  if (!big) vesk_errno = VESK_ERR_NONE;
  char *buf = big ? big : small;
  const vesk_size_t chunk = big ? CHUNK : SMALL_CHUNK;
  uint32_t crc = 0;
  vesk_ssize_t n;
  while ((n = vesk_file_read(file, buf, chunk)) > 0)
    crc = vesk_getcrc32(crc, buf, static_cast<vesk_size_t>(n));
  vesk_free(big);
  vesk_file_close(file);
  // A failed read must not print a checksum of part of the file.
  if (n < 0 || vesk_errno) return vesk_errno;
  vesk_printf("%08x\n", crc);
  return VESK_ERR_NONE;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(crc) {
  cmd =
      vesk_register_command("crc", cmd_crc, "crc FILE", "Calculate the crc32 checksum of a file.");
}

VESK_MOD_FINI(crc) { vesk_unregister_command(cmd); }
