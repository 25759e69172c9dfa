// The autoload lists under `prefix`: "command.lst" (commands that load their
// module on first use), "fs.lst" (filesystem modules the probe may load) and
// "handler.lst" (handler commands such as `parser.sh`).
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/cpp/list_view.h>

#include "normal_int.h"

namespace {

// Turns list lines into placeholder commands and a queue of filesystem modules, so that modules
// load when first needed. Each reader runs once, guarded by its pending flag, and hands its lines
// to a parser through read_list. A placeholder keeps its module's name in cmd->data: the
// dispatcher loads the module, removes the placeholder and runs the real command, while a handler
// command stays registered and just forgets the module. Filesystem probing reaches the queue
// through vesk_fs_autoload_hook. The free functions at the end release what is left.
constinit bool command_list_pending = true;
constinit bool fs_list_pending = true;
constinit bool handler_list_pending = true;

struct fs_module {
  fs_module *next;
  char *name;
};
constinit fs_module *fs_module_list = nullptr;

// The name is the same string the registered command points to, so it is freed once, through the
// item. The module name hangs on cmd->data instead.
struct handler_item {
  handler_item *next;
  char *name;
  vesk_command *cmd;
};
constinit handler_item *handler_list = nullptr;

// Calls LINE_HOOK for every line of "PREFIX/NAME"; a missing `prefix` or
// file is no error, and none of the lines' failures is kept either.
template <typename F> void read_list(const char *name, F line_hook) {
  if (const char *prefix = vesk_env_get("prefix")) {
    if (char *path = vesk_xasprintf("%s/%s", prefix, name)) {
      if (vesk_file *file = vesk_file_open(path)) {
        while (char *line = vesk_file_getline(file)) {
          // The line is freed right after the hook returns, so a hook must copy whatever it keeps.
          line_hook(line);
          vesk_free(line);
        }
        (void)vesk_file_close(file);
      }
      vesk_free(path);
    }
  }
  vesk_errno = VESK_ERR_NONE;
}

// The module name after a list line's ":", blanks at both ends dropped; null
// when it does not begin with a graphic character (or memory runs out).
char *module_after_colon(const char *colon) {
  const char *p = colon + 1;
  while (*p == ' ') p++;
  if (!vesk_isgraph(*p)) return nullptr;
  // For "cat: minicmd" followed by two spaces, p points at "minicmd", len starts at 9 and ends at
  // 7.
  vesk_size_t len = vesk_strlen(p);
  while (len > 0 && vesk_isspace(p[len - 1])) len--;
  return vesk_strndup(p, len);
}

vesk_err_t vesk_dyncmd_dispatcher(vesk_command *cmd, int argc, char **args) {
  auto *modname = static_cast<char *>(cmd->data);
  vesk_dl *mod = vesk_dl_load(modname);
  // A failed load leaves the placeholder and its module name in place, so the command can be tried
  // again.
  if (!mod) return vesk_errno;
  vesk_free(modname);
  // Holds the module in memory, since the code about to run lives in it.
  vesk_dl_ref(mod);

  auto *name = const_cast<char *>(cmd->name);
  // The placeholder must go before the lookup, which could otherwise find it again instead of the
  // module's command. Its name is saved first because the lookup still needs it.
  vesk_unregister_command(cmd);
  vesk_err_t result;
  if (vesk_command *real = vesk_command_find(name))
    result = real->func(real, argc, args);
  else
    result = vesk_errno;
  vesk_free(name);
  return result;
}

// A line "*ls: lsmod" gives prio 1, name "ls" and module "lsmod".
void add_autoload_command(char *line) {
  int prio = 0;
  const char *p = line;
  if (*p == '*') {
    prio = 1;
    p++;
  }
  const char *colon = vesk_strchr(p, ':');
  if (!vesk_isgraph(*p) || !colon) return;
  char *module = module_after_colon(colon);
  // A module that is already loaded has registered its own commands, so a placeholder would be of
  // no use.
  if (!module || vesk_dl_get(module)) {
    vesk_free(module);
    return;
  }
  char *name = vesk_strndup(p, static_cast<vesk_size_t>(colon - p));
  vesk_command *cmd =
      name ? vesk_register_command_prio(name, vesk_dyncmd_dispatcher, nullptr, "not loaded", prio)
           : nullptr;
  if (!cmd) {
    vesk_free(name);
    vesk_free(module);
    return;
  }
  cmd->flags |= VESK_COMMAND_FLAG_AUTOLOAD;
  // The command now owns both strings; the dispatcher or free_autoload_commands releases them.
  cmd->data = module;
}

// Returns 1 after loading one module and 0 once the queue is empty. A loaded module stays at the
// head until the next call: with A and B queued, the first call loads A, the second drops A and
// loads B, the third drops B and returns 0. Modules that fail to load are dropped in the same
// call.
int autoload_fs_module(void) {
  while (fs_module *head = fs_module_list) {
    // Loaded already (by an earlier call or by hand): nothing more to gain.
    if (!vesk_dl_get(head->name) && vesk_dl_load(head->name)) return 1;
    fs_module_list = head->next;
    vesk_free(head->name);
    vesk_free(head);
  }
  return 0;
}

vesk_err_t vesk_handler_cmd(vesk_command *cmd, int, char **) {
  const char *dot = vesk_strchr(cmd->name, '.');
  if (!dot) return vesk_error(VESK_ERR_BAD_ARGUMENT, "invalid command name");

  // Set until the first successful use; if the load fails it stays, so a later call tries again.
  if (auto *modname = static_cast<char *>(cmd->data)) {
    if (!vesk_dl_get(modname)) {
      vesk_dl *mod = vesk_dl_load(modname);
      if (!mod) return vesk_errno;
      vesk_dl_ref(mod);
    }
    vesk_free(modname);
    cmd->data = nullptr;
  }

  // Looked up after the load, since the module may be what registers the class or handler.
  // "parser.sh" splits at the first dot into class "parser" and handler "sh".
  char *class_name = vesk_strndup(cmd->name, static_cast<vesk_size_t>(dot - cmd->name));
  if (!class_name) return vesk_errno;
  auto *cls = static_cast<vesk_handler_class *>(vesk_named_list_find(
      reinterpret_cast<vesk_named_list *>(vesk_handler_class_list), class_name));
  vesk_free(class_name);
  if (!cls) return vesk_error(VESK_ERR_FILE_NOT_FOUND, "class not found");
  auto *handler = static_cast<vesk_handler *>(
      vesk_named_list_find(reinterpret_cast<vesk_named_list *>(cls->handler_list), dot + 1));
  if (!handler) return vesk_error(VESK_ERR_FILE_NOT_FOUND, "handler not found");
  return vesk_handler_set_current(cls, handler);
}

// The first definition of a handler command wins.
void insert_handler(const char *name, const char *module) {
  if (vesk_command_find(name)) return;
  auto *item = static_cast<handler_item *>(vesk_malloc(sizeof(handler_item)));
  char *name_copy = vesk_strdup(name);
  char *module_copy = module ? vesk_strdup(module) : nullptr;
  vesk_command *cmd = nullptr;
  if (item && name_copy && (!module || module_copy))
    cmd = vesk_register_command_prio(name_copy, vesk_handler_cmd, nullptr, "Set active handler", 0);
  if (!cmd) {
    vesk_free(item);
    vesk_free(name_copy);
    vesk_free(module_copy);
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  cmd->data = module_copy;
  item->name = name_copy;
  item->cmd = cmd;
  vesk::list_view(handler_list).push_front(item);
}

}  // namespace

void read_command_list(void) {
  if (!command_list_pending) return;
  // Cleared before reading, so a missing list is not looked for again on later calls.
  command_list_pending = false;
  read_list("command.lst", add_autoload_command);
}

void read_fs_list(void) {
  if (!fs_list_pending) return;
  fs_list_pending = false;
  read_list("fs.lst", [](char *line) {
    vesk_size_t len = vesk_strlen(line);
    while (len > 0 && vesk_isspace(line[len - 1])) len--;
    if (len == 0) return;
    auto *node = static_cast<fs_module *>(vesk_malloc(sizeof(fs_module)));
    char *name = vesk_strndup(line, len);
    if (!node || !name) {
      vesk_free(node);
      vesk_free(name);
      return;
    }
    node->name = name;
    // Modules are pushed at the front, so the last line of the list is tried first.
    vesk::list_view(fs_module_list).push_front(node);
  });
  vesk_fs_autoload_hook = autoload_fs_module;
}

void read_handler_list(void) {
  if (!handler_list_pending) return;
  handler_list_pending = false;
  read_list("handler.lst", [](char *line) {
    char *colon = vesk_strchr(line, ':');
    if (!vesk_isgraph(line[0]) || !colon) return;
    char *module = module_after_colon(colon);
    *colon = '\0';
    // The module may be null here, as for "parser.sh:"; the command is then added with nothing to
    // load.
    insert_handler(line, module);
    vesk_free(module);
  });
  // Adds handlers that are already registered. This comes after the list, so an entry that names a
  // module takes precedence.
  for (vesk_handler_class &cls : vesk::list_view(vesk_handler_class_list))
    for (vesk_handler &h : vesk::list_view(cls.handler_list))
      if (char *name = vesk_xasprintf("%s.%s", cls.name, h.name)) {
        insert_handler(name, nullptr);
        vesk_free(name);
      }
  vesk_errno = VESK_ERR_NONE;
}

void free_autoload_commands(void) {
  // Placeholders are recognised by their function, which leaves real commands and handler commands
  // alone.
  for (vesk_command &cmd : vesk::list_view(vesk_command_list))
    if (cmd.func == vesk_dyncmd_dispatcher) {
      vesk_free(cmd.data);
      auto *name = const_cast<char *>(cmd.name);
      vesk_unregister_command(&cmd);
      vesk_free(name);
    }
}

void free_handler_list(void) {
  while (handler_item *item = handler_list) {
    handler_list = item->next;
    // Null once the handler command has loaded its module. The name is freed last, after the
    // command that points to it is unregistered.
    vesk_free(item->cmd->data);
    vesk_unregister_command(item->cmd);
    vesk_free(item->name);
    vesk_free(item);
  }
}

// Drops just the queue entries; modules loaded from it stay loaded.
void free_fs_module_list(void) {
  while (fs_module *node = fs_module_list) {
    fs_module_list = node->next;
    vesk_free(node->name);
    vesk_free(node);
  }
}
