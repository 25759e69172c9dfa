// Fuzz target: the configuration language (module sh). The input is a
// script; each line is a unit for the sh parser handler, the following lines
// serving as its continuation lines, as in a configuration run. Units are
// parsed and run with one command, `p', that looks at its arguments (the
// core commands are left out: `set' printing every variable at each level
// of a deep recursion makes slow inputs, not findings); menu entries go
// into a menu of the input's own. Variables,
// functions and the menu go with the input, so each input runs alone (and
// the leak check sees everything freed).
#include <string.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/script_sh.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "harness.h"

namespace {

// Prints how many arguments came and how long they are (printing them
// whole would make recursions that grow a value slow, not interesting).
vesk_err_t fz_print(vesk_command *, int argc, char **argv) {
  size_t len = 0;
  for (int i = 0; i < argc; i++) len += strlen(argv[i]);
  vesk_printf("%d %u\n", argc, static_cast<unsigned>(len));
  return argc ? VESK_ERR_NONE : VESK_ERR_BAD_ARGUMENT;
}

template <typename F> F *sym(const char *name) {
  void *p = vesk_dl_resolve_symbol(name);
  if (!p) __builtin_trap();
  return reinterpret_cast<F *>(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init();
  vesk_register_command("p", fz_print, nullptr, nullptr);
  fuzz::need_module("boot");
  fuzz::need_module("normal");
  fuzz::need_module("sh");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  auto *sh = sym<vesk_parser>("vesk_sh_parser");
  if (vesk_handler_set_current(&vesk_parser_class, reinterpret_cast<vesk_handler *>(sh)))
    __builtin_trap();
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  size_t next = 0;
  auto getline = [&](char **line, int) -> vesk_err_t {
    *line = next < lines.size() ? vesk_strdup(lines[next++].c_str()) : nullptr;
    return VESK_ERR_NONE;
  };

  if (vesk_env_context_open(0) != VESK_ERR_NONE) __builtin_trap();
  auto *menu = static_cast<vesk_menu *>(vesk_zalloc(sizeof(vesk_menu)));
  if (!menu || vesk_env_set_data_slot("menu", menu) != VESK_ERR_NONE) __builtin_trap();
  while (next < lines.size()) {
    char *line = nullptr;
    (void)getline(&line, 0);
    (void)sh->parse_line(line, getline);
    vesk_free(line);
    fuzz::reset();
  }
  // Each recorded body must be a script that parses as a menu entry runs it.
  for (vesk_menu_entry *e = menu->entry_list; e; e = e->next) {
    std::string body = e->sourcecode;
    if (body.size() > 4096) continue;
    char *copy = vesk_strdup(body.c_str());
    (void)vesk_parser_execute(copy);
    vesk_free(copy);
    fuzz::reset();
  }

  std::vector<std::string> names;
  sym<decltype(vesk_script_function_iterate)>("vesk_script_function_iterate")(
      [&](vesk_script_function *f) {
        names.push_back(f->name);
        return 0;
      });
  auto *remove = sym<decltype(vesk_script_function_remove)>("vesk_script_function_remove");
  for (const std::string &n : names) remove(n.c_str());
  sym<decltype(vesk_menu_free)>("vesk_menu_free")(
      static_cast<vesk_menu *>(vesk_env_get_data_slot("menu")));
  vesk_env_unset_data_slot("menu");
  (void)vesk_env_context_close();
  fuzz::reset();
  return 0;
}
