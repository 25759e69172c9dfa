// videotest [WIDTHxHEIGHT]: sets a video mode, draws colour bars and text
// in the loaded fonts, waits for a key and goes back to text.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/font.h>
#include <vesk/misc.h>
#include <vesk/term.h>
#include <vesk/video.h>

namespace {

// Parses an optional size, switches the video mode, draws, waits for a key and restores text mode.
// The argument is checked before the mode changes, so bad input leaves the screen alone. Drawing
// stops at its first error, yet the restore runs either way. Errors travel in vesk_errno, which is
// tested after calls whose own result is a colour.
constexpr unsigned DEFAULT_WIDTH = 640;
constexpr unsigned DEFAULT_HEIGHT = 480;

constexpr struct {
  uint8_t r, g, b;
} BARS[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
            {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

// A width alone is accepted: for "800" the first number ends at the terminator, so *height keeps
// the caller's 480. A zero in either place is refused, as is trailing text.
vesk_err_t parse_size(const char *text, unsigned *width, unsigned *height) {
  char *end;
  *width = vesk_strtoul(text, &end, 10);
  if (vesk_errno == VESK_ERR_NONE && *end == 'x') *height = vesk_strtoul(end + 1, &end, 10);
  if (vesk_errno != VESK_ERR_NONE || *end || !*width || !*height) {
    vesk_errno = VESK_ERR_NONE;
    return vesk_error(VESK_ERR_BAD_ARGUMENT, "invalid video mode `%s'", text);
  }
  return VESK_ERR_NONE;
}

vesk_err_t draw() {
  vesk_video_mode_info info;
  if (vesk_video_get_info(&info) != VESK_ERR_NONE) return vesk_errno;
  vesk_video_color_t background = vesk_video_map_rgb(0, 0, 64);
  if (vesk_errno || vesk_video_fill_rect(background, 0, 0, info.width, info.height))
    return vesk_errno;

  // At 640 pixels each of the 8 bars is 80 wide; columns left over by the division keep the
  // background colour.
  unsigned bar = info.width / VESK_ARRAY_SIZE(BARS);
  for (unsigned i = 0; i < VESK_ARRAY_SIZE(BARS); i++) {
    vesk_video_color_t c = vesk_video_map_rgb(BARS[i].r, BARS[i].g, BARS[i].b);
    if (vesk_errno || vesk_video_fill_rect(c, static_cast<int>(i * bar), 0, bar, info.height / 3))
      return vesk_errno;
  }

  vesk_video_color_t text = vesk_video_map_rgb(255, 255, 255);
  if (vesk_errno) return vesk_errno;
  int y = static_cast<int>(info.height / 3);
  // The newest font first, then every other loaded one.
  vesk_font *first = vesk_font_get(nullptr);
  int err = 0;
  auto line = [&](vesk_font *font) {
    y += vesk_font_get_height(font) + 4;
    char label[128];
    vesk_snprintf(label, sizeof label, "%s: The quick brown fox jumps over the lazy dog.",
                  vesk_font_get_name(font));
    err = vesk_font_draw_string(label, font, text, 8, y - vesk_font_get_descent(font));
    // Running past the bottom ends the listing without setting err, so the check after the
    // iteration still lets the finished picture be shown.
    return err || y > static_cast<int>(info.height);
  };
  if (line(first)) return vesk_errno;
  vesk_font_iterate([&](vesk_font *font) { return font != first && line(font); });
  if (err) return vesk_errno;
  return vesk_video_swap_buffers();
}

vesk_err_t cmd_videotest(vesk_command *, int argc, char **argv) {
  unsigned width = DEFAULT_WIDTH, height = DEFAULT_HEIGHT;
  if (argc > 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "too many arguments");
  if (argc == 1 && parse_size(argv[0], &width, &height) != VESK_ERR_NONE) return vesk_errno;
  if (vesk_video_setup(width, height) != VESK_ERR_NONE) return vesk_errno;
  // The key is awaited only when there is a complete picture to look at.
  if (draw() == VESK_ERR_NONE) vesk_getkey();
  // The drawing error, if any, outlives the switch back to text.
  vesk_error_push();
  (void)vesk_video_restore();
  vesk_error_pop();
  return vesk_errno;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(videotest) {
  cmd = vesk_register_command("videotest", cmd_videotest, "videotest [WIDTHxHEIGHT]",
                              "Test the video subsystem: colour bars and the loaded fonts.");
}

VESK_MOD_FINI(videotest) { vesk_unregister_command(cmd); }
