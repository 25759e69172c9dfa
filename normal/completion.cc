// TAB completion of the last word of a line: command names, options of
// extended commands, devices, partitions and file names. The command line
// and the entry editor share it and differ only in how they list candidates.
#include <vesk/command.h>
#include <vesk/extcmd.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/parser.h>
#include <vesk/partition.h>
#include <vesk/cpp/list_view.h>

#include "normal_int.h"

namespace {

// The state of one completion.
struct completion {
  const char *word;  // the text being completed
  vesk_size_t word_len;
  char *match;  // the prefix all candidates so far share
  int num_found;
  int first_type;
  const char *suffix;  // appended when exactly one candidate was found
  vesk_completion_printer_t print;
  vesk_parser_state state;  // the quoting state where the line ends

  // Offers NAME followed by TAIL; it counts when it begins with the word.
  // Non-zero stops the search (out of memory for the first match).
  int add(const char *name, const char *tail, const char *suffix_, int type) {
    vesk_size_t nlen = vesk_strlen(name), tlen = vesk_strlen(tail);
    if (nlen + tlen < word_len) return 0;
    vesk_size_t in_name = word_len < nlen ? word_len : nlen;
    if (vesk_strncmp(name, word, in_name) != 0 ||
        vesk_strncmp(tail, word + in_name, word_len - in_name) != 0)
      return 0;

    num_found++;
    if (num_found == 1) {
      match = static_cast<char *>(vesk_malloc(nlen + tlen + 1));
      if (!match) return 1;
      vesk_memcpy(match, name, nlen);
      vesk_memcpy(match + nlen, tail, tlen + 1);
      suffix = suffix_;
      first_type = type;
      return 0;
    }
    if (print) {
      if (num_found == 2) print(match, first_type, 0);
      if (*tail) {
        if (char *full = vesk_xasprintf("%s%s", name, tail)) {
          print(full, type, num_found - 1);
          vesk_free(full);
        }
      } else {
        print(name, type, num_found - 1);
      }
    }
    // Cut the match to what it shares with this candidate.
    vesk_size_t i = 0;
    for (; match[i]; i++) {
      char c = i < nlen ? name[i] : tail[i - nlen];
      if (c != match[i]) break;
    }
    match[i] = '\0';
    return 0;
  }
};

// The characters that mean something to the lexer outside quotes.
bool special_outside_quotes(char c) {
  return c == ' ' || c == '\'' || c == '"' || c == '$' || c == '\\' || c == ';' || c == '{' ||
         c == '}';
}

// TEXT as it must be typed where the line is in STATE, so that the lexer
// reads it back as TEXT: outside quotes every special character gets a
// backslash (the first needs none after a pending one); inside double
// quotes, where backslashes stay as they are, a quote or "$" leaves the
// quotes for a moment ("\"" and "\$"); inside single quotes a quote the same
// way ('\''). Null when out of memory.
char *quote_for(const char *text, vesk_parser_state state) {
  vesk_size_t len = 0;
  for (const char *p = text; *p; p++) len += 4;
  char *out = static_cast<char *>(vesk_malloc(len + 1));
  if (!out) return nullptr;
  char *o = out;
  bool escaped = state == VESK_PARSER_STATE_ESCAPE;
  for (const char *p = text; *p; p++) {
    if (state == VESK_PARSER_STATE_SQUOTE) {
      if (*p == '\'') o = vesk_stpcpy(o, "'\\'");
    } else if (state == VESK_PARSER_STATE_DQUOTE) {
      if (*p == '"' || *p == '$') {
        *o++ = '"';
        *o++ = '\\';
        *o++ = *p;
        *o++ = '"';
        continue;
      }
    } else if (special_outside_quotes(*p) && !escaped) {
      *o++ = '\\';
    }
    escaped = false;
    *o++ = *p;
  }
  *o = '\0';
  return out;
}

bool has_control_chars(const char *s) {
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f) return true;
  return false;
}

int complete_commands(completion &c) {
  for (vesk_command &cmd : vesk::list_view(vesk_command_list))
    if ((cmd.prio & VESK_PRIO_LIST_FLAG_ACTIVE) && (cmd.flags & VESK_COMMAND_FLAG_CMDLINE))
      if (c.add(cmd.name, "", " ", VESK_COMPLETION_TYPE_COMMAND)) return 1;
  return 0;
}

int complete_options(completion &c, const char *command) {
  vesk_command *cmd = vesk_command_find(command);
  if (!cmd || !(cmd->flags & VESK_COMMAND_FLAG_EXTCMD) || !cmd->data) return 0;
  const vesk_arg_option *options = static_cast<vesk_extcmd *>(cmd->data)->options;
  if (!options) return 0;
  auto short_letter = [](const vesk_arg_option &o) {
    return o.shortarg > 0 && o.shortarg < 0x80 && vesk_isgraph(o.shortarg);
  };
  bool own_u = false;
  for (const vesk_arg_option *o = options; o->doc; o++) own_u = own_u || o->shortarg == 'u';
  const int type = VESK_COMPLETION_TYPE_ARGUMENT;
  // "-u" (--usage) once, when the command's own letters do not include it.
  if (!own_u && c.add("-u", "", " ", type)) return 1;
  for (const vesk_arg_option *o = options; o->doc; o++) {
    if (!short_letter(*o)) continue;
    char opt[3] = {'-', static_cast<char>(o->shortarg), '\0'};
    if (c.add(opt, "", " ", type)) return 1;
  }
  if (c.add("--help", "", " ", type) || c.add("--usage", "", " ", type)) return 1;
  for (const vesk_arg_option *o = options; o->doc; o++)
    if (o->longarg && c.add("--", o->longarg, " ", type)) return 1;
  return 0;
}

// TEXT is the word after its "(".
int complete_devices(completion &c, const char *text) {
  const char *comma = vesk_strchr(text, ',');
  if (!comma) {
    return vesk_disk_dev_iterate([&](const char *name) -> int {
      vesk_device *dev = vesk_device_open(name);
      if (!dev) {
        vesk_errno = VESK_ERR_NONE;
        return 0;
      }
      bool parts = dev->disk && disk_has_partitions(dev->disk);
      (void)vesk_device_close(dev);
      vesk_errno = VESK_ERR_NONE;
      return c.add(name, "", parts ? "," : ")", VESK_COMPLETION_TYPE_DEVICE);
    });
  }

  char *disk_name = vesk_strndup(text, static_cast<vesk_size_t>(comma - text));
  if (!disk_name) return 1;
  vesk::device_guard dev(vesk_device_open(disk_name));
  vesk_errno = VESK_ERR_NONE;
  int stopped = 0;
  if (dev && dev->disk && !dev->disk->partition) {
    (void)vesk_partition_iterate(dev->disk, [&](vesk_disk *, const vesk_partition *p) -> int {
      char *part = vesk_partition_get_name(p);
      if (!part) return stopped = 1;
      char *full = vesk_xasprintf("%s,", disk_name);
      stopped = !full || c.add(full, part, ")", VESK_COMPLETION_TYPE_PARTITION);
      vesk_free(full);
      vesk_free(part);
      return stopped;
    });
    vesk_errno = VESK_ERR_NONE;
  }
  vesk_free(disk_name);
  return stopped;
}

// False when there is nothing to complete (the device or the listing failed).
bool complete_files(completion &c, const char *word) {
  const char *path = word;
  char *device = vesk_file_get_device_name(word);
  if (vesk_errno != VESK_ERR_NONE) return false;
  if (device) {
    path = vesk_strchr(word, ')');
    path = path ? path + 1 : word + vesk_strlen(word);
  }
  vesk::device_guard dev(vesk_device_open(device));
  vesk_free(device);
  if (!dev) return false;
  vesk_fs *fs = vesk_fs_probe(dev.get());
  if (!fs) return false;

  const char *first_slash = vesk_strchr(path, '/');
  if (!first_slash) {
    // A bare device: its root directory's slash.
    c.word = path;
    c.word_len = vesk_strlen(path);
    (void)c.add("/", "", "", VESK_COMPLETION_TYPE_FILE);
    return true;
  }
  const char *last_slash = vesk_strrchr(path, '/');
  c.word = last_slash + 1;
  c.word_len = vesk_strlen(c.word);
  char *dir = vesk_strndup(first_slash, static_cast<vesk_size_t>(last_slash - first_slash) + 1);
  if (!dir) return false;
  const char *file_suffix = c.state == VESK_PARSER_STATE_DQUOTE   ? "\" "
                            : c.state == VESK_PARSER_STATE_SQUOTE ? "' "
                                                                   : " ";
  vesk_err_t err = fs->dir(dev.get(), dir, [&](const char *name, const vesk_dirhook_info *info) {
    // A name with control characters cannot stand in a line: a newline in
    // it would end the command there.
    if (has_control_chars(name)) return 0;
    if (!info->dir) return c.add(name, "", file_suffix, VESK_COMPLETION_TYPE_FILE);
    if (!vesk_strcmp(name, ".") || !vesk_strcmp(name, "..")) return 0;
    return c.add(name, "/", "", VESK_COMPLETION_TYPE_FILE);
  });
  vesk_free(dir);
  return err == VESK_ERR_NONE;
}

}  // namespace

char *vesk_normal_do_completion(char *buf, int *restore, vesk_completion_printer_t print_func) {
  *restore = 1;
  vesk_errno = VESK_ERR_NONE;
  completion c = {};
  c.suffix = "";
  c.print = print_func;

  int argc;
  char **argv;
  if (vesk_parser_split_cmdline(buf, nullptr, &argc, &argv) != VESK_ERR_NONE) {
    vesk_errno = VESK_ERR_NONE;
    return nullptr;
  }
  // The quoting state where the line ends, and whether a separating blank
  // ends it (the word to complete is then a new, empty one).
  vesk_parser_state state = VESK_PARSER_STATE_PLAIN;
  bool ends_in_blank = false;
  for (const char *p = buf; *p; p++) {
    char out;
    vesk_parser_state next = vesk_parser_cmdline_state(state, *p, &out);
    ends_in_blank = next == VESK_PARSER_STATE_PLAIN && state != VESK_PARSER_STATE_ESCAPE && out == ' ';
    state = next;
  }
  c.state = state;

  int position = argc;
  const char *word = argv[argc];
  if (ends_in_blank) {
    position = argc > 0 || argv[0][0] ? argc + 1 : 0;
    word = "";
  }
  c.word = word;
  c.word_len = vesk_strlen(word);

  int stopped = 0;
  bool done = true;
  if (vesk_parser_state_is_variable(state)) {
    // A variable's name is no file's or command's.
    done = false;
  } else if (position == 0) {
    stopped = complete_commands(c);
  } else if (word[0] == '-') {
    stopped = complete_options(c, argv[0]);
  } else if (word[0] == '(' && !vesk_strchr(word, ')')) {
    c.word = word + 1;
    c.word_len--;
    stopped = complete_devices(c, word + 1);
  } else {
    done = complete_files(c, word);
  }

  char *result = nullptr;
  if (done && !stopped) {
    *restore = c.num_found > 1;
    char *quoted = c.match ? quote_for(c.match + c.word_len, c.state) : nullptr;
    if (quoted && c.num_found == 1) {
      result = vesk_xasprintf("%s%s", quoted, c.suffix);
      vesk_free(quoted);
    } else {
      result = quoted;
    }
    if (result && !*result) {
      vesk_free(result);
      result = nullptr;
    }
  }
  vesk_free(c.match);
  vesk_free(argv[0]);
  vesk_free(argv);
  if (!result) vesk_errno = VESK_ERR_NONE;
  return result;
}
