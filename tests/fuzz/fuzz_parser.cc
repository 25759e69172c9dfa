// Fuzz target: the command-line splitter, the rescue parser's line handling
// and the option parser of extended commands, on damaged text. The input is
// split at newlines: the first line is the command line, the rest are served
// as continuation lines when the splitter asks for more.
#include <string.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/extcmd.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/parser.h>
#include <vesk/term.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "harness.h"

namespace {

const vesk_arg_option options[] = {
    {"long", 'l', 0, "long", nullptr, 0},
    {"skip", 's', 0, "skip", nullptr, VESK_ARG_TYPE_INT},
    {"set", 'v', VESK_ARG_OPTION_OPTIONAL, "set", "VAR", VESK_ARG_TYPE_STRING},
    {nullptr, 'x', 0, "letter", nullptr, VESK_ARG_TYPE_STRING},
    {"quiet", 0x300, 0, "no letter", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

vesk_err_t fz_cmd(vesk_extcmd *cmd, int argc, char **args) {
  // Touch what the parser handed over.
  size_t n = 0;
  for (int i = 0; i < argc; i++) n += strlen(args[i]);
  for (int i = 0; options[i].doc; i++)
    if (cmd->state[i].set && cmd->state[i].arg) n += strlen(cmd->state[i].arg);
  return n == 0 ? VESK_ERR_NONE : VESK_ERR_NONE;
}

struct lines {
  std::vector<std::string> rest;
  size_t next = 0;
};

// The variables as set up; every input starts from them, so that NAME=VALUE
// lines of one input neither pile up in memory nor change what a later
// input does (a finding must reproduce from its input alone).
std::map<std::string, std::string> baseline;

std::map<std::string, std::string> variables() {
  std::map<std::string, std::string> out;
  vesk_env_iterate([&](vesk_env_var *var) {
    out[var->name] = var->value ? var->value : "";
    return 0;
  });
  return out;
}

void reset_environment() {
  for (const auto &v : variables()) {
    auto it = baseline.find(v.first);
    if (it == baseline.end())
      vesk_env_unset(v.first.c_str());
    else if (it->second != v.second)
      (void)vesk_env_set(v.first.c_str(), it->second.c_str());
  }
  for (const auto &v : baseline)
    if (!vesk_env_get(v.first.c_str())) (void)vesk_env_set(v.first.c_str(), v.second.c_str());
  fuzz::reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  {
    fuzz::need_module("extcmd");
    vesk_register_rescue_parser();
    vesk_register_rescue_reader();
    auto reg = reinterpret_cast<decltype(&vesk_register_extcmd)>(
        vesk_dl_resolve_symbol("vesk_register_extcmd"));
    if (!reg || !reg("fz", fz_cmd, 0, "[OPTS]", "fuzz", options)) __builtin_trap();
    (void)vesk_env_set("a", "value of a");
    (void)vesk_env_set("long", std::string(300, 'x').c_str());
    baseline = variables();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  std::string text(reinterpret_cast<const char *>(data), size);
  lines in;
  size_t nl = text.find('\n');
  std::string first = text.substr(0, nl);
  for (size_t p = nl; p != std::string::npos;) {
    size_t q = text.find('\n', p + 1);
    in.rest.push_back(text.substr(p + 1, q == std::string::npos ? q : q - p - 1));
    p = q;
  }
  auto getline = [&](char **line, int) -> vesk_err_t {
    *line = in.next < in.rest.size() ? vesk_strdup(in.rest[in.next++].c_str()) : nullptr;
    return VESK_ERR_NONE;
  };

  int argc;
  char **argv;
  in.next = 0;
  if (vesk_parser_split_cmdline(first.c_str(), getline, &argc, &argv) == VESK_ERR_NONE) {
    // Run it as the extended command, with the options as split.
    vesk_command *cmd = vesk_command_find("fz");
    if (cmd && argc >= 0) (void)cmd->func(cmd, argc, argv + 1);
    vesk_free(argv[0]);
    vesk_free(argv);
  }
  reset_environment();

  // The input typed at the rescue prompt (keys, backspaces, overlong
  // lines), each line carried out with the following ones as continuations.
  auto *reader = reinterpret_cast<vesk_reader *>(vesk_reader_class.cur_handler);
  harness::push_keys(text + "\r");
  auto *parser = reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
  auto typed = [&](char **line, int cont) -> vesk_err_t {
    *line = nullptr;
    return harness::pending_keys() ? reader->read_line(line, cont) : VESK_ERR_NONE;
  };
  while (harness::pending_keys()) {
    char *line = nullptr;
    if (reader->read_line(&line, 0) != VESK_ERR_NONE || !line) break;
    (void)parser->parse_line(line, typed);
    vesk_free(line);
  }
  reset_environment();

  // The whole input through the current parser (the rescue one), line by
  // line; "fz" lines reach the option parser the same way.
  std::string source = text;
  (void)vesk_parser_execute(source.data());
  reset_environment();
  return 0;
}
