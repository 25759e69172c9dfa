// The menu viewer named "text": the entries in a box, a countdown to the
// automatic boot of the default entry, and the keys that move the highlight,
// boot, edit an entry or open the command line.
#include <vesk/env.h>
#include <vesk/kernel.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include "menu_screen.h"
#include "normal_int.h"

namespace {

constexpr uint32_t RIGHT_ARROW = 0x2192;

constexpr int KEY_HOME = 1, KEY_PAGE_DOWN = 3, KEY_END = 5, KEY_RIGHT = 6, KEY_PAGE_UP = 7,
              KEY_DOWN = 14, KEY_UP = 16;

// The countdown's text; the number starts at TIMEOUT_NUMBER. A screen too
// narrow for it gets the short one.
constexpr const char *TIMEOUT_TEXT =
    "   The highlighted entry will be booted automatically in %ds.    ";
constexpr int TIMEOUT_NUMBER = 57;
constexpr const char *SHORT_TIMEOUT_TEXT = " Booting in %ds.  ";
constexpr int SHORT_TIMEOUT_NUMBER = 12;
constexpr int TIMEOUT_BLANKS = 72;

// The window onto the entries: entry `first` on its first row, the
// highlight `offset` rows below.
struct menu_view {
  vesk_menu *menu;
  menu_layout layout;
  int first;
  int offset;

  int highlighted() const { return first + offset; }
  int last_offset() const { return layout.rows - 1; }
};

// One row of the window: the title (or blanks), cut with an arrow where it
// would reach column W - 6.
void draw_row(const menu_layout &l, int row, const char *title, bool highlight) {
  uint32_t text[256];
  int n = vesk_utf8_to_ucs4(text, VESK_ARRAY_SIZE(text), reinterpret_cast<const uint8_t *>(title),
                            static_cast<vesk_size_t>(-1), nullptr);
  if (n < 0) {
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  menu_colors(highlight);
  menu_goto(l, 2, row);
  const int end = l.width - 6;
  int x = 2;
  for (int i = 0; i < n && x <= end; i++) {
    int w = static_cast<int>(vesk_getcharwidth(text[i]));
    if (x + w > end) {
      vesk_putcode(RIGHT_ARROW);
      x++;
      break;
    }
    vesk_putcode(text[i]);
    x += w;
  }
  for (; x <= end; x++) vesk_putcode(' ');
  menu_colors(false);
  vesk_putcode(' ');
  menu_goto(l, l.width - 5, row);
  menu_terminal_colors();
}

void draw_entry(const menu_view &v, int offset, const vesk_menu_entry *e) {
  draw_row(v.layout, v.layout.first_row() + offset, e ? e->title : "", offset == v.offset);
}

void draw_entry_row(const menu_view &v, int offset) {
  draw_entry(v, offset, vesk_menu_get_entry(v.menu, v.first + offset));
}

void draw_entries(const menu_view &v) {
  // Along the list from the window's first entry: a long menu is walked once.
  const vesk_menu_entry *e = vesk_menu_get_entry(v.menu, v.first);
  for (int i = 0; i < v.layout.rows; i++) {
    draw_entry(v, i, e);
    if (e) e = e->next;
  }
  menu_draw_marks(v.layout, v.first > 0, v.first + v.layout.rows < v.menu->size);
  menu_goto(v.layout, v.layout.width - 5, v.layout.first_row() + v.offset);
}

bool short_timeout(const menu_layout &l) { return l.width <= TIMEOUT_NUMBER + 9; }

// The countdown's line, whole or from its number on.
void draw_timeout(const menu_view &v, int timeout, bool whole) {
  const menu_layout &l = v.layout;
  bool short_text = short_timeout(l);
  char line[128];
  vesk_snprintf(line, sizeof line, short_text ? SHORT_TIMEOUT_TEXT : TIMEOUT_TEXT, timeout);
  int from = whole ? 0 : short_text ? SHORT_TIMEOUT_NUMBER : TIMEOUT_NUMBER;
  int len = static_cast<int>(vesk_strlen(line));
  if (len > l.width - 1) len = l.width - 1;
  if (from < len) {
    menu_goto(l, from, l.status);
    for (int i = from; i < len; i++) vesk_putchar(line[i]);
  }
  menu_goto(l, l.width - 5, l.first_row() + v.offset);
}

void draw_page(menu_view &v, int nested, int timeout) {
  (void)vesk_setcursor(0);
  v.layout = menu_get_layout();
  // A window that shrank keeps the highlight inside it.
  if (v.offset > v.last_offset()) {
    v.first += v.offset - v.last_offset();
    v.offset = v.last_offset();
  }
  vesk_menu_init_page(nested, 0);
  draw_entries(v);
  vesk_refresh();
  if (timeout > 0) draw_timeout(v, timeout, true);
}

// Moves the highlight one entry down (STEP 1) or up (-1).
void step(menu_view &v, int dir) {
  if (dir > 0) {
    if (v.highlighted() + 1 >= v.menu->size) return;
    if (v.offset < v.last_offset()) {
      v.offset++;
      draw_entry_row(v, v.offset - 1);
      draw_entry_row(v, v.offset);
      menu_goto(v.layout, v.layout.width - 5, v.layout.first_row() + v.offset);
    } else {
      v.first++;
      draw_entries(v);
    }
  } else {
    if (v.offset > 0) {
      v.offset--;
      draw_entry_row(v, v.offset + 1);
      draw_entry_row(v, v.offset);
      menu_goto(v.layout, v.layout.width - 5, v.layout.first_row() + v.offset);
    } else if (v.first > 0) {
      v.first--;
      draw_entries(v);
    }
  }
}

void page_down(menu_view &v) {
  int size = v.menu->size, rows = v.layout.rows;
  if (v.offset == 0) {
    v.offset = v.last_offset();
    if (v.first + v.offset > size - 1) v.offset = size - 1 - v.first;
  } else if (v.highlighted() + rows < size) {
    v.first += rows;
  } else if (size - 1 >= v.first + rows) {
    v.first = size - rows;
    v.offset = v.last_offset();
  } else {
    v.offset = size - 1 - v.first;
  }
  draw_entries(v);
}

void page_up(menu_view &v) {
  if (v.first == 0) {
    v.offset = 0;
  } else {
    int rows = v.layout.rows;
    int entry = v.highlighted() - rows;
    if (entry < 0) entry = 0;
    v.first = v.first > rows ? v.first - rows : 0;
    v.offset = entry - v.first;
  }
  draw_entries(v);
}

void to_end(menu_view &v) {
  int size = v.menu->size;
  if (size - 1 > v.last_offset()) {
    v.first = size - v.layout.rows;
    v.offset = v.last_offset();
  } else {
    v.first = 0;
    v.offset = size - 1;
  }
  draw_entries(v);
}

// The entry to boot, or -1 when a nested menu is left with Escape.
// *AUTOMATIC tells a time-out from the user's choice.
int choose_entry(vesk_menu *menu, int nested, bool *automatic) {
  *automatic = false;
  int def = vesk_menu_get_default(menu);
  int timeout = vesk_menu_get_timeout();
  if (timeout == 0) {
    // Removed, so that a boot that comes back shows the menu next time
    // instead of booting again and again.
    vesk_env_unset("timeout");
    *automatic = true;
    return def;
  }

  menu_view v = {menu, menu_get_layout(), 0, def};
  if (v.offset > v.last_offset()) {
    v.first = def - v.last_offset();
    v.offset = v.last_offset();
  }
  uint64_t noted = vesk_get_time_ms();
  draw_page(v, nested, timeout);

  for (;;) {
    timeout = vesk_menu_get_timeout();
    if (timeout > 0 && vesk_get_time_ms() - noted >= 1000) {
      timeout--;
      vesk_menu_set_timeout(timeout);
      draw_timeout(v, timeout, false);
      noted = vesk_get_time_ms();
    }
    if (timeout == 0) {
      vesk_env_unset("timeout");
      *automatic = true;
      return def;
    }
    if (vesk_checkkey() < 0 && timeout >= 0) continue;
    int key = vesk_getkey() & 0xff;

    if (timeout > 0) {
      // Any key stops the countdown and the fallback chain.
      const menu_layout &l = v.layout;
      menu_blank(l, 0, l.status, TIMEOUT_BLANKS);
      vesk_env_unset("timeout");
      vesk_env_unset("fallback");
      menu_goto(l, l.width - 5, l.first_row() + v.offset);
    }

    switch (key) {
      case KEY_HOME:
        v.first = 0;
        v.offset = 0;
        draw_entries(v);
        break;
      case KEY_PAGE_DOWN:
        page_down(v);
        break;
      case KEY_END:
        to_end(v);
        break;
      case KEY_RIGHT:
      case '\n':
      case '\r':
        (void)vesk_setcursor(1);
        return v.highlighted();
      case KEY_PAGE_UP:
        page_up(v);
        break;
      case KEY_DOWN:
      case 'v':
        step(v, 1);
        break;
      case KEY_UP:
      case '^':
        step(v, -1);
        break;
      case VESK_TERM_KEY_ESC:
        if (nested) {
          (void)vesk_setcursor(1);
          return -1;
        }
        break;
      case 'c':
        vesk_cmdline_run(1);
        draw_page(v, nested, vesk_menu_get_timeout());
        break;
      case 'e':
        if (vesk_menu_entry *e = vesk_menu_get_entry(menu, v.highlighted())) vesk_menu_entry_run(e);
        draw_page(v, nested, vesk_menu_get_timeout());
        break;
    }
    vesk_refresh();
  }
}

vesk_err_t show_text_menu(vesk_menu *menu, int nested) {
  for (;;) {
    bool automatic;
    int chosen = choose_entry(menu, nested, &automatic);
    if (chosen < 0) return VESK_ERR_NONE;
    vesk_menu_entry *entry = vesk_menu_get_entry(menu, chosen);
    if (!entry) continue;
    vesk_cls();
    (void)vesk_setcursor(1);
    if (automatic) {
      vesk_menu_execute_with_fallback(menu, entry, &vesk_menu_text_execution_callback, nullptr);
    } else {
      vesk_errno = VESK_ERR_NONE;
      (void)vesk_menu_execute_entry(entry);
      if (vesk_errno != VESK_ERR_NONE) {
        vesk_print_error();
        vesk_errno = VESK_ERR_NONE;
        vesk_wait_after_message();
      }
    }
    // A boot that comes back has failed: the menu again.
  }
}

}  // namespace

vesk_menu_viewer vesk_normal_text_menu_viewer = {"text", show_text_menu, nullptr};
