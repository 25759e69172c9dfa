// vesk-emu: a UEFI firmware simulated inside a 32-bit Linux process.
//
// The simulator builds a system table of its own (boot and runtime services,
// console, disks with their partitions, the loaded image of the boot image)
// and calls the kernel's entry point vesk_efi_main with it. The kernel runs
// unchanged, linked into the same process; "physical" memory is real memory
// mapped at the addresses the firmware hands out.
//
// Use from a test:
//
//   emu::options o;
//   o.disks.push_back({"/tmp/disk.img", emu::disk_kind::HARD_DISK});
//   std::string err;
//   ASSERT_TRUE(emu::setup(o, &err)) << err;
//   vesk_efi_system_table *st = emu::system_table();
//   ... call st->boot_services->... or emu::run() ...
//   emu::teardown();
//
// One world exists at a time (firmware services carry no context pointer).
// setup() after setup() tears the old world down first.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vesk/efi/api.h>

#include <string>
#include <vector>

#include "image_services.h"

namespace emu {

enum class disk_kind { HARD_DISK, CDROM };

// What writes do to the image file.
enum class disk_mode {
  READ_WRITE,  // write through to the file
  SNAPSHOT,    // keep written blocks in memory; the file is never changed
  READ_ONLY,   // media reports ReadOnly; writes fail with WRITE_PROTECTED
};

// Reads that touch any block of [first, last] (in the device's own blocks:
// 512 bytes for hard disks, 2048 for CD-ROMs) fail with DEVICE_ERROR.
struct bad_range {
  uint64_t first;
  uint64_t last;
};

struct disk_spec {
  std::string path;
  disk_kind kind = disk_kind::HARD_DISK;
  disk_mode mode = disk_mode::SNAPSHOT;  // CD-ROMs are always read-only
  std::vector<bad_range> bad;
};

// One descriptor of a scripted memory map. Only conventional ranges (type
// 7) are handed out; every type appears in GetMemoryMap as given.
struct mem_range {
  uint32_t type;
  uint64_t start;  // page aligned
  uint64_t pages;
};

// Where the boot image was loaded from: DeviceHandle and FilePath of its
// Loaded Image protocol. disk indexes `options::disks`; partition 0 is the
// whole disk; path uses "/" or "\" and becomes a file-path node with "\".
// Unset: no device handle and an empty file path.
struct boot_spec {
  bool set = false;
  unsigned disk = 0;
  unsigned partition = 0;
  std::string path = "/EFI/BOOT/BOOTIA32.EFI";
};

enum class time_source { HOST, FIXED };

// A PCI function answering in configuration space (--pci-device).
struct pci_function {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  uint32_t id = 0;          // device id << 16 | vendor id
  uint32_t class_code = 0;  // class << 16 | subclass << 8 | programming interface
  uint32_t bars[6] = {};
};

struct options {
  // Disks in order; their index is the one --boot and the counters use.
  // The command line's --disk defaults to READ_WRITE; disk_spec's default
  // (SNAPSHOT) keeps test images unchanged.
  std::vector<disk_spec> disks;
  // Partition child handles of a logical partition nest under the handle of
  // its extended partition (as OVMF does); false gives flat children.
  bool nested_partitions = true;
  // Print the disks' read counters and the time after start-up at the end.
  bool stats = false;

  // Empty: the default map (see memory.cc). Otherwise exactly these ranges.
  std::vector<mem_range> memmap;
  // Stride GetMemoryMap reports and uses; at least 40.
  uint32_t descriptor_size = 48;

  // No real sleeping, a virtual TSC advancing a fixed step per read, a PIT
  // that completes after a fixed number of polls: repeatable runs.
  bool deterministic = false;
  bool no_cpuid = false;
  bool no_tsc = false;

  // FIXED (and deterministic runs) start the clock at fixed_time; it then
  // runs with elapsed host time, or with virtual time when deterministic.
  time_source time = time_source::HOST;
  vesk_efi_time fixed_time = {2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  bool get_time_fails = false;

  // Console.
  bool console_control = true;  // offer the Console Control protocol
  bool query_mode_fails = false;
  uint32_t columns = 80;
  uint32_t rows = 25;
  // Collect ConOut text (UTF-8) in memory instead of writing it to stdout.
  bool capture_output = false;
  // Keystrokes served by ConIn instead of stdin (C-style escapes already
  // decoded; ESC sequences are translated as from a terminal).
  bool has_keys = false;
  std::string keys;

  // The boot image whose PE headers and "mods" section are placed in
  // memory. Empty: no image (ImageBase points at an empty PE header).
  std::string image_path;
  boot_spec boot;

  // Display: UGA Draw paints into a frame buffer in the prefetchable window
  // of a PCI display controller (bus 0, device 2, beside a host bridge at
  // device 0); fb_offset from the window's start, fb_stride bytes per line.
  // Without `display` no PCI function answers.
  bool uga = false;
  bool display = false;
  bool fb_bar64 = false;
  uint32_t fb_width = 1024;
  uint32_t fb_height = 768;
  uint32_t fb_stride = 4096;
  uint32_t fb_offset = 0x20000;
  // Further PCI functions; one at 0:0.0 stands in for the host bridge.
  std::vector<pci_function> pci;
  // The configuration table lists an ACPI 2.0 RSDP and an SMBIOS entry
  // point (see legacy.cc); false gives an empty table.
  bool firmware_tables = true;
  // A Linux hand-over is written here (JSON, see linux_boot.h); the run
  // then ends with status 0.
  std::string handover_dump;

  // Run line by line as the reader loop runs typed lines, through the
  // current parser, when the first prompt is due; then the run ends with 0
  // when the last line succeeded, else 1. A run that ends before (a fatal
  // error, a reset) ends with 1.
  bool has_command = false;
  std::string command;
  // A configuration run instead of "vesk.cfg" under `prefix`: the kernel
  // reads it from an extra read-only disk after the others (see --help).
  bool has_script = false;
  std::string script_path;
  // At the end of the run, the kernel heap's blocks in use on stderr.
  bool heap_stats = false;
  // No banner or start-up text: console output begins where the
  // configuration (or -c) starts; line ends are plain "\n".
  bool quiet = false;

  // LoadImage/StartImage/UnloadImage (image_services.h).
  image_options images;
};

// Command line of the vesk-emu binary. Returns false with a message in
// *error on bad usage; sets *help when --help was given.
bool parse_args(int argc, char **argv, options *out, bool *help, std::string *error);
// Text of --help.
std::string usage(const char *program);
// Decodes C-style escapes (\n \r \t \e \\ \xHH \NNN).
std::string unescape(const std::string &text);
// Reads a memory map script: one "TYPE START PAGES" line per descriptor,
// numbers in C notation, TYPE a number or a name (conventional, reserved,
// loader_code, loader_data, boot_code, boot_data, runtime_code,
// runtime_data, acpi_reclaim, acpi_nvs, mmio, unusable), # comments.
bool parse_memmap(const std::string &text, std::vector<mem_range> *out, std::string *error);

// Builds the firmware world: memory, handles, protocols, disks. False with a
// message when an image or disk cannot be opened or the map is invalid.
bool setup(const options &opts, std::string *error);
// Unmaps all memory, closes disks, restores the terminal.
void teardown();
bool is_set_up();

// (Elaborated: <vesk/efi/efi.h> declares a variable of the same name.)
struct vesk_efi_system_table *system_table();
vesk_efi_handle_t image_handle();
// Every handle in creation order.
std::vector<vesk_efi_handle_t> handles();
// Handle of a disk (index into options::disks) or of its partition (1-based
// in the order the firmware numbers them; 0 = the whole disk); null if none.
vesk_efi_handle_t disk_handle(unsigned disk, unsigned partition = 0);
// Protocol interface of a handle, or null (no open is counted).
void *protocol_of(vesk_efi_handle_t handle, const vesk_efi_guid_t &guid);
// A device path as text, e.g. "PciRoot(0x0)/Pci(0x1,0x1)/Sata(0x0,0x0,0x0)/
// HD(1,MBR,0x12345678,0x800,0x800)/\EFI\BOOT\BOOTIA32.EFI".
std::string device_path_text(const vesk_efi_device_path_t *dp);

// A live page block handed out by AllocatePages.
struct allocation {
  uint64_t address;
  uint64_t pages;
  uint32_t type;
};

struct counters {
  uint64_t pages_allocated;  // AllocatePages calls that succeeded
  uint64_t pages_freed;      // FreePages calls that succeeded
  uint64_t live_page_blocks;
  uint64_t live_pages;       // pages in those blocks
  uint64_t pool_live;        // AllocatePool blocks not yet freed
  uint64_t protocol_opens;   // OpenProtocol/HandleProtocol calls that succeeded
  uint64_t protocol_closes;  // CloseProtocol calls that succeeded
  uint32_t map_key;          // key the next GetMemoryMap returns
  uint64_t stall_us;         // microseconds asked of Stall
  bool boot_services_exited;
};
counters get_counters();
std::vector<allocation> live_allocations();
// The current memory map as GetMemoryMap would describe it.
std::vector<mem_range> memory_map();
// Block reads (Block I/O and Disk I/O, per request) that reached a disk.
uint64_t disk_reads(unsigned disk);
// Bytes those reads asked for.
uint64_t disk_read_bytes(unsigned disk);
// ConOut text collected with capture_output.
const std::string &console_output();
void clear_console_output();
// ConOut Mode record (cursor, attribute) for tests.
const vesk_efi_simple_text_output_mode &console_mode();
// Console Control's screen mode: 0 text, 1 graphics (the start-up mode).
int console_screen_mode();

// Legacy low memory. Addresses below 1 MiB that no conventional range of
// the memory map covers (the BIOS data area, the EBDA, the ROM window at
// 0xc0000-0xfffff) are served by a block of the simulator's own: this is
// where the kernel's vesk_phys_ptr points them. Elsewhere the address is
// its own pointer. The ROM window takes writes only where the host
// bridge's shadow registers (0x90-0x96, read/write enable bits as on Intel
// chipsets) open it; a write elsewhere faults, as a test should notice.
void *phys_ptr(uint64_t address);
// Writes legacy memory whatever the shadow registers say (test set-up).
void legacy_write(uint64_t address, const void *data, size_t len);
// Shadow register 0x90 + INDEX (0-7) of the host bridge.
uint8_t rom_shadow(unsigned index);
// The tables the configuration table lists (0 without firmware_tables).
uint32_t acpi20_table();
uint32_t smbios_table();
// The kernel heap's blocks in use (headers included) and its free bytes.
struct heap_usage {
  size_t blocks = 0;
  size_t bytes = 0;
  size_t free_bytes = 0;
};
heap_usage kernel_heap_usage();

// Calls vesk_efi_main(image handle, system table). Returns the exit status
// of the run: Exit (0 for status 0, else 1), ResetSystem (0 for shutdown or
// a reset with status 0, else 1), the end of -c (0 when the last command
// succeeded), the end of key input while the kernel waits for a key (the
// `?` variable: 0 when unset or "0", else 1), or, when the entry point
// returns, 0 for EFI_SUCCESS and 1 otherwise.
// The kernel's start-up takes the firmware's memory as its heap and makes
// the console its terminal; in tests, run it in a child process (a death
// test) so that the test process keeps its own heap.
int run();

}  // namespace emu
