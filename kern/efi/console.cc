// The firmware console as terminal input and output: Simple Text Input and
// Output of the system table.
#include <vesk/efi/efi.h>
#include <vesk/term.h>

namespace {

constexpr uint8_t STANDARD_COLOR = 0x0e;  // yellow on black

// A key read by checkkey and not yet taken by getkey; -1 when none.
constinit int pending_key = -1;
constinit uint8_t normal_color = 0x07;     // light grey on black
constinit uint8_t highlight_color = 0x70;  // black on light grey
constinit bool registered = false;

vesk_efi_simple_text_output_interface *con_out(void) { return vesk_efi_system_table->con_out; }
vesk_efi_simple_input_interface *con_in(void) { return vesk_efi_system_table->con_in; }

// Firmware scan codes to the control keys the editors expect; 0 consumes the key.
constexpr int SCAN_CODE_KEYS[] = {
    0,                    // 0x00: a character, handled apart
    VESK_TERM_KEY_UP,     // 0x01 up
    VESK_TERM_KEY_DOWN,   // 0x02 down
    VESK_TERM_KEY_RIGHT,  // 0x03 right
    VESK_TERM_KEY_LEFT,   // 0x04 left
    VESK_TERM_KEY_HOME,   // 0x05 home
    VESK_TERM_KEY_END,    // 0x06 end
    0,                    // 0x07 insert
    VESK_TERM_KEY_DC,     // 0x08 delete
    0,                    // 0x09 page up
    0,                    // 0x0a page down
    24,                   // 0x0b F1: control-X
    1,                    // 0x0c F2: control-A
    5,                    // 0x0d F3: control-E
    0,
    0,
    0,
    0,
    0,
    0,
    0,  // 0x0e-0x14 F4-F10
    0,
    0,                  // 0x15-0x16 F11, F12
    VESK_TERM_KEY_ESC,  // 0x17 escape
};

// Characters that firmware fonts usually lack, drawn with ones they have.
struct char_map {
  uint32_t from;
  vesk_efi_char16_t to;
};
constexpr char_map CHAR_MAP[] = {
    {0x2190, 0x25c4}, {0x2191, 0x25b2}, {0x2192, 0x25ba}, {0x2193, 0x25bc}, {0x2501, 0x2500},
    {0x2503, 0x2502}, {0x250f, 0x250c}, {0x2513, 0x2510}, {0x2517, 0x2514}, {0x251b, 0x2518},
};

vesk_efi_char16_t map_char(uint32_t c) {
  if (c <= 0x7f) return static_cast<vesk_efi_char16_t>(c);
  for (const char_map &m : CHAR_MAP)
    if (m.from == c) return m.to;
  return '?';
}

void console_putchar(uint32_t c) {
  // One UTF-16 unit per character: no surrogate pairs.
  if (c > 0xffff) c = '?';
  vesk_efi_char16_t str[2] = {map_char(c), 0};
  vesk_efi_simple_text_output_interface *out = con_out();
  if (c > 0x7f && !vesk_efi_ok(out->test_string(out, str))) return;
  out->output_string(out, str);
}

vesk_ssize_t console_getcharwidth(uint32_t) { return 1; }

uint16_t console_getwh(void) {
  vesk_efi_simple_text_output_interface *out = con_out();
  vesk_efi_uintn_t columns, rows;
  if (!vesk_efi_ok(
          out->query_mode(out, static_cast<vesk_efi_uintn_t>(out->mode->mode), &columns, &rows))) {
    columns = 80;
    rows = 25;
  }
  // One byte each; a wider screen is used as far as that reaches.
  if (columns > 0xff) columns = 0xff;
  if (rows > 0xff) rows = 0xff;
  return static_cast<uint16_t>((columns << 8) | rows);
}

uint16_t console_getxy(void) {
  const vesk_efi_simple_text_output_mode *mode = con_out()->mode;
  return static_cast<uint16_t>(((mode->cursor_column & 0xff) << 8) | (mode->cursor_row & 0xff));
}

void console_gotoxy(uint8_t x, uint8_t y) {
  vesk_efi_simple_text_output_interface *out = con_out();
  out->set_cursor_position(out, x, y);
}

void console_cls(void) {
  vesk_efi_simple_text_output_interface *out = con_out();
  vesk_efi_uintn_t attribute = static_cast<vesk_efi_uintn_t>(out->mode->attribute);
  out->set_attributes(out, 0);
  out->clear_screen(out);
  out->set_attributes(out, attribute);
}

void console_setcolorstate(vesk_term_color_state state) {
  uint8_t color;
  switch (state) {
    case VESK_TERM_COLOR_STANDARD:
      color = STANDARD_COLOR;
      break;
    case VESK_TERM_COLOR_NORMAL:
      color = normal_color;
      break;
    case VESK_TERM_COLOR_HIGHLIGHT:
      color = highlight_color;
      break;
    default:
      return;
  }
  vesk_efi_simple_text_output_interface *out = con_out();
  out->set_attributes(out, color);
}

void console_setcolor(uint8_t normal, uint8_t highlight) {
  normal_color = normal;
  highlight_color = highlight;
}

void console_getcolor(uint8_t *normal, uint8_t *highlight) {
  *normal = normal_color;
  *highlight = highlight_color;
}

void console_setcursor(int on) {
  vesk_efi_simple_text_output_interface *out = con_out();
  out->enable_cursor(out, on ? 1 : 0);
}

int console_checkkey(void) {
  // The waiting key itself, as the terminal layer's callers expect.
  if (pending_key != -1) return pending_key;

  vesk_efi_simple_input_interface *in = con_in();
  vesk_efi_input_key key;
  if (!vesk_efi_ok(in->read_key_stroke(in, &key))) return pending_key;

  if (key.scan_code == 0)
    pending_key = key.unicode_char;
  else if (key.scan_code < VESK_ARRAY_SIZE(SCAN_CODE_KEYS) && SCAN_CODE_KEYS[key.scan_code])
    pending_key = SCAN_CODE_KEYS[key.scan_code];
  return pending_key;
}

int take_pending_key(void) {
  int key = pending_key;
  pending_key = -1;
  return key;
}

int console_getkey(void) {
  if (pending_key != -1) return take_pending_key();

  vesk_efi_simple_input_interface *in = con_in();
  do {
    vesk_efi_uintn_t index;
    if (!vesk_efi_ok(
            vesk_efi_system_table->boot_services->wait_for_event(1, &in->wait_for_key, &index)))
      return -1;
    console_checkkey();
  } while (pending_key == -1);
  return take_pending_key();
}

constinit vesk_term_input console_input = {
    nullptr, "console", nullptr, nullptr, console_checkkey, console_getkey,
};

constinit vesk_term_output console_output = {
    nullptr,
    "console",
    nullptr,
    nullptr,
    console_putchar,
    console_getcharwidth,
    console_getwh,
    console_getxy,
    console_gotoxy,
    console_cls,
    console_setcolorstate,
    console_setcolor,
    console_getcolor,
    console_setcursor,
    nullptr,
    0,
};

}  // namespace

void vesk_console_init(void) {
  // Without text mode the screen may show nothing, but the keyboard still
  // works and every caller of the terminal needs one: register regardless.
  if (!vesk_efi_set_text_mode(1)) vesk_error(VESK_ERR_BAD_DEVICE, "cannot set text mode");
  vesk_term_register_input(&console_input);
  vesk_term_register_output(&console_output);
  registered = true;
}

void vesk_console_print_raw(const char *text) {
  if (!vesk_efi_system_table || !con_out()) return;
  vesk_efi_simple_text_output_interface *out = con_out();
  vesk_efi_char16_t units[64];
  vesk_size_t n = 0;
  for (const char *p = text;; p++) {
    auto c = static_cast<uint8_t>(*p);
    // Room for a newline's two units and the NUL.
    if (n + 3 > VESK_ARRAY_SIZE(units) || !c) {
      units[n] = 0;
      if (n) out->output_string(out, units);
      n = 0;
    }
    if (!c) return;
    if (c == '\n') units[n++] = '\r';
    // One "?" for a UTF-8 sequence: its continuation bytes are skipped.
    if (c < 0x80)
      units[n++] = c;
    else if (c >= 0xc0)
      units[n++] = '?';
  }
}

void vesk_console_fini(void) {
  if (!registered) return;
  vesk_term_unregister_input(&console_input);
  vesk_term_unregister_output(&console_output);
  registered = false;
}
