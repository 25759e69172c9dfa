// The parser: a table-driven LALR(1) automaton (tables generated from
// grammar.txt by mk/lalr.py) with yacc's error recovery, and the actions
// that build the command tree.
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "parser_tables.h"
#include "sh.h"

namespace {

static_assert(lalr::NSTATES <= 255, "states are stored in bytes");

constexpr int INITIAL_DEPTH = 200;
constexpr int MAX_DEPTH = 10000;
constexpr int NO_TOKEN = -2;

using value = vesk_script_yystype;

// The state and value stacks: on the call's stack at first, then in
// allocated memory that doubles as needed, up to MAX_DEPTH entries.
class parse_stack {
 public:
  parse_stack() = default;
  parse_stack(const parse_stack &) = delete;
  parse_stack &operator=(const parse_stack &) = delete;
  ~parse_stack() { release(); }

  // As yacc does, the stacks grow (or give up) as soon as the last entry
  // is taken, so that there is always room for the next push.
  VESK_NODISCARD bool push(int state, const value &v) {
    m_top++;
    m_states[m_top] = static_cast<uint8_t>(state);
    m_values[m_top] = v;
    return m_top < m_size - 1 || grow();
  }
  void pop(int n) { m_top -= n; }
  int state() const { return m_states[m_top]; }
  int depth() const { return m_top; }
  // The N topmost values, oldest first.
  value *top_values(int n) { return m_values + m_top + 1 - n; }
  void start() {
    m_top = 0;
    m_states[0] = 0;
    m_values[0] = value{};
  }

 private:
  bool grow() {
    if (m_size >= MAX_DEPTH) return false;
    int size = m_size * 2 > MAX_DEPTH ? MAX_DEPTH : m_size * 2;
    auto *states = static_cast<uint8_t *>(vesk_malloc(size));
    auto *values = static_cast<value *>(vesk_malloc(size * sizeof(value)));
    if (!states || !values) {
      vesk_free(states);
      vesk_free(values);
      return false;
    }
    vesk_memcpy(states, m_states, m_top + 1);
    vesk_memcpy(values, m_values, (m_top + 1) * sizeof(value));
    release();
    m_states = states;
    m_values = values;
    m_size = size;
    return true;
  }
  void release() {
    if (m_states != m_state_buf) vesk_free(m_states);
    if (m_values != m_value_buf) vesk_free(m_values);
    m_states = m_state_buf;
    m_values = m_value_buf;
  }

  uint8_t m_state_buf[INITIAL_DEPTH];
  value m_value_buf[INITIAL_DEPTH];
  uint8_t *m_states = m_state_buf;
  value *m_values = m_value_buf;
  int m_size = INITIAL_DEPTH;
  int m_top = 0;
};

// The last node of LIST's chain of arguments.
vesk_script_arglist *last_argument(vesk_script_arglist *list) {
  while (list && list->next) list = list->next;
  return list;
}

// Appends the parts of PART's chain to those of ARG.
void join_parts(vesk_script_arg *arg, vesk_script_arg *part) {
  while (arg->next) arg = arg->next;
  arg->next = part;
}

void define_function(vesk_script_parser_state *ps, const char *name, vesk_script_cmd *body) {
  vesk_script_mem *mem = vesk_script_mem_record_stop(ps, ps->func_mem);
  ps->func_mem = nullptr;
  // A body that did not parse replaces nothing.
  if (ps->err) {
    vesk_script_mem_free(mem);
    return;
  }
  vesk_script *script = vesk_script_create(body, mem);
  if (script && !vesk_script_function_create(name, script)) vesk_script_free(script);
}

// Runs the action of RULE over its right-hand side values RHS into OUT.
// Clears *ERRSTATUS where the grammar ends error recovery.
void run_action(int rule, vesk_script_parser_state *ps, value *rhs, value *out,
                int *errstatus) {
  vesk_script_lexer *lexer = ps->lexerstate;
  switch (lalr::rule_act[rule]) {
    case lalr::act::none:
      break;
    case lalr::act::pass:
      *out = rhs[0];
      break;
    case lalr::act::null:
      out->cmd = nullptr;
      break;
    case lalr::act::clear_err:
      ps->err = 0;
      break;
    case lalr::act::script:
      ps->parsed = rhs[1].cmd;
      break;
    case lalr::act::lexer_ref:
      vesk_script_lexer_ref(lexer);
      break;
    case lalr::act::mem_record:
      ps->func_mem = vesk_script_mem_record(ps);
      break;
    case lalr::act::record_start:
      vesk_script_lexer_record_start(lexer);
      break;
    case lalr::act::arg_var:
      out->arg = vesk_script_arg_add(ps, nullptr, VESK_SCRIPT_ARG_TYPE_VAR, rhs[0].string);
      out->glued = rhs[0].glued;
      break;
    case lalr::act::arg_word:
      out->arg = vesk_script_arg_add(ps, nullptr, VESK_SCRIPT_ARG_TYPE_STR, rhs[0].string);
      out->glued = rhs[0].glued;
      break;
    case lalr::act::arglist_first:
      out->arglist = vesk_script_add_arglist(ps, nullptr, rhs[0].arg);
      out->glued = rhs[0].glued;  // whether it touches the word before the list
      break;
    case lalr::act::arglist_next: {
      *out = rhs[0];
      vesk_script_arglist *last = last_argument(rhs[0].arglist);
      // Parts that touch form one argument.
      if (rhs[1].glued && last && last->arg && rhs[1].arg)
        join_parts(last->arg, rhs[1].arg);
      else
        out->arglist = vesk_script_add_arglist(ps, rhs[0].arglist, rhs[1].arg);
      break;
    }
    case lalr::act::cmdline:
      out->cmd = vesk_script_create_cmdline(ps, rhs[0].string, nullptr);
      break;
    case lalr::act::cmdline_args: {
      vesk_script_arglist *args = rhs[1].arglist;
      char *name = rhs[0].string;
      // A name that touches what follows it is built at run time from the
      // first argument, which then holds the name's parts.
      if (rhs[1].glued && args && args->arg) {
        vesk_script_arg *head = vesk_script_arg_add(ps, nullptr, VESK_SCRIPT_ARG_TYPE_STR, name);
        if (head) {
          head->next = args->arg;
          args->arg = head;
        }
        name = nullptr;
      }
      out->cmd = vesk_script_create_cmdline(ps, name, args);
      break;
    }
    case lalr::act::bad_command:
      vesk_script_yyerror(ps, "Incorrect command");
      ps->err = 1;
      out->cmd = nullptr;
      *errstatus = 0;
      break;
    case lalr::act::commands_last:
      out->cmd = vesk_script_add_cmd(ps, nullptr, rhs[0].cmd);
      break;
    case lalr::act::commands_prepend:
      out->cmd = vesk_script_add_cmd(ps, rhs[1].cmd, rhs[0].cmd);
      break;
    case lalr::act::block:
      out->cmd = rhs[3].cmd;
      vesk_script_lexer_deref(lexer);
      break;
    case lalr::act::function:
      define_function(ps, rhs[1].string, rhs[7].cmd);
      vesk_script_lexer_deref(lexer);
      out->cmd = nullptr;
      break;
    case lalr::act::menuentry: {
      char *text = vesk_script_lexer_record_stop(lexer);
      vesk_script_lexer_deref(lexer);
      out->cmd = nullptr;
      if (!text) {
        // Recording ran out of memory: the body is lost, so is the unit.
        ps->err = 1;
        break;
      }
      out->cmd = vesk_script_create_cmdmenu(ps, rhs[1].arglist, text, nullptr);
      vesk_free(text);
      break;
    }
    case lalr::act::if_then:
      out->cmd = vesk_script_create_cmdif(ps, rhs[2].cmd, rhs[5].cmd, nullptr);
      vesk_script_lexer_deref(lexer);
      break;
    case lalr::act::if_else:
      out->cmd = vesk_script_create_cmdif(ps, rhs[2].cmd, rhs[5].cmd, rhs[8].cmd);
      vesk_script_lexer_deref(lexer);
      break;
  }
}

int terminal_of(int token) {
  if (token <= 0) return lalr::TERM_END;
  if (token > lalr::MAX_TOKEN_CODE) return lalr::TERM_UNDEFINED;
  return lalr::translate[token];
}

}  // namespace

int vesk_script_yyparse(vesk_script_parser_state *ps) {
  parse_stack stack;
  stack.start();
  int token = NO_TOKEN;
  value lval{};
  // yacc's recovery count: 3 right after an error, down by one per shifted
  // token; errors are reported only at 0.
  int errstatus = 0;

  for (;;) {
    int state = stack.state();
    int rule = lalr::default_rule[state];
    if (lalr::needs_lookahead[state]) {
      if (token == NO_TOKEN) {
        token = vesk_script_yylex(&lval, ps);
        if (token < 0) token = 0;
      }
      int term = terminal_of(token);
      int act = lalr::action[state][term];
      if (act == lalr::ACCEPT) return 0;
      if (act > 0) {
        if (errstatus) errstatus--;
        if (!stack.push(act, lval)) break;
        token = NO_TOKEN;
        continue;
      }
      if (act < 0) rule = -act;
    }

    if (rule == 0) {
      // A syntax error.
      if (errstatus == 0) vesk_script_yyerror(ps, "syntax error");
      if (errstatus == 3) {
        // Nothing got shifted since the last error: drop the token.
        if (token == 0) return 1;
        token = NO_TOKEN;
      }
      errstatus = 3;
      // Unwind to a state that takes the error token.
      int target = 0;
      for (;;) {
        int s = stack.state();
        if (lalr::needs_lookahead[s]) {
          int act = lalr::action[s][lalr::TERM_ERROR];
          if (act > 0 && act != lalr::ACCEPT) {
            target = act;
            break;
          }
        }
        if (stack.depth() == 0) return 1;
        stack.pop(1);
      }
      if (!stack.push(target, lval)) break;
      continue;
    }

    int len = lalr::rule_len[rule];
    value *rhs = stack.top_values(len);
    value out = len ? rhs[0] : value{};
    run_action(rule, ps, rhs, &out, &errstatus);
    stack.pop(len);
    int next = lalr::goto_state[stack.state()][lalr::rule_lhs[rule]];
    if (!stack.push(next, out)) break;
  }
  vesk_script_yyerror(ps, "memory exhausted");
  return 2;
}
