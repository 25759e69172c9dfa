// The boot menu a configuration builds, the booting of its entries and the
// registry of menu viewers. Provided by module `normal`.
#pragma once

#include <vesk/err.h>

// One class name of an entry; the list starts with a node without a name.
struct vesk_menu_entry_class {
  char *name;
  vesk_menu_entry_class *next;
};

struct vesk_menu_entry {
  char *title;
  vesk_menu_entry_class *classes;
  char *sourcecode;
  vesk_menu_entry *next;
};

struct vesk_menu {
  int size;
  vesk_menu_entry *entry_list;
};

// Progress reports of an automatic boot.
struct vesk_menu_execute_callback {
  void (*notify_booting)(vesk_menu_entry *entry, void *data);
  void (*notify_fallback)(vesk_menu_entry *entry, void *data);
  void (*notify_failure)(void *data);
};

struct vesk_menu_viewer {
  const char *name;
  vesk_err_t (*show_menu)(vesk_menu *menu, int nested);
  vesk_menu_viewer *next;
};

// Adds an entry to the menu of the current context; "--class NAME" options
// and one title in any order. SOURCECODE is copied.
VESK_EXPORT vesk_err_t vesk_menu_addentry(int argc, const char **args, const char *sourcecode);
// Entry N (below 1: the first), or null at or past the size.
VESK_EXPORT vesk_menu_entry *vesk_menu_get_entry(vesk_menu *menu, int n);
// Number of the entry `default` names: a number below the size, or the exact
// title of an entry; 0 otherwise.
VESK_EXPORT int vesk_menu_get_default(vesk_menu *menu);
// `timeout` in seconds; -1 when unset or (then removed) not a number.
VESK_EXPORT int vesk_menu_get_timeout(void);
// Sets `timeout` when T is above 0.
VESK_EXPORT void vesk_menu_set_timeout(int t);
// Runs the entry's script, then `boot` when it loaded a system without error.
VESK_EXPORT vesk_err_t vesk_menu_execute_entry(vesk_menu_entry *entry);
// Boots ENTRY, then the entries `fallback` lists while each fails.
VESK_EXPORT void vesk_menu_execute_with_fallback(vesk_menu *menu, vesk_menu_entry *entry,
                                                 const vesk_menu_execute_callback *callback,
                                                 void *data);
// Frees MENU with every entry.
VESK_EXPORT void vesk_menu_free(vesk_menu *menu);
// "Press any key to continue..." and a key.
VESK_EXPORT void vesk_wait_after_message(void);

VESK_EXPORT void vesk_menu_viewer_register(vesk_menu_viewer *viewer);
VESK_EXPORT void vesk_menu_viewer_unregister(vesk_menu_viewer *viewer);
// Shows MENU through the viewer `menuviewer` names, else the newest one.
VESK_EXPORT vesk_err_t vesk_menu_viewer_show_menu(vesk_menu *menu, int nested);
// The text menu's progress reports (what the user sees of an automatic boot).
VESK_EXPORT const vesk_menu_execute_callback vesk_menu_text_execution_callback;
