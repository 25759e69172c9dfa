// Load options of a started UEFI image: command arguments as UTF-16 text.
#pragma once

#include <vesk/efi/api.h>
#include <vesk/err.h>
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

// Hands ARGV[0..ARGC) to the image behind LOADED_IMAGE as its load options
// (nothing when ARGC is 0). *TEXT keeps the UTF-16 block for the caller to
// free once the image is gone.
VESK_NODISCARD inline vesk_err_t attach_load_options(vesk_efi_loaded_image *loaded_image, int argc,
                                                     char **argv, vesk_efi_char16_t **text) {
  if (argc <= 0) return VESK_ERR_NONE;
  uint32_t size;
  *text = build_load_options(argc, argv, &size);
  if (!*text) return vesk_errno;
  loaded_image->load_options = *text;
  loaded_image->load_options_size = size;
  return VESK_ERR_NONE;
}

}  // namespace
