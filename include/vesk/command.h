// The command registry.
#pragma once

#include <vesk/list.h>

#define VESK_COMMAND_FLAG_CMDLINE 0x1
#define VESK_COMMAND_FLAG_MENU 0x2
#define VESK_COMMAND_FLAG_BOTH 0x3
#define VESK_COMMAND_FLAG_EXTCMD 0x10
#define VESK_COMMAND_FLAG_AUTOLOAD 0x20

struct vesk_command;
typedef vesk_err_t (*vesk_command_func_t)(vesk_command *cmd, int argc, char **argv);

struct vesk_command {
  vesk_command *next;
  const char *name;
  int prio;
  vesk_command_func_t func;
  uint32_t flags;
  const char *summary;
  const char *description;
  void *data;
};
// Lookups and priority insertion treat a command as a vesk_prio_list.
static_assert(offsetof(vesk_command, name) == offsetof(vesk_prio_list, name));
static_assert(offsetof(vesk_command, prio) == offsetof(vesk_prio_list, prio));

// The list of every registered command, sorted by name.
VESK_EXPORT vesk_command *vesk_command_list;

// Allocates and inserts a record (flags 3, data null); the name and texts are
// referenced, not copied. Null when memory runs out.
VESK_EXPORT vesk_command *vesk_register_command_prio(const char *name, vesk_command_func_t func,
                                                     const char *summary, const char *description,
                                                     int prio);
// Removes and frees CMD; the next record of its name becomes active.
VESK_EXPORT void vesk_unregister_command(vesk_command *cmd);

static inline vesk_command *vesk_register_command(const char *name, vesk_command_func_t func,
                                                  const char *summary, const char *description) {
  return vesk_register_command_prio(name, func, summary, description, 0);
}

static inline vesk_command *vesk_command_find(const char *name) {
  return static_cast<vesk_command *>(
      vesk_named_list_find(reinterpret_cast<vesk_named_list *>(vesk_command_list), name));
}

// Registers set, unset, export, ls and insmod.
VESK_INTERNAL void vesk_register_core_commands(void);
