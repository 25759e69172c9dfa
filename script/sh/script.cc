// The command tree: tracked memory, the builders the parser's actions call,
// and the parse of one unit.
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "sh.h"

#define script_dprintf(...) vesk_script_dprintf("../script/sh/script", __VA_ARGS__)

bool vesk_script_debug;

// An unset variable gives false, because the null test comes before the word matches.
void vesk_script_debug_update(void) {
  const char *debug = vesk_env_get("debug");
  vesk_script_debug = debug && (vesk_strword(debug, "all") || vesk_strword(debug, "scripting"));
}

// Each block is a list header with the payload right behind it, and the caller gets the payload's
// address. Such a pointer must not go to vesk_free: the block is released through the list that
// holds it.
void *vesk_script_malloc(vesk_script_parser_state *state, vesk_size_t size) {
  auto *mem = static_cast<vesk_script_mem *>(vesk_malloc(sizeof(vesk_script_mem) + size));
  if (!mem) {
    state->err = 1;
    return nullptr;
  }
  script_dprintf("malloc %p\n", static_cast<void *>(mem));
  mem->next = state->memused;
  state->memused = mem;
  return mem + 1;
}

// S needs no terminator at LEN, so a caller can copy just the front of a longer string. LEN 0
// gives an empty string, not null.
char *vesk_script_strdup(vesk_script_parser_state *state, const char *s, vesk_size_t len) {
  auto *copy = static_cast<char *>(vesk_script_malloc(state, len + 1));
  if (!copy) return nullptr;
  vesk_memcpy(copy, s, len);
  copy[len] = '\0';
  return copy;
}

// Detaches the current list, so that blocks allocated from here on form a list of their own. The
// caller must keep the result, as nothing else refers to those blocks any more.
vesk_script_mem *vesk_script_mem_record(vesk_script_parser_state *state) {
  vesk_script_mem *mem = state->memused;
  state->memused = nullptr;
  return mem;
}

// The blocks tracked since the matching record now belong to the caller, and RESTORE becomes the
// current list again.
vesk_script_mem *vesk_script_mem_record_stop(vesk_script_parser_state *state,
                                             vesk_script_mem *restore) {
  vesk_script_mem *mem = state->memused;
  state->memused = restore;
  return mem;
}

void vesk_script_mem_free(vesk_script_mem *mem) {
  while (mem) {
    // The link lies inside the block being freed, so it is read first.
    vesk_script_mem *next = mem->next;
    script_dprintf("free %p\n", static_cast<void *>(mem));
    vesk_free(mem);
    mem = next;
  }
}

void vesk_script_free(vesk_script *script) {
  if (!script) return;
  vesk_script_debug_update();
  // The tree's nodes and strings lie in these blocks, so this releases the whole tree and
  // script->cmd needs no walk.
  vesk_script_mem_free(script->mem);
  vesk_free(script);
}

namespace {

// A new command node of type T with its head set up; null when out of memory.
template <typename T> T *new_command(vesk_script_parser_state *state, vesk_script_exec_t exec) {
  // Only the head is set here; each builder has to fill in the remaining fields itself.
  auto *node = static_cast<T *>(vesk_script_malloc(state, sizeof(T)));
  if (node) {
    node->cmd.exec = exec;
    node->cmd.next = nullptr;
  }
  return node;
}

}  // namespace

// Returns the head of the chain: adding C to A, B gives A, B, C and returns A. STR is stored, not
// copied, so it must live as long as the node. When memory runs out the chain comes back without
// the new part.
vesk_script_arg *vesk_script_arg_add(vesk_script_parser_state *state, vesk_script_arg *arg,
                                     int type, char *str) {
  auto *part = static_cast<vesk_script_arg *>(vesk_script_malloc(state, sizeof(vesk_script_arg)));
  if (!part) return arg;
  part->type = type;
  part->str = str;
  part->next = nullptr;
  if (!arg) return part;
  vesk_script_arg *last = arg;
  while (last->next) last = last->next;
  last->next = part;
  return arg;
}

// Only the first node carries the count: three arguments leave 3, 0, 0. Parts that touch are
// joined by the parser without a call here, so the arguments `a$b c` count as 2.
vesk_script_arglist *vesk_script_add_arglist(vesk_script_parser_state *state,
                                             vesk_script_arglist *list, vesk_script_arg *arg) {
  script_dprintf("arglist\n");
  auto *node =
      static_cast<vesk_script_arglist *>(vesk_script_malloc(state, sizeof(vesk_script_arglist)));
  if (!node) return list;
  node->next = nullptr;
  node->arg = arg;
  node->argcount = 0;
  if (!list) {
    node->argcount = 1;
    return node;
  }
  list->argcount++;
  vesk_script_arglist *last = list;
  while (last->next) last = last->next;
  last->next = node;
  return list;
}

// CMDNAME is null when the name touches what follows it: `a$b c` arrives with two arguments, the
// first made of the parts a and $b.
vesk_script_cmd *vesk_script_create_cmdline(vesk_script_parser_state *state, char *cmdname,
                                            vesk_script_arglist *arglist) {
  script_dprintf("cmdline\n");
  auto *cmd = new_command<vesk_script_cmdline>(state, vesk_script_execute_cmdline);
  if (!cmd) return nullptr;
  cmd->arglist = arglist;
  cmd->cmdname = cmdname;
  return &cmd->cmd;
}

vesk_script_cmd *vesk_script_create_cmdif(vesk_script_parser_state *state,
                                          vesk_script_cmd *bool_cmd, vesk_script_cmd *true_cmd,
                                          vesk_script_cmd *false_cmd) {
  script_dprintf("cmdif\n");
  auto *cmd = new_command<vesk_script_cmdif>(state, vesk_script_execute_cmdif);
  if (!cmd) return nullptr;
  cmd->bool_cmd = bool_cmd;
  cmd->true_cmd = true_cmd;
  cmd->false_cmd = false_cmd;
  return &cmd->cmd;
}

vesk_script_cmd *vesk_script_create_cmdmenu(vesk_script_parser_state *state,
                                            vesk_script_arglist *arglist, const char *sourcecode,
                                            vesk_script_arglist *options) {
  // The line breaks around the body are not part of its text.
  while (*sourcecode == '\n') sourcecode++;
  // For a body of newlines only, the loop above has reached the terminator, so the length is 0 and
  // the test below keeps the index from wrapping.
  vesk_size_t len = vesk_strlen(sourcecode);
  while (len > 0 && sourcecode[len - 1] == '\n') len--;

  auto *cmd = new_command<vesk_script_cmd_menuentry>(state, vesk_script_execute_menuentry);
  char *text = vesk_script_strdup(state, sourcecode, len);
  // If just one of the two allocations failed, the other stays on the tracked list and goes when
  // the unit is dropped.
  if (!cmd || !text) return nullptr;
  cmd->arglist = arglist;
  cmd->sourcecode = text;
  cmd->options = options;
  return &cmd->cmd;
}

// Prepends, because the parser reduces a command list from its end: for `a; b; c` the calls bring
// c, then b, then a, which leaves them in source order.
vesk_script_cmd *vesk_script_add_cmd(vesk_script_parser_state *state, vesk_script_cmd *block,
                                     vesk_script_cmd *cmd) {
  script_dprintf("cmdblock\n");
  // A function definition yields no command node, so it adds nothing to the block.
  if (!cmd) return block;
  if (!block) {
    auto *b = new_command<vesk_script_cmdblock>(state, vesk_script_execute_cmdblock);
    if (!b) return nullptr;
    b->cmdlist = cmd;
    cmd->next = nullptr;
    return &b->cmd;
  }
  // BLOCK must be a result of this function, since the cast takes the command head for the start
  // of a vesk_script_cmdblock.
  auto *b = reinterpret_cast<vesk_script_cmdblock *>(block);
  cmd->next = b->cmdlist;
  b->cmdlist = cmd;
  return block;
}

// Takes over MEM whether or not it succeeds, so on null the caller must not free it, and CMD's
// nodes are gone with it.
vesk_script *vesk_script_create(vesk_script_cmd *cmd, vesk_script_mem *mem) {
  auto *script = static_cast<vesk_script *>(vesk_malloc(sizeof(vesk_script)));
  if (!script) {
    vesk_script_mem_free(mem);
    return nullptr;
  }
  script->mem = mem;
  script->cmd = cmd;
  return script;
}

namespace {

// After the parser gave up inside open constructs (its stack is full),
// reads on to their end, so that their rest is not taken for new units.
// Braces, and "if" where a command starts, open one; "}" and "fi" close one.
void skip_open_constructs(vesk_script_parser_state *ps) {
  // The count of open constructs drives both this loop and the lexer, which fetches further lines
  // only while it is above 0. With one construct open, `; if x; fi }` takes it to 2, back to 1 and
  // then to 0, where reading stops.
  vesk_script_lexer *lexer = ps->lexerstate;
  bool command_start = false;
  while (lexer->refs > 0) {
    vesk_script_yystype value;
    int token = vesk_script_yylex(&value, ps);
    // Nothing read here is kept.
    vesk_script_mem_free(ps->memused);
    // Without this the next token's copy would be linked to freed blocks, and they would be freed
    // a second time.
    ps->memused = nullptr;
    switch (token) {
      case VESK_SCRIPT_TOKEN_END:
        return;
      case '{':
        vesk_script_lexer_ref(lexer);
        command_start = true;
        break;
      case VESK_SCRIPT_TOKEN_IF:
        // The lexer returns this token for the word in any position, so the `if` in `echo if` must
        // not count as an opening.
        if (command_start) vesk_script_lexer_ref(lexer);
        command_start = true;
        break;
      case '}':
      case VESK_SCRIPT_TOKEN_FI:
        vesk_script_lexer_deref(lexer);
        command_start = false;
        break;
      case '\n':
      case ';':
      case VESK_SCRIPT_TOKEN_THEN:
      case VESK_SCRIPT_TOKEN_ELSE:
        command_start = true;
        break;
      default:
        command_start = false;
    }
  }
}

}  // namespace

vesk_script *vesk_script_parse(char *script, vesk_reader_getline_t getline) {
  vesk_script_debug_update();
  // Allocated before parsing, so that no allocation is left to fail once the unit has been
  // accepted.
  auto *parsed = static_cast<vesk_script *>(vesk_malloc(sizeof(vesk_script)));
  if (!parsed) return nullptr;
  auto *state =
      static_cast<vesk_script_parser_state *>(vesk_zalloc(sizeof(vesk_script_parser_state)));
  vesk_script_lexer *lexer = state ? vesk_script_lexer_init(script, getline) : nullptr;
  if (!lexer) {
    vesk_free(state);
    vesk_free(parsed);
    return nullptr;
  }
  state->lexerstate = lexer;

  int status = vesk_script_yyparse(state);
  if (status == 2) skip_open_constructs(state);
  // The parser can return 0 after recovering from a bad command, so err has to be checked as well.
  if (status != 0 || state->err) {
    // Everything of the unit goes, the outer list of an unfinished
    // function definition included.
    vesk_script_mem_free(state->memused);
    vesk_script_mem_free(state->func_mem);
    vesk_free(parsed);
    parsed = nullptr;
  } else {
    // The tracked list passes to the script, and vesk_script_free releases it later.
    parsed->mem = state->memused;
    parsed->cmd = state->parsed;
  }
  vesk_script_lexer_fini(lexer);
  vesk_free(state);
  return parsed;
}
