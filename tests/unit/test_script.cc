// Module sh: the lexer's tokens, the parser's trees and syntax errors, and
// execution through the parser handler, with the heap checked after each
// test. The language's behaviour end to end is tests/script/.
#include <string.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

#include <deque>
#include <string>
#include <vector>

#include "../../script/sh/sh.h"
#include "harness.h"

namespace {

using strings = std::vector<std::string>;

// Exports of the module, resolved once it is linked.
struct sh_api {
  decltype(&vesk_script_lexer_init) lexer_init;
  decltype(&vesk_script_lexer_fini) lexer_fini;
  decltype(&vesk_script_yylex2) yylex2;
  decltype(&vesk_script_parse) parse;
  decltype(&vesk_script_free) free;
  decltype(&vesk_script_function_find) function_find;
  decltype(&vesk_script_function_remove) function_remove;
  decltype(&vesk_script_function_iterate) function_iterate;
  decltype(&vesk_menu_free) menu_free;  // of module normal
  vesk_parser *parser;
};
sh_api sh;

// Test commands: t_echo prints its arguments, t_args records them, t_fail
// fails with the code given.
strings seen_args;
vesk_err_t cmd_echo(vesk_command *, int argc, char **argv) {
  for (int i = 0; i < argc; i++) vesk_printf(i ? " %s" : "%s", argv[i]);
  vesk_printf("\n");
  return VESK_ERR_NONE;
}
vesk_err_t cmd_args(vesk_command *, int argc, char **argv) {
  seen_args.assign(argv, argv + argc);
  return VESK_ERR_NONE;
}
vesk_err_t cmd_fail(vesk_command *, int argc, char **argv) {
  int code = argc ? atoi(argv[0]) : 1;
  return vesk_error(static_cast<vesk_err_t>(code), "t_fail %d", code);
}
// Records the heap's blocks in use.
std::vector<size_t> block_counts;
vesk_err_t cmd_count(vesk_command *, int, char **) {
  block_counts.push_back(harness::heap_allocated_blocks());
  return VESK_ERR_NONE;
}
// Runs its argument as a unit of its own, nested in the calling one.
vesk_err_t cmd_run(vesk_command *, int argc, char **argv) {
  std::string text = argc ? argv[0] : "";
  return sh.parser->parse_line(text.data(), nullptr);
}

class ScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness::use_capture_terminal();
    harness::link_module("boot");
    harness::link_module("normal");
    harness::link_module("sh");
    sh.lexer_init = harness::module_fn<vesk_script_lexer *(const char *, vesk_reader_getline_t)>(
        "vesk_script_lexer_init");
    sh.lexer_fini = harness::module_fn<void(vesk_script_lexer *)>("vesk_script_lexer_fini");
    sh.yylex2 =
        harness::module_fn<int(vesk_script_yystype *, vesk_script_parser_state *)>(
            "vesk_script_yylex2");
    sh.parse = harness::module_fn<vesk_script *(char *, vesk_reader_getline_t)>(
        "vesk_script_parse");
    sh.free = harness::module_fn<void(vesk_script *)>("vesk_script_free");
    sh.function_find =
        harness::module_fn<vesk_script_function *(const char *)>("vesk_script_function_find");
    sh.function_remove = harness::module_fn<void(const char *)>("vesk_script_function_remove");
    sh.function_iterate =
        harness::module_fn<int(vesk::function_ref<int(vesk_script_function *)>)>(
            "vesk_script_function_iterate");
    sh.menu_free = harness::module_fn<void(vesk_menu *)>("vesk_menu_free");
    sh.parser = static_cast<vesk_parser *>(vesk_dl_resolve_symbol("vesk_sh_parser"));
    ASSERT_NE(sh.parser, nullptr);
  }

  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    m_blocks = harness::heap_allocated_blocks();
    ASSERT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
    m_saved_parser = vesk_parser_class.cur_handler;
    ASSERT_EQ(vesk_handler_set_current(&vesk_parser_class,
                                       reinterpret_cast<vesk_handler *>(sh.parser)),
              VESK_ERR_NONE);
    struct {
      const char *name;
      vesk_command_func_t fn;
    } cmds[] = {{"t_echo", cmd_echo}, {"t_args", cmd_args}, {"t_fail", cmd_fail}, {"t_run", cmd_run},
                 {"t_count", cmd_count}};
    for (const auto &c : cmds) m_cmds.push_back(vesk_register_command(c.name, c.fn, nullptr, nullptr));
    seen_args.clear();
  }
  void TearDown() override {
    for (vesk_command *c : m_cmds) vesk_unregister_command(c);
    m_cmds.clear();
    for (const char *f : {"f", "g", "a", "b", "c", "rec", "twice"}) sh.function_remove(f);
    if (m_menu) {
      sh.menu_free(m_menu);
      vesk_env_unset_data_slot("menu");
      m_menu = nullptr;
    }
    EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    vesk_parser_class.cur_handler = m_saved_parser;
    harness::clear_errors();
  }

  // A getline over the lines of TEXT after the first.
  struct lines {
    std::deque<std::string> rest;
    int asked = 0;
    vesk_err_t operator()(char **line, int cont) {
      EXPECT_EQ(cont, 1);
      asked++;
      *line = nullptr;
      if (!rest.empty()) {
        *line = vesk_strdup(rest.front().c_str());
        rest.pop_front();
      }
      return VESK_ERR_NONE;
    }
  };
  static lines split_lines(const std::string &text, std::string *first) {
    lines l;
    size_t start = 0, nl;
    strings all;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      all.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    all.push_back(text.substr(start));
    *first = all[0];
    l.rest.assign(all.begin() + 1, all.end());
    return l;
  }

  // The tokens of TEXT (lines after the first come through getline), as
  // "ARG:text", "VAR:name", keywords by name, ";" "{" "}", "NL", "SP",
  // "BAD" and "END"; a "+" marks a part that touches the one before it.
  strings tokens(const std::string &text, int refs = 0) {
    std::string first;
    lines more = split_lines(text, &first);
    vesk_script_parser_state ps = {};
    vesk_script_lexer *l = sh.lexer_init(first.c_str(), more);
    EXPECT_NE(l, nullptr);
    if (!l) return {};
    l->refs = refs;
    ps.lexerstate = l;
    strings out;
    for (int guard = 0; guard < 10000; guard++) {
      vesk_script_yystype v = {};
      int t = sh.yylex2(&v, &ps);
      std::string s;
      switch (t) {
        case VESK_SCRIPT_TOKEN_END: s = "END"; break;
        case VESK_SCRIPT_TOKEN_NEWLINE: s = "NL"; break;
        case VESK_SCRIPT_TOKEN_SPACE: s = "SP"; break;
        case VESK_SCRIPT_TOKEN_BAD: s = "BAD"; break;
        case VESK_SCRIPT_TOKEN_ARG: s = std::string("ARG:") + v.string; break;
        case VESK_SCRIPT_TOKEN_VAR: s = std::string("VAR:") + v.string; break;
        case VESK_SCRIPT_TOKEN_IF: s = "IF"; break;
        case VESK_SCRIPT_TOKEN_WHILE: s = "WHILE"; break;
        case VESK_SCRIPT_TOKEN_FUNCTION: s = "FUNCTION"; break;
        case VESK_SCRIPT_TOKEN_MENUENTRY: s = "MENUENTRY"; break;
        case VESK_SCRIPT_TOKEN_ELSE: s = "ELSE"; break;
        case VESK_SCRIPT_TOKEN_THEN: s = "THEN"; break;
        case VESK_SCRIPT_TOKEN_FI: s = "FI"; break;
        default: s = std::string(1, static_cast<char>(t));
      }
      out.push_back((v.glued ? "+" : "") + s);
      if (t == VESK_SCRIPT_TOKEN_END) break;
    }
    vesk_script_mem_free_all(ps);
    sh.lexer_fini(l);
    m_asked = more.asked;
    return out;
  }
  static void vesk_script_mem_free_all(vesk_script_parser_state &ps) {
    for (vesk_script_mem *m = ps.memused; m;) {
      vesk_script_mem *next = m->next;
      vesk_free(m);
      m = next;
    }
  }

  // Runs TEXT as the reader loop runs a file: each line a unit, later lines
  // serving as continuation lines, pending errors printed before each line.
  // Returns what was printed.
  std::string run(const std::string &text) {
    std::string first;
    lines more = split_lines(text, &first);
    more.rest.push_front(first);
    harness::clear_output();
    auto next_line = [&](char **line, int) -> vesk_err_t {
      *line = nullptr;
      if (!more.rest.empty()) {
        *line = vesk_strdup(more.rest.front().c_str());
        more.rest.pop_front();
      }
      return VESK_ERR_NONE;
    };
    (void)vesk_reader_loop(next_line);
    vesk_print_error();
    harness::clear_errors();
    return harness::output();
  }

  vesk_menu *use_menu() {
    m_menu = static_cast<vesk_menu *>(vesk_zalloc(sizeof(vesk_menu)));
    EXPECT_EQ(vesk_env_set_data_slot("menu", m_menu), VESK_ERR_NONE);
    return m_menu;
  }

  size_t m_blocks = 0;
  vesk_handler *m_saved_parser = nullptr;
  std::vector<vesk_command *> m_cmds;
  vesk_menu *m_menu = nullptr;
  int m_asked = 0;
};

TEST_F(ScriptTest, LexerTokens) {
  struct {
    const char *text;
    strings expected;
  } cases[] = {
      {"echo a;b", {"ARG:echo", "SP", "ARG:a", ";", "ARG:b", "NL", "END"}},
      {"echo 'a b' c", {"ARG:echo", "SP", "ARG:a b", "SP", "ARG:c", "NL", "END"}},
      {"echo ab'cd'ef", {"ARG:echo", "SP", "ARG:abcdef", "NL", "END"}},
      {"echo \\; \\$x", {"ARG:echo", "SP", "ARG:;", "SP", "ARG:$x", "NL", "END"}},
      {"{a}", {"{", "ARG:a", "}", "NL", "END"}},
      {"'if' if fi \"then\" @ menuentry function while else",
       {"IF", "SP", "IF", "SP", "FI", "SP", "THEN", "SP", "MENUENTRY", "SP", "MENUENTRY", "SP",
        "FUNCTION", "SP", "WHILE", "SP", "ELSE", "NL", "END"}},
      {"'' # x#", {"ARG:", "SP", "ARG:#", "SP", "ARG:x#", "NL", "END"}},
      {"", {"NL", "END"}},
      // Parts with no blank between them touch.
      {"echo a${x}b", {"ARG:echo", "SP", "ARG:a", "+VAR:x", "+ARG:b", "NL", "END"}},
      {"echo ${x}${y} $x$y", {"ARG:echo", "SP", "VAR:x", "+VAR:y", "SP", "VAR:x", "+VAR:y", "NL", "END"}},
      // A plain name is letters, digits and "_", or "?".
      {"echo $x; echo done", {"ARG:echo", "SP", "VAR:x", ";", "SP", "ARG:echo", "SP", "ARG:done", "NL", "END"}},
      {"linux $prefix/vmlinuz", {"ARG:linux", "SP", "VAR:prefix", "+ARG:/vmlinuz", "NL", "END"}},
      {"e $?x $a_1}", {"ARG:e", "SP", "VAR:?", "+ARG:x", "SP", "VAR:a_1", "}", "NL", "END"}},
      {"e $x\"q\" $x'q'", {"ARG:e", "SP", "VAR:x", "+ARG:q", "SP", "VAR:x", "+ARG:q", "NL", "END"}},
      {"e ${a b}c", {"ARG:e", "SP", "VAR:a b", "+ARG:c", "NL", "END"}},
      {"e \"$a b\" \"${c}\"", {"ARG:e", "SP", "ARG:", "+VAR:a", "+ARG: b", "SP", "ARG:", "+VAR:c", "+ARG:", "NL", "END"}},
      {"e \"$a\"", {"ARG:e", "SP", "ARG:", "+VAR:a", "NL", "END"}},
      // What stays open at the end of the unit is an error.
      {"echo 'abc", {"ARG:echo", "SP", "ARG:abc", "BAD", "NL", "END"}},
      {"echo \"$x", {"ARG:echo", "SP", "ARG:", "+VAR:x", "BAD", "NL", "END"}},
      {"echo ${x", {"ARG:echo", "SP", "VAR:x", "BAD", "NL", "END"}},
      // A trailing backslash and the line break vanish.
      {"echo a\\\nb", {"ARG:echo", "SP", "ARG:ab", "NL", "END"}},
      {"echo a \\\n  b", {"ARG:echo", "SP", "ARG:a", "SP", "SP", "ARG:b", "NL", "END"}},
      {"echo $x\\\ny", {"ARG:echo", "SP", "VAR:x", "+ARG:y", "NL", "END"}},
      {"echo a\\\n\nb", {"ARG:echo", "SP", "ARG:a", "NL", "END"}},
      {"echo a\\", {"ARG:echo", "SP", "ARG:a", "NL", "END"}},
      // Only an escaping backslash joins.
      {"echo 'a\\\nb'", {"ARG:echo", "SP", "ARG:a\\", "BAD", "NL", "END"}},
      {"echo a\\\\", {"ARG:echo", "SP", "ARG:a\\", "NL", "END"}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tokens(c.text), c.expected) << "text: " << c.text;
    harness::clear_errors();
  }
}

TEST_F(ScriptTest, LexerSplitSearchLine) {
  // Two lines of a typed command, joined by a trailing backslash.
  strings t = tokens("search --fs-uuid --set=root \\\n  1234-ABCD");
  strings args;
  for (const auto &s : t)
    if (s.rfind("ARG:", 0) == 0) args.push_back(s.substr(4));
  EXPECT_EQ(args, (strings{"search", "--fs-uuid", "--set=root", "1234-ABCD"}));
}

TEST_F(ScriptTest, LexerContinuationLines) {
  // An open construct fetches lines and separates them by a newline.
  EXPECT_EQ(tokens("if true; then\n\necho yes", 1),
            (strings{"IF", "SP", "ARG:true", ";", "SP", "THEN", "NL", "ARG:echo", "SP", "ARG:yes",
                     "END"}));
  EXPECT_EQ(m_asked, 3);
  // Without one nothing more is read.
  EXPECT_EQ(tokens("echo a\nnext"), (strings{"ARG:echo", "SP", "ARG:a", "NL", "END"}));
  EXPECT_EQ(m_asked, 0);
  // A quote stays open into the next line of a construct.
  EXPECT_EQ(tokens("echo \"a\nb\"", 1),
            (strings{"ARG:echo", "SP", "ARG:a", "NL", "ARG:b", "END"}));
}

TEST_F(ScriptTest, LexerLimits) {
  std::string fits(2047, 'w'), too_long(5000, 'w');
  EXPECT_EQ(tokens("echo " + fits), (strings{"ARG:echo", "SP", "ARG:" + fits, "NL", "END"}));
  EXPECT_EQ(tokens("echo " + too_long + " x"),
            (strings{"ARG:echo", "SP", "BAD", "SP", "ARG:x", "NL", "END"}));
  EXPECT_STREQ(vesk_errmsg, "word too long");
  harness::clear_errors();
  std::string name(2095, 'n');
  EXPECT_EQ(tokens("echo ${" + name + "}"), (strings{"ARG:echo", "SP", "VAR:" + name, "NL", "END"}));
  EXPECT_EQ(tokens("echo $" + name + "n"), (strings{"ARG:echo", "SP", "BAD", "NL", "END"}));
  EXPECT_STREQ(vesk_errmsg, "variable name too long");
}

TEST_F(ScriptTest, DebugLines) {
  ASSERT_EQ(vesk_env_set("debug", "disk scripting"), VESK_ERR_NONE);
  std::string out = run("t_echo a$x;");
  vesk_env_unset("debug");
  auto has = [&](const std::string &what) { return out.find(what) != std::string::npos; };
  EXPECT_TRUE(has("../script/sh/lexer:")) << out;
  EXPECT_TRUE(has(": token=`t_echo'\n")) << out;
  EXPECT_TRUE(has(": token=` '\n")) << out;
  EXPECT_TRUE(has(": vartoken=`x'\n")) << out;
  EXPECT_TRUE(has(": token=`;'\n")) << out;
  EXPECT_TRUE(has(": token=`\\n'\n")) << out;
  EXPECT_TRUE(has("../script/sh/script:")) << out;
  EXPECT_TRUE(has(": cmdline\n") && has(": arglist\n") && has(": cmdblock\n")) << out;
  EXPECT_TRUE(has(": malloc 0x") && has(": free 0x")) << out;
  EXPECT_TRUE(has("\na\n")) << out;
  // Without the word, nothing but the command's output.
  EXPECT_EQ(run("t_echo a$x;"), "a\n");
}

TEST_F(ScriptTest, RunsCommandsAndBlocks) {
  EXPECT_EQ(run("t_echo a; t_echo b"), "a\nb\n");
  EXPECT_EQ(run("{ t_echo in; t_echo block; }"), "in\nblock\n");
  EXPECT_EQ(run("{\nt_echo x\n\nt_echo y\n}"), "x\ny\n");
  EXPECT_EQ(run("t_echo if while \"fi\"x"), "if while fix\n");
  EXPECT_EQ(run("t_echo #not a comment"), "#not a comment\n");
  // Every command ends with ";" or a newline.
  EXPECT_EQ(run("{ t_echo; }"), "\n");
}

TEST_F(ScriptTest, ExpandsArguments) {
  ASSERT_EQ(vesk_env_set("x", "1 2"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set("e", ""), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set("prefix", "(hd0,1)/boot"), VESK_ERR_NONE);
  struct {
    const char *line;
    strings args;
  } cases[] = {
      {"t_args $x", {"1 2"}},
      {"t_args $unset $e", {"", ""}},
      {"t_args a${x}b", {"a1 2b"}},
      {"t_args \"$x\"'$x'", {"1 2$x"}},
      {"t_args $x; t_args $x$x", {"1 21 2"}},
      {"t_args $prefix/vmlinuz root=$x", {"(hd0,1)/boot/vmlinuz", "root=1 2"}},
      {"t_args (${prefix})/k", {"((hd0,1)/boot)/k"}},
      {"t_args \\$x \\\\", {"$x", "\\"}},
      {"t_args ''", {""}},
  };
  for (const auto &c : cases) {
    seen_args.clear();
    EXPECT_EQ(run(c.line), "") << c.line;
    EXPECT_EQ(seen_args, c.args) << c.line;
  }
}

TEST_F(ScriptTest, AssignmentsAndStatus) {
  EXPECT_EQ(run("x=1"), "");
  EXPECT_STREQ(vesk_env_get("x"), "1");
  // An assignment changes no `?'.
  EXPECT_EQ(vesk_env_get("?"), nullptr);
  EXPECT_EQ(run("a='x y'\nb=$a$x\nopts=\"$opts quiet\"\nopts=\"$opts splash\""), "");
  EXPECT_STREQ(vesk_env_get("a"), "x y");
  EXPECT_STREQ(vesk_env_get("b"), "x y1");
  EXPECT_STREQ(vesk_env_get("opts"), " quiet splash");
  // The rest of an assignment's line is ignored.
  EXPECT_EQ(run("c=1 t_echo no"), "");
  EXPECT_STREQ(vesk_env_get("c"), "1");

  EXPECT_EQ(run("t_echo\nt_echo $?\nt_fail 7\nt_echo $?"), "\n0\nerror: t_fail 7\n7\n");
  // Neither an assignment nor an unknown command changes `?'.
  EXPECT_EQ(run("t_fail 7\nc=2\nfoo\nt_echo \"[$?]\""),
            "error: t_fail 7\nerror: unknown command `foo'\n[7]\n");
  // A name built from parts is looked up once it is expanded.
  ASSERT_EQ(vesk_env_set("cmd", "echo"), VESK_ERR_NONE);
  EXPECT_EQ(run("t_$cmd built"), "built\n");
}

TEST_F(ScriptTest, IfThenElse) {
  EXPECT_EQ(run("if t_echo; then t_echo a; else t_echo b; fi"), "\na\n");
  // The condition's error is never printed.
  EXPECT_EQ(run("if t_fail 3; then t_echo a; else t_echo b; fi"), "b\n");
  // An if sets no `?' of its own.
  EXPECT_EQ(run("if t_fail; then t_echo a; fi; t_echo $?"), "1\n");
  EXPECT_EQ(run("if t_args\nthen\nt_echo yes\nelse\nt_echo no\nfi"), "yes\n");
  EXPECT_EQ(run("if t_fail; then t_echo 1; else if t_echo -n; then\n t_echo nested\n fi; fi"),
            "-n\nnested\n");
  // A condition of only an assignment keeps `?' as it was.
  EXPECT_EQ(run("t_fail\nif x=1; then t_echo yes; else t_echo no; fi"),
            "error: t_fail 1\nno\n");
}

TEST_F(ScriptTest, Functions) {
  EXPECT_EQ(run("function f { t_echo in f; }\nf\nf x y"), "in f\nin f\n");
  // Redefinition replaces the body; the list stays sorted.
  EXPECT_EQ(run("function f {\n t_echo second\n}\nf"), "second\n");
  EXPECT_EQ(run("function c { t_echo; }\nfunction a { t_echo; }\nfunction b { t_echo; }"), "");
  strings names;
  sh.function_iterate([&](vesk_script_function *fn) {
    names.push_back(fn->name);
    return 0;
  });
  EXPECT_EQ(names, (strings{"a", "b", "c", "f"}));
  EXPECT_EQ(sh.function_find("f")->name, std::string("f"));
  EXPECT_EQ(sh.function_find("nosuch"), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_UNKNOWN_COMMAND);
  EXPECT_STREQ(vesk_errmsg, "unknown command `nosuch'");
  harness::clear_errors();
  // A function's status is its last command's.
  EXPECT_EQ(run("function g { t_fail 5; }\ng\nt_echo $?\nif g; then t_echo yes; else t_echo no; fi"),
            "error: t_fail 5\n5\nno\n");
  EXPECT_EQ(run("function g { t_fail 5; t_args; }\ng\nt_echo $?"), "error: t_fail 5\n0\n");
  // A body with a syntax error replaces nothing.
  EXPECT_EQ(run("function f { t_echo then fi; }\nf"), "syntax error\nIncorrect command\nsecond\n");
}

TEST_F(ScriptTest, FunctionRedefinedWhileItRuns) {
  block_counts.clear();
  EXPECT_EQ(run("function f { t_run 'function f { t_echo new; }'; t_count; t_echo old goes on; }\n"
                "f\nt_count\nf"),
            "old goes on\nnew\n");
  // The old body stayed allocated while it ran, and went when it returned.
  ASSERT_EQ(block_counts.size(), 2u);
  EXPECT_GE(block_counts[0], block_counts[1] + 8);
}

TEST_F(ScriptTest, RunawayRecursionEnds) {
  EXPECT_EQ(run("function rec { rec; }\nrec\nt_echo after"),
            "error: scripts nested too deeply\nafter\n");
  // Each level calling itself twice would never end without the unwinding.
  EXPECT_EQ(run("function twice { twice; twice; }\ntwice\nt_echo after"),
            "error: scripts nested too deeply\nafter\n");
  std::string deep, shallow;
  for (int i = 0; i < 60; i++) shallow += "if t_args; then ";
  shallow += "t_echo deep;";
  for (int i = 0; i < 60; i++) shallow += " fi;";
  EXPECT_EQ(run(shallow), "deep\n");
  for (int i = 0; i < 100; i++) deep += "if t_args; then ";
  deep += "t_echo deep;";
  for (int i = 0; i < 100; i++) deep += " fi;";
  EXPECT_EQ(run(deep), "error: scripts nested too deeply\n");
}

TEST_F(ScriptTest, ArgumentsStopGrowing) {
  // Each level would triple x; the length limit ends that long before the
  // heap, and the recursion ends at the nesting limit.
  EXPECT_EQ(run("x=0123456789abcdef\nfunction f { x=$x$x$x; f; }\nf\nt_echo done"),
            "error: scripts nested too deeply\ndone\n");
  EXPECT_LT(strlen(vesk_env_get("x")), 65536u);
  EXPECT_GE(strlen(vesk_env_get("x")), 65536u / 3);
  std::string big(65535, 'b');
  ASSERT_EQ(vesk_env_set("big", big.c_str()), VESK_ERR_NONE);
  seen_args.clear();
  EXPECT_EQ(run("t_args $big"), "");
  EXPECT_EQ(seen_args, strings{big});
  EXPECT_EQ(run("t_args ${big}x\nt_echo next"), "error: argument too long\nnext\n");
  EXPECT_EQ(seen_args, strings{big});
  // An assignment to a name no reference could take.
  ASSERT_EQ(vesk_env_set("n", std::string(2094, 'n').c_str()), VESK_ERR_NONE);
  EXPECT_EQ(run("x$n=1\nxx$n=2"), "error: variable name too long\n");
  EXPECT_STREQ(vesk_env_get(("x" + std::string(2094, 'n')).c_str()), "1");
}

TEST_F(ScriptTest, SyntaxErrors) {
  const char *both = "syntax error\nIncorrect command\n";
  // An empty unit is one for the grammar; the parser handler skips blank
  // lines (a menu entry's body may hold some).
  harness::clear_output();
  char empty[] = "";
  EXPECT_EQ(sh.parse(empty, nullptr), nullptr);
  EXPECT_EQ(harness::output(), both);
  EXPECT_EQ(run("\n   \n"), "");
  struct {
    const char *text;
    const char *output;
  } cases[] = {
      {"t_echo then", both},
      {"t_echo fi", both},
      {"$cmd arg", both},
      // The block's end needs a further line, which does not come.
      {"{ t_echo }", "syntax error\n"},
      {"}", both},
      {"fi", both},
      {"while t_echo", both},
      // After the resynchronisation the "}" is a second error, and the end
      // of the unit comes before a delimiter.
      {"menuentry { t_echo; }", "syntax error\nIncorrect command\nsyntax error\n"},
      // The line ended the unit before the body: the next lines are a block.
      {"menuentry \"A\"\n{\nt_echo\n}", "syntax error\n\n"},
      {"function f { menuentry x { t_echo; }; }",
       "syntax error\nIncorrect command\nsyntax error\nIncorrect command\nsyntax error\n"},
      {"{ function f { t_echo; }; }", "syntax error\nIncorrect command\nsyntax error\n"},
      // A unit with an error runs nothing, even the commands before it.
      {"t_echo a; t_echo then; t_echo b", both},
      // Recovery starts again at the next delimiter.
      {"t_echo then; t_echo fi; t_echo ok", "syntax error\nIncorrect command\nsyntax error\nIncorrect command\n"},
      // An unclosed construct at the end of the input.
      {"if t_echo; then", "syntax error\n"},
      {"{\nt_echo a", "syntax error\n"},
      {"t_echo 'abc", "syntax error\nIncorrect command\nerror: unterminated quote\n"},
      {"t_echo \"${abc\"", "syntax error\nIncorrect command\nerror: unterminated `${'\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(run(c.text), c.output) << "text: " << c.text;
  // The next line after an error runs.
  EXPECT_EQ(run("t_echo then\nt_echo next"), std::string(both) + "next\n");
  // A function defined at the start of a broken unit is not registered.
  EXPECT_EQ(run("function f {\n fi\n}\nf"), std::string(both) + "error: unknown command `f'\n");
}

TEST_F(ScriptTest, DeepNestingExhaustsTheParserStack) {
  std::string text;
  for (int i = 0; i < 5000; i++) text += "{ ";
  EXPECT_EQ(run(text), "memory exhausted\n");
  std::string block = "if t_args; then\n";
  for (int i = 0; i < 11000; i++) block += "t_args\n";
  // The rest of the construct is skipped, not run as units of its own.
  EXPECT_EQ(run(block + "  if t_echo; then {\nt_echo inner; }; fi\nfi\nt_echo after"),
            "memory exhausted\nafter\n");
  // Within the parser's limit a long block runs.
  block = "{\n";
  for (int i = 0; i < 4000; i++) block += "t_args " + std::to_string(i) + "\n";
  seen_args.clear();
  EXPECT_EQ(run(block + "}"), "");
  EXPECT_EQ(seen_args, strings{"3999"});
}

TEST_F(ScriptTest, MenuEntries) {
  vesk_menu *menu = use_menu();
  ASSERT_EQ(vesk_env_set("name", "Linux"), VESK_ERR_NONE);
  EXPECT_EQ(run("menuentry \"A\" {\nlinux /vmlinuz\n}\n"
                "menuentry $name --class linux --class os {  t_echo \"x  $y\" \\\n  more; }\n"
                "@ B {\n\n  if t_echo; then\n    t_echo 'in'\n  fi\n\n}"),
            "");
  ASSERT_EQ(menu->size, 3);
  vesk_menu_entry *e = menu->entry_list;
  EXPECT_STREQ(e->title, "A");
  EXPECT_STREQ(e->sourcecode, "linux /vmlinuz");
  e = e->next;
  EXPECT_STREQ(e->title, "Linux");
  EXPECT_STREQ(e->sourcecode, "  t_echo \"x  $y\" \\\n  more; ");
  strings classes;
  for (vesk_menu_entry_class *c = e->classes; c; c = c->next)
    classes.push_back(c->name ? c->name : "");
  EXPECT_EQ(classes, (strings{"", "linux", "os"}));
  e = e->next;
  EXPECT_STREQ(e->title, "B");
  EXPECT_STREQ(e->sourcecode, "  if t_echo; then\n    t_echo 'in'\n  fi");
  // The menu's own errors are the reader loop's to print; `?' is kept.
  EXPECT_EQ(run("menuentry --bad x { t_echo; }\nmenuentry { t_echo; }"),
            "error: invalid argument for menuentry: --bad\nsyntax error\nIncorrect command\n"
            "syntax error\n");
  EXPECT_EQ(menu->size, 3);
}

TEST_F(ScriptTest, MenuEntryOutsideAMenu) {
  EXPECT_EQ(run("menuentry A { t_echo; }"), "error: no menu context\n");
}

TEST_F(ScriptTest, RepeatedRunsLeaveNothingBehind) {
  use_menu();
  const std::string script =
      "x=1; t_args a$x \"b $x\" ${x}c\n"
      "if t_fail 2; then t_echo no; else { t_args yes; }; fi\n"
      "function f {\n t_args f\n}\n"
      "f; f 1 2\n"
      "menuentry \"T $x\" --class c {\n linux /k\n}\n"
      "t_echo then\n"
      "if t_args; then\n";
  run(script);
  size_t blocks = harness::heap_allocated_blocks();
  for (int i = 0; i < 300; i++) run(script);
  // Only the 300 further menu entries remain (each: entry, title, classes
  // and source).
  sh.menu_free(m_menu);
  m_menu = use_menu();
  EXPECT_LE(harness::heap_allocated_blocks(), blocks);
  EXPECT_EQ(harness::heap_check(), "");
}

}  // namespace
