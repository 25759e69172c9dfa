// Loads an x86 bzImage and its initrd through the Linux boot protocol's
// 32-bit entry, and starts it after the firmware's boot services end.
#include <vesk/command.h>
#include <vesk/cpp/bytes.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>
#include <vesk/fs.h>
#include <vesk/linux.h>
#include <vesk/loader.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/mmap.h>
#include <vesk/term.h>

#include "linux_args.h"
#include "linux_video.h"

namespace {

constexpr uint32_t PAGE_SIZE = 4096;
constexpr uint64_t PROT_MODE_ADDR = 0x100000;
constexpr uint64_t REAL_MODE_TOP = 0x90000;
constexpr uint32_t CMDLINE_OFFSET = 0x1000;
constexpr uint32_t CMDLINE_SIZE = 0x1000;
constexpr uint32_t MMAP_OFFSET = 0x2000;
constexpr uint64_t INITRD_MARGIN = 0x10000;

// The one kernel this module can hold.
constinit uint8_t *real_mode_mem = nullptr;
constinit uint32_t real_mode_pages = 0;
constinit uint8_t *prot_mode_mem = nullptr;
constinit uint32_t prot_mode_pages = 0;
constinit uint8_t *initrd_mem = nullptr;
constinit uint32_t initrd_pages = 0;
constinit uint8_t *mmap_buf = nullptr;
// Pages for the e820 sweep, which runs after the heap is given back.
constinit uint8_t *work_mem = nullptr;
constinit uint32_t work_pages = 0;
constinit uint64_t linux_mem_size = 0;
constinit int loaded = 0;
constinit vesk_dl *my_mod = nullptr;

// Null, null, flat 4 GiB code at 0x10, flat 4 GiB data at 0x18.
constinit uint64_t gdt[4] = {0, 0, 0x00cf9a000000ffffull, 0x00cf92000000ffffull};
constinit vesk_descriptor_table gdt_desc = {sizeof gdt - 1, 0};
constinit vesk_descriptor_table idt_desc = {0, 0};

constinit vesk_command *cmd_linux = nullptr;
constinit vesk_command *cmd_initrd = nullptr;

uint64_t address_of(const void *p) { return reinterpret_cast<vesk_addr_t>(p); }
uint32_t pages_for(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + PAGE_SIZE - 1) / PAGE_SIZE);
}

// Little-endian fields of the boot parameters.
uint8_t *params() { return real_mode_mem; }
void put8(uint32_t off, uint8_t v) { params()[off] = v; }
void put16(uint32_t off, uint16_t v) { vesk_memmove(params() + off, &v, sizeof v); }
void put32(uint32_t off, uint32_t v) { vesk_memmove(params() + off, &v, sizeof v); }
uint16_t get16(uint32_t off) {
  uint16_t v;
  vesk_memmove(&v, params() + off, sizeof v);
  return v;
}
uint32_t get32(uint32_t off) {
  uint32_t v;
  vesk_memmove(&v, params() + off, sizeof v);
  return v;
}

void free_block(uint8_t **mem, uint32_t *pages) {
  if (*mem) vesk_efi_free_pages(address_of(*mem), *pages);
  *mem = nullptr;
  *pages = 0;
}

void release_pages() {
  free_block(&initrd_mem, &initrd_pages);
  free_block(&work_mem, &work_pages);
  free_block(&prot_mode_mem, &prot_mode_pages);
  free_block(&real_mode_mem, &real_mode_pages);
  mmap_buf = nullptr;
}

// Reads of the firmware map that find it grown since its size was asked
// (each page allocation may split a block) before giving up.
constexpr int MAP_READ_TRIES = 4;

// The firmware map's size now, with a page of room for growth, in whole
// pages. Every allocation (ours, badram's, the firmware's own) may grow the
// map, so it is asked for each time the map is read.
vesk_size_t map_size_now() {
  vesk_efi_uintn_t size = 0, desc_size = 0;
  if (vesk_efi_get_memory_map(&size, nullptr, nullptr, &desc_size, nullptr) < 0)
    vesk_fatal("cannot get memory map");
  return (size + 2 * PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
}

// Calls HOOK with each descriptor of the firmware map as it is now, read
// into a heap buffer of the size it needs, until HOOK returns true. False
// with the heap's error when there is no buffer.
template <typename F>
bool walk_map(F hook) {
  for (int attempt = 0; attempt < MAP_READ_TRIES; attempt++) {
    vesk_size_t size = map_size_now();
    void *buf = vesk_malloc(size);
    if (!buf) return false;
    vesk::scope_guard free_buf([&] { vesk_free(buf); });
    vesk_efi_uintn_t got = size, desc_size = 0;
    int r = vesk_efi_get_memory_map(&got, static_cast<vesk_efi_memory_descriptor *>(buf), nullptr,
                                    &desc_size, nullptr);
    if (r == 0) continue;
    if (r < 0 || desc_size < sizeof(vesk_efi_memory_descriptor)) break;
    for (vesk_efi_uintn_t off = 0; desc_size <= got - off; off += desc_size) {
      vesk_efi_memory_descriptor d;
      vesk_memmove(&d, static_cast<uint8_t *>(buf) + off, sizeof d);
      if (hook(d)) break;
    }
    return true;
  }
  vesk_fatal("cannot get memory map");
}

// Makes *MEM (*PAGES pages) hold at least BYTES, taking fresh pages below
// 4 GiB when it does not; false when the firmware has none.
bool ensure_pages(uint8_t **mem, uint32_t *pages, vesk_size_t bytes) {
  if (*mem && static_cast<uint64_t>(*pages) * PAGE_SIZE >= bytes) return true;
  free_block(mem, pages);
  uint32_t want = pages_for(bytes);
  *mem = static_cast<uint8_t *>(vesk_efi_allocate_pages(0, want));
  if (!*mem) return false;
  *pages = want;
  return true;
}

// Takes the real-mode area as high as possible below 0x90000.
bool allocate_real_mode() {
  uint64_t area = static_cast<uint64_t>(real_mode_pages) * PAGE_SIZE;
  bool read = walk_map([&](const vesk_efi_memory_descriptor &d) {
    if (d.type != VESK_EFI_CONVENTIONAL_MEMORY || d.physical_start >= (1ull << 32) ||
        d.physical_start > REAL_MODE_TOP || d.num_pages < real_mode_pages)
      return false;
    uint64_t top = d.physical_start + d.num_pages * PAGE_SIZE;
    if (top > REAL_MODE_TOP) {
      top = REAL_MODE_TOP;
      vesk_dprintf("linux", "physical_start = %x, physical_end = %x\n",
                   static_cast<unsigned>(d.physical_start), static_cast<unsigned>(top));
    }
    // The area must also lie inside this block once its top is cut.
    if (top < d.physical_start + area) return false;
    uint64_t candidate = top - area;
    if (candidate <= 0xffff) return false;
    vesk_dprintf("linux", "trying to allocate %u pages at %lx\n", real_mode_pages,
                 static_cast<unsigned long>(candidate));
    real_mode_mem = static_cast<uint8_t *>(vesk_efi_allocate_pages(candidate, real_mode_pages));
    if (!real_mode_mem) vesk_fatal("cannot allocate pages");
    return true;
  });
  if (!read) return false;
  if (!real_mode_mem) {
    real_mode_pages = 0;
    vesk_error(VESK_ERR_OUT_OF_MEMORY, "cannot allocate real mode pages");
    return false;
  }
  return true;
}

// A relocatable kernel whose protected-mode part does not fit at 1 MiB
// (firmware keeps its own data at 8 MiB on some machines) goes to the
// lowest place aligned as it asks, from its preferred address on, with room
// for its whole decompression buffer (init_size). Its entry moves along.
bool allocate_relocated(const vesk::bytes &h, uint32_t prot_size, uint32_t *code32_start) {
  uint16_t version = 0;
  uint8_t relocatable = 0;
  uint32_t align = 0, init_size = 0;
  uint64_t pref = 0;
  h.read(VESK_LINUX_VERSION, version);
  h.read(VESK_LINUX_RELOCATABLE, relocatable);
  h.read(VESK_LINUX_KERNEL_ALIGNMENT, align);
  if (version < 0x0205 || !relocatable || align < PAGE_SIZE || (align & (align - 1))) return false;
  if (version >= 0x020a) {
    h.read(VESK_LINUX_PREF_ADDRESS, pref);
    h.read(VESK_LINUX_INIT_SIZE, init_size);
  }
  uint64_t size = init_size > prot_size ? init_size : prot_size;
  uint32_t pages = pages_for(size);

  auto lowest_from = [&](uint64_t floor) {
    uint64_t best = 0;
    walk_map([&](const vesk_efi_memory_descriptor &d) {
      if (d.type != VESK_EFI_CONVENTIONAL_MEMORY) return false;
      uint64_t start = d.physical_start < floor ? floor : d.physical_start;
      start = (start + align - 1) & ~static_cast<uint64_t>(align - 1);
      uint64_t end = d.physical_start + d.num_pages * PAGE_SIZE;
      if (start + static_cast<uint64_t>(pages) * PAGE_SIZE > end ||
          start + static_cast<uint64_t>(pages) * PAGE_SIZE > (1ull << 32))
        return false;
      if (best == 0 || start < best) best = start;
      return false;
    });
    return best;
  };
  uint64_t at = pref >= PROT_MODE_ADDR ? lowest_from(pref) : 0;
  if (at == 0) at = lowest_from(PROT_MODE_ADDR);
  if (at == 0) return false;
  prot_mode_mem = static_cast<uint8_t *>(vesk_efi_allocate_pages(at, pages));
  if (!prot_mode_mem) vesk_fatal("cannot allocate pages");
  prot_mode_pages = pages;
  *code32_start = static_cast<uint32_t>(at);
  vesk_dprintf("linux", "relocated to %lx, %x pages\n", static_cast<unsigned long>(at), pages);
  return true;
}

vesk_err_t linux_unload() {
  release_pages();
  if (my_mod) vesk_dl_unref(my_mod);
  loaded = 0;
  return VESK_ERR_NONE;
}

[[noreturn]] void fatal_after_fini(const char *message) { vesk_fatal("%s", message); }

// Runs after vesk_machine_fini: the heap and the console are gone, only
// this module's pages and static data are used from here on.
//
// The firmware map may have grown since `linux` (a later `badram`, the
// firmware's own allocations): the sweep's work pages and the buffer of the
// map handed over are sized again here, from pages taken afresh when the
// ones held are too small.
vesk_err_t linux_boot() {
  auto *e820 = reinterpret_cast<vesk_e820_entry *>(real_mode_mem + VESK_LINUX_E820_MAP);
  uint32_t entries = 0;
  auto add_region = [&](uint64_t start, uint64_t size, uint32_t type) {
        if (type < 1 || type > 5) type = 2;
        if (entries == VESK_LINUX_E820_MAX) fatal_after_fini("Too many e820 memory map entries");
        vesk_e820_entry *last = entries ? &e820[entries - 1] : nullptr;
        if (last && last->addr + last->size == start && last->type == type) {
          last->size += size;
        } else {
          e820[entries].addr = start;
          e820[entries].size = size;
          e820[entries].type = type;
          entries++;
        }
        return 0;
  };
  for (int attempt = 0;; attempt++) {
    if (attempt == MAP_READ_TRIES ||
        !ensure_pages(&work_mem, &work_pages, vesk_mmap_work_size(map_size_now())))
      fatal_after_fini("cannot get memory map");
    entries = 0;
    if (vesk_mmap_iterate_in(work_mem, work_pages * PAGE_SIZE, add_region) == VESK_ERR_NONE) break;
  }
  put32(VESK_LINUX_E820_ENTRIES, entries);

  // The map handed over: in the real-mode area when it fits, else in the
  // sweep's pages, which are free again now.
  uint8_t *map = mmap_buf;
  vesk_size_t room = real_mode_pages * PAGE_SIZE - MMAP_OFFSET;
  vesk_efi_uintn_t map_size, map_key, desc_size;
  uint32_t desc_version;
  for (int attempt = 0;; attempt++) {
    map_size = room;
    int r = vesk_efi_get_memory_map(&map_size, reinterpret_cast<vesk_efi_memory_descriptor *>(map),
                                    &map_key, &desc_size, &desc_version);
    if (r == 1) break;
    if (r < 0 || attempt == MAP_READ_TRIES ||
        !ensure_pages(&work_mem, &work_pages, map_size + PAGE_SIZE))
      fatal_after_fini("cannot get memory map");
    map = work_mem;
    room = work_pages * PAGE_SIZE;
  }
  if (!vesk_efi_exit_boot_services(map_key)) fatal_after_fini("cannot exit boot services");

  uint16_t version = get16(VESK_LINUX_VERSION);
  if (version >= 0x0206) {
    put32(VESK_LINUX_EFI_MEMDESC_SIZE, desc_size);
    put32(VESK_LINUX_EFI_MEMDESC_VERSION, desc_version);
    put32(VESK_LINUX_EFI_MEMMAP, static_cast<uint32_t>(address_of(map)));
    put32(VESK_LINUX_EFI_MEMMAP_SIZE, map_size);
  } else if (version >= 0x0204) {
    put32(0x1c4, desc_size);
    put32(0x1c8, desc_version);
    put32(0x1cc, map_size);
    put32(VESK_LINUX_EFI_MEMMAP, static_cast<uint32_t>(address_of(map)));
  }

  gdt_desc.base = static_cast<uint32_t>(address_of(gdt));
  vesk_linux_handover(get32(VESK_LINUX_CODE32_START), real_mode_mem, &gdt_desc, &idt_desc);
}

vesk_err_t fail_read(vesk_err_t code, const char *message) {
  return vesk_error(code, "%s", message);
}

// Everything of loading a kernel after the module reference is taken.
vesk_err_t load_kernel(int argc, char **argv) {
  if (argc == 0) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no kernel specified");

  vesk::file_guard file(vesk_file_open(argv[0]));
  if (!file) return vesk_errno;

  // The header, then the rest of the first 0x400 bytes (the setup header's tail).
  uint8_t header[0x400];
  if (vesk_file_read(file.get(), header, VESK_LINUX_HEADER_SIZE) !=
      static_cast<vesk_ssize_t>(VESK_LINUX_HEADER_SIZE))
    return fail_read(VESK_ERR_READ_ERROR, "cannot read the linux header");
  vesk::bytes h(header, sizeof header);
  uint16_t boot_flag = 0, version = 0;
  uint32_t magic = 0;
  uint8_t setup_sects = 0, loadflags = 0;
  h.read(VESK_LINUX_BOOT_FLAG, boot_flag);
  h.read(VESK_LINUX_SETUP_SECTS, setup_sects);
  h.read(VESK_LINUX_HEADER, magic);
  h.read(VESK_LINUX_VERSION, version);
  h.read(VESK_LINUX_LOADFLAGS, loadflags);
  if (boot_flag != VESK_LINUX_BOOT_FLAG_MAGIC)
    return vesk_error(VESK_ERR_BAD_OS, "invalid magic number");
  if (setup_sects > 64) return vesk_error(VESK_ERR_BAD_OS, "too many setup sectors");
  if (magic != VESK_LINUX_HEADER_MAGIC || version <= 0x0202)
    return vesk_error(VESK_ERR_BAD_OS, "too old version");
  if (!(loadflags & VESK_LINUX_FLAG_LOADED_HIGH))
    return vesk_error(VESK_ERR_BAD_OS, "zImage is not supported");

  uint32_t real_size = (setup_sects ? setup_sects : 4) * 512u;
  uint64_t file_size = vesk_file_size(file.get());
  // A header alone, or a file cut inside its setup code, is no kernel.
  if (file_size <= real_size + 512u || file_size - real_size - 512u >= 0x80000000u)
    return vesk_error(VESK_ERR_BAD_OS, "invalid kernel size");
  uint32_t prot_size = static_cast<uint32_t>(file_size - real_size - 512u);
  constexpr vesk_size_t REST = sizeof header - VESK_LINUX_HEADER_SIZE;
  if (vesk_file_read(file.get(), header + VESK_LINUX_HEADER_SIZE, REST) !=
      static_cast<vesk_ssize_t>(REST))
    return fail_read(VESK_ERR_FILE_READ_ERROR, "Couldn't read file");

  // The new kernel needs the same 1 MiB place: the held one goes first,
  // through the framework, so its boot function goes with its pages.
  if (loaded) vesk_loader_unset();

  vesk_size_t map_size = map_size_now();
  prot_mode_pages = pages_for(prot_size);
  real_mode_pages = (map_size + MMAP_OFFSET) / PAGE_SIZE;
  vesk_dprintf("linux", "real_size = %x, prot_size = %x, mmap_size = %x\n", MMAP_OFFSET,
               prot_mode_pages * PAGE_SIZE, map_size);

  if (!allocate_real_mode()) return vesk_errno;
  mmap_buf = real_mode_mem + MMAP_OFFSET;
  prot_mode_mem = static_cast<uint8_t *>(vesk_efi_allocate_pages(PROT_MODE_ADDR, prot_mode_pages));
  uint32_t code32_start = 0;
  h.read(VESK_LINUX_CODE32_START, code32_start);
  if (!prot_mode_mem && !allocate_relocated(h, prot_size, &code32_start)) {
    prot_mode_pages = 0;
    return vesk_error(VESK_ERR_OUT_OF_MEMORY, "cannot allocate protected mode pages");
  }
  vesk_dprintf("linux",
               "real_mode_mem = %lx, real_mode_pages = %x, prot_mode_mem = %lx, "
               "prot_mode_pages = %x\n",
               static_cast<unsigned long>(address_of(real_mode_mem)), real_mode_pages,
               static_cast<unsigned long>(address_of(prot_mode_mem)), prot_mode_pages);
  work_pages = pages_for(vesk_mmap_work_size(map_size));
  work_mem = static_cast<uint8_t *>(vesk_efi_allocate_pages(0, work_pages));
  if (!work_mem) {
    work_pages = 0;
    return vesk_error(VESK_ERR_OUT_OF_MEMORY, "cannot allocate memory map pages");
  }

  vesk_memset(real_mode_mem, 0, MMAP_OFFSET);
  vesk_memmove(real_mode_mem + VESK_LINUX_SETUP_SECTS, header + VESK_LINUX_SETUP_SECTS,
               sizeof header - VESK_LINUX_SETUP_SECTS);
  put16(VESK_LINUX_BOOT_FLAG, 0);

  put32(VESK_LINUX_CODE32_START, code32_start);
  put8(VESK_LINUX_TYPE_OF_LOADER, VESK_LINUX_LOADER_TYPE);
  put16(VESK_LINUX_CL_MAGIC, VESK_LINUX_CL_MAGIC_VALUE);
  put16(VESK_LINUX_CL_OFFSET, CMDLINE_OFFSET);
  put8(VESK_LINUX_LOADFLAGS, loadflags | VESK_LINUX_FLAG_CAN_USE_HEAP);
  put32(VESK_LINUX_RAMDISK_IMAGE, 0);
  put32(VESK_LINUX_RAMDISK_SIZE, 0);
  put32(VESK_LINUX_CMD_LINE_PTR, static_cast<uint32_t>(address_of(real_mode_mem + CMDLINE_OFFSET)));
  put16(VESK_LINUX_HEAP_END_PTR, 0x8e00);
  put16(VESK_LINUX_EXT_MEM_K, 0x8000);
  put32(VESK_LINUX_ALT_MEM_K, 0x8000);
  uint16_t xy = vesk_getxy(), wh = vesk_getwh();
  put8(VESK_LINUX_ORIG_X, static_cast<uint8_t>(xy >> 8));
  put8(VESK_LINUX_ORIG_Y, static_cast<uint8_t>(xy));
  put16(VESK_LINUX_ORIG_VIDEO_PAGE, 0);
  vesk_efi_simple_text_output_interface *con_out = vesk_efi_system_table->con_out;
  put8(VESK_LINUX_ORIG_VIDEO_MODE,
       con_out && con_out->mode ? static_cast<uint8_t>(con_out->mode->mode) : 0);
  put8(VESK_LINUX_ORIG_VIDEO_COLS, static_cast<uint8_t>(wh >> 8));
  put16(VESK_LINUX_ORIG_VIDEO_EGA_BX, 0);
  put8(VESK_LINUX_ORIG_VIDEO_LINES, static_cast<uint8_t>(wh));
  put8(VESK_LINUX_ORIG_VIDEO_ISVGA, 0);
  put16(VESK_LINUX_ORIG_VIDEO_POINTS, 16);
  uint32_t systab = static_cast<uint32_t>(address_of(vesk_efi_system_table));
  if (version >= 0x0206) {
    vesk_memmove(real_mode_mem + VESK_LINUX_EFI_SIGNATURE, "EL32", 4);
    put32(VESK_LINUX_EFI_SYSTAB, systab);
  } else if (version >= 0x0204) {
    vesk_memmove(real_mode_mem + VESK_LINUX_EFI_SIGNATURE, "EFIL", 4);
    put32(VESK_LINUX_EFI_SYSTAB_204, systab);
  }

  vesk_file_seek(file.get(), real_size + 512u);
  vesk_printf("   [Linux-bzImage, setup=0x%x, size=0x%x]\n", real_size, prot_size);

  linux_video_probe(real_mode_mem);

  linux_mem_size = 0;
  for (int i = 1; i < argc; i++) {
    if (vesk_strncmp(argv[i], "mem=", 4) == 0) linux_mem_size = parse_mem(argv[i] + 4);
    if (vesk_strncmp(argv[i], "video=efifb", 11) == 0 && params()[VESK_LINUX_ORIG_VIDEO_ISVGA])
      put8(VESK_LINUX_ORIG_VIDEO_ISVGA, 0x70);
  }
  // The kernel copies no more than its own limit (the NUL not counted):
  // cmdline_size from protocol 2.06 on, 255 bytes before.
  uint32_t limit = 255;
  if (version >= 0x0206) h.read(VESK_LINUX_CMDLINE_SIZE, limit);
  build_command_line(reinterpret_cast<char *>(real_mode_mem + CMDLINE_OFFSET),
                     limit < CMDLINE_SIZE ? limit + 1 : CMDLINE_SIZE, argc, argv);

  if (vesk_file_read(file.get(), prot_mode_mem, prot_size) != static_cast<vesk_ssize_t>(prot_size))
    return fail_read(VESK_ERR_FILE_READ_ERROR, "Couldn't read file");

  vesk_dprintf("linux", "code32_start = %x, idt_desc = %lx, gdt_desc = %lx\n",
               get32(VESK_LINUX_CODE32_START), static_cast<unsigned long>(address_of(&idt_desc)),
               static_cast<unsigned long>(address_of(&gdt_desc)));
  vesk_dprintf("linux", "idt = %x:%lx, gdt = %x:%lx\n", idt_desc.limit,
               static_cast<unsigned long>(idt_desc.base), gdt_desc.limit,
               static_cast<unsigned long>(address_of(gdt)));
  return VESK_ERR_NONE;
}

vesk_err_t linux_command(vesk_command *, int argc, char **argv) {
  if (my_mod) vesk_dl_ref(my_mod);
  vesk_err_t err = load_kernel(argc, argv);
  if (err == VESK_ERR_NONE) {
    vesk_loader_set(linux_boot, linux_unload, 1);
    loaded = 1;
    return VESK_ERR_NONE;
  }
  // Pages are held here only by this attempt: the earlier kernel was
  // released before the first allocation.
  if (!loaded) release_pages();
  if (my_mod) vesk_dl_unref(my_mod);
  return err;
}

// The files of one `initrd' command, opened; closed with it.
class initrd_files {
 public:
  ~initrd_files() {
    for (int i = 0; i < m_count; i++) (void)vesk_file_close(m_files[i]);
    vesk_free(m_files);
  }
  // Opens every file; false (error pending) when one cannot be opened or
  // together they do not fit the 32-bit size field.
  bool open(int argc, char **argv) {
    m_files = static_cast<vesk_file **>(vesk_malloc(argc * sizeof(vesk_file *)));
    if (!m_files) return false;
    uint64_t total = 0;
    for (; m_count < argc; m_count++) {
      vesk_file *f = vesk_file_open(argv[m_count]);
      if (!f) return false;
      m_files[m_count] = f;
      total = align_up(total) + vesk_file_size(f);
      if (total > 0xffffffffull)
        return vesk_error(VESK_ERR_OUT_OF_MEMORY, "initrd too large"), false;
    }
    m_size = static_cast<uint32_t>(total);
    return true;
  }
  uint32_t size() const { return m_size; }
  // Reads them one after the other to DEST, each starting on a 4-byte
  // boundary as the kernel's unpacker wants, the gaps zeroed.
  bool read(uint8_t *dest) {
    uint32_t at = 0;
    for (int i = 0; i < m_count; i++) {
      uint32_t start = static_cast<uint32_t>(align_up(at));
      vesk_memset(dest + at, 0, start - at);
      auto n = static_cast<uint32_t>(vesk_file_size(m_files[i]));
      if (n && vesk_file_read(m_files[i], dest + start, n) != static_cast<vesk_ssize_t>(n))
        return false;
      at = start + n;
    }
    return true;
  }

 private:
  static uint64_t align_up(uint64_t v) { return (v + 3) & ~3ull; }
  vesk_file **m_files = nullptr;
  int m_count = 0;
  uint32_t m_size = 0;
};

vesk_err_t initrd_command(vesk_command *, int argc, char **argv) {
  if (argc == 0) return vesk_error(VESK_ERR_BAD_ARGUMENT, "No module specified");
  if (!loaded) return vesk_error(VESK_ERR_BAD_ARGUMENT, "You need to load the kernel first.");

  // Several files make one initrd, in order (microcode first, say).
  initrd_files files;
  if (!files.open(argc, argv)) return vesk_errno;

  uint32_t size = files.size();
  uint32_t pages = pages_for(size ? size : 1);
  uint64_t rounded = static_cast<uint64_t>(pages) * PAGE_SIZE;

  // initrd_addr_max is the last byte the initrd may use.
  uint64_t upper = static_cast<uint64_t>(get32(VESK_LINUX_INITRD_ADDR_MAX)) + 1;
  if (linux_mem_size && linux_mem_size < upper) upper = linux_mem_size;
  upper =
      upper > INITRD_MARGIN ? (upper - INITRD_MARGIN) & ~static_cast<uint64_t>(PAGE_SIZE - 1) : 0;
  uint64_t lower = address_of(prot_mode_mem) + 3ull * prot_mode_pages * PAGE_SIZE + rounded;

  uint64_t best = 0;
  bool read = walk_map([&](const vesk_efi_memory_descriptor &d) {
    if (d.type != VESK_EFI_CONVENTIONAL_MEMORY || d.num_pages < pages) return false;
    uint64_t top = d.physical_start + d.num_pages * PAGE_SIZE;
    if (top > upper) top = upper;
    if (top < rounded) return false;
    uint64_t candidate = top - rounded;
    if (candidate >= lower && candidate >= d.physical_start && candidate > best) best = candidate;
    return false;
  });
  if (!read) return vesk_errno;
  if (best == 0) return vesk_error(VESK_ERR_OUT_OF_MEMORY, "no free pages available");

  uint8_t *mem = static_cast<uint8_t *>(vesk_efi_allocate_pages(best, pages));
  if (!mem) vesk_fatal("cannot allocate pages");
  if (!files.read(mem)) {
    free_block(&mem, &pages);
    return vesk_error(VESK_ERR_FILE_READ_ERROR, "Couldn't read file");
  }
  // A second initrd replaces the first only once it is in place: a failure
  // keeps the one loaded before.
  free_block(&initrd_mem, &initrd_pages);
  initrd_mem = mem;
  initrd_pages = pages;

  vesk_printf("   [Initrd, addr=0x%x, size=0x%x]\n", static_cast<unsigned>(best), size);
  put32(VESK_LINUX_RAMDISK_IMAGE, static_cast<uint32_t>(best));
  put32(VESK_LINUX_RAMDISK_SIZE, size);
  put16(VESK_LINUX_ROOT_DEV, 0x0100);
  return VESK_ERR_NONE;
}

void register_commands() {
  cmd_linux = vesk_register_command_prio("linux", linux_command, nullptr, "load linux", 0);
  cmd_initrd = vesk_register_command_prio("initrd", initrd_command, nullptr, "load initrd", 0);
}

void unregister_commands() {
  if (cmd_linux) vesk_unregister_command(cmd_linux);
  if (cmd_initrd) vesk_unregister_command(cmd_initrd);
  cmd_linux = cmd_initrd = nullptr;
}

}  // namespace

void vesk_linux_init(void) {
  my_mod = nullptr;
  register_commands();
}

void vesk_linux_fini(void) { unregister_commands(); }

VESK_MOD_INIT(linux) {
  register_commands();
  my_mod = mod;
}

VESK_MOD_FINI(linux) { unregister_commands(); }
