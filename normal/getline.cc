// vesk_file_getline: one logical line of a text file.
#include <vesk/fs.h>
#include <vesk/getline.h>
#include <vesk/normal.h>

namespace {

// Read ahead in small pieces; the file is left just after the line, as if it
// had been read one byte at a time.
constexpr vesk_size_t CHUNK = 128;

}  // namespace

char *vesk_file_getline(vesk_file *file) {
  char chunk[CHUNK];
  vesk_size_t have = 0, used = 0;

  char *line = vesk_getline_bytes([&](char *c) {
    if (used == have) {
      vesk_ssize_t n = vesk_file_read(file, chunk, CHUNK);
      // Good bytes may stand before a bad sector: then go byte by byte,
      // and only the byte that cannot be read ends the line.
      if (n < 0) {
        vesk_errno = VESK_ERR_NONE;
        n = vesk_file_read(file, chunk, 1);
      }
      if (n <= 0) return 0;
      have = static_cast<vesk_size_t>(n);
      used = 0;
    }
    *c = chunk[used++];
    return 1;
  });
  // Give back what was read past the line.
  if (used < have) (void)vesk_file_seek(file, vesk_file_tell(file) - (have - used));
  return line;
}
