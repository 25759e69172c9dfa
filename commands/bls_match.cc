// The two string orders of boot entries: versions as the UAPI version
// format compares them, and the glob of loader.conf's `default'.
#include <vesk/bls.h>
#include <vesk/misc.h>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Everything else is skipped wherever it stands.
bool is_version_char(char c) {
  return is_digit(c) || is_alpha(c) || c == '~' || c == '-' || c == '^' || c == '.';
}
constexpr char SEPARATORS[] = {'-', '^', '.'};

int sign(int v) { return (v > 0) - (v < 0); }

// A separator that only one side has here makes that side the older one;
// when both have it, both step over it.
int separator(const char *&a, const char *&b, char sep) {
  bool at_a = *a == sep, at_b = *b == sep;
  if (at_a != at_b) return at_a ? -1 : 1;
  if (at_a) {
    a++;
    b++;
  }
  return 0;
}

template <typename P> const char *span(const char *s, P pred) {
  while (pred(*s)) s++;
  return s;
}

char fold(char c) { return static_cast<char>(vesk_tolower(static_cast<unsigned char>(c))); }

// One character of the pattern at P against C; P moves past it. A "["
// without its "]" stands for itself.
bool match_one(const char *&p, char c) {
  if (*p == '?') {
    p++;
    return true;
  }
  if (*p == '[') {
    const char *q = p + 1;
    bool negate = *q == '!' || *q == '^';
    if (negate) q++;
    bool found = false;
    // A "]" first in the set is one of its characters.
    for (bool first = true; *q && (first || *q != ']'); first = false) {
      char lo = *q == '\\' && q[1] ? *++q : *q;
      char hi = lo;
      if (q[1] == '-' && q[2] && q[2] != ']') {
        q += 2;
        hi = *q == '\\' && q[1] ? *++q : *q;
      }
      q++;
      char f = fold(c);
      if ((fold(lo) <= f && f <= fold(hi)) || (lo <= c && c <= hi)) found = true;
    }
    if (*q == ']') {
      p = q + 1;
      return found != negate;
    }
  }
  if (*p == '\\' && p[1]) p++;
  return fold(*p++) == fold(c);
}

}  // namespace

int vesk_bls_version_compare(const char *a, const char *b) {
  for (;;) {
    a = span(a, [](char c) { return c && !is_version_char(c); });
    b = span(b, [](char c) { return c && !is_version_char(c); });
    // "~" marks a pre-release: older than the same without it, and than
    // the end of the string.
    if (int r = separator(a, b, '~')) return r;
    if (!*a || !*b) return *a ? 1 : *b ? -1 : 0;
    // "-" parts a version from its release, "^" marks a patched one, "."
    // a point release.
    for (char sep : SEPARATORS)
      if (int r = separator(a, b, sep)) return r;

    const char *end_a, *end_b;
    if (is_digit(*a) || is_digit(*b)) {
      end_a = span(a, is_digit);
      end_b = span(b, is_digit);
      // A number is newer than letters in its place.
      if ((end_a == a) != (end_b == b)) return end_a == a ? -1 : 1;
      a = span(a, [](char c) { return c == '0'; });
      b = span(b, [](char c) { return c == '0'; });
      if (end_a - a != end_b - b) return end_a - a > end_b - b ? 1 : -1;
      if (int r = vesk_memcmp(a, b, static_cast<vesk_size_t>(end_a - a))) return sign(r);
    } else {
      end_a = span(a, is_alpha);
      end_b = span(b, is_alpha);
      vesk_size_t n = static_cast<vesk_size_t>(end_a - a < end_b - b ? end_a - a : end_b - b);
      if (int r = vesk_memcmp(a, b, n)) return sign(r);
      if (end_a - a != end_b - b) return end_a - a > end_b - b ? 1 : -1;
    }
    a = end_a;
    b = end_b;
  }
}

int vesk_bls_glob_match(const char *pattern, const char *name) {
  // One star is remembered: a mismatch after it retries one character
  // further on, so the match takes at most length(pattern) * length(name)
  // steps, whatever the pattern.
  const char *p = pattern, *n = name;
  const char *star_p = nullptr, *star_n = nullptr;
  while (*n) {
    if (*p == '*') {
      while (*p == '*') p++;
      star_p = p;
      star_n = n;
      continue;
    }
    if (*p && match_one(p, *n)) {
      n++;
      continue;
    }
    if (!star_p) return 0;
    p = star_p;
    n = ++star_n;
  }
  while (*p == '*') p++;
  return *p == '\0';
}
