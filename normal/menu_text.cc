// A plain stand-in for the text menu screen, behind the viewer named
// "text": it lists the entries, counts `timeout` down and then boots the
// default entry through the fallback chain, as the full menu does when its
// countdown ends. A key stops the countdown: Enter boots the highlighted
// entry, a digit the entry of that number, any other key (or a boot that
// comes back) leaves the user at the command line.
// FIXME: the boxed menu, its keys and the entry editor.
#include <vesk/env.h>
#include <vesk/kernel.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include "normal_int.h"

namespace {

constexpr const char *COUNTDOWN = "   The highlighted entry will be booted automatically in %ds.    ";

void list_entries(vesk_menu *menu, int highlighted) {
  vesk_normal_init_page();
  int i = 0;
  for (vesk_menu_entry *e = menu->entry_list; e; e = e->next, i++)
    vesk_printf("  %c %d  %s\n", i == highlighted ? '*' : ' ', i, e->title);
  vesk_printf("\n   Press enter to boot the highlighted entry, a number for another one,\n"
              "   any other key for a command-line.\n\n");
}

// Counts TIMEOUT seconds down; the key that stopped it, or -1.
int count_down(int timeout) {
  vesk_printf(COUNTDOWN, timeout);
  vesk_refresh();
  uint64_t noted = vesk_get_time_ms();
  while (timeout > 0) {
    if (vesk_checkkey() >= 0) {
      vesk_printf("\n");
      // Every key stops the countdown and cancels the fallback chain.
      vesk_env_unset("timeout");
      vesk_env_unset("fallback");
      return vesk_getkey() & 0xff;
    }
    if (vesk_get_time_ms() - noted >= 1000) {
      timeout--;
      vesk_menu_set_timeout(timeout);
      vesk_printf("\r");
      vesk_printf(COUNTDOWN, timeout);
      vesk_refresh();
      noted = vesk_get_time_ms();
    }
  }
  vesk_printf("\n");
  return -1;
}

// An entry the user picked: its error is shown, and a key awaited.
void boot_chosen(vesk_menu_entry *entry) {
  vesk_cls();
  vesk_errno = VESK_ERR_NONE;
  if (vesk_menu_execute_entry(entry) != VESK_ERR_NONE) {
    vesk_print_error();
    vesk_errno = VESK_ERR_NONE;
    vesk_wait_after_message();
  }
}

vesk_err_t show_text_menu(vesk_menu *menu, int nested) {
  int def = vesk_menu_get_default(menu);
  int timeout = vesk_menu_get_timeout();
  vesk_menu_entry *entry = vesk_menu_get_entry(menu, def);
  if (!entry) return VESK_ERR_NONE;

  if (timeout != 0) {
    list_entries(menu, def);
    int key = timeout > 0 ? count_down(timeout) : vesk_getkey() & 0xff;
    if (key >= 0) {
      if (key == '\n' || key == '\r') {
        boot_chosen(entry);
      } else if (key >= '0' && key <= '9') {
        if (vesk_menu_entry *e = vesk_menu_get_entry(menu, key - '0'))
          boot_chosen(e);
      }
      return VESK_ERR_NONE;
    }
  }
  vesk_env_unset("timeout");
  vesk_cls();
  (void)vesk_setcursor(1);
  vesk_menu_execute_with_fallback(menu, entry, &vesk_menu_text_execution_callback, nullptr);
  return VESK_ERR_NONE;
}

}  // namespace

vesk_menu_viewer vesk_normal_text_menu_viewer = {"text", show_text_menu, nullptr};
