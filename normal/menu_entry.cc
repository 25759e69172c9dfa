// The entry editor: a menu entry's script in a small full-screen editor,
// with Emacs-like keys, a kill buffer and TAB completion; Ctrl-x boots the
// edited text, which never changes the entry itself.
#include <vesk/command.h>
#include <vesk/loader.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/parser.h>
#include <vesk/term.h>

#include "menu_screen.h"
#include "normal_int.h"

namespace {

constexpr int LINE_ROOM = 80;

constexpr int KEY_CTRL_A = 1, KEY_CTRL_B = 2, KEY_CTRL_C = 3, KEY_CTRL_D = 4, KEY_CTRL_E = 5,
              KEY_CTRL_F = 6, KEY_BACKSPACE = 8, KEY_TAB = 9, KEY_CTRL_K = 11, KEY_CTRL_L = 12,
              KEY_CTRL_N = 14, KEY_CTRL_O = 15, KEY_CTRL_P = 16, KEY_CTRL_X = 24, KEY_CTRL_Y = 25;

constexpr uint32_t LEFT_ARROW = 0x2190, RIGHT_ARROW = 0x2192;

// One line of the text: not NUL-terminated while edited.
struct edit_line {
  char *buf;
  int len;
  int max_len;
};

// The editor's state. The cursor is at (x + 3, y + the window's first row);
// `real_column` is the column vertical moves try to keep.
struct edit_screen {
  edit_line *lines;
  int num_lines;
  int column;
  int real_column;
  int line;
  int x;
  int y;
  char *killed_text;
  int completion_shown;
};

class editor {
 public:
  explicit editor(edit_screen *s) : m_s(s) { relayout(); }

  void relayout() {
    m_l = menu_get_layout();
    m_e = m_l.width - 9 > 0 ? m_l.width - 9 : 1;
  }

  // ---- the text ----

  [[nodiscard]] bool init() {
    m_s->lines = nullptr;
    m_s->num_lines = 0;
    m_s->killed_text = nullptr;
    m_s->completion_shown = 0;
    if (!add_line(0)) return false;
    cursor_home();
    return true;
  }

  void free_all() {
    for (int i = 0; i < m_s->num_lines; i++) vesk_free(m_s->lines[i].buf);
    vesk_free(m_s->lines);
    vesk_free(m_s->killed_text);
    m_s->lines = nullptr;
    m_s->num_lines = 0;
    m_s->killed_text = nullptr;
  }

  void cursor_home() {
    m_s->column = m_s->real_column = m_s->line = m_s->x = m_s->y = 0;
  }

  // Inserts TEXT at the cursor; a "\n" splits the line there. With UPDATE
  // the screen follows.
  [[nodiscard]] bool insert_string(const char *text, bool update) {
    while (*text) {
      const char *nl = vesk_strchr(text, '\n');
      int n = nl ? static_cast<int>(nl - text) : static_cast<int>(vesk_strlen(text));
      if (n > 0 && !insert_piece(text, n, update)) return false;
      text += n;
      if (*text == '\n') {
        if (!split(update)) return false;
        text++;
      }
    }
    m_s->real_column = m_s->column;
    return true;
  }

  // ---- keys ----

  void to_line_start() { move_in_line(0); }
  void to_line_end() { move_in_line(cur().len); }

  void backward() {
    if (m_s->column > 0) {
      move_in_line(m_s->column - 1);
    } else if (m_s->line > 0) {
      to_line(m_s->line - 1, m_s->lines[m_s->line - 1].len);
      m_s->real_column = m_s->column;
    }
  }

  void forward() {
    if (m_s->column < cur().len) {
      move_in_line(m_s->column + 1);
    } else if (m_s->line < m_s->num_lines - 1) {
      to_line(m_s->line + 1, 0);
      m_s->real_column = 0;
    }
  }

  void next_line() {
    if (m_s->line < m_s->num_lines - 1) {
      const edit_line &next = m_s->lines[m_s->line + 1];
      to_line(m_s->line + 1, m_s->real_column < next.len ? m_s->real_column : next.len);
    } else {
      set_column(cur().len);
    }
  }

  void previous_line() {
    if (m_s->line > 0) {
      const edit_line &prev = m_s->lines[m_s->line - 1];
      to_line(m_s->line - 1, m_s->real_column < prev.len ? m_s->real_column : prev.len);
    } else {
      set_column(0);
    }
  }

  // Ctrl-d: the character under the cursor, or the line break after it.
  [[nodiscard]] bool delete_char() {
    edit_line &l = cur();
    if (m_s->column < l.len) {
      int rows = rows_of(l);
      vesk_memmove(l.buf + m_s->column, l.buf + m_s->column + 1,
                   static_cast<vesk_size_t>(l.len - m_s->column - 1));
      l.len--;
      if (rows_of(l) == rows)
        draw_line_rows(m_s->line, m_s->column / m_e);
      else
        draw_below(m_s->line);
      place_cursor();
      return true;
    }
    if (m_s->line + 1 >= m_s->num_lines) return true;
    if (!join_next()) return false;
    draw_below(m_s->line);
    place_cursor();
    return true;
  }

  [[nodiscard]] bool backspace() {
    if (m_s->line == 0 && m_s->column == 0) return true;
    backward();
    return delete_char();
  }

  // Ctrl-o: a line break after the cursor.
  [[nodiscard]] bool open_line() {
    if (!insert_string("\n", true)) return false;
    backward();
    return true;
  }

  // Ctrl-k; AGAIN when the previous key was Ctrl-k too.
  [[nodiscard]] bool kill(bool again) {
    if (!again) {
      vesk_free(m_s->killed_text);
      m_s->killed_text = nullptr;
    }
    edit_line &l = cur();
    if (m_s->column < l.len) {
      if (!append_killed(l.buf + m_s->column, l.len - m_s->column)) return false;
      int rows = rows_of(l);
      l.len = m_s->column;
      if (rows_of(l) == rows)
        draw_line_rows(m_s->line, m_s->column / m_e);
      else
        draw_below(m_s->line);
      place_cursor();
    } else if (m_s->line + 1 < m_s->num_lines) {
      if (!append_killed("\n", 1) || !join_next()) return false;
      draw_below(m_s->line);
      place_cursor();
    }
    return true;
  }

  [[nodiscard]] bool yank() {
    if (!m_s->killed_text) return true;
    // The kill buffer may be changed while it is inserted: a copy.
    char *text = vesk_strdup(m_s->killed_text);
    if (!text) return false;
    bool ok = insert_string(text, true);
    vesk_free(text);
    return ok;
  }

  // The page with the whole text area.
  void redraw_page() {
    relayout();
    if (m_s->y > m_l.rows - 1) m_s->y = m_l.rows - 1;
    vesk_menu_init_page(0, 1);
    draw_all();
    place_cursor();
    (void)vesk_setcursor(1);
    vesk_refresh();
  }

  // Ctrl-x: runs the edited lines, trimmed, through the current parser.
  void boot() {
    vesk_cls();
    vesk_printf("  Booting a command list\n\n");
    vesk_refresh();
    int top = m_s->y - m_s->column / m_e;
    for (int i = 0; i < m_s->num_lines; i++) {
      int lead = trim(m_s->lines[i]);
      // The cursor stays by the character it was at.
      if (i == m_s->line) m_s->column = m_s->column > lead ? m_s->column - lead : 0;
    }
    if (m_s->column > cur().len) m_s->column = cur().len;
    m_s->real_column = m_s->column;
    (void)place(top);

    int next = 0;
    bool failed = false;
    auto getline = [&](char **out, int) -> vesk_err_t {
      *out = nullptr;
      if (next >= m_s->num_lines) return VESK_ERR_NONE;
      const edit_line &l = m_s->lines[next++];
      *out = vesk_strndup(l.buf, static_cast<vesk_size_t>(l.len));
      if (*out) return VESK_ERR_NONE;
      failed = true;
      return vesk_errno;
    };
    vesk_errno = VESK_ERR_NONE;
    auto *parser = reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
    while (parser && !failed && next < m_s->num_lines) {
      char *text = nullptr;
      (void)getline(&text, 0);
      if (!text) break;
      vesk_err_t err = parser->parse_line(text, getline);
      vesk_free(text);
      if (err != VESK_ERR_NONE) break;
    }
    if (vesk_errno == VESK_ERR_NONE && vesk_loader_is_loaded())
      if (vesk_command *cmd = vesk_command_find("boot")) (void)cmd->func(cmd, 0, nullptr);
    if (vesk_errno != VESK_ERR_NONE) {
      vesk_print_error();
      vesk_errno = VESK_ERR_NONE;
      vesk_wait_after_message();
    }
  }

  // TAB, the COUNT-th in a row (0 for the first): candidates are listed a
  // page at a time below the box; a common part is inserted. True when
  // something was inserted (the count then starts again).
  [[nodiscard]] bool complete(int count, bool *inserted) {
    *inserted = false;
    char *upto = vesk_strndup(cur().buf, static_cast<vesk_size_t>(m_s->column));
    if (!upto) return false;
    menu_goto(m_l, 0, m_l.status);

    char *list = nullptr;
    vesk_size_t list_len = 0, list_cap = 0;
    bool listed = false;
    auto print = [&](const char *item, int type, int index) {
      if (index == 0) {
        vesk_printf("   Possible %s are:\n    ", completion_type_name(type));
        listed = true;
      }
      vesk_size_t n = vesk_strlen(item);
      if (list_len + n + 2 > list_cap) {
        vesk_size_t cap = list_len + LINE_ROOM + n;
        auto *grown = static_cast<char *>(vesk_realloc(list, cap));
        // A candidate that cannot be kept is left out.
        if (!grown) {
          vesk_errno = VESK_ERR_NONE;
          return;
        }
        list = grown;
        list_cap = cap;
      }
      vesk_memcpy(list + list_len, item, n);
      list_len += n;
      list[list_len++] = ' ';
      list[list_len] = '\0';
    };
    int restore = 0;
    char *insert = vesk_normal_do_completion(upto, &restore, print);
    vesk_free(upto);
    if (listed) {
      m_s->completion_shown = 1;
      if (list) print_candidates(list, count);
    }
    vesk_free(list);
    place_cursor();
    bool ok = true;
    if (insert) {
      ok = insert_string(insert, true);
      vesk_free(insert);
      *inserted = true;
    }
    return ok;
  }

  // Blanks the two rows of a listing before the next key.
  void clear_completion() {
    if (!m_s->completion_shown) return;
    menu_blank(m_l, 0, m_l.status, m_l.width - 1);
    menu_blank(m_l, 0, m_l.status + 1, m_l.width - 1);
    m_s->completion_shown = 0;
    place_cursor();
  }

 private:
  edit_line &cur() { return m_s->lines[m_s->line]; }
  int rows_of(const edit_line &l) const { return l.len / m_e + 1; }

  // The window row where line LI begins (may lie outside the window).
  int first_row(int li) const {
    int row = m_s->y - m_s->column / m_e;
    for (int i = m_s->line; i < li; i++) row += rows_of(m_s->lines[i]);
    for (int i = li; i < m_s->line; i++) row -= rows_of(m_s->lines[i]);
    return row;
  }

  [[nodiscard]] bool ensure(edit_line &l, int extra) {
    if (l.len + extra <= l.max_len) return true;
    int room = l.len + extra + LINE_ROOM;
    auto *buf = static_cast<char *>(vesk_realloc(l.buf, static_cast<vesk_size_t>(room) + 1));
    if (!buf) return false;
    l.buf = buf;
    l.max_len = room;
    return true;
  }

  // A new empty line at index AT.
  [[nodiscard]] bool add_line(int at) {
    auto *lines = static_cast<edit_line *>(
        vesk_realloc(m_s->lines, static_cast<vesk_size_t>(m_s->num_lines + 1) * sizeof(edit_line)));
    if (!lines) return false;
    m_s->lines = lines;
    char *buf = static_cast<char *>(vesk_malloc(LINE_ROOM + 1));
    if (!buf) return false;
    vesk_memmove(lines + at + 1, lines + at,
                 static_cast<vesk_size_t>(m_s->num_lines - at) * sizeof(edit_line));
    lines[at] = {buf, 0, LINE_ROOM};
    m_s->num_lines++;
    return true;
  }

  [[nodiscard]] bool insert_piece(const char *text, int n, bool update) {
    edit_line &l = cur();
    if (!ensure(l, n)) return false;
    int rows = rows_of(l);
    int old_row = m_s->column / m_e;
    int top = m_s->y - old_row;
    vesk_memmove(l.buf + m_s->column + n, l.buf + m_s->column,
                 static_cast<vesk_size_t>(l.len - m_s->column));
    vesk_memcpy(l.buf + m_s->column, text, static_cast<vesk_size_t>(n));
    l.len += n;
    m_s->column += n;
    if (!update) return true;
    if (!place(top)) {
      draw_all();
    } else if (rows_of(l) == rows) {
      draw_line_rows(m_s->line, old_row);
    } else {
      draw_below(m_s->line);
    }
    place_cursor();
    return true;
  }

  // The line breaks at the cursor; the cursor goes to the new line's start.
  [[nodiscard]] bool split(bool update) {
    if (!add_line(m_s->line + 1)) return false;
    edit_line &l = cur(), &next = m_s->lines[m_s->line + 1];
    int rest = l.len - m_s->column;
    if (!ensure(next, rest)) return false;
    vesk_memcpy(next.buf, l.buf + m_s->column, static_cast<vesk_size_t>(rest));
    next.len = rest;
    l.len = m_s->column;
    int next_top = m_s->y - m_s->column / m_e + rows_of(l);
    int changed = m_s->line;
    m_s->line++;
    m_s->column = 0;
    if (!update) return true;
    if (!place(next_top))
      draw_all();
    else
      draw_below(changed);
    place_cursor();
    return true;
  }

  // Appends the next line to the current one.
  [[nodiscard]] bool join_next() {
    edit_line &l = cur(), &next = m_s->lines[m_s->line + 1];
    if (!ensure(l, next.len)) return false;
    vesk_memcpy(l.buf + l.len, next.buf, static_cast<vesk_size_t>(next.len));
    l.len += next.len;
    vesk_free(next.buf);
    vesk_memmove(m_s->lines + m_s->line + 1, m_s->lines + m_s->line + 2,
                 static_cast<vesk_size_t>(m_s->num_lines - m_s->line - 2) * sizeof(edit_line));
    m_s->num_lines--;
    return true;
  }

  [[nodiscard]] bool append_killed(const char *text, int n) {
    vesk_size_t have = m_s->killed_text ? vesk_strlen(m_s->killed_text) : 0;
    auto *buf = static_cast<char *>(vesk_realloc(m_s->killed_text, have + n + 1));
    if (!buf) return false;
    vesk_memcpy(buf + have, text, static_cast<vesk_size_t>(n));
    buf[have + n] = '\0';
    m_s->killed_text = buf;
    return true;
  }

  // Drops trailing, then leading white space; returns how much led.
  static int trim(edit_line &l) {
    while (l.len > 0 && vesk_isspace(l.buf[l.len - 1])) l.len--;
    int lead = 0;
    while (lead < l.len && vesk_isspace(l.buf[lead])) lead++;
    vesk_memmove(l.buf, l.buf + lead, static_cast<vesk_size_t>(l.len - lead));
    l.len -= lead;
    return lead;
  }

  // ---- the cursor ----

  // The cursor row from where its line begins (TOP); false when it had to
  // be pulled back into the window (then all of it must be drawn again).
  bool place(int top) {
    int y = top + m_s->column / m_e;
    m_s->x = m_s->column % m_e;
    if (y < 0 || y > m_l.rows - 1) {
      m_s->y = y < 0 ? 0 : m_l.rows - 1;
      return false;
    }
    m_s->y = y;
    return true;
  }

  void set_column(int column) {
    int top = m_s->y - m_s->column / m_e;
    m_s->column = column;
    if (!place(top)) draw_all();
    place_cursor();
  }

  void move_in_line(int column) {
    set_column(column);
    m_s->real_column = column;
  }

  void to_line(int li, int column) {
    int top = first_row(li);
    m_s->line = li;
    m_s->column = column;
    if (!place(top)) draw_all();
    place_cursor();
  }

  void place_cursor() { menu_goto(m_l, m_s->x + 3, m_s->y + m_l.first_row()); }

  // ---- drawing ----

  // Row K of line LI on window row R: its characters, blanks after them,
  // and "\" where the line goes on in the next row.
  void draw_text_row(int li, int k, int r) {
    menu_goto(m_l, 3, m_l.first_row() + r);
    const edit_line *l = li < m_s->num_lines ? &m_s->lines[li] : nullptr;
    for (int i = 0; i < m_e; i++) {
      int at = k * m_e + i;
      char c = l && at < l->len ? l->buf[at] : ' ';
      // Control characters would move the cursor.
      vesk_putchar(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
    menu_goto(m_l, m_l.width - 6, m_l.first_row() + r);
    vesk_putchar(l && l->len >= (k + 1) * m_e ? '\\' : ' ');
  }

  // The window from line LI, whose first row is at window row ROW, down.
  void draw_from(int li, int row) {
    for (; row < m_l.rows; li++) {
      int rows = li < m_s->num_lines ? rows_of(m_s->lines[li]) : 1;
      for (int k = 0; k < rows; k++)
        if (row + k >= 0 && row + k < m_l.rows) draw_text_row(li, k, row + k);
      row += rows;
    }
  }

  void draw_marks() {
    int top = m_s->line, row = m_s->y - m_s->column / m_e;
    while (top > 0 && row > 0) row -= rows_of(m_s->lines[--top]);
    int end = first_row(m_s->num_lines - 1) + rows_of(m_s->lines[m_s->num_lines - 1]);
    menu_draw_marks(m_l, top != 0 || row < 0, end > m_l.rows);
  }

  void draw_all() {
    int top = m_s->line, row = m_s->y - m_s->column / m_e;
    while (top > 0 && row > 0) row -= rows_of(m_s->lines[--top]);
    draw_from(top, row);
    draw_marks();
  }

  void draw_below(int li) {
    draw_from(li, first_row(li));
    draw_marks();
  }

  void draw_line_rows(int li, int from_k) {
    int row = first_row(li);
    const edit_line &l = m_s->lines[li];
    for (int k = from_k; k < rows_of(l); k++)
      if (row + k >= 0 && row + k < m_l.rows) draw_text_row(li, k, row + k);
  }

  // Page COUNT (modulo their number) of the blank-separated LIST.
  void print_candidates(const char *list, int count) {
    int page = m_l.width - 8;
    int per_page = page > 2 ? page - 2 : 1;
    // Counted in characters, so that a page never cuts one.
    int chars = 0;
    for (const char *p = list; *p; p++)
      if ((static_cast<unsigned char>(*p) & 0xc0) != 0x80) chars++;
    int pages = (chars + per_page - 1) / per_page;
    if (pages < 1) pages = 1;
    int n = count % pages;
    int from = n * per_page, to = from + per_page;
    vesk_putcode(n == 0 ? ' ' : LEFT_ARROW);
    int i = -1;
    for (const char *p = list; *p; p++) {
      if ((static_cast<unsigned char>(*p) & 0xc0) != 0x80) i++;
      if (i >= to) break;
      if (i >= from) vesk_putchar(*p);
    }
    if (n < pages - 1) vesk_putcode(RIGHT_ARROW);
  }

  edit_screen *m_s;
  menu_layout m_l;
  int m_e;  // characters in a row of the text area
};

// Out of memory: the editor gives up and says so.
void give_up(editor &ed) {
  ed.free_all();
  vesk_cls();
  vesk_print_error();
  vesk_errno = VESK_ERR_NONE;
  vesk_printf("\nPress any key to continue...");
  vesk_refresh();
  (void)vesk_getkey();
}

}  // namespace

void vesk_menu_entry_run(vesk_menu_entry *entry) {
  edit_screen s;
  editor ed(&s);
  if (!ed.init() || !ed.insert_string(entry->sourcecode, false)) {
    give_up(ed);
    return;
  }
  ed.cursor_home();
  ed.redraw_page();

  int prev = 0, tabs = 0;
  for (;;) {
    int key = vesk_getkey() & 0xff;
    ed.clear_completion();
    bool ok = true;
    switch (key) {
      case KEY_CTRL_A:
        ed.to_line_start();
        break;
      case KEY_CTRL_B:
        ed.backward();
        break;
      case KEY_CTRL_C:
        vesk_cmdline_run(1);
        ed.redraw_page();
        break;
      case KEY_CTRL_D:
        ok = ed.delete_char();
        break;
      case KEY_CTRL_E:
        ed.to_line_end();
        break;
      case KEY_CTRL_F:
        ed.forward();
        break;
      case KEY_BACKSPACE:
        ok = ed.backspace();
        break;
      case KEY_TAB: {
        tabs = prev == KEY_TAB ? tabs + 1 : 0;
        bool inserted;
        ok = ed.complete(tabs, &inserted);
        // After an insertion the next TAB is a first one again.
        if (inserted) key = 0;
        break;
      }
      case '\n':
      case '\r':
        ok = ed.insert_string("\n", true);
        break;
      case KEY_CTRL_K:
        ok = ed.kill(prev == KEY_CTRL_K);
        break;
      case KEY_CTRL_L:
        ed.redraw_page();
        break;
      case KEY_CTRL_N:
        ed.next_line();
        break;
      case KEY_CTRL_O:
        ok = ed.open_line();
        break;
      case KEY_CTRL_P:
        ed.previous_line();
        break;
      case KEY_CTRL_X:
        ed.boot();
        ed.redraw_page();
        break;
      case KEY_CTRL_Y:
        ok = ed.yank();
        break;
      case VESK_TERM_KEY_ESC:
        ed.free_all();
        return;
      default:
        if (vesk_isprint(key)) {
          char text[2] = {static_cast<char>(key), '\0'};
          ok = ed.insert_string(text, true);
        }
    }
    if (!ok) {
      give_up(ed);
      return;
    }
    prev = key;
    vesk_refresh();
  }
}
