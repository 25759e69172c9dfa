// A display: the UGA Draw protocol painting into a frame buffer that lies
// in the prefetchable window of a PCI display controller, and the PCI
// configuration space that the ports 0xcf8/0xcfc reach.
#include <string.h>
#include <sys/mman.h>
#include <vesk/efi/uga_draw.h>

#include "world.h"

namespace emu {
namespace {

const vesk_efi_guid_t UGA_DRAW_GUID = VESK_EFI_UGA_DRAW_GUID;

// The frame buffer's geometry; its window starts at FB_WINDOW.
constexpr uint32_t FB_WINDOW = 0x40000000;
constexpr uint32_t FB_WINDOW_SIZE = 0x800000;
constexpr uint32_t MMIO_WINDOW = 0xfebf0000;

struct video_state {
  vesk_efi_uga_draw_protocol uga = {};
  handle_rec *handle = nullptr;
  bool mapped = false;
  uint32_t fills = 0;
} g_video;

uint32_t *pixel_at(const world &w, uint64_t x, uint64_t y) {
  uintptr_t base = FB_WINDOW + w.opts.fb_offset;
  return reinterpret_cast<uint32_t *>(base + y * w.opts.fb_stride + x * 4);
}

// The window is mapped at the first drawing, so that worlds which never
// draw leave its addresses to whatever else the process maps there.
bool map_window(const world &w) {
  if (g_video.mapped) return true;
  if (!w.opts.display) return false;
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(FB_WINDOW));
  void *p = mmap(want, FB_WINDOW_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p != want) {
    if (p != MAP_FAILED) munmap(p, FB_WINDOW_SIZE);
    return false;
  }
  g_video.mapped = true;
  return true;
}

vesk_efi_status_t uga_get_mode(vesk_efi_uga_draw_protocol *, uint32_t *h, uint32_t *v,
                               uint32_t *depth, uint32_t *refresh) {
  world &w = *current();
  if (!h || !v || !depth || !refresh) return VESK_EFI_INVALID_PARAMETER;
  *h = w.opts.fb_width;
  *v = w.opts.fb_height;
  *depth = 32;
  *refresh = 60;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t uga_set_mode(vesk_efi_uga_draw_protocol *, uint32_t, uint32_t, uint32_t,
                               uint32_t) {
  return VESK_EFI_UNSUPPORTED;
}

vesk_efi_status_t uga_blt(vesk_efi_uga_draw_protocol *, vesk_efi_uga_pixel *buffer,
                          vesk_efi_uga_blt_operation op, vesk_efi_uintn_t, vesk_efi_uintn_t,
                          vesk_efi_uintn_t dx, vesk_efi_uintn_t dy, vesk_efi_uintn_t width,
                          vesk_efi_uintn_t height, vesk_efi_uintn_t) {
  world &w = *current();
  if (op != VESK_EFI_UGA_VIDEO_FILL) return VESK_EFI_UNSUPPORTED;
  if (!buffer || static_cast<uint64_t>(dx) + width > w.opts.fb_width ||
      static_cast<uint64_t>(dy) + height > w.opts.fb_height)
    return VESK_EFI_INVALID_PARAMETER;
  if (!map_window(w)) return VESK_EFI_DEVICE_ERROR;
  uint32_t value;
  memcpy(&value, buffer, sizeof value);
  for (uint64_t y = dy; y < dy + height; y++)
    for (uint64_t x = dx; x < dx + width; x++) *pixel_at(w, x, y) = value;
  g_video.fills++;
  return VESK_EFI_SUCCESS;
}

}  // namespace

uint32_t display_register(const world &w, unsigned reg) {
  bool wide = w.opts.fb_bar64;
  switch (reg) {
    case 0:
      return 0x11111234;  // vendor 0x1234, device 0x1111
    case 2:
      return 0x03000000;  // VGA-compatible display controller
    case 3:
      return 0;  // single function
    case 4:      // BAR0: I/O space, passed over
      return 0xc001;
    case 5:  // BAR1: the prefetchable frame buffer window
      return FB_WINDOW | 8 | (wide ? 4 : 0);
    case 6:
      return wide ? 0 : MMIO_WINDOW;  // upper half, or a plain MMIO window
    case 7:
      return wide ? MMIO_WINDOW : 0;
    default:
      return 0;
  }
}

bool video_setup(world &w, std::string *error) {
  g_video = video_state();
  if (w.opts.display) {
    uint64_t need = static_cast<uint64_t>(w.opts.fb_offset) +
                    static_cast<uint64_t>(w.opts.fb_height) * w.opts.fb_stride;
    if (w.opts.fb_stride < w.opts.fb_width * 4 || need > FB_WINDOW_SIZE) {
      *error = "frame buffer does not fit its window";
      return false;
    }
  }
  if (w.opts.uga) {
    g_video.uga.get_mode = uga_get_mode;
    g_video.uga.set_mode = uga_set_mode;
    g_video.uga.blt = uga_blt;
    g_video.handle = new_handle();
    install(g_video.handle, UGA_DRAW_GUID, &g_video.uga);
  }
  return true;
}

void video_teardown(world &) {
  if (g_video.mapped)
    munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(FB_WINDOW)), FB_WINDOW_SIZE);
  g_video = video_state();
}

uint32_t frame_buffer_base() {
  world *w = current();
  return w ? FB_WINDOW + w->opts.fb_offset : 0;
}

uint32_t frame_buffer_pixel(unsigned x, unsigned y) {
  world *w = current();
  if (!w || !g_video.mapped || x >= w->opts.fb_width || y >= w->opts.fb_height) return 0;
  return *pixel_at(*w, x, y);
}

}  // namespace emu
