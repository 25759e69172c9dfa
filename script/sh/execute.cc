// Running the command tree: argument expansion, commands and functions,
// assignments, `?', if/then/else, and menu entries.
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "execute.h"
#include "sh.h"

namespace {

int nesting_depth;
bool unwinding;

const char *part_text(const vesk_script_arg *part) {
  if (part->type == VESK_SCRIPT_ARG_TYPE_VAR) return vesk_env_get(part->str);
  return part->str;
}

// One argument as a new string: its parts' texts and variables' values
// concatenated, never split. Null when out of memory or too long.
char *expand_argument(const vesk_script_arg *arg) {
  vesk_size_t len = 0;
  for (const vesk_script_arg *p = arg; p; p = p->next)
    if (const char *s = part_text(p)) len += vesk_strlen(s);
  // A value that takes in itself more than once (x=$x$x) would otherwise
  // grow until the heap is gone, copying ever more on the way.
  if (len >= VESK_SCRIPT_ARG_SIZE) {
    vesk_error(VESK_ERR_BAD_ARGUMENT, "argument too long");
    return nullptr;
  }
  auto *out = static_cast<char *>(vesk_malloc(len + 1));
  if (!out) return nullptr;
  // A read hook may answer differently the second time: copy what fits.
  vesk_size_t pos = 0;
  for (const vesk_script_arg *p = arg; p; p = p->next)
    for (const char *s = part_text(p); s && *s && pos < len; s++) out[pos++] = *s;
  out[pos] = '\0';
  return out;
}

// The expanded arguments of LIST (COUNT of them) in a null-terminated
// vector; false when out of memory, with nothing left allocated.
class expanded_args {
 public:
  expanded_args(vesk_script_arglist *list, int count) {
    m_argv = static_cast<char **>(vesk_zalloc((count + 1) * sizeof(char *)));
    if (!m_argv) return;
    for (int i = 0; i < count && list; i++, list = list->next) {
      m_argv[i] = expand_argument(list->arg);
      if (!m_argv[i]) {
        release();
        return;
      }
      m_argc++;
    }
  }
  ~expanded_args() { release(); }
  expanded_args(const expanded_args &) = delete;
  expanded_args &operator=(const expanded_args &) = delete;

  explicit operator bool() const { return m_argv != nullptr; }
  int argc() const { return m_argc; }
  char **argv() const { return m_argv; }

 private:
  void release() {
    if (!m_argv) return;
    for (int i = 0; i < m_argc; i++) vesk_free(m_argv[i]);
    vesk_free(m_argv);
    m_argv = nullptr;
    m_argc = 0;
  }
  char **m_argv = nullptr;
  int m_argc = 0;
};

// A name that is neither a command nor a function: NAME=VALUE sets the
// variable, anything else is an unknown command.
void assign_or_fail(const char *name) {
  const char *eq = vesk_strchr(name, '=');
  if (!eq) {
    vesk_error(VESK_ERR_UNKNOWN_COMMAND, "unknown command `%s'", name);
    return;
  }
  // A longer name could never be read back as $name or ${name}.
  if (eq - name >= VESK_SCRIPT_VARNAME_SIZE) {
    vesk_error(VESK_ERR_BAD_ARGUMENT, "variable name too long");
    return;
  }
  char *var = vesk_strndup(name, eq - name);
  if (!var) return;
  (void)vesk_env_set(var, eq + 1);
  vesk_errno = VESK_ERR_NONE;
  vesk_free(var);
}

void set_status(vesk_err_t result) {
  char text[16];
  vesk_sprintf(text, "%d", result);
  (void)vesk_env_set("?", text);
}

}  // namespace

vesk_script_nesting::vesk_script_nesting() {
  m_ok = !unwinding && nesting_depth < VESK_SCRIPT_MAX_NESTING;
  if (!m_ok && !unwinding) {
    unwinding = true;
    vesk_error(VESK_ERR_OUT_OF_RANGE, "scripts nested too deeply");
  }
  nesting_depth++;
}

vesk_script_nesting::~vesk_script_nesting() {
  if (--nesting_depth == 0) unwinding = false;
}

vesk_err_t vesk_script_execute(vesk_script *script) {
  if (!script || !script->cmd) return VESK_ERR_NONE;
  return script->cmd->exec(script->cmd);
}

vesk_err_t vesk_script_execute_cmdline(vesk_script_cmd *cmd) {
  auto *line = reinterpret_cast<vesk_script_cmdline *>(cmd);
  vesk_script_arglist *args = line->arglist;
  int argc = args ? args->argcount : 0;

  // A name built from parts is the first argument.
  char *built = nullptr;
  const char *name = line->cmdname;
  if (!name) {
    if (!args) return VESK_ERR_NONE;
    built = expand_argument(args->arg);
    if (!built) return vesk_errno;
    name = built;
    args = args->next;
    argc--;
  }

  vesk_command *command = vesk_command_find(name);
  vesk_script_function *func = nullptr;
  if (!command) {
    vesk_errno = VESK_ERR_NONE;
    func = vesk_script_function_lookup(name);
    if (!func) {
      // Either way `?' is kept.
      assign_or_fail(name);
      vesk_free(built);
      return VESK_ERR_NONE;
    }
  }

  vesk_err_t result;
  {
    expanded_args argv(args, argc);
    if (!argv) {
      vesk_free(built);
      return vesk_errno;
    }
    result = command ? command->func(command, argv.argc(), argv.argv())
                     : vesk_script_function_call(func, argv.argc(), argv.argv());
  }
  vesk_free(built);
  set_status(result);
  return result;
}

vesk_err_t vesk_script_execute_cmdblock(vesk_script_cmd *cmd) {
  vesk_script_nesting nested;
  if (!nested) return vesk_errno;
  auto *block = reinterpret_cast<vesk_script_cmdblock *>(cmd);
  // The block's result is its last command's, so that a function whose
  // last command fails reports the failure in `?'.
  vesk_err_t result = VESK_ERR_NONE;
  for (vesk_script_cmd *c = block->cmdlist; c && !unwinding; c = c->next) result = c->exec(c);
  return result;
}

vesk_err_t vesk_script_execute_cmdif(vesk_script_cmd *cmd) {
  vesk_script_nesting nested;
  if (!nested) return vesk_errno;
  auto *c = reinterpret_cast<vesk_script_cmdif *>(cmd);
  if (c->bool_cmd) (void)c->bool_cmd->exec(c->bool_cmd);
  if (unwinding) return vesk_errno;
  // The condition's errors are never reported.
  const char *status = vesk_env_get("?");
  bool ok = status && vesk_strcmp(status, "0") == 0;
  vesk_errno = VESK_ERR_NONE;
  vesk_script_cmd *branch = ok ? c->true_cmd : c->false_cmd;
  return branch ? branch->exec(branch) : VESK_ERR_NONE;
}

vesk_err_t vesk_script_execute_menuentry(vesk_script_cmd *cmd) {
  auto *entry = reinterpret_cast<vesk_script_cmd_menuentry *>(cmd);
  int argc = entry->arglist ? entry->arglist->argcount : 0;
  expanded_args argv(entry->arglist, argc);
  if (!argv) return vesk_errno;
  (void)vesk_menu_addentry(argv.argc(), const_cast<const char **>(argv.argv()),
                           entry->sourcecode);
  return vesk_errno;
}
