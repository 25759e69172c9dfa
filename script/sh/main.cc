// Module sh: registers the parser handler "sh", which parses each unit the
// reader loop hands it, runs it and frees it.
#include <vesk/dl.h>
#include <vesk/err.h>

#include "execute.h"
#include "sh.h"

vesk_parser vesk_sh_parser = {nullptr, "sh", nullptr, nullptr, vesk_normal_parse_line};

namespace {

bool is_blank(const char *line) {
  while (*line == ' ') line++;
  return *line == '\0';
}

}  // namespace

vesk_err_t vesk_normal_parse_line(char *line, vesk_reader_getline_t getline) {
  // Nothing to run. (As a unit it would be a syntax error, which a blank
  // line of a menu entry's body would print each time the entry boots.)
  if (is_blank(line)) return vesk_errno;
  // A unit run from inside another (a sourced file's line) is nested in it.
  vesk_script_nesting nested;
  if (!nested) return vesk_errno;
  vesk_script *script = vesk_script_parse(line, getline);
  if (script) {
    (void)vesk_script_execute(script);
    vesk_script_free(script);
  }
  return vesk_errno;
}

void vesk_sh_init(void) { vesk_parser_register(&vesk_sh_parser); }

void vesk_sh_fini(void) {
  vesk_parser_unregister(&vesk_sh_parser);
  vesk_script_function_free_all();
  // The kernel's class keeps its current handler; never leave it at ours.
  auto *current = reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
  if (current == &vesk_sh_parser) {
    vesk_parser_class.cur_handler = nullptr;
    if (vesk_handler *other = vesk_parser_class.handler_list)
      (void)vesk_handler_set_current(&vesk_parser_class, other);
  }
}

VESK_MOD_INIT(sh) { vesk_sh_init(); }

VESK_MOD_FINI(sh) { vesk_sh_fini(); }
