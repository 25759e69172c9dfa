// Watching a Linux hand-over in the simulator: instead of jumping, the
// kernel's hand-over is recorded (boot parameters, command line, e820 table,
// descriptor tables) and the run ends with status 0, after writing it to
// options::handover_dump when that is set.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace emu {

struct e820_entry {
  uint64_t addr;
  uint64_t size;
  uint32_t type;
};

struct handover_state {
  bool happened = false;
  uint32_t entry = 0;              // the jump target
  uint32_t params = 0;             // ESI: the boot parameters
  std::vector<uint8_t> zero_page;  // 4096 bytes at `params`
  std::string cmdline;             // at cmd_line_ptr, up to its NUL
  std::vector<e820_entry> e820;    // e820_entries entries of the table
  uint16_t gdt_limit = 0;
  uint32_t gdt_base = 0;
  std::vector<uint8_t> gdt;  // gdt_limit + 1 bytes at gdt_base
  uint16_t idt_limit = 0;
  uint32_t idt_base = 0;
  bool boot_services_exited = false;
  uint64_t live_pages = 0;  // pages the image held, as the firmware counts them
};

// The last hand-over of this process.
const handover_state &last_handover();
void clear_handover();
// Runs FN; a hand-over during it is recorded and makes this return true at
// once (FN is left by a jump, so it must hold nothing that needs destroying).
bool catch_handover(const std::function<void()> &fn);
// The state as the --handover-dump file holds it (JSON).
std::string handover_json(const handover_state &h);

// The display's frame buffer: address of pixel (0, 0) and a pixel's value.
uint32_t frame_buffer_base();
uint32_t frame_buffer_pixel(unsigned x, unsigned y);

}  // namespace emu
