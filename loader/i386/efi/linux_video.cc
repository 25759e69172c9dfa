// Finding the frame buffer for the kernel's EFI console: a pixel painted
// through UGA Draw is searched for in the display controllers' windows.
#include "linux_video.h"

#include <vesk/cpu.h>
#include <vesk/efi/efi.h>
#include <vesk/efi/uga_draw.h>
#include <vesk/linux.h>
#include <vesk/misc.h>
#include <vesk/pci.h>

namespace {

constexpr uint32_t PROBE_PIXEL = 0x121314;
constexpr uint64_t WINDOW_STEP = 0x10000;
constexpr unsigned WINDOW_SLOTS = 8;
constexpr unsigned MIN_LINE_WORDS = 800;
constexpr unsigned MAX_LINE_WORDS = 4096;

constinit vesk_efi_guid_t uga_draw_guid = VESK_EFI_UGA_DRAW_GUID;

struct frame_buffer {
  uint32_t base;
  uint32_t line_length;
  int found;
};

uint32_t read_register(int bus, int device, int function, int reg) {
  // The address port selects the register that the data port then returns, so the write must come
  // first.
  vesk_outl(vesk_pci_make_address(bus, device, function, reg), VESK_PCI_ADDRESS_PORT);
  return vesk_inl(VESK_PCI_DATA_PORT);
}

uint32_t read_word(uint64_t address) {
  return *reinterpret_cast<volatile uint32_t *>(static_cast<vesk_addr_t>(address));
}

// The first row's pixel at BASE + j * 64 KiB, the second row's k words on.
void search_window(uint64_t base, frame_buffer *fb) {
  // The window must be addressable here, search area included.
  constexpr uint64_t SPAN = WINDOW_SLOTS * WINDOW_STEP + 4 * (MAX_LINE_WORDS + 1);
  // SPAN is 0x84004, so the highest base accepted is 0xfff7bffc; this also lets the address fit
  // the 32-bit fb->base.
  if (base + SPAN > (1ull << 32)) return;
  for (unsigned j = 0; j < WINDOW_SLOTS; j++) {
    uint64_t first = base + j * WINDOW_STEP;
    if ((read_word(first) & 0xffffff) != PROBE_PIXEL) continue;
    // Each painted row starts with the probe pixel, so the distance to the next match is the line
    // length: k = 1024 means 4096 bytes.
    for (unsigned k = MIN_LINE_WORDS; k <= MAX_LINE_WORDS; k++)
      if ((read_word(first + 4ull * k) & 0xffffff) == PROBE_PIXEL) {
        fb->base = static_cast<uint32_t>(first);
        fb->line_length = 4 * k;
        fb->found = 1;
        return;
      }
    return;
  }
}

int find_frame_buffer(int bus, int device, int function, vesk_pci_id_t id, frame_buffer *fb) {
  if ((read_register(bus, device, function, VESK_PCI_REG_CLASS) >> 24) != 3) return 0;
  vesk_printf("Display controller: %d:%d.%d\nDevice id: %x\n", bus, device, function, id);
  for (int i = 0; i < 6; i++) {
    uint32_t bar = read_register(bus, device, function, VESK_PCI_REG_BAR0 + i);
    // Zero means an unimplemented register, and bit 0 marks I/O ports, which can't be read as
    // memory.
    if (bar == 0 || (bar & 1)) continue;
    // Type 2 in bits 1-2 marks a 64-bit BAR whose upper half is in the next register; the last BAR
    // has no next one.
    bool wide = (bar & 6) == 4;
    if (wide && i == 5) break;
    uint64_t high = wide ? read_register(bus, device, function, VESK_PCI_REG_BAR0 + i + 1) : 0;
    uint64_t base = (bar & ~0xfu) + (high << 32);
    bool prefetchable = bar & 8;
    vesk_printf("%s(%d): 0x%llx\n", prefetchable ? "VMEM" : "MMIO", i,
                static_cast<unsigned long long>(base));
    // After a match, later windows are only printed, so the first result is kept.
    if (prefetchable && !fb->found) search_window(base, fb);
    // Skips the upper half, which would otherwise be taken for a BAR of its own.
    if (wide) i++;
  }
  return fb->found;
}

}  // namespace

void linux_video_probe(uint8_t *params) {
  auto *uga =
      static_cast<vesk_efi_uga_draw_protocol *>(vesk_efi_locate_protocol(&uga_draw_guid, nullptr));
  if (!uga) return;
  uint32_t width, height, depth, refresh;
  if (!vesk_efi_ok(uga->get_mode(uga, &width, &height, &depth, &refresh))) return;
  vesk_printf("Video mode: %ux%u-%u@%u\n", width, height, depth, refresh);

  vesk_efi_set_text_mode(0);
  // In memory order these bytes read back as the little-endian word 0x00121314, which is
  // PROBE_PIXEL.
  vesk_efi_uga_pixel pixel = {0x14, 0x13, 0x12, 0};
  uga->blt(uga, &pixel, VESK_EFI_UGA_VIDEO_FILL, 0, 0, 0, 0, 1, height, 0);
  frame_buffer fb = {0, 0, 0};
  vesk_pci_iterate([&](int bus, int device, int function, vesk_pci_id_t id) {
    return find_frame_buffer(bus, device, function, id, &fb);
  });
  // Comes before the test below so that text mode is requested again whether or not the search
  // succeeded.
  vesk_efi_set_text_mode(1);

  // Nothing has been written to params yet, so a failed search leaves it unchanged.
  if (!fb.found) {
    vesk_printf("Can't find frame buffer address\n");
    return;
  }
  vesk_printf("Frame buffer base: 0x%x\n", fb.base);
  vesk_printf("Video line length: %d\n", static_cast<int>(fb.line_length));

  auto put16 = [&](uint32_t off, uint16_t v) { vesk_memmove(params + off, &v, sizeof v); };
  auto put32 = [&](uint32_t off, uint32_t v) { vesk_memmove(params + off, &v, sizeof v); };
  put16(VESK_LINUX_LFB_WIDTH, static_cast<uint16_t>(width));
  put16(VESK_LINUX_LFB_HEIGHT, static_cast<uint16_t>(height));
  put16(VESK_LINUX_LFB_DEPTH, static_cast<uint16_t>(depth));
  put32(VESK_LINUX_LFB_BASE, fb.base);
  // Counted in 64 KiB units, rounded up: 600 lines of 3200 bytes make 1920000 bytes, about 29.3
  // units, stored as 30.
  put32(VESK_LINUX_LFB_SIZE, (height * fb.line_length + 0xffff) / 0x10000);
  put16(VESK_LINUX_LFB_LINE_LENGTH, static_cast<uint16_t>(fb.line_length));
  // Pairs of size and bit position for red, green, blue and reserved, the same channel order as
  // the probe pixel.
  const uint8_t layout[8] = {8, 16, 8, 8, 8, 0, 8, 24};
  vesk_memmove(params + VESK_LINUX_RED_SIZE, layout, sizeof layout);
  params[VESK_LINUX_ORIG_VIDEO_ISVGA] = 0x23;
  put16(VESK_LINUX_VID_MODE, 0x338);
}
