// Load options of a started UEFI image: command arguments as UTF-16 text.
#pragma once

#include <vesk/efi/api.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// ARGV[0..ARGC) joined by single spaces and ended by a NUL, each byte
// widened to one 16-bit character (zero-extended, so bytes above 0x7f read
// as Latin-1). Stores the size in bytes, the NUL included. Null with the
// heap's error when memory runs out.
inline vesk_efi_char16_t *build_load_options(int argc, char **argv, uint32_t *size) {
  vesk_size_t chars = 0;
  for (int i = 0; i < argc; i++) chars += vesk_strlen(argv[i]) + 1;
  auto *text = static_cast<vesk_efi_char16_t *>(vesk_malloc(chars * sizeof(vesk_efi_char16_t)));
  if (!text) return nullptr;
  vesk_efi_char16_t *p = text;
  for (int i = 0; i < argc; i++) {
    if (i) *p++ = ' ';
    for (const char *s = argv[i]; *s; s++) *p++ = static_cast<unsigned char>(*s);
  }
  *p = 0;
  *size = chars * sizeof(vesk_efi_char16_t);
  return text;
}

}  // namespace
