// The menu model: entries added by `menuentry`, the variables `default`,
// `timeout` and `fallback`, and the booting of an entry.
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/kernel.h>
#include <vesk/loader.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/parser.h>
#include <vesk/term.h>
#include <vesk/cpp/list_view.h>

namespace {

// The loop frees the node it stands on, so it relies on list_view having fetched the next pointer
// before the body runs. The head node made by vesk_menu_addentry has a null name and is freed here
// like the others.
void free_classes(vesk_menu_entry_class *c) {
  for (vesk_menu_entry_class &node : vesk::list_view(c)) {
    vesk_free(node.name);
    vesk_free(&node);
  }
}

void free_entry(vesk_menu_entry *e) {
  vesk_free(e->title);
  free_classes(e->classes);
  vesk_free(e->sourcecode);
  vesk_free(e);
}

// Reads a variable as a number with the pending error set aside; false when
// it is not one (the parse error is dropped).
bool read_number(const char *val, unsigned long *out, char **end = nullptr) {
  vesk_error_push();
  *out = vesk_strtoul(val, end, 0);
  // vesk_errno is the only sign of failure used here, so it is read and cleared before the pop
  // brings back the caller's error.
  bool ok = vesk_errno == VESK_ERR_NONE;
  vesk_errno = VESK_ERR_NONE;
  vesk_error_pop();
  return ok;
}

}  // namespace

// Appends one entry to the menu in the "menu" data slot, copying the title, class names and source
// so that the caller keeps its own strings. The arguments "Main", "--class", "os" give the title
// "Main" and a class list of a nameless head followed by "os". Nothing is linked into the menu
// until every allocation has succeeded.
vesk_err_t vesk_menu_addentry(int argc, const char **args, const char *sourcecode) {
  auto *classes = static_cast<vesk_menu_entry_class *>(vesk_malloc(sizeof(vesk_menu_entry_class)));
  if (!classes) return vesk_errno;
  classes->name = nullptr;
  classes->next = nullptr;
  char *title = nullptr;
  char *source = nullptr;
  // The captures are by reference and the pointers start out null, so this can run at any step and
  // frees just what has been built by then.
  auto fail = [&] {
    free_classes(classes);
    vesk_free(title);
    vesk_free(source);
    return vesk_errno;
  };

  auto *menu = static_cast<vesk_menu *>(vesk_env_get_data_slot("menu"));
  if (!menu) {
    vesk_error(VESK_ERR_MENU, "no menu context");
    return fail();
  }
  source = vesk_strdup(sourcecode ? sourcecode : "");
  if (!source) return fail();

  vesk_menu_entry_class **class_tail = &classes->next;
  for (int i = 0; i < argc; i++) {
    const char *arg = args[i];
    if (arg[0] == '-' && arg[1] == '-') {
      // A trailing --class names no class: as wrong as an unknown option.
      if (vesk_strcmp(arg, "--class") != 0 || i + 1 >= argc) {
        vesk_error(VESK_ERR_MENU, "invalid argument for menuentry: %s", arg);
        return fail();
      }
      auto *node = static_cast<vesk_menu_entry_class *>(vesk_malloc(sizeof(vesk_menu_entry_class)));
      if (!node) return fail();
      // The node is terminated and linked before its name is checked, so that fail() also frees a
      // node whose name could not be copied.
      node->next = nullptr;
      // The increment consumes the class name, which would otherwise be taken as a title on the
      // next turn.
      node->name = vesk_strdup(args[++i]);
      *class_tail = node;
      class_tail = &node->next;
      if (!node->name) return fail();
    } else if (title) {
      vesk_error(VESK_ERR_MENU, "too many titles for menuentry: %s", arg);
      return fail();
    } else {
      title = vesk_strdup(arg);
      if (!title) return fail();
    }
  }
  if (!title) {
    vesk_error(VESK_ERR_MENU, "menuentry is missing title");
    return fail();
  }

  auto *entry = static_cast<vesk_menu_entry *>(vesk_malloc(sizeof(vesk_menu_entry)));
  if (!entry) return fail();
  entry->title = title;
  entry->classes = classes;
  entry->sourcecode = source;
  entry->next = nullptr;
  // Appending at the tail keeps entries in the order they were added, which is the order their
  // numbers refer to. Starting from the address of entry_list makes an empty list no special case.
  vesk_menu_entry **tail = &menu->entry_list;
  while (*tail) tail = &(*tail)->next;
  *tail = entry;
  // The size must stay equal to the list's length, because vesk_menu_get_entry and
  // vesk_menu_get_default check numbers against it.
  menu->size++;
  return VESK_ERR_NONE;
}

// Numbers count from 0, so a menu of three entries answers to 0 through 2, and 3 gives null.
vesk_menu_entry *vesk_menu_get_entry(vesk_menu *menu, int n) {
  if (!menu || n >= menu->size) return nullptr;
  vesk_menu_entry *e = menu->entry_list;
  for (int i = 0; e && i < n; i++) e = e->next;
  return e;
}

// A number is tried before a title, so "2" selects the third entry even if another one is titled
// "2". A value that matches nothing falls back to entry 0.
int vesk_menu_get_default(vesk_menu *menu) {
  const char *val = vesk_env_get("default");
  if (!val || !menu) return 0;
  unsigned long n;
  if (read_number(val, &n)) {
    int i = static_cast<int>(n);
    return i < 0 || i >= menu->size ? 0 : i;
  }
  // Not a number: the title of an entry, as a user would write it.
  int i = 0;
  for (vesk_menu_entry &e : vesk::list_view(menu->entry_list)) {
    if (vesk_strcmp(e.title, val) == 0) return i;
    i++;
  }
  return 0;
}

// Returns -1 when there is no usable timeout, which differs from a timeout of 0. A value that is
// not a number is also unset, so later calls find no variable.
int vesk_menu_get_timeout(void) {
  const char *val = vesk_env_get("timeout");
  if (!val) return -1;
  unsigned long t;
  if (!read_number(val, &t)) {
    vesk_env_unset("timeout");
    return -1;
  }
  return static_cast<int>(t);
}

// Zero and negative values are ignored, so the variable keeps its previous value: a call with 1
// and then 0 leaves "1".
void vesk_menu_set_timeout(int t) {
  if (t <= 0) return;
  char buf[16];
  vesk_snprintf(buf, sizeof buf, "%d", t);
  (void)vesk_env_set("timeout", buf);
}

vesk_err_t vesk_menu_execute_entry(vesk_menu_entry *entry) {
  // The parser splits its text in place; the entry keeps its own.
  char *copy = vesk_strdup(entry->sourcecode);
  if (!copy) return vesk_errno;
  (void)vesk_parser_execute(copy);
  vesk_free(copy);

  // Booting needs both a script that ended without an error and a loaded kernel; an entry that
  // only runs commands just returns here.
  if (vesk_errno == VESK_ERR_NONE && vesk_loader_is_loaded())
    if (vesk_command *boot = vesk_command_find("boot")) (void)boot->func(boot, 0, nullptr);
  return vesk_errno;
}

// Tries the entry, then the numbers in `fallback` from left to right. With "2 0", the first turn
// stores "0" and tries entry 2, and the next tries entry 0. The results are not tested: coming
// back from an entry at all means that the system did not boot.
void vesk_menu_execute_with_fallback(vesk_menu *menu, vesk_menu_entry *entry,
                                     const vesk_menu_execute_callback *callback, void *data) {
  callback->notify_booting(entry, data);
  (void)vesk_menu_execute_entry(entry);

  // Each turn takes one number off the front, so the chain ends.
  while (const char *fallback = vesk_env_get("fallback")) {
    unsigned long n;
    char *end = nullptr;
    int number = -1;
    if (read_number(fallback, &n, &end)) {
      number = static_cast<int>(n);
      while (vesk_isspace(*end)) end++;
      // The rest is copied first: setting the variable frees its old value.
      char *rest = vesk_strdup(end);
      // The failed entry's error is set aside, so that an error from storing the rest can be
      // dropped without losing it.
      vesk_error_push();
      if (!rest || vesk_env_set("fallback", rest) != VESK_ERR_NONE) {
        // If the shortened list cannot be stored, the variable goes and the chain stops, since the
        // same number would otherwise come up again on every turn.
        vesk_env_unset("fallback");
        number = -1;
      }
      vesk_errno = VESK_ERR_NONE;
      vesk_error_pop();
      vesk_free(rest);
    } else {
      vesk_env_unset("fallback");
    }
    // Leaving before the error is printed keeps it pending for notify_failure to show.
    if (number < 0) break;

    // The old error must be cleared before the next entry runs, because vesk_menu_execute_entry
    // boots only while vesk_errno is VESK_ERR_NONE.
    vesk_print_error();
    vesk_errno = VESK_ERR_NONE;
    // A number past the last entry names nothing to try; the chain goes on.
    vesk_menu_entry *next = vesk_menu_get_entry(menu, number);
    if (!next) continue;
    callback->notify_fallback(next, data);
    (void)vesk_menu_execute_entry(next);
  }
  callback->notify_failure(data);
}

// The "menu" data slot is not touched here, so a caller that frees the menu held there must unset
// the slot too, as vesk_normal_execute does.
void vesk_menu_free(vesk_menu *menu) {
  if (!menu) return;
  for (vesk_menu_entry &e : vesk::list_view(menu->entry_list)) free_entry(&e);
  vesk_free(menu);
}

void vesk_wait_after_message(void) {
  vesk_printf("\nPress any key to continue...");
  // The prompt has to be on the screen before vesk_getkey blocks.
  vesk_refresh();
  (void)vesk_getkey();
  vesk_printf("\n");
}

namespace {

void notify_booting(vesk_menu_entry *entry, void *) {
  vesk_printf("  Booting '%s'\n\n", entry->title);
  vesk_refresh();
}

void notify_fallback(vesk_menu_entry *entry, void *) {
  vesk_printf("\n  Falling back to '%s'\n\n", entry->title);
  vesk_refresh();
  // Holds the message for 2.5 seconds before the entry starts to run.
  vesk_millisleep(2500);
}

void notify_failure(void *) {
  if (vesk_errno != VESK_ERR_NONE) {
    vesk_print_error();
    vesk_errno = VESK_ERR_NONE;
  }
  vesk_printf("\n  Failed to boot default entries.\n");
  vesk_wait_after_message();
}

}  // namespace

// The initializers are positional and must follow the order of the struct's fields. These three
// functions ignore their data argument, so a caller may pass null for it.
const vesk_menu_execute_callback vesk_menu_text_execution_callback = {
    notify_booting, notify_fallback, notify_failure};
