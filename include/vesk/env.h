// Environment variables in stacked contexts, with hooks and data slots.
#pragma once

#include <vesk/err.h>
#include <vesk/cpp/function_ref.h>

enum vesk_env_var_type {
  VESK_ENV_VAR_NORMAL = 0,
  VESK_ENV_VAR_GLOBAL = 1,  // exported
  VESK_ENV_VAR_DATA = 2,    // data slot
};

struct vesk_env_var;
typedef char *(*vesk_env_read_hook_t)(vesk_env_var *var, const char *val);
typedef char *(*vesk_env_write_hook_t)(vesk_env_var *var, const char *val);

struct vesk_env_var {
  char *name;
  char *value;
  vesk_env_read_hook_t read_hook;
  vesk_env_write_hook_t write_hook;
  vesk_env_var *next;
  vesk_env_var **prevp;
  int type;
};

// The value (or the read hook's result); null when unset.
VESK_EXPORT char *vesk_env_get(const char *name);
VESK_EXPORT vesk_err_t vesk_env_set(const char *name, const char *val);
// Removes a variable unless it carries a hook.
VESK_EXPORT void vesk_env_unset(const char *name);
VESK_EXPORT vesk_err_t vesk_env_export(const char *name);
// Calls FUNC for every variable but data slots, in name order, until it
// returns non-zero. Nothing is visited when memory runs out.
VESK_EXPORT void vesk_env_iterate(vesk::function_ref<int(vesk_env_var *)> func);
// Sets both hooks, creating the variable with the empty value if needed.
VESK_EXPORT vesk_err_t vesk_register_variable_hook(const char *name, vesk_env_read_hook_t read_hook,
                                                   vesk_env_write_hook_t write_hook);
// Pushes an empty context; with EXPORT_VARS it starts with copies of the
// exported variables (and their hooks) of the enclosing one.
VESK_EXPORT VESK_NODISCARD vesk_err_t vesk_env_context_open(int export_vars);
// Drops the current context; closing the initial one is fatal.
VESK_EXPORT vesk_err_t vesk_env_context_close(void);
// Named pointers in the current context; the pointers are never freed here.
VESK_EXPORT vesk_err_t vesk_env_set_data_slot(const char *name, const void *ptr);
VESK_EXPORT void *vesk_env_get_data_slot(const char *name);
VESK_EXPORT void vesk_env_unset_data_slot(const char *name);
