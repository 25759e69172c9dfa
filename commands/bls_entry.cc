// One entry file of loader/entries: its "key value" lines, the menu title
// and the commands a user would write by hand for it, and the menu order.
#include <vesk/bls.h>
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>
#include <vesk/cpp/text_buffer.h>

namespace {

constexpr const char SUFFIX[] = ".conf";
constexpr vesk_size_t SUFFIX_LEN = sizeof SUFFIX - 1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void note(const char *device, const char *file, const char *what) {
  vesk_printf("bls: (%s)/loader/entries/%s: %s\n", device, file, what);
}

// Words the configuration language reads as keywords wherever they stand,
// quoted or not; they cannot be an argument of their own.
constexpr const char *KEYWORDS[] = {"if", "while", "function", "menuentry",
                                    "@",  "else",  "then",     "fi"};

bool is_keyword(const char *w, vesk_size_t n) {
  for (const char *k : KEYWORDS)
    if (vesk_strlen(k) == n && vesk_memcmp(k, w, n) == 0) return true;
  return false;
}

// Characters that stand for themselves outside quotes.
bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         vesk_strchr("_-./,:=+@%^~()", c);
}

// The word W as the configuration language reads it back exactly: in
// single quotes unless every character is plain; a quote inside as '\''.
void add_quoted(vesk::text_buffer &out, const char *w, vesk_size_t n) {
  bool plain = n > 0;
  for (vesk_size_t i = 0; i < n; i++) plain = plain && is_plain(w[i]);
  if (plain) return out.add(w, n);
  out.add('\'');
  for (vesk_size_t i = 0; i < n; i++) {
    if (w[i] == '\'')
      out.add("'\\''");
    else
      out.add(w[i]);
  }
  out.add('\'');
}

// " WORD" for each word of a kernel command line: words are parted by
// blanks outside double quotes, which the kernel keeps inside a word
// (acpi_osi="!Windows 2012"). A keyword is joined to the word before it by
// a quoted blank, so the command line the words make stays the same (the
// first one gets a blank in front of it). Returns the length of the
// longest word the configuration language reads.
vesk_size_t add_words(vesk::text_buffer &out, const char *text) {
  const char *p = text;
  vesk_size_t word = 0, longest = 0;
  for (bool first = true;; first = false) {
    while (is_blank(*p)) p++;
    if (!*p) return longest;
    const char *start = p;
    bool quoted = false;
    for (; *p && (quoted || !is_blank(*p)); p++)
      if (*p == '"') quoted = !quoted;
    vesk_size_t n = static_cast<vesk_size_t>(p - start);
    if (!is_keyword(start, n)) {
      out.add(' ');
      word = n;
    } else {
      out.add(first ? " ' '" : "' '");
      word += 1 + n;
    }
    add_quoted(out, start, n);
    if (word > longest) longest = word;
  }
}

// "(DEVICE)/PATH" as one word; a path is always from the root of the
// filesystem the entry file is on, whatever it holds. Returns its length.
vesk_size_t add_path(vesk::text_buffer &out, const char *device, const char *path) {
  vesk::text_buffer full;
  full.add('(');
  full.add(device);
  full.add(')');
  if (path[0] != '/') full.add('/');
  full.add(path);
  if (const char *s = full.str())
    add_quoted(out, s, full.size());
  else
    out.fail();
  return full.size();
}

// Digits at S up to END as a number (saturating); -1 when there are none.
int parse_count(const char *s, const char *end) {
  if (s == end) return -1;
  int v = 0;
  for (; s < end; s++) {
    if (*s < '0' || *s > '9') return -1;
    v = v > 100000000 ? 1000000000 : v * 10 + (*s - '0');
  }
  return v;
}

// The boot counter "+LEFT" or "+LEFT-DONE" at the end of STEM (the name
// without ".conf"): its length, or 0 when STEM has none.
vesk_size_t counter(const char *stem, vesk_size_t n, int *left, int *done) {
  const char *plus = nullptr;
  for (vesk_size_t i = 0; i < n; i++)
    if (stem[i] == '+') plus = stem + i;
  if (!plus) return 0;
  const char *end = stem + n;
  const char *dash = plus + 1;
  while (dash < end && *dash != '-') dash++;
  int l = parse_count(plus + 1, dash);
  int d = dash < end ? parse_count(dash + 1, end) : 0;
  if (l < 0 || d < 0) return 0;
  *left = l;
  *done = dash < end ? d : -1;
  return static_cast<vesk_size_t>(end - plus);
}

// What the lines of an entry say.
struct fields {
  const char *title = nullptr;
  const char *version = nullptr;
  const char *machine_id = nullptr;
  const char *sort_key = nullptr;
  const char *kernel = nullptr;  // `linux'
  const char *efi = nullptr;
  const char *architecture = nullptr;
  vesk::text_buffer options;  // every `options' line, joined by blanks
  vesk::text_buffer initrds;  // " (DEVICE)/PATH" for every `initrd' line
  vesk_size_t longest = 0;    // the longest word of the entry's commands
};

// Keys that hold one value; a later line overrides an earlier one.
struct single_key {
  const char *key;
  const char *fields::*field;
};
constexpr single_key SINGLE_KEYS[] = {
    {"title", &fields::title},
    {"version", &fields::version},
    {"machine-id", &fields::machine_id},
    {"sort-key", &fields::sort_key},
    {"linux", &fields::kernel},
    {"efi", &fields::efi},
    {"architecture", &fields::architecture},
};

// The architectures this loader boots: its own and, through the kernel's
// 32-bit entry, x86-64 kernels.
bool our_architecture(const char *arch) {
  return vesk_strcasecmp(arch, "ia32") == 0 || vesk_strcasecmp(arch, "x64") == 0;
}

char *dup_or_null(const char *s, bool *failed) {
  if (!s) return nullptr;
  char *d = vesk_strdup(s);
  if (!d) *failed = true;
  return d;
}

// Whether TITLE names VERSION as a whole, not as part of a longer one.
bool names_version(const char *title, const char *version) {
  auto part_of_version = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           vesk_strchr(".-_~^+", c);
  };
  vesk_size_t n = vesk_strlen(version);
  for (const char *p = vesk_strstr(title, version); p; p = vesk_strstr(p + 1, version))
    if ((p == title || !part_of_version(p[-1])) && (!p[n] || !part_of_version(p[n]))) return true;
  return false;
}

// The title as the menu shows it: one line of printable text.
char *menu_title(const char *title, vesk_size_t title_len, const char *version) {
  vesk::text_buffer t;
  t.add(title, title_len);
  // Many titles name the version already ("Fedora Linux (6.5.6-300...)").
  if (version && !(t.str() && names_version(t.str(), version))) {
    t.add(" (");
    t.add(version);
    t.add(')');
  }
  char *s = t.take();
  if (s)
    for (char *p = s; *p; p++)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = is_blank(*p) ? ' ' : '?';
  return s;
}

char *entry_script(const char *device, fields &f) {
  vesk::text_buffer s;
  const char *options = f.options.str();
  const char *initrds = f.initrds.str();
  if (!options || !initrds) return nullptr;
  s.add(f.kernel ? "linux " : "chainloader ");
  vesk_size_t path = add_path(s, device, f.kernel ? f.kernel : f.efi);
  vesk_size_t words = add_words(s, options);
  f.longest = path > f.longest ? path : f.longest;
  f.longest = words > f.longest ? words : f.longest;
  s.add('\n');
  if (f.kernel && *initrds) {
    s.add("initrd");
    s.add(initrds);
    s.add('\n');
  }
  return s.take();
}

}  // namespace

void vesk_bls_each_line(char *text, vesk_size_t size, vesk_bls_line_hook_t hook) {
  char *p = text, *end = text + size;
  while (p < end) {
    char *eol = p;
    while (eol < end && *eol != '\n') eol++;
    *eol = '\0';
    char *line = p;
    p = eol + 1;
    while (is_blank(*line)) line++;
    char *last = eol;
    while (last > line && is_blank(last[-1])) *--last = '\0';
    if (!*line || *line == '#') continue;
    char *value = line;
    while (*value && !is_blank(*value)) value++;
    if (*value) {
      *value++ = '\0';
      while (is_blank(*value)) value++;
    }
    if (hook(line, value)) return;
  }
}

vesk_bls_entry *vesk_bls_entry_parse(const char *device, const char *file, char *text,
                                     vesk_size_t size) {
  for (vesk_size_t i = 0; i < size; i++)
    if (text[i] == '\0') {
      note(device, file, "holds a NUL byte (not a text file), left out");
      return nullptr;
    }
  text[size] = '\0';

  fields f;
  vesk_bls_each_line(text, size, [&](const char *key, const char *value) -> int {
    // A key with nothing after it says nothing.
    if (!*value) return 0;
    for (const single_key &k : SINGLE_KEYS)
      if (vesk_strcmp(key, k.key) == 0) {
        f.*k.field = value;
        return 0;
      }
    if (vesk_strcmp(key, "options") == 0) {
      if (f.options.size()) f.options.add(' ');
      f.options.add(value);
    } else if (vesk_strcmp(key, "initrd") == 0) {
      f.initrds.add(' ');
      vesk_size_t n = add_path(f.initrds, device, value);
      if (n > f.longest) f.longest = n;
    } else {
      // devicetree and devicetree-overlay have no use on x86; other keys
      // are for other loaders or later versions of the format.
      vesk_dprintf("bls", "%s: key `%s' ignored\n", file, key);
    }
    return 0;
  });

  if (f.architecture && !our_architecture(f.architecture)) {
    vesk_dprintf("bls", "%s: for architecture %s, left out\n", file, f.architecture);
    return nullptr;
  }
  if (!f.kernel && !f.efi) {
    note(device, file, "no `linux' or `efi' line, left out");
    return nullptr;
  }
  if (f.kernel && f.efi) vesk_dprintf("bls", "%s: both linux and efi: linux is used\n", file);
  char *script = entry_script(device, f);
  if (!script) return nullptr;
  if (f.longest > VESK_BLS_MAX_WORD) {
    vesk_free(script);
    note(device, file, "a path or option longer than 1024 bytes, left out");
    return nullptr;
  }

  vesk_size_t name_len = vesk_strlen(file);
  vesk_size_t stem_len = name_len;
  if (name_len >= SUFFIX_LEN && vesk_strcasecmp(file + name_len - SUFFIX_LEN, SUFFIX) == 0)
    stem_len -= SUFFIX_LEN;
  int left = -1, done = -1;
  vesk_size_t counter_len = counter(file, stem_len, &left, &done);

  auto *e = static_cast<vesk_bls_entry *>(vesk_zalloc(sizeof(vesk_bls_entry)));
  if (!e) {
    vesk_free(script);
    return nullptr;
  }
  e->script = script;
  bool failed = false;
  e->tries_left = left;
  e->tries_done = done;
  e->device = dup_or_null(device, &failed);
  e->file = dup_or_null(file, &failed);
  e->id = vesk_strndup(file, stem_len - counter_len);
  const char *title = f.title ? f.title : file;
  vesk_size_t title_len = f.title ? vesk_strlen(f.title) : stem_len - counter_len;
  e->title = menu_title(title, title_len, f.version);
  e->sort_key = dup_or_null(f.sort_key, &failed);
  e->machine_id = dup_or_null(f.machine_id, &failed);
  e->version = dup_or_null(f.version, &failed);
  if (failed || !e->id || !e->title) {
    vesk_bls_entry_free(e);
    return nullptr;
  }
  return e;
}

void vesk_bls_entry_free(vesk_bls_entry *e) {
  if (!e) return;
  char *owned[] = {e->device, e->file,     e->id,         e->title,
                   e->script, e->sort_key, e->machine_id, e->version};
  for (char *s : owned) vesk_free(s);
  vesk_free(e);
}

int vesk_bls_entry_compare(const vesk_bls_entry *a, const vesk_bls_entry *b) {
  // Entries out of tries are the last resort.
  bool bad_a = a->tries_left == 0, bad_b = b->tries_left == 0;
  if (bad_a != bad_b) return bad_a ? 1 : -1;
  if (!a->sort_key != !b->sort_key) return a->sort_key ? -1 : 1;
  // A field only one of the two has counts as empty, so the order stays
  // one order (an empty version is the oldest).
  auto or_empty = [](const char *s) { return s ? s : ""; };
  if (a->sort_key) {
    if (int r = vesk_strcmp(a->sort_key, b->sort_key)) return r;
    if (int r = vesk_strcmp(or_empty(a->machine_id), or_empty(b->machine_id))) return r;
    if (int r = vesk_bls_version_compare(or_empty(b->version), or_empty(a->version))) return r;
  }
  // File names newest first.
  if (int r = vesk_bls_version_compare(b->id, a->id)) return r;
  return vesk_strcmp(a->file, b->file);
}
