// vesk-script-check: parses configuration scripts with module sh's own
// lexer and parser (the same sources, built for the host) and reports each
// syntax error as FILE:LINE: message. Nothing of a script is run.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vesk/err.h>
#include <vesk/getline.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>
#include "version.h"

#include <string>
#include <vector>

#include "../script/sh/sh.h"

namespace {

const char *program = "vesk-script-check";

void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [OPTION]... FILE...\n"
          "Check configuration scripts (vesk.cfg and the files it sources) for syntax\n"
          "errors, with the boot loader's own lexer and parser. Nothing is run.\n"
          "\n"
          "Each error is printed as FILE:LINE: MESSAGE. Lines are read as the boot\n"
          "loader reads a configuration: comment lines (\"#\" first) are skipped, a\n"
          "backslash at the end of a line joins the next one, and \"#!\" lines choose\n"
          "the parser (only \"sh\" can be checked).\n"
          "\n"
          "  -q, --quiet    print nothing, only set the exit status\n"
          "  -h, --help     show this text\n"
          "  -V, --version  show the version\n"
          "\n"
          "Exit status: 0 when every file parses, 1 when any has a syntax error,\n"
          "2 when a file cannot be read or the command line is wrong.\n",
          program);
}

// The heap the parser allocates from.
constexpr size_t HEAP_SIZE = 64u << 20;

// What the parser prints goes here, a line at a time.
std::string printed;
void (*on_line)(const std::string &line);

void term_putchar(uint32_t c) {
  if (c == '\r') return;
  if (c != '\n') {
    printed += static_cast<char>(c < 0x80 ? c : '?');
    return;
  }
  std::string line;
  line.swap(printed);
  if (on_line) on_line(line);
}
vesk_ssize_t term_getcharwidth(uint32_t) { return 1; }
uint16_t term_getwh() { return (80 << 8) | 25; }
uint16_t term_getxy() { return 0; }
void term_gotoxy(uint8_t, uint8_t) {}
void term_cls() {}
vesk_term_output output_term = {
    nullptr,      "check", nullptr, nullptr, term_putchar, term_getcharwidth, term_getwh,
    term_getxy,   term_gotoxy, term_cls, nullptr, nullptr,      nullptr,           nullptr,
    nullptr,      0,
};

// One file being checked.
class checker {
 public:
  checker(const char *name, std::vector<char> text, bool quiet)
      : m_name(name), m_text(std::move(text)), m_quiet(quiet) {}

  // The number of errors.
  int run() {
    on_line = [](const std::string &line) { current->message(line); };
    current = this;
    while (char *line = next_line()) {
      m_unit_line = m_line_start;
      m_at_end = false;
      vesk_errno = VESK_ERR_NONE;
      if (m_checking) {
        vesk_script *script = vesk_script_parse(line, [this](char **out, int) {
          *out = next_line();
          if (!*out) m_at_end = true;
          return VESK_ERR_NONE;
        });
        vesk_script_free(script);
        // A bad word the parser dropped while it was resynchronising.
        if (vesk_errno != VESK_ERR_NONE) report(m_line_start, vesk_errmsg);
      }
      vesk_free(line);
    }
    current = nullptr;
    return m_errors;
  }

 private:
  static inline checker *current;

  void report(int line, const char *message) {
    m_errors++;
    if (!m_quiet) printf("%s:%d: %s\n", m_name, line, message);
    vesk_errno = VESK_ERR_NONE;
  }

  // A line the parser printed.
  void message(const std::string &line) {
    if (line == "Incorrect command") return;  // the resynchronisation after an error
    if (line == "syntax error") {
      if (vesk_errno != VESK_ERR_NONE)
        report(m_line_start, vesk_errmsg);  // what the lexer could not take
      else if (m_at_end)
        report(m_unit_line, "syntax error: not closed at the end of the file");
      else
        report(m_line_start, "syntax error");
      return;
    }
    report(m_line_start, line.c_str());
  }

  // The next logical line for the parser, as a configuration run reads it;
  // null at the end.
  char *next_line() {
    for (;;) {
      m_started = false;
      char *line = vesk_getline_bytes([this](char *c) {
        if (m_pos >= m_text.size()) return 0;
        *c = m_text[m_pos++];
        if (!m_started && !vesk_isspace(*c)) {
          m_started = true;
          m_line_start = m_line;
        }
        if (*c == '\n') m_line++;
        return 1;
      });
      if (!line || line[0] != '#') return line;
      if (line[1] == '!') select_parser(line + 2);
      vesk_free(line);
    }
  }

  void select_parser(const char *name) {
    while (*name == ' ') name++;
    bool sh = vesk_strcmp(name, "sh") == 0;
    if (!sh && m_checking && !m_quiet)
      printf("%s:%d: note: the lines that follow are for the parser `%s', not checked\n", m_name,
             m_line_start, name);
    m_checking = sh;
  }

  const char *m_name;
  std::vector<char> m_text;
  bool m_quiet;
  size_t m_pos = 0;
  int m_line = 1;        // of the next byte
  int m_line_start = 1;  // where the last logical line began
  int m_unit_line = 1;   // where the unit being parsed began
  bool m_started = false;
  bool m_at_end = false;  // the parser asked for a line after the last one
  bool m_checking = true;
  int m_errors = 0;
};

bool read_file(const char *name, std::vector<char> *out) {
  FILE *f = strcmp(name, "-") == 0 ? stdin : fopen(name, "rb");
  if (!f) {
    fprintf(stderr, "%s: %s: %s\n", program, name, strerror(errno));
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  if (!ok) fprintf(stderr, "%s: %s: %s\n", program, name, strerror(errno));
  if (f != stdin) fclose(f);
  return ok;
}

}  // namespace

// The parser records menu entries; it never runs them here.
vesk_err_t vesk_menu_addentry(int, const char **, const char *) {
  return vesk_error(VESK_ERR_NOT_IMPLEMENTED_YET, "no menu in the script checker");
}

int main(int argc, char **argv) {
  bool quiet = false;
  std::vector<const char *> files;
  bool options = true;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (options && strcmp(a, "--") == 0) {
      options = false;
    } else if (options && (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0)) {
      usage(stdout);
      return 0;
    } else if (options && (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0)) {
      printf("%s (vesk) %s\n", program, VESK_VERSION);
      return 0;
    } else if (options && (strcmp(a, "-q") == 0 || strcmp(a, "--quiet") == 0)) {
      quiet = true;
    } else if (options && a[0] == '-' && a[1]) {
      fprintf(stderr, "%s: unknown option `%s'\n", program, a);
      usage(stderr);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    fprintf(stderr, "%s: no file given\n", program);
    usage(stderr);
    return 2;
  }

  void *heap = aligned_alloc(VESK_MM_ALIGN, HEAP_SIZE);
  if (!heap) {
    fprintf(stderr, "%s: out of memory\n", program);
    return 2;
  }
  vesk_mm_init_region(heap, HEAP_SIZE);
  vesk_term_register_output(&output_term);

  int status = 0;
  for (const char *name : files) {
    std::vector<char> text;
    if (!read_file(name, &text)) {
      status = 2;
      continue;
    }
    if (checker(name, std::move(text), quiet).run() > 0 && status == 0) status = 1;
    vesk_script_function_free_all();
  }
  fflush(stdout);
  return status;
}
