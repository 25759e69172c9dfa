// The option parser of extended commands and their help text.
#include <vesk/extcmd.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// Negative, so that no typed letter, which is looked up as a value from 0 to 255, can match these
// rows.
constexpr int KEY_HELP = -100;
constexpr int KEY_USAGE = -101;
constexpr int HELP_COLUMN = 24;

// vesk_arg_parse picks the first two rows by index for -h and -u, so their order matters. As in
// every option table, a null doc ends the list.
const vesk_arg_option help_options[] = {
    {"help", KEY_HELP, 0, "display this help and exit", nullptr, VESK_ARG_TYPE_NONE},
    {"usage", KEY_USAGE, 0, "display the usage of this command and exit", nullptr,
     VESK_ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// The name is given with its length because "=value" may follow it. Comparing the lengths first
// keeps "he" from matching "help".
const vesk_arg_option *find_long(const vesk_arg_option *opt, const char *name, vesk_size_t len) {
  for (; opt && opt->doc; opt++)
    if (opt->longarg && vesk_strlen(opt->longarg) == len && !vesk_strncmp(opt->longarg, name, len))
      return opt;
  return nullptr;
}

const vesk_arg_option *find_short(const vesk_arg_option *opt, int key) {
  for (; opt && opt->doc; opt++)
    if (opt->shortarg == key) return opt;
  return nullptr;
}

// Checks VALUE against OPT; WRITTEN is the option as the user wrote it.
bool check_value(const vesk_arg_option *opt, const char *value, const char *written) {
  if (opt->type == VESK_ARG_TYPE_NONE) {
    if (value) {
      vesk_error(VESK_ERR_BAD_ARGUMENT,
                 "A value was assigned to the argument `%s' while it doesn't require an argument\n",
                 written);
      return false;
    }
    return true;
  }
  if (!value) {
    // The option is then recorded with a null value, which tells the command that none was given.
    if (opt->flags & VESK_ARG_OPTION_OPTIONAL) return true;
    vesk_error(VESK_ERR_BAD_ARGUMENT, "Missing mandatory option for `%s'\n",
               opt->longarg ? opt->longarg : written);
    return false;
  }
  if (opt->type == VESK_ARG_TYPE_INT) {
    char *end = nullptr;
    // The number itself is dropped: this only checks the text, and the command receives the
    // string. "12k" fails because end stops at the k.
    vesk_strtoul(value, &end, 0);
    if (vesk_errno || !end || end == value || *end) {
      vesk_error(VESK_ERR_BAD_ARGUMENT, "The argument `%s' requires an integer.", written);
      return false;
    }
  }
  return true;
}

// Records OPT; false ends the parse (help or usage answered, or no row).
bool record(vesk_extcmd *ext, vesk_arg_state *state, const vesk_arg_option *opt, char *value) {
  if (opt->shortarg == KEY_USAGE) {
    vesk_printf("Usage: %s\n", ext->cmd->summary);
    return false;
  }
  if (opt->shortarg == KEY_HELP) {
    vesk_arg_show_help(ext);
    return false;
  }
  if (opt->shortarg == 0) return false;
  // i follows the option table, so state needs one entry for each row, in the same order. The row
  // is found by shortarg, which must therefore be unique in the table.
  int i = 0;
  for (const vesk_arg_option *row = ext->options; row && row->doc; row++, i++)
    if (row->shortarg == opt->shortarg) {
      state[i].set = 1;
      // Points into argv, not to a copy, so argv must outlive state. When an option is repeated,
      // the last value stays.
      state[i].arg = value;
      return true;
    }
  return false;
}

// own is the command's table. If it has its own h or u, the parser gives that letter to the
// command, so the built-in row is shown without it.
void show_rows(const vesk_arg_option *opt, const vesk_arg_option *own) {
  for (; opt && opt->doc; opt++) {
    const int key = opt->shortarg;
    if (key == KEY_HELP)
      vesk_printf("%s", find_short(own, 'h') ? "    " : "-h, ");
    else if (key == KEY_USAGE)
      vesk_printf("%s", find_short(own, 'u') ? "    " : "-u, ");
    else if (vesk_isprint(key))
      vesk_printf("-%c%c ", key, opt->longarg ? ',' : ' ');
    else
      vesk_printf("    ");

    // The short form took four columns. For "--help" fill is 18 - 4 = 14, and 4 + 6 + 14 gives
    // column 24; the 18 already allows for the two dashes. A name too long gets no padding.
    int fill = HELP_COLUMN - 4;
    if (opt->longarg) {
      vesk_printf("--%s", opt->longarg);
      fill = 18 - static_cast<int>(vesk_strlen(opt->longarg));
      if (opt->arg) {
        vesk_printf("=%s", opt->arg);
        fill -= static_cast<int>(vesk_strlen(opt->arg)) + 1;
      }
    }
    while (fill-- > 0) vesk_printf(" ");

    for (const char *line = opt->doc;;) {
      const char *nl = vesk_strchr(line, '\n');
      if (!nl) {
        vesk_printf("%s\n", line);
        break;
      }
      while (line < nl) vesk_printf("%c", *line++);
      line++;
      // Further lines of the doc are indented to the same column, so this 24 must agree with
      // HELP_COLUMN.
      vesk_printf("\n%24s", "");
    }
  }
}

}  // namespace

// Returns 1 with the plain arguments in a new array, which the caller frees; the strings remain
// those of argv. On 0 both outputs are left unset and the array is already freed. Answered help or
// usage also gives 0, so that alone does not mean an error.
int vesk_arg_parse(vesk_extcmd *ext, int argc, char **argv, vesk_arg_state *state, char ***args_out,
                   int *argc_out) {
  // The plain arguments, always ended by a null entry.
  char **args = static_cast<char **>(vesk_malloc(sizeof(char *)));
  if (!args) return 0;
  int nargs = 0;
  args[0] = nullptr;
  auto add = [&](char *s) -> bool {
    // Room for the new entry and the null after it. The result is kept apart from args, so that
    // fail still has the old block to free.
    char **grown = static_cast<char **>(vesk_realloc(args, (nargs + 2) * sizeof(char *)));
    if (!grown) return false;
    args = grown;
    args[nargs++] = s;
    args[nargs] = nullptr;
    return true;
  };
  auto fail = [&]() -> int {
    vesk_free(args);
    return 0;
  };

  bool only_plain = false;
  for (int i = 0; i < argc; i++) {
    char *arg = argv[i];
    // A lone "-" counts as a plain argument.
    if (only_plain || arg[0] != '-' || arg[1] == '\0') {
      if (!add(arg)) return fail();
      continue;
    }
    if (arg[1] == '-' && arg[2] == '\0') {
      only_plain = true;
      continue;
    }

    if (arg[1] == '-') {
      const char *name = arg + 2;
      char *eq = vesk_strchr(name, '=');
      const vesk_size_t len = eq ? static_cast<vesk_size_t>(eq - name) : vesk_strlen(name);
      // The option without its value, for messages: "--file=a" has len 4, and the two dashes make
      // it "--file".
      char *written = vesk_strndup(arg, len + 2);
      if (!written) return fail();
      // The command's table is searched first, so it can define its own help or usage.
      const vesk_arg_option *opt = find_long(ext->options, name, len);
      if (!opt) opt = find_long(help_options, name, len);
      if (!opt) {
        vesk_error(VESK_ERR_BAD_ARGUMENT, "Unknown argument `%s'\n", written);
        vesk_free(written);
        return fail();
      }
      // A long option takes a value only after "=": in "--file a" the a is a plain argument.
      // "--file=" gives an empty value, not a missing one.
      char *value = eq ? eq + 1 : nullptr;
      const bool ok = check_value(opt, value, written);
      vesk_free(written);
      if (!ok) return fail();
      if (!record(ext, state, opt, value)) return fail();
      continue;
    }

    for (char *p = arg + 1; *p; p++) {
      const int key = static_cast<unsigned char>(*p);
      const vesk_arg_option *opt = find_short(ext->options, key);
      if (!opt && key == 'h') opt = &help_options[0];
      if (!opt && key == 'u') opt = &help_options[1];
      if (!opt) {
        vesk_error(VESK_ERR_BAD_ARGUMENT, "Unknown argument `-%c'\n", key);
        return fail();
      }
      const char written[3] = {'-', static_cast<char>(key), '\0'};
      char *value = nullptr;
      // Only the last letter of a group can take the next argument, so in "-ab x" the x can go to
      // b but not to a.
      if (p[1] == '\0' && opt->type != VESK_ARG_TYPE_NONE && i + 1 < argc) {
        char *next = argv[i + 1];
        const bool looks_like_option = vesk_strlen(next) > 1 && next[0] == '-';
        // An optional value is not taken from something like "-v", while a mandatory one accepts
        // even that. A lone "-" serves as a value for both.
        if (!((opt->flags & VESK_ARG_OPTION_OPTIONAL) && looks_like_option)) {
          value = next;
          i++;
        }
      }
      // Letters inside a group get no value, so a mandatory one fails here.
      if (!check_value(opt, value, written)) return fail();
      if (!record(ext, state, opt, value)) return fail();
    }
  }
  *args_out = args;
  *argc_out = nargs;
  return 1;
}

void vesk_arg_show_help(vesk_extcmd *ext) {
  vesk_printf("Usage: %s\n", ext->cmd->summary);
  vesk_printf("%s\n\n", ext->cmd->description ? ext->cmd->description : "");
  show_rows(ext->options, ext->options);
  show_rows(help_options, ext->options);
}
