// The byte-level rules of a logical text line, shared by normal mode and
// the host script checker.
#include <vesk/getline.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

char *vesk_getline_bytes(vesk_getline_next_t next_byte) {
  vesk_size_t max = 64;
  auto *buf = static_cast<char *>(vesk_malloc(max));
  if (!buf) return nullptr;

  vesk_size_t pos = 0;
  bool escaped = false;
  char c;
  while (next_byte(&c) == 1) {
    if (c == '\r') continue;
    if (c == '\t') c = ' ';
    if (escaped && c == '\n') {
      // The line break stands in for the backslash before it.
      c = ' ';
      if (pos > 0) pos--;
    }
    escaped = c == '\\';
    if (pos == 0 && vesk_isspace(c)) continue;
    if (c == '\n') break;
    // One byte always stays for the terminating NUL.
    if (pos + 1 >= max) {
      if (max > ~vesk_size_t(0) / 2) {
        vesk_free(buf);
        return nullptr;
      }
      auto *grown = static_cast<char *>(vesk_realloc(buf, max * 2));
      if (!grown) {
        vesk_free(buf);
        return nullptr;
      }
      buf = grown;
      max *= 2;
    }
    buf[pos++] = c;
  }
  buf[pos] = '\0';
  if (pos == 0) {
    vesk_free(buf);
    return nullptr;
  }
  return buf;
}
