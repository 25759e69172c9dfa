// The lexer of the configuration language. Quoting, escapes and variable
// references are the kernel's state machine, driven one character at a
// time; the lexer decides where tokens begin and end, which words are
// keywords, when to fetch another line, and records a menu entry's body.
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "sh.h"

#define lexer_dprintf(...) vesk_script_dprintf("../script/sh/lexer", __VA_ARGS__)

namespace {

constexpr int RECORD_STEP = 100;
constexpr char NO_LINE[] = "";
// The value of a token whose copy could not be allocated.
constinit char no_value[1] = {};

struct keyword {
  const char *word;
  int token;
};
constexpr keyword keywords[] = {
    {"while", VESK_SCRIPT_TOKEN_WHILE},     {"if", VESK_SCRIPT_TOKEN_IF},
    {"function", VESK_SCRIPT_TOKEN_FUNCTION}, {"menuentry", VESK_SCRIPT_TOKEN_MENUENTRY},
    {"@", VESK_SCRIPT_TOKEN_MENUENTRY},     {"else", VESK_SCRIPT_TOKEN_ELSE},
    {"then", VESK_SCRIPT_TOKEN_THEN},       {"fi", VESK_SCRIPT_TOKEN_FI},
};

void record(vesk_script_lexer *l, char c) {
  if (!l->record) return;
  if (l->recordpos == l->recordlen) {
    auto *grown = static_cast<char *>(vesk_realloc(l->recording, l->recordlen + RECORD_STEP));
    if (!grown) {
      // The body is lost; record_stop reports it.
      vesk_free(l->recording);
      l->recording = nullptr;
      l->record = 0;
      return;
    }
    l->recording = grown;
    l->recordlen += RECORD_STEP;
  }
  l->recording[l->recordpos++] = c;
}

// Takes the character at the read position in STATE: recorded as it stands.
void consume(vesk_script_lexer *l, vesk_parser_state state) {
  record(l, *l->script);
  l->script++;
  l->state = state;
}

// Replaces the current line by the next one of the unit; false (and an
// empty line) when there is none.
bool fetch_line(vesk_script_lexer *l) {
  vesk_free(l->newscript);
  l->newscript = nullptr;
  l->script = NO_LINE;
  if (!l->getline || l->eof) return false;
  char *line = nullptr;
  (void)l->getline(&line, 1);
  if (!line) {
    l->eof = 1;
    return false;
  }
  l->newscript = line;
  l->script = line;
  return true;
}

// A backslash that ends the line, where it would escape, joins the next
// line: both vanish, so a word goes on across the break and the next
// line's blanks separate words as usual.
void skip_line_joins(vesk_script_lexer *l) {
  while (l->script[0] == '\\' && l->script[1] == '\0' && l->getline) {
    char out;
    if (vesk_parser_cmdline_state(l->state, '\\', &out) != VESK_PARSER_STATE_ESCAPE) return;
    record(l, '\\');
    record(l, '\n');
    if (!fetch_line(l)) return;
  }
}

// The quoting state that a variable reference in STATE sits in.
vesk_parser_state outer_state(vesk_parser_state state) {
  switch (state) {
    case VESK_PARSER_STATE_QDOLLAR:
    case VESK_PARSER_STATE_QVARNAME:
    case VESK_PARSER_STATE_QSPECIAL:
    case VESK_PARSER_STATE_QBRACED:
      return VESK_PARSER_STATE_DQUOTE;
    default:
      return VESK_PARSER_STATE_PLAIN;
  }
}

// What is still open when the unit ends in STATE, or null.
const char *unterminated(vesk_parser_state state) {
  switch (state) {
    case VESK_PARSER_STATE_BRACED:
    case VESK_PARSER_STATE_QBRACED:
      return "unterminated `${'";
    case VESK_PARSER_STATE_SQUOTE:
    case VESK_PARSER_STATE_DQUOTE:
    case VESK_PARSER_STATE_QDOLLAR:
    case VESK_PARSER_STATE_QVARNAME:
    case VESK_PARSER_STATE_QSPECIAL:
      return "unterminated quote";
    default:
      return nullptr;
  }
}

// The text of a word or a variable name, built in the lexer's buffer.
class token_text {
 public:
  token_text(vesk_script_lexer *l, int size) : m_lexer(l), m_size(size) {}
  void add(char c) {
    if (m_len < m_size - 1)
      m_lexer->buf[m_len++] = c;
    else
      m_overflow = true;
  }
  const char *text() {
    m_lexer->buf[m_len] = '\0';
    return m_lexer->buf;
  }
  // TOKEN with a tracked copy of the text as its value, or the bad token
  // with TOO_LONG pending when the text did not fit.
  int finish(vesk_script_yystype *value, vesk_script_parser_state *ps, int token,
             const char *too_long) {
    if (m_overflow) {
      vesk_error(VESK_ERR_BAD_ARGUMENT, "%s", too_long);
      return VESK_SCRIPT_TOKEN_BAD;
    }
    char *s = vesk_script_strdup(ps, m_lexer->buf, m_len);
    // Out of memory: the unit is dropped (err is set); the value stays valid.
    value->string = s ? s : no_value;
    return token;
  }

 private:
  vesk_script_lexer *m_lexer;
  int m_size;
  int m_len = 0;
  bool m_overflow = false;
};

int read_word(vesk_script_yystype *value, vesk_script_parser_state *ps) {
  vesk_script_lexer *l = ps->lexerstate;
  token_text word(l, VESK_SCRIPT_WORD_SIZE);
  for (;;) {
    skip_line_joins(l);
    char c = *l->script;
    if (!c) break;
    char out;
    vesk_parser_state next = vesk_parser_cmdline_state(l->state, c, &out);
    // A variable reference begins: the "$" is the next token's.
    if (vesk_parser_state_is_variable(next)) break;
    if (next == VESK_PARSER_STATE_PLAIN && l->state != VESK_PARSER_STATE_ESCAPE &&
        (out == ';' || out == '\n' || out == ' ' || out == '{' || out == '}'))
      break;
    if (out) word.add(out);
    consume(l, next);
  }
  const char *text = word.text();
  lexer_dprintf("token=`%s'\n", text);
  // After quote removal: a quoted "fi" is the keyword as well.
  int token = VESK_SCRIPT_TOKEN_ARG;
  for (const keyword &k : keywords)
    if (vesk_strcmp(text, k.word) == 0) token = k.token;
  return word.finish(value, ps, token, "word too long");
}

int read_variable(vesk_script_yystype *value, vesk_script_parser_state *ps) {
  vesk_script_lexer *l = ps->lexerstate;
  token_text name(l, VESK_SCRIPT_VARNAME_SIZE);
  for (bool first = true; *l->script; first = false) {
    char c = *l->script;
    char out;
    vesk_parser_state next = vesk_parser_cmdline_state(l->state, c, &out);
    // The name ends where the state machine leaves it or where another
    // reference begins.
    if (!first && (!vesk_parser_state_is_variable(next) || next == VESK_PARSER_STATE_DOLLAR ||
                   next == VESK_PARSER_STATE_QDOLLAR)) {
      bool closing_brace =
          l->state == VESK_PARSER_STATE_BRACED || l->state == VESK_PARSER_STATE_QBRACED;
      bool closing_quote =
          next == VESK_PARSER_STATE_PLAIN && outer_state(l->state) == VESK_PARSER_STATE_DQUOTE;
      if (closing_brace || closing_quote)
        consume(l, next);
      else
        l->state = outer_state(l->state);  // read again by the next token
      break;
    }
    if (out) name.add(out);
    consume(l, next);
  }
  // The end of the line ends a plain name; a braced one stays open.
  if (l->state != VESK_PARSER_STATE_BRACED && l->state != VESK_PARSER_STATE_QBRACED &&
      vesk_parser_state_is_variable(l->state))
    l->state = outer_state(l->state);
  lexer_dprintf("vartoken=`%s'\n", name.text());
  return name.finish(value, ps, VESK_SCRIPT_TOKEN_VAR, "variable name too long");
}

}  // namespace

vesk_script_lexer *vesk_script_lexer_init(const char *script, vesk_reader_getline_t getline) {
  auto *l = static_cast<vesk_script_lexer *>(vesk_zalloc(sizeof(vesk_script_lexer)));
  if (!l) return nullptr;
  l->buf = static_cast<char *>(vesk_malloc(VESK_SCRIPT_VARNAME_SIZE));
  if (!l->buf) {
    vesk_free(l);
    return nullptr;
  }
  l->state = VESK_PARSER_STATE_PLAIN;
  l->script = script ? script : NO_LINE;
  l->getline = getline;
  return l;
}

void vesk_script_lexer_fini(vesk_script_lexer *lexer) {
  if (!lexer) return;
  vesk_free(lexer->newscript);
  vesk_free(lexer->recording);
  vesk_free(lexer->buf);
  vesk_free(lexer);
}

void vesk_script_lexer_ref(vesk_script_lexer *lexer) { lexer->refs++; }

void vesk_script_lexer_deref(vesk_script_lexer *lexer) { lexer->refs--; }

void vesk_script_lexer_record_start(vesk_script_lexer *lexer) {
  vesk_free(lexer->recording);
  lexer->recording = static_cast<char *>(vesk_malloc(RECORD_STEP));
  lexer->record = lexer->recording != nullptr;
  lexer->recordpos = 0;
  lexer->recordlen = RECORD_STEP;
}

char *vesk_script_lexer_record_stop(vesk_script_lexer *lexer) {
  lexer->record = 0;
  char *text = lexer->recording;
  lexer->recording = nullptr;
  if (!text) return nullptr;
  if (lexer->recordpos > 0) {
    // The parser stops right after the body's closing brace.
    if (text[lexer->recordpos - 1] != '}') vesk_fatal("Internal error while parsing menu entry");
    text[lexer->recordpos - 1] = '\0';
  } else {
    text[0] = '\0';
  }
  return text;
}

int vesk_script_yylex2(vesk_script_yystype *value, vesk_script_parser_state *ps) {
  vesk_script_lexer *l = ps->lexerstate;
  value->string = nullptr;
  value->glued = 0;
  if (l->done) return VESK_SCRIPT_TOKEN_END;

  for (;;) {
    skip_line_joins(l);
    if (*l->script) break;
    // The line is used up. Without an open construct the unit ends here,
    // with exactly one newline token.
    if (l->refs == 0 || !l->getline) {
      if (const char *what = unterminated(l->state)) {
        l->state = VESK_PARSER_STATE_PLAIN;
        vesk_error(VESK_ERR_BAD_ARGUMENT, "%s", what);
        return VESK_SCRIPT_TOKEN_BAD;
      }
      vesk_free(l->newscript);
      l->newscript = nullptr;
      l->script = NO_LINE;
      l->done = 1;
      l->part = 0;
      lexer_dprintf("token=`\\n'\n");
      return VESK_SCRIPT_TOKEN_NEWLINE;
    }
    // An open construct wants the next line; empty lines are skipped.
    do {
      if (!fetch_line(l)) return VESK_SCRIPT_TOKEN_END;
    } while (!*l->script);
    lexer_dprintf("token=`\\n'\n");
    record(l, '\n');
    l->part = 0;
    return VESK_SCRIPT_TOKEN_NEWLINE;
  }

  char c = *l->script;
  char out;
  vesk_parser_state next = vesk_parser_cmdline_state(l->state, c, &out);
  if (next == VESK_PARSER_STATE_PLAIN) {
    if (c == ';' || c == '\n' || c == '{' || c == '}') {
      lexer_dprintf("token=`%c'\n", c);
      consume(l, next);
      l->part = 0;
      return c;
    }
    if (c == ' ' && l->state == VESK_PARSER_STATE_PLAIN) {
      while (*l->script == ' ') consume(l, next);
      lexer_dprintf("token=` '\n");
      l->part = 0;
      return VESK_SCRIPT_TOKEN_SPACE;
    }
  }
  value->glued = l->part;
  l->part = 1;
  if (vesk_parser_state_is_variable(next)) return read_variable(value, ps);
  return read_word(value, ps);
}

int vesk_script_yylex(vesk_script_yystype *value, vesk_script_parser_state *ps) {
  int token;
  do token = vesk_script_yylex2(value, ps);
  while (token == VESK_SCRIPT_TOKEN_SPACE);
  return token;
}

void vesk_script_yyerror(vesk_script_parser_state *, const char *message) {
  vesk_printf("%s\n", message);
}
