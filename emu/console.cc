// Console: Simple Text Output to the terminal (UTF-16 to UTF-8, a tracked
// cursor), Simple Text Input from stdin or scripted keys (terminal escape
// sequences to firmware scan codes), and Console Control.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "world.h"

namespace emu {
namespace {

bool g_raw = false;
struct termios g_saved_termios;

void restore_terminal() {
  if (g_raw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_raw = false;
  }
}

// A signal that ends the process must not leave the terminal raw.
void restore_and_reraise(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void raw_terminal() {
  static bool registered = false;
  if (g_raw || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
  struct termios t = g_saved_termios;
  t.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR);
  t.c_lflag &= ~(ICANON | ECHO | IEXTEN);  // keep ISIG: ^C still ends the run
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) g_raw = true;
  if (!registered) {
    registered = true;
    atexit(restore_terminal);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, restore_and_reraise);
  }
}

bool tty_out() { return isatty(STDOUT_FILENO); }

void emit(world &w, const std::string &s) { console_emit(w, s); }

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

// Moves the tracked cursor as a firmware text console does.
void advance(world &w, uint32_t c) {
  vesk_efi_simple_text_output_mode &m = w.con_mode;
  int cols = static_cast<int>(w.opts.columns), rows = static_cast<int>(w.opts.rows);
  switch (c) {
    case '\r':
      m.cursor_column = 0;
      return;
    case '\n':
      if (m.cursor_row < rows - 1) m.cursor_row++;
      return;
    case '\b':
      if (m.cursor_column > 0) m.cursor_column--;
      return;
    default:
      if (c < 0x20) return;
      if (++m.cursor_column >= cols) {
        m.cursor_column = 0;
        if (m.cursor_row < rows - 1) m.cursor_row++;
      }
  }
}

vesk_efi_status_t out_reset(vesk_efi_simple_text_output_interface *, vesk_efi_boolean_t) {
  world &w = *current();
  w.con_mode.cursor_column = w.con_mode.cursor_row = 0;
  w.con_mode.attribute = 0x07;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t output_string(vesk_efi_simple_text_output_interface *, vesk_efi_char16_t *s) {
  world &w = *current();
  if (!s) return VESK_EFI_INVALID_PARAMETER;
  std::string out;
  for (size_t i = 0; s[i]; i++) {
    uint32_t c = s[i];
    if (c >= 0xd800 && c < 0xdc00 && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      i++;
    } else if (c >= 0xd800 && c < 0xe000) {
      c = 0xfffd;  // a lone surrogate
    }
    put_utf8(&out, c);
    advance(w, c);
  }
  emit(w, out);
  // A pipe gets its output in blocks; flushed before input is awaited.
  if (!w.opts.capture_output && tty_out()) fflush(stdout);
  return VESK_EFI_SUCCESS;
}

// A plain terminal font is assumed to hold the whole BMP.
vesk_efi_status_t test_string(vesk_efi_simple_text_output_interface *, vesk_efi_char16_t *s) {
  if (!s) return VESK_EFI_INVALID_PARAMETER;
  for (size_t i = 0; s[i]; i++)
    if (s[i] >= 0xd800 && s[i] < 0xe000) return VESK_EFI_UNSUPPORTED;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t query_mode(vesk_efi_simple_text_output_interface *, vesk_efi_uintn_t mode,
                             vesk_efi_uintn_t *cols, vesk_efi_uintn_t *rows) {
  world &w = *current();
  if (w.opts.query_mode_fails) return VESK_EFI_DEVICE_ERROR;
  if (mode != 0) return VESK_EFI_UNSUPPORTED;
  if (!cols || !rows) return VESK_EFI_INVALID_PARAMETER;
  *cols = w.opts.columns;
  *rows = w.opts.rows;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t set_mode(vesk_efi_simple_text_output_interface *self, vesk_efi_uintn_t mode) {
  if (mode != 0) return VESK_EFI_UNSUPPORTED;
  return out_reset(self, 0);
}

vesk_efi_status_t set_attribute(vesk_efi_simple_text_output_interface *, vesk_efi_uintn_t a) {
  world &w = *current();
  if (a > 0x7f) return VESK_EFI_UNSUPPORTED;
  w.con_mode.attribute = static_cast<int32_t>(a);
  if (tty_out() && !w.opts.capture_output) {
    // UEFI colours are IRGB; ANSI numbers them RGB-reversed (BGR).
    static const int ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    unsigned fg = a & 0xf, bg = (a >> 4) & 7;
    char buf[32];
    snprintf(buf, sizeof buf, "\033[0;%s%d;%dm", fg & 8 ? "1;" : "", 30 + ANSI[fg & 7],
             40 + ANSI[bg]);
    emit(w, buf);
  }
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t clear_screen(vesk_efi_simple_text_output_interface *) {
  world &w = *current();
  w.con_mode.cursor_column = w.con_mode.cursor_row = 0;
  if (tty_out() && !w.opts.capture_output) emit(w, "\033[2J\033[H");
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t set_cursor_position(vesk_efi_simple_text_output_interface *, vesk_efi_uintn_t col,
                                      vesk_efi_uintn_t row) {
  world &w = *current();
  if (col >= w.opts.columns || row >= w.opts.rows) return VESK_EFI_UNSUPPORTED;
  w.con_mode.cursor_column = static_cast<int32_t>(col);
  w.con_mode.cursor_row = static_cast<int32_t>(row);
  if (tty_out() && !w.opts.capture_output) {
    char buf[32];
    snprintf(buf, sizeof buf, "\033[%u;%uH", row + 1, col + 1);
    emit(w, buf);
  }
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t enable_cursor(vesk_efi_simple_text_output_interface *, vesk_efi_boolean_t on) {
  world &w = *current();
  w.con_mode.cursor_visible = on ? 1 : 0;
  if (tty_out() && !w.opts.capture_output) emit(w, on ? "\033[?25h" : "\033[?25l");
  return VESK_EFI_SUCCESS;
}

// ---- input ----

// Pulls more bytes into w.input. Returns false at the end of input.
// `block`: wait until something arrives.
bool fill(world &w, bool block) {
  if (w.opts.has_keys) {
    if (w.keys_pos >= w.opts.keys.size()) return false;
    w.input += w.opts.keys.substr(w.keys_pos);
    w.keys_pos = w.opts.keys.size();
    return true;
  }
  if (w.input_eof) return false;
  raw_terminal();
  if (block) fflush(stdout);
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  int r = poll(&p, 1, block ? -1 : 0);
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return true;  // nothing yet
  char buf[256];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    w.input_eof = true;
    return false;
  }
  w.input.append(buf, static_cast<size_t>(n));
  return true;
}

// Scan code of a final letter (CSI or SS3): arrows, Home/End, F1-F4.
uint16_t letter_scan(char f) {
  switch (f) {
    case 'A':
      return 0x01;
    case 'B':
      return 0x02;
    case 'C':
      return 0x03;
    case 'D':
      return 0x04;
    case 'H':
      return 0x05;
    case 'F':
      return 0x06;
    case 'P':
      return 0x0b;
    case 'Q':
      return 0x0c;
    case 'R':
      return 0x0d;
    case 'S':
      return 0x0e;
  }
  return 0;
}

// Scan code of "ESC [ N ~" (VT220 keys); 0 for none.
uint16_t tilde_scan(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return 0x05;  // Home
    case 4:
    case 8:
      return 0x06;  // End
    case 2:
      return 0x07;  // Insert
    case 3:
      return 0x08;  // Delete
    case 5:
      return 0x09;  // Page Up
    case 6:
      return 0x0a;  // Page Down
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return static_cast<uint16_t>(0x0b + n - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return static_cast<uint16_t>(0x10 + n - 17);
    case 23:
    case 24:
      return static_cast<uint16_t>(0x15 + n - 23);  // F11, F12
  }
  return 0;
}

enum class esc_result { KEY, SKIPPED, INCOMPLETE, NONE };

// A terminal escape sequence at the start of w.input (after ESC). Unknown
// CSI sequences are consumed whole so that they leave no stray characters.
esc_result take_sequence(world &w, vesk_efi_input_key *key) {
  const std::string &in = w.input;
  if (in.size() < 2) return esc_result::NONE;
  if (in[1] == 'O') {
    if (in.size() < 3) return esc_result::INCOMPLETE;
    uint16_t scan = letter_scan(in[2]);
    if (!scan) return esc_result::NONE;
    w.input.erase(0, 3);
    *key = {scan, 0};
    return esc_result::KEY;
  }
  if (in[1] != '[') return esc_result::NONE;
  size_t i = 2;
  while (i < in.size() && ((in[i] >= '0' && in[i] <= '9') || in[i] == ';')) i++;
  if (i >= in.size()) return esc_result::INCOMPLETE;
  char final = in[i];
  unsigned n = static_cast<unsigned>(atoi(in.c_str() + 2));  // first parameter; modifiers ignored
  uint16_t scan = final == '~' ? tilde_scan(n) : letter_scan(final);
  w.input.erase(0, i + 1);
  if (!scan) return esc_result::SKIPPED;
  *key = {scan, 0};
  return esc_result::KEY;
}

// Takes one key off w.input. An ESC that starts no sequence is the Escape
// key; a sequence cut short waits for its rest when more may come.
bool take_key(world &w, vesk_efi_input_key *key, bool more_may_come) {
  for (;;) {
    if (w.input.empty()) return false;
    if (static_cast<unsigned char>(w.input[0]) != 0x1b) break;
    switch (take_sequence(w, key)) {
      case esc_result::KEY:
        return true;
      case esc_result::SKIPPED:
        continue;
      case esc_result::INCOMPLETE:
        if (more_may_come) return false;
        break;
      case esc_result::NONE:
        if (more_may_come && w.input.size() == 1 && !w.opts.has_keys) {
          // A lone ESC from a terminal: give the rest of a sequence a moment.
          struct pollfd p = {STDIN_FILENO, POLLIN, 0};
          if (poll(&p, 1, 30) > 0) return false;
        }
        break;
    }
    w.input.erase(0, 1);
    *key = {0x17, 0};
    return true;
  }
  unsigned char c = static_cast<unsigned char>(w.input[0]);
  if (c == 0x7f) {
    // As the firmware's serial terminal reads DEL (what a terminal's
    // Backspace sends): the Delete key, not a backspace.
    w.input.erase(0, 1);
    *key = {0x08, 0};
    return true;
  }
  // UTF-8 to one UTF-16 unit (characters beyond the BMP become '?').
  uint32_t u = c;
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  if (len > 1) {
    if (w.input.size() < len && more_may_come) return false;
    len = std::min(len, w.input.size());
    u = c & (0x3f >> (len - 1));
    for (size_t k = 1; k < len; k++) u = (u << 6) | (w.input[k] & 0x3f);
  }
  w.input.erase(0, len);
  if (u == '\n') u = '\r';  // Enter
  if (u > 0xffff) u = '?';
  *key = {0, static_cast<vesk_efi_char16_t>(u)};
  return true;
}

vesk_efi_status_t in_reset(vesk_efi_simple_input_interface *, vesk_efi_boolean_t) {
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t read_key_stroke(vesk_efi_simple_input_interface *, vesk_efi_input_key *key) {
  world &w = *current();
  if (!key) return VESK_EFI_INVALID_PARAMETER;
  bool more = fill(w, false);
  if (!take_key(w, key, more)) return VESK_EFI_NOT_READY;
  if (w.hide_line && key->scan_code == 0 && key->unicode_char == '\r') w.hide_line_ending = true;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t cc_get_mode(vesk_efi_console_control_protocol *, vesk_efi_screen_mode *mode,
                              vesk_efi_boolean_t *uga, vesk_efi_boolean_t *locked) {
  world &w = *current();
  if (mode) *mode = w.screen_mode;
  if (uga) *uga = 0;
  if (locked) *locked = 0;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t cc_set_mode(vesk_efi_console_control_protocol *, vesk_efi_screen_mode mode) {
  if (mode >= VESK_EFI_SCREEN_TEXT_MAX_VALUE) return VESK_EFI_INVALID_PARAMETER;
  current()->screen_mode = mode;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t cc_lock_std_in(vesk_efi_console_control_protocol *, vesk_efi_char16_t *) {
  return VESK_EFI_UNSUPPORTED;
}

}  // namespace

void console_emit(world &w, const std::string &text) {
  std::string s = text;
  if (w.opts.quiet) s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  if (w.hide_line) {
    size_t nl = w.hide_line_ending ? s.find('\n') : std::string::npos;
    if (nl == std::string::npos) return;
    s.erase(0, nl + 1);
    w.hide_line = w.hide_line_ending = false;
  }
  if (w.muted) {
    w.muted_output += s;
    return;
  }
  if (w.opts.capture_output) {
    w.output += s;
    return;
  }
  fwrite(s.data(), 1, s.size(), stdout);
}

// WaitForEvent on WaitForKey: blocks until a key is there; the end of the
// input ends the run with the last command's status.
bool console_wait_for_key(world &w) {
  bool more = fill(w, false);
  for (;;) {
    if (!w.input.empty()) {
      // Leave the key in place for ReadKeyStroke: only check it is whole.
      std::string saved = w.input;
      vesk_efi_input_key k;
      bool whole = take_key(w, &k, more);
      w.input = saved;
      if (whole || !more) return true;  // a cut sequence at the end: taken as it is
    } else if (!more) {
      // The last line typed at a prompt; before any prompt, the last command.
      finish(w.first_prompt_ns ? w.last_line_status : last_command_status());
    }
    more = fill(w, true);
  }
}

void console_setup(world &w) {
  w.muted = w.opts.quiet;
  w.con_mode = {};
  w.con_mode.max_mode = 1;
  w.con_mode.mode = 0;
  w.con_mode.attribute = 0x07;
  w.con_mode.cursor_visible = 1;
  w.con_out.reset = out_reset;
  w.con_out.output_string = output_string;
  w.con_out.test_string = test_string;
  w.con_out.query_mode = query_mode;
  w.con_out.set_mode = set_mode;
  w.con_out.set_attributes = set_attribute;
  w.con_out.clear_screen = clear_screen;
  w.con_out.set_cursor_position = set_cursor_position;
  w.con_out.enable_cursor = enable_cursor;
  w.con_out.mode = &w.con_mode;
  w.con_in.reset = in_reset;
  w.con_in.read_key_stroke = read_key_stroke;
  w.con_in.wait_for_key = &w.wait_for_key_event;
  w.console_control.get_mode = cc_get_mode;
  w.console_control.set_mode = cc_set_mode;
  w.console_control.lock_std_in = cc_lock_std_in;
  w.screen_mode = VESK_EFI_SCREEN_GRAPHICS;  // as Apple firmware starts

  w.console_handle = new_handle();
  install(w.console_handle, SIMPLE_TEXT_INPUT_GUID, &w.con_in);
  install(w.console_handle, SIMPLE_TEXT_OUTPUT_GUID, &w.con_out);
  if (w.opts.console_control) install(w.console_handle, CONSOLE_CONTROL_GUID, &w.console_control);
  w.st.console_in_handler = w.console_handle;
  w.st.con_in = &w.con_in;
  w.st.console_out_handler = w.console_handle;
  w.st.con_out = &w.con_out;
  w.st.standard_error_handle = w.console_handle;
  w.st.std_err = &w.con_out;
}

void console_teardown(world &w) {
  restore_terminal();
  if (!w.opts.capture_output) fflush(stdout);
}

const std::string &console_output() {
  static const std::string empty;
  world *w = current();
  return w ? w->output : empty;
}

void clear_console_output() {
  if (world *w = current()) w->output.clear();
}

const vesk_efi_simple_text_output_mode &console_mode() { return current()->con_mode; }

int console_screen_mode() { return current()->screen_mode; }

}  // namespace emu
