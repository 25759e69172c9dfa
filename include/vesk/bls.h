// Menu entries from the drop-in files "loader/entries/*.conf" that
// distributions write for each installed kernel (the UAPI Group's type #1
// boot loader entries, "BLS"). Provided by module `bls`.
#pragma once

#include <vesk/types.h>
#include <vesk/cpp/function_ref.h>

// One entry file, read and turned into what the menu needs.
struct vesk_bls_entry {
  char *device;      // where the file was found, "hd0,1"
  char *file;        // its name as found, "abc-6.1.0-10-686+3-1.conf"
  char *id;          // the name without boot counter and ".conf", "abc-6.1.0-10-686"
  char *title;       // the menu title: `title' (or the name) with `version'
  char *script;      // the entry's commands, as one would write them by hand
  char *sort_key;    // null when the file has none
  char *machine_id;  // null when the file has none
  char *version;     // null when the file has none
  int tries_left;    // boot counter "+LEFT[-DONE]": -1 without one
  int tries_done;    // -1 without one
};

// The largest entry file read (and loader/loader.conf); real ones hold a
// few hundred bytes.
#define VESK_BLS_MAX_FILE_SIZE (64u * 1024u)

// The longest path or option word of an entry (the configuration language
// reads words of up to 2047 bytes; the kernel's whole command line is
// shorter than that).
#define VESK_BLS_MAX_WORD 1024u

// Parses entry file FILE found on DEVICE, whose SIZE bytes are at TEXT;
// TEXT[SIZE] must be writable and is overwritten, as is the text. Returns
// the entry, or null when the file gives none: then a note saying why has
// been printed, or the entry is for another architecture (no note), or
// memory ran out (the error is pending).
VESK_EXPORT vesk_bls_entry *vesk_bls_entry_parse(const char *device, const char *file, char *text,
                                                 vesk_size_t size);
VESK_EXPORT void vesk_bls_entry_free(vesk_bls_entry *entry);
// Menu order: below 0 when A comes before B. Entries with `sort-key' first
// (by sort-key, machine-id, then version newest first), then the others,
// each group by file name newest first; entries out of tries come last.
VESK_EXPORT int vesk_bls_entry_compare(const vesk_bls_entry *a, const vesk_bls_entry *b);

// Version order of the UAPI version format (as `systemd-analyze
// compare-versions'): above 0 when A is newer, below 0 when older.
VESK_EXPORT int vesk_bls_version_compare(const char *a, const char *b);
// Shell glob PATTERN ("*", "?", "[a-z]", "[!x]", "\\" escapes) against
// NAME, ignoring ASCII case; 1 when it matches.
VESK_EXPORT int vesk_bls_glob_match(const char *pattern, const char *name);

// Calls HOOK with each "key value" line of the SIZE bytes at TEXT (written
// over in place: the key and the value end in NULs), skipping blank lines
// and "#" comments; a key without a value gets "". Blanks around the value
// are dropped. HOOK returns non-zero to stop.
typedef vesk::function_ref<int(const char *key, const char *value)> vesk_bls_line_hook_t;
VESK_EXPORT void vesk_bls_each_line(char *text, vesk_size_t size, vesk_bls_line_hook_t hook);
