// The Linux x86 boot protocol: boot parameter offsets, the e820 entry, and
// the platform's hand-over to a kernel's 32-bit entry point.
#pragma once

#include <vesk/types.h>

// Offsets into the boot parameters (the protocol's "zero page").
enum : uint32_t {
  VESK_LINUX_ORIG_X = 0x000,
  VESK_LINUX_ORIG_Y = 0x001,
  VESK_LINUX_EXT_MEM_K = 0x002,
  VESK_LINUX_ORIG_VIDEO_PAGE = 0x004,
  VESK_LINUX_ORIG_VIDEO_MODE = 0x006,
  VESK_LINUX_ORIG_VIDEO_COLS = 0x007,
  VESK_LINUX_ORIG_VIDEO_EGA_BX = 0x00a,
  VESK_LINUX_ORIG_VIDEO_LINES = 0x00e,
  VESK_LINUX_ORIG_VIDEO_ISVGA = 0x00f,
  VESK_LINUX_ORIG_VIDEO_POINTS = 0x010,
  VESK_LINUX_LFB_WIDTH = 0x012,
  VESK_LINUX_LFB_HEIGHT = 0x014,
  VESK_LINUX_LFB_DEPTH = 0x016,
  VESK_LINUX_LFB_BASE = 0x018,
  VESK_LINUX_LFB_SIZE = 0x01c,
  VESK_LINUX_CL_MAGIC = 0x020,
  VESK_LINUX_CL_OFFSET = 0x022,
  VESK_LINUX_LFB_LINE_LENGTH = 0x024,
  VESK_LINUX_RED_SIZE = 0x026,  // then red_pos, green_size/pos, blue_size/pos, rsvd_size/pos
  VESK_LINUX_EFI_SYSTAB_204 = 0x1b8,
  VESK_LINUX_EFI_SIGNATURE = 0x1c0,
  VESK_LINUX_EFI_SYSTAB = 0x1c4,  // 2.04/2.05: descriptor size
  VESK_LINUX_EFI_MEMDESC_SIZE = 0x1c8,
  VESK_LINUX_EFI_MEMDESC_VERSION = 0x1cc,
  VESK_LINUX_EFI_MEMMAP = 0x1d0,
  VESK_LINUX_EFI_MEMMAP_SIZE = 0x1d4,
  VESK_LINUX_ALT_MEM_K = 0x1e0,
  VESK_LINUX_E820_ENTRIES = 0x1e8,
  VESK_LINUX_SETUP_SECTS = 0x1f1,
  VESK_LINUX_VID_MODE = 0x1fa,
  VESK_LINUX_ROOT_DEV = 0x1fc,
  VESK_LINUX_BOOT_FLAG = 0x1fe,
  VESK_LINUX_HEADER = 0x202,
  VESK_LINUX_VERSION = 0x206,
  VESK_LINUX_TYPE_OF_LOADER = 0x210,
  VESK_LINUX_LOADFLAGS = 0x211,
  VESK_LINUX_CODE32_START = 0x214,
  VESK_LINUX_RAMDISK_IMAGE = 0x218,
  VESK_LINUX_RAMDISK_SIZE = 0x21c,
  VESK_LINUX_HEAP_END_PTR = 0x224,
  VESK_LINUX_CMD_LINE_PTR = 0x228,
  VESK_LINUX_INITRD_ADDR_MAX = 0x22c,
  VESK_LINUX_KERNEL_ALIGNMENT = 0x230,
  VESK_LINUX_RELOCATABLE = 0x234,
  VESK_LINUX_CMDLINE_SIZE = 0x238,
  VESK_LINUX_PREF_ADDRESS = 0x258,
  VESK_LINUX_INIT_SIZE = 0x260,
  VESK_LINUX_E820_MAP = 0x2d0,
};

#define VESK_LINUX_BOOT_FLAG_MAGIC 0xaa55
#define VESK_LINUX_HEADER_MAGIC 0x53726448  // "HdrS"
#define VESK_LINUX_CL_MAGIC_VALUE 0xa33f
#define VESK_LINUX_LOADER_TYPE 0x50
#define VESK_LINUX_FLAG_LOADED_HIGH 0x01
#define VESK_LINUX_FLAG_CAN_USE_HEAP 0x80
#define VESK_LINUX_E820_MAX 128
// The part of the image read before anything else is decided.
#define VESK_LINUX_HEADER_SIZE 0x230

struct vesk_e820_entry {
  uint64_t addr;
  uint64_t size;
  uint32_t type;
} VESK_PACKED;
static_assert(sizeof(vesk_e820_entry) == 20);

// A GDT or IDT register image for LGDT/LIDT.
struct vesk_descriptor_table {
  uint16_t limit;
  uint32_t base;
} VESK_PACKED;
static_assert(sizeof(vesk_descriptor_table) == 6);

// Register and unregister `linux` and `initrd` (no module record is kept).
VESK_EXPORT void vesk_linux_init(void);
VESK_EXPORT void vesk_linux_fini(void);

// Starts a kernel at its 32-bit entry as the boot protocol asks: interrupts
// off, GDT and IDT loaded, flat selectors 0x10 (code) and 0x18 (data),
// paging off, ESI = the boot parameters, EBX, EBP and EDI zero. Never returns.
VESK_EXPORT void vesk_linux_handover(uint32_t entry, void *params, const vesk_descriptor_table *gdt,
                                     const vesk_descriptor_table *idt) VESK_NORETURN;
