// Command-line splitting and the parser handler class.
#pragma once

#include <vesk/list.h>

enum vesk_parser_state_t {
  VESK_PARSER_STATE_TEXT = 1,  // plain text
  VESK_PARSER_STATE_ESC,
  VESK_PARSER_STATE_QUOTE,
  VESK_PARSER_STATE_DQUOTE,
  VESK_PARSER_STATE_VAR,
  VESK_PARSER_STATE_VARNAME,
  VESK_PARSER_STATE_VARNAME2,
  VESK_PARSER_STATE_QVAR,
  VESK_PARSER_STATE_QVARNAME,
  VESK_PARSER_STATE_QVARNAME2,
  VESK_PARSER_STATE_SPECIAL,   // after "$?": the one-character name is complete
  VESK_PARSER_STATE_QSPECIAL,  // the same inside double quotes
};
typedef int vesk_parser_state;

#define VESK_PARSER_STATE_PLAIN VESK_PARSER_STATE_TEXT
#define VESK_PARSER_STATE_ESCAPE VESK_PARSER_STATE_ESC
#define VESK_PARSER_STATE_SQUOTE VESK_PARSER_STATE_QUOTE
#define VESK_PARSER_STATE_DOLLAR VESK_PARSER_STATE_VAR
#define VESK_PARSER_STATE_BRACED VESK_PARSER_STATE_VARNAME2
#define VESK_PARSER_STATE_QDOLLAR VESK_PARSER_STATE_QVAR
#define VESK_PARSER_STATE_QBRACED VESK_PARSER_STATE_QVARNAME2

// Inside a variable reference: after "$" or in its name.
static inline bool vesk_parser_state_is_variable(vesk_parser_state s) {
  return (s >= VESK_PARSER_STATE_DOLLAR && s <= VESK_PARSER_STATE_QBRACED) ||
         s == VESK_PARSER_STATE_SPECIAL || s == VESK_PARSER_STATE_QSPECIAL;
}
// Inside a variable name; leaving such a state completes the name.
static inline bool vesk_parser_state_is_varname(vesk_parser_state s) {
  return vesk_parser_state_is_variable(s) && s != VESK_PARSER_STATE_DOLLAR &&
         s != VESK_PARSER_STATE_QDOLLAR;
}

// Line-reading callback: stores a new heap line (or null when none is left).
// CONT is 1 when the caller is inside a construct and wants its next line.
typedef vesk::function_ref<vesk_err_t(char **line, int cont)> vesk_reader_getline_t;

struct vesk_parser {
  vesk_parser *next;
  const char *name;
  vesk_err_t (*init)(void);
  vesk_err_t (*fini)(void);
  vesk_err_t (*parse_line)(char *line, vesk_reader_getline_t getline);
};
static_assert(offsetof(vesk_parser, fini) == offsetof(vesk_handler, fini));

VESK_EXPORT vesk_handler_class vesk_parser_class;

// One step of the splitter's state machine; *RESULT gets the character
// when it is kept, else 0. A plain name ($name) is a run of letters, digits
// and "_", or the single character "?"; the first other character ends it
// and is read as it would be outside the name. A braced name ends at "}".
VESK_EXPORT vesk_parser_state vesk_parser_cmdline_state(vesk_parser_state state, char c,
                                                        char *result);
// Splits CMDLINE into argv[0] (the command) and ARGC arguments, all in
// one heap block at argv[0]; the caller frees argv[0], then argv. A
// backslash at the end of a line joins the next one and vanishes; a
// trailing blank adds no empty word. Lines
// longer than the 1024-byte split form or with variable names of 200
// characters or more fail with VESK_ERR_BAD_ARGUMENT.
VESK_EXPORT VESK_NODISCARD vesk_err_t vesk_parser_split_cmdline(const char *cmdline,
                                                                vesk_reader_getline_t getline,
                                                                int *argc, char ***argv);
// Runs each line of SOURCE (written to) through the current parser.
VESK_EXPORT vesk_err_t vesk_parser_execute(char *source);

static inline void vesk_parser_register(vesk_parser *parser) {
  vesk_handler_register(&vesk_parser_class, reinterpret_cast<vesk_handler *>(parser));
}
static inline void vesk_parser_unregister(vesk_parser *parser) {
  vesk_handler_unregister(&vesk_parser_class, reinterpret_cast<vesk_handler *>(parser));
}
