// Module sh's own records: the lexer, the parser state, the token values,
// and the tree builders the parser's actions call.
#pragma once

#include <vesk/script_sh.h>

// Token codes the lexer returns (characters stand for themselves).
enum vesk_script_token {
  VESK_SCRIPT_TOKEN_END = 0,
  VESK_SCRIPT_TOKEN_NEWLINE = '\n',
  VESK_SCRIPT_TOKEN_SPACE = ' ',
  VESK_SCRIPT_TOKEN_IF = 258,
  VESK_SCRIPT_TOKEN_WHILE = 259,
  VESK_SCRIPT_TOKEN_FUNCTION = 260,
  VESK_SCRIPT_TOKEN_MENUENTRY = 261,
  VESK_SCRIPT_TOKEN_ELSE = 262,
  VESK_SCRIPT_TOKEN_THEN = 263,
  VESK_SCRIPT_TOKEN_FI = 264,
  VESK_SCRIPT_TOKEN_ARG = 265,
  VESK_SCRIPT_TOKEN_VAR = 266,
  // No rule takes it: the lexer's way to report bad input (the message is
  // pending in vesk_errno), so that the parser resynchronises as after any
  // syntax error.
  VESK_SCRIPT_TOKEN_BAD = 1,
};

// Sizes of a word and of a variable name, the terminating NUL included.
#define VESK_SCRIPT_WORD_SIZE 2048
#define VESK_SCRIPT_VARNAME_SIZE 2096

// The lexer of one parse unit.
struct vesk_script_lexer {
  int done;                       // the unit has ended
  int state;                      // quoting state, kept from token to token
  vesk_reader_getline_t getline;  // continuation lines, or empty
  int refs;                       // open constructs that need further lines
  const char *script;             // read position in the current line
  char *newscript;                // the current continuation line, owned
  int record;                     // recording the raw text
  char *recording;
  int recordpos;
  int recordlen;
  // The last token was a word or a variable reference, with no blank after
  // it: a part that follows touches it.
  int part;
  // getline has delivered its last line; it is not asked again.
  int eof;
  char *buf;  // VESK_SCRIPT_VARNAME_SIZE bytes where words and names are built
};

// A token's or a nonterminal's value.
struct vesk_script_yystype {
  union {
    char *string;
    vesk_script_arg *arg;
    vesk_script_arglist *arglist;
    vesk_script_cmd *cmd;
  };
  // The part touches the token before it (no blank between them).
  int glued;
};

struct vesk_script_parser_state {
  vesk_script_mem *func_mem;  // the outer list while a function body is parsed
  int err;                    // a syntax error was resynchronised, or memory ran out
  vesk_script_mem *memused;   // the list new tracked blocks join
  vesk_script_cmd *parsed;    // the root command once the parse is complete
  vesk_script_lexer *lexerstate;
};

// Whether the lexer's and the tree's debug lines print (`debug' names
// "scripting" or "all"). Read afresh by each parse and each free, as
// nothing runs meanwhile that could change it; a lookup per token would
// cost more than the parse.
extern bool vesk_script_debug;
void vesk_script_debug_update(void);
#define vesk_script_dprintf(file, ...) \
  do {                                                                    \
    if (vesk_script_debug) vesk_real_dprintf(file, __LINE__, "scripting", __VA_ARGS__); \
  } while (0)

// The function named NAME, or null (and no error).
vesk_script_function *vesk_script_function_lookup(const char *name);
// Removes every function (when the module goes).
void vesk_script_function_free_all(void);

// Lexer.
VESK_EXPORT vesk_script_lexer *vesk_script_lexer_init(const char *script,
                                                      vesk_reader_getline_t getline);
VESK_EXPORT void vesk_script_lexer_fini(vesk_script_lexer *lexer);
VESK_EXPORT void vesk_script_lexer_ref(vesk_script_lexer *lexer);
VESK_EXPORT void vesk_script_lexer_deref(vesk_script_lexer *lexer);
VESK_EXPORT void vesk_script_lexer_record_start(vesk_script_lexer *lexer);
// The recorded text without its closing "}", owned by the caller; null when
// recording ran out of memory.
VESK_EXPORT char *vesk_script_lexer_record_stop(vesk_script_lexer *lexer);
// The next token, including the space token; the parser calls yylex, which
// skips those.
VESK_EXPORT int vesk_script_yylex2(vesk_script_yystype *value, vesk_script_parser_state *state);
VESK_EXPORT int vesk_script_yylex(vesk_script_yystype *value, vesk_script_parser_state *state);
VESK_EXPORT void vesk_script_yyerror(vesk_script_parser_state *state, const char *message);

// Parser: 0 when the input was accepted, 1 when rejected, 2 when its stacks
// cannot grow.
VESK_EXPORT int vesk_script_yyparse(vesk_script_parser_state *state);

// Tracked memory and the tree builders. A failed allocation sets err, so
// the unit is dropped as after a syntax error.
VESK_EXPORT void *vesk_script_malloc(vesk_script_parser_state *state, vesk_size_t size);
VESK_EXPORT char *vesk_script_strdup(vesk_script_parser_state *state, const char *s,
                                     vesk_size_t len);
VESK_EXPORT vesk_script_mem *vesk_script_mem_record(vesk_script_parser_state *state);
VESK_EXPORT vesk_script_mem *vesk_script_mem_record_stop(vesk_script_parser_state *state,
                                                         vesk_script_mem *restore);
VESK_EXPORT void vesk_script_mem_free(vesk_script_mem *mem);
VESK_EXPORT vesk_script_arg *vesk_script_arg_add(vesk_script_parser_state *state,
                                                 vesk_script_arg *arg, int type, char *str);
VESK_EXPORT vesk_script_arglist *vesk_script_add_arglist(vesk_script_parser_state *state,
                                                         vesk_script_arglist *list,
                                                         vesk_script_arg *arg);
VESK_EXPORT vesk_script_cmd *vesk_script_create_cmdline(vesk_script_parser_state *state,
                                                        char *cmdname,
                                                        vesk_script_arglist *arglist);
VESK_EXPORT vesk_script_cmd *vesk_script_create_cmdif(vesk_script_parser_state *state,
                                                      vesk_script_cmd *bool_cmd,
                                                      vesk_script_cmd *true_cmd,
                                                      vesk_script_cmd *false_cmd);
// SOURCECODE stays the caller's: the node gets a tracked copy.
VESK_EXPORT vesk_script_cmd *vesk_script_create_cmdmenu(vesk_script_parser_state *state,
                                                        vesk_script_arglist *arglist,
                                                        const char *sourcecode,
                                                        vesk_script_arglist *options);
VESK_EXPORT vesk_script_cmd *vesk_script_add_cmd(vesk_script_parser_state *state,
                                                 vesk_script_cmd *block, vesk_script_cmd *cmd);
VESK_EXPORT vesk_script *vesk_script_create(vesk_script_cmd *cmd, vesk_script_mem *mem);
