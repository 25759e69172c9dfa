// Internal state of the simulated firmware, shared by the service files.
#pragma once

#include <setjmp.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu.h"

namespace emu {

// A handle: a record of installed protocols. The kernel sees its address.
struct handle_rec {
  uint32_t magic;
  std::vector<std::pair<vesk_efi_guid_t, void *>> protocols;
};

bool guid_eq(const vesk_efi_guid_t &a, const vesk_efi_guid_t &b);
extern const vesk_efi_guid_t LOADED_IMAGE_GUID;
extern const vesk_efi_guid_t DEVICE_PATH_GUID;
extern const vesk_efi_guid_t BLOCK_IO_GUID;
extern const vesk_efi_guid_t DISK_IO_GUID;
extern const vesk_efi_guid_t CONSOLE_CONTROL_GUID;
extern const vesk_efi_guid_t SIMPLE_TEXT_INPUT_GUID;
extern const vesk_efi_guid_t SIMPLE_TEXT_OUTPUT_GUID;

// A memory map entry.
struct mem_block {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  bool allocated;  // handed out by AllocatePages (or by the firmware itself)
  bool firmware;   // the firmware's own (image, scripted non-free types)
  bool backed;     // mapped into the process by us
};

// A block device: a whole disk or a partition of one.
struct blockdev;
// The interfaces of one device; `self` pointers map back through `owner`.
struct blockdev_io {
  vesk_efi_block_io block_io;
  vesk_efi_disk_io disk_io;
  blockdev *owner;
};

struct blockdev {
  blockdev_io io;
  vesk_efi_block_io_media media;
  unsigned disk;       // index into world::disks
  uint64_t first;      // first block on the disk
  uint64_t blocks;     // number of blocks
  unsigned partition;  // 0 for the whole disk
  handle_rec *handle;
  std::vector<uint8_t> path;  // device path, end node included
};

struct disk_file {
  disk_spec conf;
  int fd = -1;
  uint32_t block_size = 512;
  uint64_t blocks = 0;
  uint64_t reads = 0;       // read requests that reached the disk
  uint64_t read_bytes = 0;  // and the bytes they asked for
  std::map<uint64_t, std::vector<uint8_t>> overlay;  // snapshot writes
  const uint8_t *map = nullptr;                      // the file mapped read-only, when it could be
  uint64_t map_size = 0;
  std::vector<uint8_t> memory;                       // an in-memory disk's blocks
};

struct world {
  options opts;
  std::vector<std::unique_ptr<handle_rec>> handles;

  // Memory.
  std::vector<mem_block> map;  // sorted, non-overlapping
  uint32_t map_key = 1;
  counters count = {};
  std::map<void *, size_t> pools;

  // Tables and protocols handed to the kernel.
  struct vesk_efi_system_table st = {};
  vesk_efi_boot_services bs = {};
  vesk_efi_runtime_services rt = {};
  std::vector<vesk_efi_char16_t> vendor;

  // Console.
  vesk_efi_simple_text_output_interface con_out = {};
  vesk_efi_simple_text_output_mode con_mode = {};
  vesk_efi_simple_input_interface con_in = {};
  vesk_efi_console_control_protocol console_control = {};
  vesk_efi_screen_mode screen_mode = VESK_EFI_SCREEN_GRAPHICS;
  handle_rec *console_handle = nullptr;
  std::string output;   // captured text
  std::string input;    // bytes read but not yet turned into keys
  size_t keys_pos = 0;  // next byte of opts.keys
  bool input_eof = false;
  int wait_for_key_event = 0;  // its address is the event

  // Disks.
  std::vector<std::unique_ptr<disk_file>> disks;
  std::vector<std::unique_ptr<blockdev>> devs;

  // Loaded image.
  handle_rec *image = nullptr;
  vesk_efi_loaded_image loaded_image = {};
  std::vector<uint8_t> image_file_path;
  uint64_t image_base = 0;
  uint64_t image_pages = 0;

  // Runtime.
  int64_t time_offset = 0;       // seconds added to the host clock by SetTime
  uint64_t fixed_origin_ns = 0;  // when the fixed time was set (see runtime.cc)

  // Run state.
  bool in_run = false;
  bool entered = false;  // vesk_efi_main has been called
  bool command_done = false;
  // Host time of the first prompt: start-up is over (for --stats).
  uint64_t first_prompt_ns = 0;
  // 1 when the last line read at a prompt failed (--keys' exit status).
  int last_line_status = 0;
  // -q with --keys: the prompt and the typed line are not shown; ending
  // once Enter was taken and its line break printed.
  bool hide_line = false;
  bool hide_line_ending = false;
  bool handed_over = false;  // the run ended in an operating system
  int script_disk = -1;      // index of the --script disk
  std::string script_text;   // its contents
  std::string script_config; // its kernel path, once asked for
  bool muted = false;        // --quiet before start-up is done
  std::string muted_output;  // what was held back meanwhile
  jmp_buf run_exit;
  int exit_status = 0;
};

// The current world; null before setup().
world *current();
// Ends the run with `status` (back to run(), or the process without one).
[[noreturn]] void finish(int status);

handle_rec *new_handle();
void install(handle_rec *h, const vesk_efi_guid_t &guid, void *iface);
handle_rec *find_handle(vesk_efi_handle_t h);

// Per-service set-up, called by setup() in this order.
bool memory_setup(world &w, std::string *error);
void memory_teardown(world &w);
void handles_setup(world &w);
void console_setup(world &w);
void console_teardown(world &w);
bool disks_setup(world &w, std::string *error);
void disks_teardown(world &w);
bool image_setup(world &w, std::string *error);
void runtime_setup(world &w);
void boot_setup(world &w);
void ports_setup(world &w);
// The display (UGA Draw, frame buffer, PCI display controller).
bool video_setup(world &w, std::string *error);
void video_teardown(world &w);
// A 32-bit PCI configuration register (address as written to port 0xcf8).
uint32_t pci_config_read32(uint32_t address);
// A write of SIZE bytes at byte OFFSET of the function ADDRESS names.
void pci_config_write(uint32_t address, unsigned offset, int size, uint32_t value);
// Registers of the display controller (bus 0, device 2).
uint32_t display_register(const world &w, unsigned reg);

// Legacy low memory, the ROM shadow registers (bytes 0x90 to 0x97 of the
// host bridge, index 0 to 7) and the firmware's configuration tables.
bool legacy_setup(world &w, std::string *error);
void legacy_teardown(world &w);
uint8_t rom_shadow_read(unsigned index);
void rom_shadow_write(unsigned index, uint8_t value);

// Memory services the other files use for the firmware's own needs.
bool memory_take(world &w, uint64_t pages, uint32_t type, bool firmware, uint64_t *address);
void memory_release(world &w, uint64_t address, uint64_t pages);

// Reads a whole host file.
bool read_text_file(const std::string &path, std::string *out);
// Console output (captured, held back while quiet, or written to stdout).
void console_emit(world &w, const std::string &text);

// WaitForEvent on WaitForKey: true once a key is waiting (ends the run at
// the end of input).
bool console_wait_for_key(world &w);
// Host monotonic time in nanoseconds (never virtual).
uint64_t host_ns();
// Exit status for the end of input: the last command's result.
int last_command_status();

// Virtual time (deterministic mode) in nanoseconds, and Stall's sleep.
uint64_t virtual_ns();
void advance_virtual_ns(uint64_t ns);
void sleep_us(uint64_t us);

// Device paths.
std::vector<uint8_t> dp_end();
void dp_append(std::vector<uint8_t> *path, const std::vector<uint8_t> &node);
std::vector<uint8_t> dp_strip_end(const std::vector<uint8_t> &path);
std::vector<uint8_t> dp_node(uint8_t type, uint8_t subtype, const void *data, size_t len);
std::vector<uint8_t> dp_file_path(const std::string &path);

// Partition scan of a whole disk; adds child handles.
void partitions_scan(world &w, blockdev *disk);
blockdev *add_blockdev(world &w, unsigned disk, uint64_t first, uint64_t blocks, unsigned partition,
                       const std::vector<uint8_t> &path, bool logical);
// Reads whole-disk blocks for the firmware's own use (no counting, no bad
// sectors): false on I/O failure.
bool disk_read_raw(world &w, unsigned disk, uint64_t block, uint64_t count, void *buf);

}  // namespace emu
