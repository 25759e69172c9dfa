// The variables `color_normal`, `color_highlight` and `pager`.
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include "normal_int.h"

namespace {

// The colour number is the index.
constexpr const char *color_list[16] = {
    "black",     "blue",       "green",       "cyan",       "red",         "magenta",
    "brown",     "light-gray", "dark-gray",   "light-blue", "light-green", "light-cyan",
    "light-red", "light-magenta", "yellow",   "white",
};

int color_number(const char *name) {
  for (int i = 0; i < 16; i++)
    if (vesk_strcmp(color_list[i], name) == 0) return i;
  return -1;
}

// Whether `pager` has switched paging on; the terminal counts switches, so
// only a change of the value may switch.
constinit bool pager_on = false;

// Both halves are read first because vesk_setcolor takes the pair, and only the half chosen by
// Highlight is handed to the parser. A value that does not parse leaves that half as it was, yet
// its text is still returned as the variable's new value.
template <bool Highlight> char *write_color(const char *value) {
  uint8_t normal = 0, highlight = 0;
  vesk_getcolor(&normal, &highlight);
  vesk_parse_color_name_pair(Highlight ? &highlight : &normal, value);
  vesk_setcolor(normal, highlight);
  vesk_setcolorstate(VESK_TERM_COLOR_NORMAL);
  return vesk_strdup(value);
}

}  // namespace

// Takes "foreground/background" and writes *color only when both names are known:
// "light-gray/blue" gives 7 | (1 << 4) = 0x17. A null or empty name returns silently, while other
// failures wait for a key so that the message can be read.
void vesk_parse_color_name_pair(uint8_t *color, const char *name) {
  if (!name || !*name) return;
  char *text = vesk_strdup(name);
  if (!text) {
    vesk_wait_after_message();
    return;
  }
  if (char *slash = vesk_strchr(text, '/')) {
    *slash = '\0';
    // This points into the copy, so the copy must outlive the warnings below.
    const char *bg_name = slash + 1;
    int fg = color_number(text);
    // The background is looked up only after a good foreground, so one bad value prints one
    // warning.
    int bg = fg < 0 ? -1 : color_number(bg_name);
    if (fg < 0)
      vesk_printf("Warning: invalid foreground color `%s'\n", text);
    else if (bg < 0)
      vesk_printf("Warning: invalid background color `%s'\n", bg_name);
    else
      *color = static_cast<uint8_t>(fg | (bg << 4));
    if (fg < 0 || bg < 0) vesk_wait_after_message();
  } else {
    vesk_printf("Warning: syntax error (missing slash) in `%s'\n", text);
    vesk_wait_after_message();
  }
  vesk_free(text);
}

char *vesk_env_write_color_normal(vesk_env_var *, const char *value) {
  return write_color<false>(value);
}

char *vesk_env_write_color_highlight(vesk_env_var *, const char *value) {
  return write_color<true>(value);
}

char *vesk_env_write_pager(vesk_env_var *, const char *value) {
  // Only the first character counts: "1" and "10" switch paging on, "0", "on" and an empty value
  // switch it off.
  bool on = value[0] == '1';
  if (on != pager_on) vesk_set_more(on ? 1 : 0);
  pager_on = on;
  return vesk_strdup(value);
}
