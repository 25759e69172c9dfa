// The video adapter registry and drawing interface (module `video`).
// Adapters register themselves; vesk_video_setup makes one active, and
// every drawing call goes to it. Without an active adapter each call fails
// with "No video mode activated".
#pragma once

#include <vesk/err.h>

typedef uint32_t vesk_video_color_t;

// Mode types (flags).
#define VESK_VIDEO_MODE_TYPE_RGB 0x1
#define VESK_VIDEO_MODE_TYPE_INDEX_COLOR 0x2
// One bit per pixel, packed continuously across rows, most significant bit
// first; set bits take the foreground colour, clear ones the background.
#define VESK_VIDEO_MODE_TYPE_1BIT_BITMAP 0x4

struct vesk_video_rgba {
  uint8_t red, green, blue, alpha;  // alpha 0: transparent
};

struct vesk_video_mode_info {
  unsigned width;
  unsigned height;
  unsigned mode_type;
  unsigned bpp;    // bits per pixel
  unsigned pitch;  // bytes per line (0 for 1-bit bitmaps, which have no line padding)
  // Bit field of each component in an RGB pixel.
  unsigned red_mask_size, red_field_pos;
  unsigned green_mask_size, green_field_pos;
  unsigned blue_mask_size, blue_field_pos;
  unsigned reserved_mask_size, reserved_field_pos;
  // The colours of a 1-bit bitmap.
  vesk_video_rgba fg, bg;
};

// Pixels in the format MODE_INFO describes.
struct vesk_video_bitmap {
  vesk_video_mode_info mode_info;
  const void *data;
};

struct vesk_video_adapter {
  vesk_video_adapter *next;
  const char *name;
  vesk_err_t (*init)(void);
  vesk_err_t (*fini)(void);
  // Sets a mode of at least WIDTH x HEIGHT (0: the adapter's choice).
  vesk_err_t (*setup)(unsigned width, unsigned height);
  vesk_err_t (*get_info)(vesk_video_mode_info *info);
  vesk_video_color_t (*map_rgba)(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
  vesk_err_t (*unmap_color)(vesk_video_color_t color, vesk_video_rgba *rgba);
  vesk_err_t (*fill_rect)(vesk_video_color_t color, int x, int y, unsigned width, unsigned height);
  // Draws WIDTH x HEIGHT pixels of BITMAP, from (OFFSET_X, OFFSET_Y) in it,
  // at (X, Y) on the screen; pixels outside the screen are clipped.
  vesk_err_t (*blit_bitmap)(const vesk_video_bitmap *bitmap, int x, int y, unsigned offset_x,
                            unsigned offset_y, unsigned width, unsigned height);
  vesk_err_t (*swap_buffers)(void);
};

// Puts ADAPTER at the head of the list (tried first by setup).
VESK_EXPORT void vesk_video_register(vesk_video_adapter *adapter);
// Unlinks ADAPTER, restoring the text mode first when it is the active one.
VESK_EXPORT void vesk_video_unregister(vesk_video_adapter *adapter);
// The registered adapters, newest first.
VESK_EXPORT vesk_video_adapter *vesk_video_adapter_list;

// Makes the first adapter that can set a mode of WIDTH x HEIGHT active.
VESK_EXPORT vesk_err_t vesk_video_setup(unsigned width, unsigned height);
// Leaves the active mode; nothing without one.
VESK_EXPORT vesk_err_t vesk_video_restore(void);
// The active adapter, or null.
VESK_EXPORT vesk_video_adapter *vesk_video_get_active(void);

VESK_EXPORT vesk_err_t vesk_video_get_info(vesk_video_mode_info *info);
// 0, with the error set, without an active mode.
VESK_EXPORT vesk_video_color_t vesk_video_map_rgb(uint8_t red, uint8_t green, uint8_t blue);
VESK_EXPORT vesk_video_color_t vesk_video_map_rgba(uint8_t red, uint8_t green, uint8_t blue,
                                                   uint8_t alpha);
VESK_EXPORT vesk_err_t vesk_video_unmap_color(vesk_video_color_t color, vesk_video_rgba *rgba);
VESK_EXPORT vesk_err_t vesk_video_fill_rect(vesk_video_color_t color, int x, int y, unsigned width,
                                            unsigned height);
VESK_EXPORT vesk_err_t vesk_video_blit_bitmap(const vesk_video_bitmap *bitmap, int x, int y,
                                              unsigned offset_x, unsigned offset_y, unsigned width,
                                              unsigned height);
VESK_EXPORT vesk_err_t vesk_video_swap_buffers(void);

// Whether pixel (X, Y) of a 1-bit bitmap of WIDTH pixels per row is set.
static inline bool vesk_video_bitmap_bit(const uint8_t *bits, unsigned width, unsigned x,
                                         unsigned y) {
  uint64_t i = static_cast<uint64_t>(y) * width + x;
  return (bits[i / 8] >> (7 - i % 8)) & 1;
}
