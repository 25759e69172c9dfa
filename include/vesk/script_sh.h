// The configuration language of module `sh`: the command tree a parse
// builds, parsing, execution and the list of script functions.
#pragma once

#include <vesk/parser.h>

// A tracked block: the header word links it into its parse's list; the
// caller's bytes follow it.
struct vesk_script_mem {
  vesk_script_mem *next;
};

struct vesk_script_cmd;
typedef vesk_err_t (*vesk_script_exec_t)(vesk_script_cmd *cmd);

// The head of every command node.
struct vesk_script_cmd {
  vesk_script_exec_t exec;
  vesk_script_cmd *next;  // the next command of a block
};

// A parsed unit or function body: its tracked blocks and its root command.
struct vesk_script {
  vesk_script_mem *mem;
  vesk_script_cmd *cmd;
};

enum vesk_script_arg_type {
  VESK_SCRIPT_ARG_TYPE_STR = 0,  // literal text
  VESK_SCRIPT_ARG_TYPE_VAR = 1,  // a variable reference
};

// One part of an argument; the parts of one argument touch in the text and
// their expansions are concatenated.
struct vesk_script_arg {
  int type;   // vesk_script_arg_type
  char *str;  // the text, or the variable's name
  vesk_script_arg *next;
};

// One node per argument; argcount is kept up to date in the first node only.
struct vesk_script_arglist {
  vesk_script_arglist *next;
  vesk_script_arg *arg;
  int argcount;
};

// A command line. When the command's name touches a variable reference
// (x=$y), cmdname is null and the name is the first argument of arglist.
struct vesk_script_cmdline {
  vesk_script_cmd cmd;
  vesk_script_arglist *arglist;  // or null
  char *cmdname;
};

struct vesk_script_cmdblock {
  vesk_script_cmd cmd;
  vesk_script_cmd *cmdlist;  // the first command; the others follow by next
};

struct vesk_script_cmdif {
  vesk_script_cmd cmd;
  vesk_script_cmd *bool_cmd;   // the condition block
  vesk_script_cmd *true_cmd;   // run when the condition succeeded
  vesk_script_cmd *false_cmd;  // the else part, or null
};

struct vesk_script_cmd_menuentry {
  vesk_script_cmd cmd;
  vesk_script_arglist *arglist;  // title and options
  char *sourcecode;              // the body's text as typed
  vesk_script_arglist *options;  // always null
};

// A named function; its body is a script of its own.
struct vesk_script_function {
  char *name;
  vesk_script *func;
  vesk_script_function *next;
};

// Every function, sorted by name (vesk_strcmp).
VESK_EXPORT vesk_script_function *vesk_script_function_list;

// The parser handler "sh".
VESK_EXPORT vesk_parser vesk_sh_parser;
// What linking and unlinking the module do: register the handler, and
// unregister it with every script function.
VESK_EXPORT void vesk_sh_init(void);
VESK_EXPORT void vesk_sh_fini(void);

// Parses LINE (continuation lines from GETLINE), runs it and frees it.
VESK_EXPORT vesk_err_t vesk_normal_parse_line(char *line, vesk_reader_getline_t getline);

// The tree of one unit, or null after a syntax error or when out of memory.
VESK_EXPORT vesk_script *vesk_script_parse(char *script, vesk_reader_getline_t getline);
// Frees a parsed script and all its tracked blocks; null is allowed.
VESK_EXPORT void vesk_script_free(vesk_script *script);
// Runs the root command; 0 when there is none.
VESK_EXPORT vesk_err_t vesk_script_execute(vesk_script *script);

VESK_EXPORT vesk_err_t vesk_script_execute_cmdline(vesk_script_cmd *cmd);
VESK_EXPORT vesk_err_t vesk_script_execute_cmdblock(vesk_script_cmd *cmd);
VESK_EXPORT vesk_err_t vesk_script_execute_cmdif(vesk_script_cmd *cmd);
VESK_EXPORT vesk_err_t vesk_script_execute_menuentry(vesk_script_cmd *cmd);

// Registers NAME with body SCRIPT (owned from now on), replacing the body of
// an existing function of that name; null when out of memory.
VESK_EXPORT vesk_script_function *vesk_script_function_create(const char *name,
                                                              vesk_script *script);
// Removes the first function named NAME, if any.
VESK_EXPORT void vesk_script_function_remove(const char *name);
// The function named NAME; null and "unknown command" when there is none.
VESK_EXPORT vesk_script_function *vesk_script_function_find(const char *name);
// Calls HOOK for each function in list order until it returns non-zero
// (then returns 1); 0 at the end of the list.
VESK_EXPORT int vesk_script_function_iterate(
    vesk::function_ref<int(vesk_script_function *)> hook);
// Runs FUNC's body; the arguments are not passed on (no parameters).
VESK_EXPORT vesk_err_t vesk_script_function_call(vesk_script_function *func, int argc,
                                                 char **args);
