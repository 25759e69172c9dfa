// The terminal layer: input and output handler classes, the pager, the
// reader class and the reader loop.
#pragma once

#include <vesk/parser.h>

#define VESK_TERM_DUMB (1 << 2)

enum vesk_term_color_state {
  VESK_TERM_COLOR_STANDARD = 0,
  VESK_TERM_COLOR_NORMAL = 1,
  VESK_TERM_COLOR_HIGHLIGHT = 2,
};

// Key codes produced by the console for special keys.
#define VESK_TERM_KEY_UP 16     // control-P
#define VESK_TERM_KEY_DOWN 14   // control-N
#define VESK_TERM_KEY_RIGHT 6   // control-F
#define VESK_TERM_KEY_LEFT 2    // control-B
#define VESK_TERM_KEY_HOME 1    // control-A
#define VESK_TERM_KEY_END 5     // control-E
#define VESK_TERM_KEY_DC 4      // control-D
#define VESK_TERM_KEY_ESC 27

struct vesk_term_input {
  vesk_term_input *next;
  const char *name;
  vesk_err_t (*init)(void);
  vesk_err_t (*fini)(void);
  int (*checkkey)(void);
  int (*getkey)(void);
};

struct vesk_term_output {
  vesk_term_output *next;
  const char *name;
  vesk_err_t (*init)(void);
  vesk_err_t (*fini)(void);
  void (*putchar)(uint32_t c);
  vesk_ssize_t (*getcharwidth)(uint32_t c);
  uint16_t (*getwh)(void);
  uint16_t (*getxy)(void);
  void (*gotoxy)(uint8_t x, uint8_t y);
  void (*cls)(void);
  void (*setcolorstate)(vesk_term_color_state state);
  void (*setcolor)(uint8_t normal_color, uint8_t highlight_color);
  void (*getcolor)(uint8_t *normal_color, uint8_t *highlight_color);
  void (*setcursor)(int on);
  void (*refresh)(void);
  uint32_t flags;
};
static_assert(offsetof(vesk_term_output, fini) == offsetof(vesk_handler, fini));
static_assert(offsetof(vesk_term_input, fini) == offsetof(vesk_handler, fini));

struct vesk_reader {
  vesk_reader *next;
  const char *name;
  vesk_err_t (*init)(void);
  vesk_err_t (*fini)(void);
  vesk_err_t (*read_line)(char **line, int cont);
};
static_assert(offsetof(vesk_reader, fini) == offsetof(vesk_handler, fini));

VESK_EXPORT vesk_handler_class vesk_term_input_class;
VESK_EXPORT vesk_handler_class vesk_term_output_class;
VESK_EXPORT vesk_handler_class vesk_reader_class;

// Waits for a key and consumes it.
VESK_EXPORT int vesk_getkey(void);
// The waiting key without consuming it, or -1.
VESK_EXPORT int vesk_checkkey(void);
VESK_EXPORT vesk_ssize_t vesk_getcharwidth(uint32_t code);
// Width in the high byte, height in the low byte.
VESK_EXPORT uint16_t vesk_getwh(void);
// Cursor column in the high byte, row in the low byte; 0 without getxy.
VESK_EXPORT uint16_t vesk_getxy(void);
VESK_EXPORT void vesk_gotoxy(uint8_t x, uint8_t y);
// The colour calls, setcursor and refresh do nothing where the output lacks them.
VESK_EXPORT void vesk_setcolorstate(vesk_term_color_state state);
VESK_EXPORT void vesk_setcolor(uint8_t normal_color, uint8_t highlight_color);
VESK_EXPORT void vesk_getcolor(uint8_t *normal_color, uint8_t *highlight_color);
// Returns the previous cursor state.
VESK_EXPORT int vesk_setcursor(int on);
VESK_EXPORT int vesk_getcursor(void);
VESK_EXPORT void vesk_refresh(void);
// Clears the screen; only starts a new line on a dumb terminal or with `debug' set.
VESK_EXPORT void vesk_cls(void);
// One code point: tabs expanded, newline followed by carriage return, paged.
VESK_EXPORT void vesk_putcode(uint32_t code);
// One byte of UTF-8 text; invalid sequences show as "?", NUL bytes are dropped.
VESK_EXPORT void vesk_putchar(int c);
// 1 switches the pager on once more, anything else off once; both restart its count.
VESK_EXPORT void vesk_set_more(int onoff);
// Reads lines from GETLINE (or the current reader) and runs them through the
// current parser until no line comes; pending errors are printed first.
VESK_EXPORT vesk_err_t vesk_reader_loop(vesk_reader_getline_t getline);

static inline vesk_term_output *vesk_term_output_current(void) {
  return reinterpret_cast<vesk_term_output *>(vesk_term_output_class.cur_handler);
}
static inline vesk_term_input *vesk_term_input_current(void) {
  return reinterpret_cast<vesk_term_input *>(vesk_term_input_class.cur_handler);
}
static inline void vesk_term_register_input(vesk_term_input *t) {
  vesk_handler_register(&vesk_term_input_class, reinterpret_cast<vesk_handler *>(t));
}
static inline void vesk_term_register_output(vesk_term_output *t) {
  vesk_handler_register(&vesk_term_output_class, reinterpret_cast<vesk_handler *>(t));
}
static inline void vesk_term_unregister_input(vesk_term_input *t) {
  vesk_handler_unregister(&vesk_term_input_class, reinterpret_cast<vesk_handler *>(t));
}
static inline void vesk_term_unregister_output(vesk_term_output *t) {
  vesk_handler_unregister(&vesk_term_output_class, reinterpret_cast<vesk_handler *>(t));
}
static inline void vesk_reader_register(vesk_reader *r) {
  vesk_handler_register(&vesk_reader_class, reinterpret_cast<vesk_handler *>(r));
}
static inline void vesk_reader_unregister(vesk_reader *r) {
  vesk_handler_unregister(&vesk_reader_class, reinterpret_cast<vesk_handler *>(r));
}

// The rescue shell's handlers.
VESK_INTERNAL void vesk_register_rescue_parser(void);
VESK_INTERNAL void vesk_register_rescue_reader(void);
