// The video adapter registry and the drawing calls, forwarded to the
// active adapter.
#include <vesk/cpp/list_view.h>
#include <vesk/dl.h>
#include <vesk/video.h>

// Setup tries the registered adapters in list order and keeps the first one that accepts the mode.
// Until the next restore, one shared pointer decides where the drawing calls go; while it is null,
// calls that need an adapter fail with VESK_ERR_BAD_DEVICE. Unregistering the active adapter, a
// new setup and module teardown all go through restore.
vesk_video_adapter *vesk_video_adapter_list;

namespace {

// Null while no mode is set; otherwise points into the registered list.
vesk_video_adapter *active;

vesk::list_view<vesk_video_adapter> adapters() {
  return vesk::list_view<vesk_video_adapter>(vesk_video_adapter_list);
}

vesk_err_t no_mode() { return vesk_error(VESK_ERR_BAD_DEVICE, "No video mode activated"); }

}  // namespace

// Added at the front, so the latest registered adapter is tried first.
void vesk_video_register(vesk_video_adapter *adapter) { adapters().push_front(adapter); }

void vesk_video_unregister(vesk_video_adapter *adapter) {
  // Must precede the removal, or the drawing calls would keep using an unregistered adapter.
  if (adapter == active) (void)vesk_video_restore();
  adapters().remove(adapter);
}

vesk_err_t vesk_video_setup(unsigned width, unsigned height) {
  (void)vesk_video_restore();
  if (adapters().empty()) return vesk_error(VESK_ERR_BAD_DEVICE, "no video adapter found");
  for (vesk_video_adapter &a : adapters()) {
    // Drops the previous adapter's error, so the check after the loop sees only the last one's.
    vesk_errno = VESK_ERR_NONE;
    // An adapter whose init fails is skipped without calling fini.
    if (a.init && a.init() != VESK_ERR_NONE) continue;
    if (a.setup(width, height) == VESK_ERR_NONE) {
      active = &a;
      return VESK_ERR_NONE;
    }
    // Keeps the setup error from being overwritten by fini.
    vesk_error_push();
    if (a.fini) (void)a.fini();
    vesk_error_pop();
  }
  // The last adapter's reason stands.
  if (vesk_errno == VESK_ERR_NONE) vesk_error(VESK_ERR_BAD_DEVICE, "no suitable video mode found");
  return vesk_errno;
}

vesk_err_t vesk_video_restore(void) {
  vesk_video_adapter *a = active;
  // Cleared before fini runs, so a repeated restore does nothing and succeeds.
  active = nullptr;
  return a && a->fini ? a->fini() : VESK_ERR_NONE;
}

vesk_video_adapter *vesk_video_get_active(void) { return active; }

vesk_err_t vesk_video_get_info(vesk_video_mode_info *info) {
  return active ? active->get_info(info) : no_mode();
}

vesk_video_color_t vesk_video_map_rgb(uint8_t red, uint8_t green, uint8_t blue) {
  return vesk_video_map_rgba(red, green, blue, 255);
}

vesk_video_color_t vesk_video_map_rgba(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  if (!active) {
    no_mode();
    // 0 may also be a real colour, so only the error state shows the failure.
    return 0;
  }
  return active->map_rgba(red, green, blue, alpha);
}

vesk_err_t vesk_video_unmap_color(vesk_video_color_t color, vesk_video_rgba *rgba) {
  return active ? active->unmap_color(color, rgba) : no_mode();
}

vesk_err_t vesk_video_fill_rect(vesk_video_color_t color, int x, int y, unsigned width,
                                unsigned height) {
  return active ? active->fill_rect(color, x, y, width, height) : no_mode();
}

vesk_err_t vesk_video_blit_bitmap(const vesk_video_bitmap *bitmap, int x, int y, unsigned offset_x,
                                  unsigned offset_y, unsigned width, unsigned height) {
  return active ? active->blit_bitmap(bitmap, x, y, offset_x, offset_y, width, height) : no_mode();
}

vesk_err_t vesk_video_swap_buffers(void) {
  if (!active) return no_mode();
  // The hook is optional; without it the swap counts as done.
  return active->swap_buffers ? active->swap_buffers() : VESK_ERR_NONE;
}

VESK_MOD_INIT(video) {}

VESK_MOD_FINI(video) { (void)vesk_video_restore(); }
