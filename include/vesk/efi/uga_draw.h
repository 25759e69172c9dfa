// The UGA Draw protocol (EFI 1.1), used to paint a probe pixel.
#pragma once

#include <vesk/efi/api.h>

// Mirrors a firmware interface: the GUID identifies the protocol, and calls go through the
// function table below, which is passed back as self. Pixels and operation codes are arguments to
// blt.
#define VESK_EFI_UGA_DRAW_GUID                                                     \
  {                                                                                \
    0x982c298b, 0xf4fa, 0x41cb, { 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39 } \
  }

struct vesk_efi_uga_pixel {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t reserved;
};
static_assert(sizeof(vesk_efi_uga_pixel) == 4);

// The values 0 to 3 go to the firmware as they are, so the order is fixed. A fill takes its colour
// from the first pixel of buffer.
enum vesk_efi_uga_blt_operation : uint32_t {
  VESK_EFI_UGA_VIDEO_FILL,
  VESK_EFI_UGA_VIDEO_TO_BLT,
  VESK_EFI_UGA_BLT_TO_VIDEO,
  VESK_EFI_UGA_VIDEO_TO_VIDEO,
};

// Member order is the binary contract; the size assertion would not catch two swapped pointers.
struct vesk_efi_uga_draw_protocol {
  vesk_efi_status_t (*get_mode)(vesk_efi_uga_draw_protocol *self, uint32_t *horizontal,
                                uint32_t *vertical, uint32_t *color_depth, uint32_t *refresh_rate);
  vesk_efi_status_t (*set_mode)(vesk_efi_uga_draw_protocol *self, uint32_t horizontal,
                                uint32_t vertical, uint32_t color_depth, uint32_t refresh_rate);
  // delta counts bytes per buffer row, not pixels: 100 pixels make 400.
  vesk_efi_status_t (*blt)(vesk_efi_uga_draw_protocol *self, vesk_efi_uga_pixel *buffer,
                           vesk_efi_uga_blt_operation operation, vesk_efi_uintn_t source_x,
                           vesk_efi_uintn_t source_y, vesk_efi_uintn_t destination_x,
                           vesk_efi_uintn_t destination_y, vesk_efi_uintn_t width,
                           vesk_efi_uintn_t height, vesk_efi_uintn_t delta);
};
static_assert(sizeof(vesk_efi_uga_draw_protocol) == 3 * sizeof(void *));
