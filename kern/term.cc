// The terminal layer: forwards to the current input and output handlers
// and adds what every terminal shares (UTF-8 assembly, tabs, the pager),
// plus the reader loop that feeds lines to the current parser.
#include <vesk/env.h>
#include <vesk/kernel.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

namespace {

constinit int cursor_state = 1;

// Bytes of a UTF-8 sequence not yet complete. The longest sequence the
// decoder accepts is six bytes, so the buffer never fills up.
constinit uint8_t utf8_buf[8] = {};
constinit vesk_size_t utf8_len = 0;

// Paging is on while the enable count is positive.
constinit int more_enabled = 0;
constinit int more_lines = 0;

vesk_term_output *output() { return vesk_term_output_current(); }

void put_text(const char *s) {
  for (; *s; s++) vesk_putcode(static_cast<uint8_t>(*s));
}

// Shows "--MORE--" on the last row and waits for a key: Enter lets one
// more line through, any other key a whole screenful.
void more_prompt(int height) {
  uint16_t pos = vesk_getxy();
  uint8_t last_row = static_cast<uint8_t>(height - 1);

  vesk_gotoxy(1, last_row);
  vesk_setcolorstate(VESK_TERM_COLOR_HIGHLIGHT);
  put_text("--MORE--");
  vesk_setcolorstate(VESK_TERM_COLOR_STANDARD);

  int key = vesk_getkey();

  vesk_gotoxy(1, last_row);
  put_text("        ");
  vesk_gotoxy(static_cast<uint8_t>(pos >> 8), static_cast<uint8_t>(pos));

  if (key == '\r' || key == '\n')
    more_lines--;
  else
    more_lines = 0;
}

}  // namespace

// Without a current handler (before the console exists, after the platform
// was shut down) input finds no key and output goes nowhere.
int vesk_getkey(void) {
  vesk_term_input *in = vesk_term_input_current();
  return in ? in->getkey() : -1;
}

int vesk_checkkey(void) {
  vesk_term_input *in = vesk_term_input_current();
  return in ? in->checkkey() : -1;
}

vesk_ssize_t vesk_getcharwidth(uint32_t code) {
  vesk_term_output *out = output();
  return out ? out->getcharwidth(code) : 1;
}

// 80 x 25 when there is no terminal.
uint16_t vesk_getwh(void) {
  vesk_term_output *out = output();
  return out ? out->getwh() : 0x5019;
}

uint16_t vesk_getxy(void) {
  vesk_term_output *out = output();
  return out && out->getxy ? out->getxy() : 0;
}

void vesk_gotoxy(uint8_t x, uint8_t y) {
  if (vesk_term_output *out = output()) out->gotoxy(x, y);
}

void vesk_setcolorstate(vesk_term_color_state state) {
  if (vesk_term_output *out = output(); out && out->setcolorstate) out->setcolorstate(state);
}

void vesk_setcolor(uint8_t normal_color, uint8_t highlight_color) {
  if (vesk_term_output *out = output(); out && out->setcolor)
    out->setcolor(normal_color, highlight_color);
}

void vesk_getcolor(uint8_t *normal_color, uint8_t *highlight_color) {
  if (vesk_term_output *out = output(); out && out->getcolor)
    out->getcolor(normal_color, highlight_color);
}

int vesk_setcursor(int on) {
  int prev = cursor_state;
  if (vesk_term_output *out = output(); out && out->setcursor) {
    out->setcursor(on);
    cursor_state = on;
  }
  return prev;
}

int vesk_getcursor(void) { return cursor_state; }

void vesk_refresh(void) {
  if (vesk_term_output *out = output(); out && out->refresh) out->refresh();
}

void vesk_cls(void) {
  vesk_term_output *out = output();
  if (!out) return;
  // Keep debug output on the screen: only start a new line.
  if ((out->flags & VESK_TERM_DUMB) || vesk_env_get("debug")) {
    vesk_putchar('\n');
    vesk_refresh();
  } else {
    out->cls();
  }
}

void vesk_putcode(uint32_t code) {
  vesk_term_output *out = output();
  // Text printed before any console exists (or after it failed) is dropped.
  if (!out) return;

  int height = vesk_getwh() & 0xff;

  if (code == '\t' && out->getxy) {
    int spaces = 8 - ((out->getxy() >> 8) & 7);
    while (spaces--) vesk_putcode(' ');
    return;
  }

  out->putchar(code);

  if (code == '\n') {
    vesk_putcode('\r');
    more_lines++;
    if (more_enabled > 0 && more_lines == height - 1) more_prompt(height);
  }
}

void vesk_putchar(int c) {
  uint8_t byte = static_cast<uint8_t>(c);
  // The decoder stops at a NUL, so it could never complete the buffer.
  if (byte == 0) return;

  utf8_buf[utf8_len++] = byte;
  uint32_t code;
  int n = vesk_utf8_to_ucs4(&code, 1, utf8_buf, utf8_len, nullptr);
  if (n > 0) {
    utf8_len = 0;
    vesk_putcode(code);
  } else if (n < 0 || utf8_len == sizeof(utf8_buf)) {
    // The byte that showed the sequence broken may start a new one.
    bool again = utf8_len > 1;
    utf8_len = 0;
    vesk_putcode('?');
    if (again) vesk_putchar(byte);
  }
}

void vesk_set_more(int onoff) {
  if (onoff == 1)
    more_enabled++;
  else
    more_enabled--;
  more_lines = 0;
}

vesk_err_t vesk_reader_loop(vesk_reader_getline_t getline) {
  for (;;) {
    // Before the last line's error is printed, so that the platform (the
    // simulator's scripted input) can still see how that line ended.
    if (!getline) vesk_machine_prompt();
    vesk_print_error();
    vesk_errno = VESK_ERR_NONE;

    // A reader made current by the last line takes over from the next one.
    vesk_reader_getline_t read_line = getline;
    if (!read_line)
      read_line = reinterpret_cast<vesk_reader *>(vesk_reader_class.cur_handler)->read_line;

    char *line = nullptr;
    if (read_line(&line, 0) != VESK_ERR_NONE || !line) {
      vesk_free(line);
      return vesk_errno;
    }
    // A construct's further lines are prompted for as well.
    auto next_line = [&](char **more, int cont) -> vesk_err_t {
      if (!getline) vesk_machine_prompt();
      return read_line(more, cont);
    };
    auto *parser = reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
    (void)parser->parse_line(line, next_line);
    vesk_free(line);
  }
}
