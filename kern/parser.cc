// Command-line splitting: quotes, escapes and variable references, through
// one state machine that the script lexer and completion share.
#include <vesk/env.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/parser.h>

namespace {

struct state_transition {
  vesk_parser_state from;
  vesk_parser_state to;
  char input;  // 0 matches any character
  bool keep;   // whether the character is passed on
};

constexpr state_transition transitions[] = {
    {VESK_PARSER_STATE_PLAIN, VESK_PARSER_STATE_SQUOTE, '\'', false},
    {VESK_PARSER_STATE_PLAIN, VESK_PARSER_STATE_DQUOTE, '"', false},
    {VESK_PARSER_STATE_PLAIN, VESK_PARSER_STATE_DOLLAR, '$', false},
    {VESK_PARSER_STATE_PLAIN, VESK_PARSER_STATE_ESCAPE, '\\', false},
    {VESK_PARSER_STATE_ESCAPE, VESK_PARSER_STATE_PLAIN, 0, true},
    {VESK_PARSER_STATE_SQUOTE, VESK_PARSER_STATE_PLAIN, '\'', false},
    {VESK_PARSER_STATE_DQUOTE, VESK_PARSER_STATE_PLAIN, '"', false},
    {VESK_PARSER_STATE_DQUOTE, VESK_PARSER_STATE_QDOLLAR, '$', false},
    {VESK_PARSER_STATE_DOLLAR, VESK_PARSER_STATE_BRACED, '{', false},
    {VESK_PARSER_STATE_DOLLAR, VESK_PARSER_STATE_SPECIAL, '?', true},
    {VESK_PARSER_STATE_BRACED, VESK_PARSER_STATE_PLAIN, '}', false},
    {VESK_PARSER_STATE_QDOLLAR, VESK_PARSER_STATE_QBRACED, '{', false},
    {VESK_PARSER_STATE_QDOLLAR, VESK_PARSER_STATE_QSPECIAL, '?', true},
    {VESK_PARSER_STATE_QBRACED, VESK_PARSER_STATE_DQUOTE, '}', false},
    {0, 0, 0, false},
};

// The states of a plain name: letters, digits and "_" go to NAME_STATE; any
// other character ends the name and is read as in BASE.
struct plain_name {
  vesk_parser_state state;
  vesk_parser_state name_state;  // 0: the name is complete (after "$?")
  vesk_parser_state base;
};
constexpr plain_name plain_names[] = {
    {VESK_PARSER_STATE_DOLLAR, VESK_PARSER_STATE_VARNAME, VESK_PARSER_STATE_PLAIN},
    {VESK_PARSER_STATE_VARNAME, VESK_PARSER_STATE_VARNAME, VESK_PARSER_STATE_PLAIN},
    {VESK_PARSER_STATE_SPECIAL, 0, VESK_PARSER_STATE_PLAIN},
    {VESK_PARSER_STATE_QDOLLAR, VESK_PARSER_STATE_QVARNAME, VESK_PARSER_STATE_DQUOTE},
    {VESK_PARSER_STATE_QVARNAME, VESK_PARSER_STATE_QVARNAME, VESK_PARSER_STATE_DQUOTE},
    {VESK_PARSER_STATE_QSPECIAL, 0, VESK_PARSER_STATE_DQUOTE},
};

constexpr bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct step_result {
  vesk_parser_state to;
  bool keep;
};

// One step by the rows above: an exact row wins, then a plain name's rule,
// then the state's row for any character; without one the state stays.
constexpr step_result step(vesk_parser_state state, char c) {
  const state_transition *any = nullptr;
  for (const state_transition *t = transitions; t->from; t++) {
    if (t->from != state) continue;
    if (t->input == c) return {t->to, t->keep};
    if (t->input == 0 && !any) any = t;
  }
  for (const plain_name &p : plain_names) {
    if (p.state != state) continue;
    if (p.name_state && is_name_char(c)) return {p.name_state, true};
    return step(p.base, c);
  }
  if (any) return {any->to, any->keep};
  return {state, true};
}

// Every step worked out when the kernel is built, as lexers take one per
// character: the next state, with 0x80 set when the character is kept.
constexpr vesk_parser_state LAST_STATE = VESK_PARSER_STATE_QSPECIAL;
struct step_table {
  uint8_t next[LAST_STATE + 1][256];
};
constexpr step_table make_steps() {
  step_table t = {};
  for (vesk_parser_state s = 0; s <= LAST_STATE; s++)
    for (int c = 0; c < 256; c++) {
      step_result r = step(s, static_cast<char>(c));
      t.next[s][c] = static_cast<uint8_t>(r.to | (r.keep ? 0x80 : 0));
    }
  return t;
}
constexpr step_table steps = make_steps();

constexpr vesk_size_t SPLIT_BUFFER_SIZE = 1024;
constexpr vesk_size_t VARNAME_BUFFER_SIZE = 200;

// The fixed-size buffers of one split; every write is checked.
class splitter {
 public:
  // Appends C to the split form, keeping room for the final NUL.
  VESK_NODISCARD bool put(char c) {
    if (m_len >= SPLIT_BUFFER_SIZE - 1) {
      vesk_error(VESK_ERR_BAD_ARGUMENT, "command line too long");
      return false;
    }
    m_buf[m_len++] = c;
    return true;
  }
  VESK_NODISCARD bool put_name(char c) {
    if (m_name_len >= VARNAME_BUFFER_SIZE - 1) {
      vesk_error(VESK_ERR_BAD_ARGUMENT, "variable name too long");
      return false;
    }
    m_name[m_name_len++] = c;
    return true;
  }
  // Replaces the pending variable name by its value (nothing when unset).
  VESK_NODISCARD bool expand() {
    m_name[m_name_len] = '\0';
    m_name_len = 0;
    const char *val = vesk_env_get(m_name);
    for (; val && *val; val++)
      if (!put(*val)) return false;
    return true;
  }
  // A space ends the current word; runs of spaces and leading ones end none.
  VESK_NODISCARD bool end_word() {
    if (m_len == 0 || m_buf[m_len - 1] == '\0') return true;
    m_words++;
    m_touched = false;
    return put('\0');
  }
  // Something other than a separating blank since the last word end: a
  // character, a quote or a variable reference.
  void touch() { m_touched = true; }
  void finish() {
    // A trailing blank ended the last word; no empty word follows it.
    if (m_len > 0 && m_buf[m_len - 1] == '\0' && !m_touched) {
      m_words--;
      return;
    }
    m_buf[m_len++] = '\0';
  }

  VESK_NODISCARD vesk_err_t result(int *argc, char ***argv) const {
    auto *block = static_cast<char *>(vesk_malloc(m_len));
    if (!block) return vesk_errno;
    vesk_memcpy(block, m_buf, m_len);
    auto **vec = static_cast<char **>(vesk_malloc((m_words + 1) * sizeof(char *)));
    if (!vec) {
      vesk_free(block);
      return vesk_errno;
    }
    char *p = block;
    for (int i = 0; i < m_words; i++) {
      vec[i] = p;
      p += vesk_strlen(p) + 1;
    }
    vec[m_words] = nullptr;
    *argc = m_words - 1;
    *argv = vec;
    return VESK_ERR_NONE;
  }

 private:
  char m_buf[SPLIT_BUFFER_SIZE];
  vesk_size_t m_len = 0;
  char m_name[VARNAME_BUFFER_SIZE];
  vesk_size_t m_name_len = 0;
  int m_words = 1;
  bool m_touched = false;
};

}  // namespace

vesk_parser_state vesk_parser_cmdline_state(vesk_parser_state state, char c, char *result) {
  if (state < 0 || state > LAST_STATE) {
    *result = c;
    return state;
  }
  uint8_t next = steps.next[state][static_cast<unsigned char>(c)];
  *result = next & 0x80 ? c : '\0';
  return next & 0x7f;
}

vesk_err_t vesk_parser_split_cmdline(const char *cmdline, vesk_reader_getline_t getline, int *argc,
                                     char ***argv) {
  *argc = 0;
  *argv = nullptr;

  splitter sp;
  vesk_parser_state state = VESK_PARSER_STATE_PLAIN;
  // Continuation lines come from getline on the heap; the caller's does not.
  char *owned = nullptr;
  auto free_owned = [&] {
    vesk_free(owned);
    owned = nullptr;
  };
  const char *rd = cmdline;
  // Set when the last line ended in a backslash: the backslash and the
  // line break vanish, and an empty line ends the command.
  bool joining = false;
  for (;;) {
    if (*rd == '\0' && getline) {
      char *line = nullptr;
      (void)getline(&line, 1);
      free_owned();
      // No further line: end as if the construct were closed.
      if (!line) break;
      owned = line;
      rd = line;
      if (joining && !*rd) break;
      joining = false;
    }

    for (; *rd; rd++) {
      char c;
      vesk_parser_state newstate = vesk_parser_cmdline_state(state, *rd, &c);
      bool ok = true;
      if (vesk_parser_state_is_varname(state) && !vesk_parser_state_is_varname(newstate))
        ok = sp.expand();
      if (!ok) break;

      if (vesk_parser_state_is_varname(newstate)) {
        sp.touch();
        if (c) ok = sp.put_name(c);
      } else if (newstate == VESK_PARSER_STATE_PLAIN && state != VESK_PARSER_STATE_ESCAPE &&
                 c == ' ') {
        ok = sp.end_word();
      } else {
        sp.touch();
        if (c) ok = sp.put(c);
      }
      state = newstate;
      if (!ok) break;
    }
    if (*rd) {
      free_owned();
      return vesk_errno;
    }

    if (state == VESK_PARSER_STATE_PLAIN || vesk_parser_state_is_varname(state) || !getline) break;
    if (state == VESK_PARSER_STATE_ESCAPE) {
      state = VESK_PARSER_STATE_PLAIN;
      joining = true;
    }
  }
  free_owned();

  if (vesk_parser_state_is_varname(state) && !sp.expand()) return vesk_errno;
  sp.finish();
  return sp.result(argc, argv);
}

vesk_err_t vesk_parser_execute(char *source) {
  char *rest = source;
  // The next newline-separated piece of SOURCE, or null when used up.
  auto take_piece = [&]() -> char * {
    if (!rest) return nullptr;
    char *piece = rest;
    char *nl = vesk_strchr(rest, '\n');
    if (nl) {
      *nl = '\0';
      rest = nl + 1;
    } else {
      rest = nullptr;
    }
    return piece;
  };
  auto next_line = [&](char **line, int) -> vesk_err_t {
    char *piece = take_piece();
    *line = piece ? vesk_strdup(piece) : nullptr;
    return piece && !*line ? vesk_errno : VESK_ERR_NONE;
  };

  while (char *piece = take_piece()) {
    char *copy = vesk_strdup(piece);
    if (!copy) return vesk_errno;
    auto *parser = reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
    (void)parser->parse_line(copy, next_line);
    vesk_free(copy);
  }
  return vesk_errno;
}
