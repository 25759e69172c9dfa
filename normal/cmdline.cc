// The command-line editor: one line after a prompt, Emacs-style keys, a
// kill buffer, a history of earlier lines and TAB completion.
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include "normal_int.h"

namespace {

// Lines are laid out in rows of this many cells, whatever the width of the
// screen (a narrower screen takes one less than its width).
constexpr unsigned ROW_CELLS = 79;

constexpr int KEY_CTRL_A = 1, KEY_CTRL_B = 2, KEY_CTRL_D = 4, KEY_CTRL_E = 5, KEY_CTRL_F = 6,
              KEY_BACKSPACE = 8, KEY_TAB = 9, KEY_CTRL_K = 11, KEY_CTRL_N = 14, KEY_CTRL_P = 16,
              KEY_CTRL_U = 21, KEY_CTRL_Y = 25;

// The history: hist_size slots used as a ring; line n (0 the newest) is in
// slot (hist_pos + n) mod hist_size; hist_end is the slot after the oldest.
constinit char **hist_lines = nullptr;
constinit int hist_size = 0;
constinit int hist_used = 0;
constinit int hist_pos = 0;
constinit int hist_end = 0;

// Text cut by Ctrl-k and Ctrl-u, for Ctrl-y; shared by every line.
constinit char *kill_buf = nullptr;

char *&history_line(int n) { return hist_lines[(hist_pos + n) % hist_size]; }

// A copy of TEXT becomes history line 0; the oldest line goes when full.
void history_add(const char *text) {
  if (hist_size <= 0) return;
  char *copy = vesk_strdup(text);
  if (!copy) {
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  hist_pos = (hist_pos + hist_size - 1) % hist_size;
  if (hist_used == hist_size)
    vesk_free(hist_lines[hist_pos]);  // the oldest line's slot
  else
    hist_used++;
  hist_lines[hist_pos] = copy;
  hist_end = (hist_pos + hist_used) % hist_size;
}

// History line N becomes a copy of TEXT (kept as it was when out of memory).
void history_replace(int n, const char *text) {
  char *copy = vesk_strdup(text);
  if (!copy) {
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  vesk_free(history_line(n));
  history_line(n) = copy;
}

unsigned count_chars(const char *s) {
  unsigned n = 0;
  for (; *s; s++)
    if ((static_cast<unsigned char>(*s) & 0xc0) != 0x80) n++;
  return n;
}

// One call of the editor: the line in a working buffer and where it stands
// on the screen. Line index i is at cell (plen + i) mod width of row
// ystart + (plen + i) / width; ystart goes up as the screen scrolls.
class line_editor {
 public:
  line_editor(const char *prompt, char *buf, unsigned max_len, int echo_char)
      : m_prompt(prompt), m_buf(buf), m_max(max_len), m_echo(echo_char) {
    uint16_t wh = vesk_getwh();
    unsigned width = wh >> 8;
    m_width = width > ROW_CELLS ? ROW_CELLS : width > 1 ? width - 1 : 1;
    m_height = wh & 0xff;
    m_plen = count_chars(prompt);
    m_buf[0] = '\0';
  }

  // Prints the prompt where the cursor is and notes the line's row.
  void start() {
    vesk_printf("%s", m_prompt);
    m_ystart = static_cast<int>(vesk_getxy() & 0xff) - static_cast<int>(m_plen / m_width);
  }

  unsigned len() const { return m_llen; }
  unsigned pos() const { return m_lpos; }
  char *text() { return m_buf; }

  // Inserts TEXT at the cursor when the line then still fits.
  void insert(const char *text) {
    vesk_size_t n = vesk_strlen(text);
    if (m_llen + n >= m_max) return;
    vesk_memmove(m_buf + m_lpos + n, m_buf + m_lpos, m_llen - m_lpos + 1);
    vesk_memcpy(m_buf + m_lpos, text, n);
    m_llen += static_cast<unsigned>(n);
    draw(m_lpos, m_llen, false);
    m_lpos += static_cast<unsigned>(n);
    place_cursor();
  }

  // Deletes N characters at the cursor.
  void erase(unsigned n) {
    if (n == 0 || m_lpos + n > m_llen) return;
    draw(m_llen - n, m_llen, true);
    vesk_memmove(m_buf + m_lpos, m_buf + m_lpos + n, m_llen - m_lpos - n + 1);
    m_llen -= n;
    draw(m_lpos, m_llen, false);
    place_cursor();
  }

  void move_to(unsigned pos) {
    m_lpos = pos > m_llen ? m_llen : pos;
    place_cursor();
  }

  // The line becomes TEXT (cut to what fits), the cursor at its start.
  void replace(const char *text) {
    move_to(0);
    erase(m_llen);
    vesk_size_t n = vesk_strlen(text);
    if (n >= m_max) n = m_max - 1;
    char *copy = vesk_strndup(text, n);
    if (copy) insert(copy);
    vesk_free(copy);
    vesk_errno = VESK_ERR_NONE;
    move_to(0);
  }

  // The prompt and the whole line again, on a new row: below a listing
  // that ends at the cursor (AFTER_LISTING), else below the line.
  void redraw_below(bool after_listing) {
    if (!after_listing) move_to(m_llen);
    vesk_printf("\n");
    start();
    draw(0, m_llen, false);
    place_cursor();
  }

  // Enter: the cursor goes below the line.
  void finish() {
    move_to(m_llen);
    if ((vesk_getxy() >> 8) != 0 || m_plen + m_llen == 0) vesk_printf("\n");
    vesk_refresh();
  }

 private:
  int row_of(unsigned i) const { return m_ystart + static_cast<int>((m_plen + i) / m_width); }
  int column_of(unsigned i) const { return static_cast<int>((m_plen + i) % m_width); }

  // Rows scrolled off the top cannot be shown: a cursor there waits on the
  // top row.
  void place_cursor() {
    int y = row_of(m_lpos);
    if (y < 0) y = 0;
    if (m_height > 0 && y >= m_height) y = m_height - 1;
    vesk_gotoxy(static_cast<uint8_t>(column_of(m_lpos)), static_cast<uint8_t>(y));
  }

  // Draws the characters FROM to TO (or blanks over them), starting a new
  // row after the last cell of each.
  void draw(unsigned from, unsigned to, bool blank) {
    while (from < to && row_of(from) < 0) from++;
    if (from >= to) return;
    vesk_gotoxy(static_cast<uint8_t>(column_of(from)), static_cast<uint8_t>(row_of(from)));
    for (unsigned i = from; i < to; i++) {
      vesk_putchar(blank ? ' ' : m_echo ? m_echo : m_buf[i]);
      if (column_of(i + 1) == 0) {
        uint8_t row = static_cast<uint8_t>(vesk_getxy());
        vesk_putchar('\n');
        // The row stayed: the screen scrolled under the line.
        if (static_cast<uint8_t>(vesk_getxy()) == row) m_ystart--;
      }
    }
  }

  const char *m_prompt;
  char *m_buf;
  unsigned m_max;
  int m_echo;
  unsigned m_plen = 0;
  unsigned m_llen = 0;
  unsigned m_lpos = 0;
  unsigned m_width = ROW_CELLS;
  int m_height = 0;
  int m_ystart = 0;
};

void set_kill_buffer(const char *text, vesk_size_t len) {
  vesk_free(kill_buf);
  kill_buf = vesk_strndup(text, len);
  vesk_errno = VESK_ERR_NONE;
}

void complete(line_editor &ed) {
  char *text = ed.text();
  char cut = text[ed.pos()];
  text[ed.pos()] = '\0';
  bool listed = false;
  auto print = [&](const char *item, int type, int index) {
    listed = true;
    if (index == 0) {
      // Below the whole line, not over its later rows.
      ed.move_to(ed.len());
      vesk_printf("\nPossible %s are:\n", completion_type_name(type));
    }
    if (type == VESK_COMPLETION_TYPE_PARTITION) {
      (void)vesk_normal_print_device_info(item);
      vesk_errno = VESK_ERR_NONE;
    } else {
      vesk_printf(" %s", item);
    }
  };
  unsigned lpos = ed.pos();
  int restore = 0;
  char *insert = vesk_normal_do_completion(text, &restore, print);
  text[lpos] = cut;
  if (restore) {
    ed.redraw_below(listed);
    ed.move_to(lpos);
  }
  if (insert) {
    ed.move_to(lpos);
    ed.insert(insert);
    vesk_free(insert);
  }
}

}  // namespace

const char *completion_type_name(int type) {
  switch (type) {
    case VESK_COMPLETION_TYPE_COMMAND:
      return "commands";
    case VESK_COMPLETION_TYPE_DEVICE:
      return "devices";
    case VESK_COMPLETION_TYPE_PARTITION:
      return "partitions";
    case VESK_COMPLETION_TYPE_FILE:
      return "files";
    case VESK_COMPLETION_TYPE_ARGUMENT:
      return "arguments";
  }
  return "things";
}

int vesk_cmdline_get(const char *prompt, char *cmdline, unsigned max_len, int echo_char,
                     int readline) {
  if (max_len == 0) return 0;
  // Edited apart, so that Escape leaves CMDLINE as it was; in place when
  // memory is short.
  char *work = static_cast<char *>(vesk_malloc(max_len + 1));
  vesk_errno = VESK_ERR_NONE;
  char *initial = nullptr;
  if (work) {
    initial = cmdline;
  } else {
    initial = vesk_strndup(cmdline, max_len - 1);
    vesk_errno = VESK_ERR_NONE;
    work = cmdline;
  }
  line_editor ed(prompt, work, max_len, echo_char);

  if ((vesk_getxy() >> 8) != 0) vesk_printf("\n");
  ed.start();
  if (initial) {
    vesk_size_t n = 0;
    while (n + 1 < max_len && initial[n]) n++;
    if (char *first = vesk_strndup(initial, n)) {
      ed.insert(first);
      vesk_free(first);
    }
    vesk_errno = VESK_ERR_NONE;
    if (initial != cmdline) vesk_free(initial);
  }
  vesk_refresh();

  if (hist_used == 0) history_add("");
  int histpos = 0;
  auto walk_history = [&](int step) {
    ed.move_to(0);
    if (hist_used == 0) return;
    int next = histpos + step;
    if (next >= 0 && next < hist_used) {
      history_replace(histpos, ed.text());
      histpos = next;
    }
    ed.replace(history_line(histpos));
  };

  for (;;) {
    int key = vesk_getkey() & 0xff;
    if (key == '\n' || key == '\r') break;
    if (key == VESK_TERM_KEY_ESC) {
      ed.move_to(ed.len());
      if (work != cmdline) vesk_free(work);
      return 0;
    }
    bool all = readline != 0;
    if (key == KEY_CTRL_D) {
      ed.erase(1);
    } else if (key == KEY_BACKSPACE) {
      if (ed.pos() > 0) {
        ed.move_to(ed.pos() - 1);
        ed.erase(1);
      }
    } else if (vesk_isprint(key)) {
      char s[2] = {static_cast<char>(key), '\0'};
      ed.insert(s);
    } else if (!all) {
      // The basic keys only.
    } else if (key == KEY_CTRL_A) {
      ed.move_to(0);
    } else if (key == KEY_CTRL_B) {
      if (ed.pos() > 0) ed.move_to(ed.pos() - 1);
    } else if (key == KEY_CTRL_E) {
      ed.move_to(ed.len());
    } else if (key == KEY_CTRL_F) {
      if (ed.pos() < ed.len()) ed.move_to(ed.pos() + 1);
    } else if (key == KEY_TAB) {
      complete(ed);
    } else if (key == KEY_CTRL_K) {
      if (ed.pos() < ed.len()) {
        set_kill_buffer(ed.text() + ed.pos(), ed.len() - ed.pos());
        ed.erase(ed.len() - ed.pos());
      }
    } else if (key == KEY_CTRL_U) {
      if (ed.pos() > 0) {
        unsigned n = ed.pos();
        set_kill_buffer(ed.text(), n);
        ed.move_to(0);
        ed.erase(n);
      }
    } else if (key == KEY_CTRL_N) {
      walk_history(-1);
    } else if (key == KEY_CTRL_P) {
      walk_history(1);
    } else if (key == KEY_CTRL_Y) {
      if (kill_buf) ed.insert(kill_buf);
    }
    vesk_refresh();
  }

  ed.finish();
  const char *line = ed.text();
  if (*line && hist_used > 0) {
    history_replace(0, line);
    history_add("");
  }
  // Typed lines lose their leading blanks; masked ones are taken as typed.
  if (!echo_char)
    while (*line == ' ') line++;
  vesk_memmove(cmdline, line, vesk_strlen(line) + 1);
  if (work != cmdline) vesk_free(work);
  return 1;
}

void vesk_set_history(int size) {
  if (size < 0) size = 0;
  char **lines = nullptr;
  if (size > 0) {
    lines = static_cast<char **>(vesk_zalloc(static_cast<vesk_size_t>(size) * sizeof(char *)));
    // Out of memory: the history stays as it is.
    if (!lines) return;
  }
  int keep = hist_used < size ? hist_used : size;
  for (int n = 0; n < hist_used; n++) {
    if (n < keep)
      lines[n] = history_line(n);
    else
      vesk_free(history_line(n));
  }
  vesk_free(hist_lines);
  hist_lines = lines;
  hist_size = size;
  hist_used = keep;
  hist_pos = 0;
  hist_end = size > 0 ? keep % size : 0;
}

void free_cmdline_state(void) {
  vesk_set_history(0);
  vesk_free(kill_buf);
  kill_buf = nullptr;
}
