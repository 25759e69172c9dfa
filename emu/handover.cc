// The end of a Linux boot under the simulator: the hand-over is recorded
// and the run ends, since there is no kernel to jump to.
#include "handover.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include "linux_boot.h"
#include "world.h"

namespace emu {
namespace {

// Captures the state a kernel would receive at its entry point, then ends the run in one of two
// ways. vesk_emu_linux_handover() first has record() copy the state into g_last; if
// catch_handover() is active it jumps back there, otherwise it writes the state as JSON when a
// dump path is set and finishes the simulator. g_last and g_catch are process-wide, and g_last
// keeps the latest hand-over until another one or clear_handover() replaces it.
handover_state g_last;
jmp_buf *g_catch = nullptr;

template <typename T>
T read_at(uint32_t address) {
  T v;
  memcpy(&v, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), sizeof v);
  return v;
}

struct descriptor_table {
  uint16_t limit;
  uint32_t base;
} __attribute__((packed));

void record(uint32_t entry, void *params, const void *gdt_desc, const void *idt_desc) {
  handover_state h;
  h.happened = true;
  h.entry = entry;
  h.params = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(params));
  const auto *zp = static_cast<const uint8_t *>(params);
  h.zero_page.assign(zp, zp + 4096);
  uint32_t cmd;
  memcpy(&cmd, zp + 0x228, 4);
  // The field holds a 32-bit address rather than the text itself; zero leaves cmdline empty.
  if (cmd) h.cmdline = reinterpret_cast<const char *>(static_cast<uintptr_t>(cmd));
  uint8_t entries = zp[0x1e8];
  // The cap keeps the reads inside the copied page even if the count byte is 255: 0x2d0 + 20 * 128
  // = 3280, below 4096.
  for (unsigned i = 0; i < entries && i < 128; i++) {
    e820_entry e;
    memcpy(&e.addr, zp + 0x2d0 + 20 * i, 8);
    memcpy(&e.size, zp + 0x2d0 + 20 * i + 8, 8);
    memcpy(&e.type, zp + 0x2d0 + 20 * i + 16, 4);
    h.e820.push_back(e);
  }
  descriptor_table g, d;
  memcpy(&g, gdt_desc, sizeof g);
  memcpy(&d, idt_desc, sizeof d);
  h.gdt_limit = g.limit;
  h.gdt_base = g.base;
  const auto *gp = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(g.base));
  // A descriptor table's limit is its last valid offset, so the size is one more: a limit of 0x1f
  // copies 32 bytes.
  h.gdt.assign(gp, gp + g.limit + 1u);
  h.idt_limit = d.limit;
  h.idt_base = d.base;
  counters c = get_counters();
  h.boot_services_exited = c.boot_services_exited;
  h.live_pages = c.live_pages;
  g_last = h;
}

std::string hex(const std::vector<uint8_t> &b) {
  std::string s;
  char t[3];
  for (uint8_t v : b) {
    snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

std::string quoted(const std::string &text) {
  std::string s = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char t[8];
      snprintf(t, sizeof t, "\\u%04x", c);
      s += t;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

}  // namespace

const handover_state &last_handover() { return g_last; }
void clear_handover() { g_last = handover_state(); }

// Returns true when FN ended in a hand-over and false when it simply returned. The longjmp skips
// the destructors of the frames it leaves.
bool catch_handover(const std::function<void()> &fn) {
  jmp_buf here;
  // Kept so that calls can nest: both ways out put the outer catcher back, and no pointer to this
  // frame's jmp_buf remains.
  jmp_buf *saved = g_catch;
  g_catch = &here;
  if (setjmp(here) != 0) {
    g_catch = saved;
    return true;
  }
  fn();
  g_catch = saved;
  return false;
}

std::string handover_json(const handover_state &h) {
  std::string s = "{\n";
  s += "  \"entry\": " + std::to_string(h.entry) + ",\n";
  s += "  \"params\": " + std::to_string(h.params) + ",\n";
  s += "  \"cmdline\": " + quoted(h.cmdline) + ",\n";
  s += "  \"e820\": [";
  for (size_t i = 0; i < h.e820.size(); i++)
    s += std::string(i ? ", " : "") + "[" + std::to_string(h.e820[i].addr) + ", " +
         std::to_string(h.e820[i].size) + ", " + std::to_string(h.e820[i].type) + "]";
  s += "],\n";
  s += "  \"gdt_limit\": " + std::to_string(h.gdt_limit) + ",\n";
  s += "  \"gdt_base\": " + std::to_string(h.gdt_base) + ",\n";
  s += "  \"gdt\": \"" + hex(h.gdt) + "\",\n";
  s += "  \"idt_limit\": " + std::to_string(h.idt_limit) + ",\n";
  s += "  \"idt_base\": " + std::to_string(h.idt_base) + ",\n";
  s += "  \"live_pages\": " + std::to_string(h.live_pages) + ",\n";
  s += "  \"boot_services_exited\": " + std::string(h.boot_services_exited ? "true" : "false") +
       ",\n";
  s += "  \"zero_page\": \"" + hex(h.zero_page) + "\"\n}\n";
  return s;
}

}  // namespace emu

using namespace emu;

extern "C" void vesk_emu_linux_handover(uint32_t entry, void *params, const void *gdt_desc,
                                        const void *idt_desc) {
  record(entry, params, gdt_desc, idt_desc);
  // record() has already returned, so g_last is complete and no C++ object of this frame is
  // skipped by the jump.
  if (g_catch) longjmp(*g_catch, 1);
  world *w = current();
  if (w && !w->opts.handover_dump.empty()) {
    if (FILE *f = fopen(w->opts.handover_dump.c_str(), "w")) {
      fputs(handover_json(g_last).c_str(), f);
      fclose(f);
    }
  }
  fprintf(stderr, "vesk-emu: Linux hand-over to 0x%x\n", entry);
  if (w) w->handed_over = true;
  finish(0);
}
