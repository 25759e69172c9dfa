// The page of the menu and the entry editor: layout, box, help text and the
// menu colours.
#include <vesk/env.h>
#include <vesk/misc.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include "menu_screen.h"

namespace {

constexpr uint32_t HEAVY_HORIZONTAL = 0x2501, HEAVY_VERTICAL = 0x2503, HEAVY_DOWN_RIGHT = 0x250f,
                   HEAVY_DOWN_LEFT = 0x2513, HEAVY_UP_RIGHT = 0x2517, HEAVY_UP_LEFT = 0x251b,
                   UP_ARROW = 0x2191, DOWN_ARROW = 0x2193;

// The rows the full page needs: banner, box with one row, help, timeout.
constexpr int FULL_PAGE_ROWS = 14;

// The menu colours of the page drawn last, and the terminal's own.
constinit uint8_t menu_normal = 0, menu_highlight = 0;
constinit uint8_t term_normal = 0, term_highlight = 0;

// Prints TEXT (UTF-8, lines ending in "\n") from row FIRST on, each line
// from column 0; a line longer than the screen is broken at a blank, and
// nothing is printed on or past row LIMIT.
void print_help(const menu_layout &l, const char *text, int first, int limit) {
  int room = l.width - 1;
  int row = first;
  const char *p = text;
  while (*p && row < limit) {
    const char *end = vesk_strchr(p, '\n');
    if (!end) end = p + vesk_strlen(p);
    // Characters of this line, and where the last blank that fits is.
    int cells = 0;
    const char *cut = end, *blank = nullptr;
    for (const char *q = p; q < end; q++) {
      if ((static_cast<unsigned char>(*q) & 0xc0) == 0x80) continue;
      if (cells == room) {
        cut = blank ? blank : q;
        break;
      }
      if (*q == ' ') blank = q;
      cells++;
    }
    menu_goto(l, 0, row++);
    for (const char *q = p; q < cut; q++) vesk_putchar(*q);
    if (cut < end) {
      // The rest of the line on the next row, without its indentation.
      p = cut;
      while (*p == ' ') p++;
    } else {
      p = *end ? end + 1 : end;
    }
  }
}

}  // namespace

menu_layout menu_get_layout(void) {
  uint16_t wh = vesk_getwh();
  menu_layout l;
  l.width = wh >> 8;
  l.height = wh & 0xff;
  l.full = l.height >= FULL_PAGE_ROWS;
  if (l.full) {
    l.top = 3;
    l.rows = l.height - 13;
    l.status = l.height - 3;
  } else {
    l.top = 0;
    l.rows = l.height > 5 ? l.height - 4 : 1;
    l.status = l.bottom() + 1;
  }
  return l;
}

void menu_goto(const menu_layout &l, int x, int y) {
  if (x >= l.width) x = l.width - 1;
  if (y >= l.height) y = l.height - 1;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  vesk_gotoxy(static_cast<uint8_t>(x), static_cast<uint8_t>(y));
}

void menu_blank(const menu_layout &l, int x, int y, int count) {
  if (y < 0 || y >= l.height) return;
  if (x + count > l.width - 1) count = l.width - 1 - x;
  menu_goto(l, x, y);
  for (int i = 0; i < count; i++) vesk_putchar(' ');
}

void menu_draw_marks(const menu_layout &l, bool up, bool down) {
  if (l.marks() >= l.width) return;
  menu_goto(l, l.marks(), l.first_row());
  vesk_putcode(up ? UP_ARROW : ' ');
  menu_goto(l, l.marks(), l.last_row());
  vesk_putcode(down ? DOWN_ARROW : ' ');
}

void menu_colors(bool highlight) {
  vesk_setcolor(menu_normal, menu_highlight);
  vesk_setcolorstate(highlight ? VESK_TERM_COLOR_HIGHLIGHT : VESK_TERM_COLOR_NORMAL);
}

void menu_terminal_colors(void) {
  vesk_setcolor(term_normal, term_highlight);
  vesk_setcolorstate(VESK_TERM_COLOR_NORMAL);
}

void vesk_menu_init_page(int nested, int edit) {
  menu_layout l = menu_get_layout();
  vesk_getcolor(&term_normal, &term_highlight);
  menu_normal = term_normal;
  menu_highlight = term_highlight;
  vesk_parse_color_name_pair(&menu_normal, vesk_env_get("menu_color_normal"));
  vesk_parse_color_name_pair(&menu_highlight, vesk_env_get("menu_color_highlight"));

  if (l.full) {
    vesk_normal_init_page();
  } else {
    vesk_cls();
  }
  menu_colors(false);
  // The box: columns 1 to W - 4, rows top to bottom.
  int inner = l.width - 6;
  menu_goto(l, 1, l.top);
  vesk_putcode(HEAVY_DOWN_RIGHT);
  for (int i = 0; i < inner; i++) vesk_putcode(HEAVY_HORIZONTAL);
  vesk_putcode(HEAVY_DOWN_LEFT);
  for (int row = l.first_row(); row <= l.last_row(); row++) {
    menu_goto(l, 1, row);
    vesk_putcode(HEAVY_VERTICAL);
    menu_goto(l, l.right(), row);
    vesk_putcode(HEAVY_VERTICAL);
  }
  menu_goto(l, 1, l.bottom());
  vesk_putcode(HEAVY_UP_RIGHT);
  for (int i = 0; i < inner; i++) vesk_putcode(HEAVY_HORIZONTAL);
  vesk_putcode(HEAVY_UP_LEFT);

  menu_terminal_colors();
  if (!l.full) return;
  char help[320];
  if (edit)
    vesk_snprintf(help, sizeof help, "%s",
                  "\n      Minimum Emacs-like screen editing is supported. TAB lists\n"
                  "      completions. Press Ctrl-x to boot, Ctrl-c for a command-line\n"
                  "      or ESC to return menu.");
  else
    vesk_snprintf(help, sizeof help,
                  "\n      Use the %C and %C keys to select which entry is highlighted.\n"
                  "      Press enter to boot the selected OS, 'e' to edit the\n"
                  "      commands before booting or 'c' for a command-line.%s",
                  UP_ARROW, DOWN_ARROW, nested ? "\n      ESC to return previous menu." : "");
  // Printed from column 1 of row H - 8, so that its first line is row H - 7.
  print_help(l, help + 1, l.bottom() + 2, l.status);
}
