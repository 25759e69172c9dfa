// The text screen behind Simple Text Output: every cell's character and
// attribute as a firmware console shows them (wrapping at the last column,
// scrolling at the last row), its dump for tests, and its rendering on a
// terminal as escape sequences.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "world.h"

namespace emu {
namespace {

// Symbols of the attribute grid, in order of first use on the screen.
constexpr char ATTR_SYMBOLS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&*+-/:;<=>?@^_~";

void put_utf8(std::string *out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xc0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xe0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

void scroll(world &w) {
  size_t cols = w.opts.columns;
  w.screen.erase(w.screen.begin(), w.screen.begin() + static_cast<ptrdiff_t>(cols));
  w.screen.resize(w.screen.size() + cols, {' ', static_cast<uint8_t>(w.con_mode.attribute)});
}

// The cursor goes down a row; at the last row the screen scrolls instead.
void line_feed(world &w) {
  vesk_efi_simple_text_output_mode &m = w.con_mode;
  if (m.cursor_row < static_cast<int32_t>(w.opts.rows) - 1)
    m.cursor_row++;
  else
    scroll(w);
}

}  // namespace

void screen_put_utf8(std::string *out, uint32_t c) { put_utf8(out, c); }

void screen_clear(world &w) {
  w.screen.assign(static_cast<size_t>(w.opts.columns) * w.opts.rows,
                  {' ', static_cast<uint8_t>(w.con_mode.attribute)});
  w.con_mode.cursor_column = w.con_mode.cursor_row = 0;
}

void screen_put(world &w, uint32_t c, std::string *tty) {
  vesk_efi_simple_text_output_mode &m = w.con_mode;
  int32_t cols = static_cast<int32_t>(w.opts.columns);
  switch (c) {
    case '\r':
      m.cursor_column = 0;
      return;
    case '\n':
      line_feed(w);
      return;
    case '\b':
      if (m.cursor_column > 0) m.cursor_column--;
      return;
    default:
      if (c < 0x20) return;
  }
  size_t cell = static_cast<size_t>(m.cursor_row) * w.opts.columns + static_cast<size_t>(m.cursor_column);
  if (cell < w.screen.size())
    w.screen[cell] = {static_cast<vesk_efi_char16_t>(c > 0xffff ? 0xfffd : c),
                      static_cast<uint8_t>(m.attribute)};
  if (++m.cursor_column >= cols) {
    m.cursor_column = 0;
    line_feed(w);
    // A terminal wider than the screen would not wrap here by itself.
    if (tty) *tty += "\r\n";
  }
}

std::string screen_dump(const world &w) {
  const vesk_efi_simple_text_output_mode &m = w.con_mode;
  size_t cols = w.opts.columns, rows = w.opts.rows;
  char head[128];
  snprintf(head, sizeof head, "screen %zux%zu\ncursor %d %d %s\ntext\n", cols, rows,
           m.cursor_column, m.cursor_row, m.cursor_visible ? "visible" : "hidden");
  std::string out = head;
  for (size_t r = 0; r < rows; r++) {
    out += '|';
    for (size_t c = 0; c < cols; c++) put_utf8(&out, w.screen[r * cols + c].ch);
    out += "|\n";
  }

  int symbol[256];
  for (int &s : symbol) s = -1;
  size_t used = 0;
  std::string legend, grid;
  for (size_t r = 0; r < rows; r++) {
    grid += '|';
    for (size_t c = 0; c < cols; c++) {
      uint8_t a = w.screen[r * cols + c].attr;
      if (symbol[a] < 0) {
        // Past the symbols' end every further attribute shows as "?".
        symbol[a] = used < sizeof ATTR_SYMBOLS - 1 ? ATTR_SYMBOLS[used++] : '?';
        char def[8];
        snprintf(def, sizeof def, " %c=%02x", symbol[a], a);
        legend += def;
      }
      grid += static_cast<char>(symbol[a]);
    }
    grid += "|\n";
  }
  return out + "attributes" + legend + "\n" + grid;
}

bool screen_write_dump(const world &w, std::string *error) {
  const std::string &path = w.opts.screen_dump;
  FILE *f = fopen(path.c_str(), "w");
  if (!f) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::string text = screen_dump(w);
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = fclose(f) == 0 && ok;
  if (!ok) *error = path + ": " + strerror(errno);
  return ok;
}

void screen_tty_begin(world &w) {
  w.tty_render = !w.opts.capture_output && isatty(STDOUT_FILENO);
  w.tty_attr = -1;
  if (!w.tty_render) return;
  // Scroll inside the screen's rows, whatever the terminal's height.
  printf("\033[1;%ur\033[2J\033[H", w.opts.rows);
  fflush(stdout);
}

void screen_tty_end(world &w) {
  if (!w.tty_render) return;
  // The screen stays; the shell's prompt comes below it.
  printf("\033[0m\033[?25h\033[r\033[%u;1H\r\n", w.opts.rows);
  fflush(stdout);
  w.tty_render = false;
}

}  // namespace emu
