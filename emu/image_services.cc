// LoadImage, StartImage and UnloadImage of the simulated firmware.
#include "image_services.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "lib/pe.h"
#include "world.h"

namespace emu {
namespace {

// Simulates a firmware's image services without running any loaded code. load_image() checks a PE
// buffer, or matches a device path against the configured list, and adds a record to g_images;
// start_image() and unload_image() look that record up by handle and may drop it through
// release(). Each of the three calls builds an image_event, which log_event() keeps in g_log and
// can append to a file. image_services_setup() must run for each new world before the services are
// used, as it fills the table and resets the shared state.
constexpr uint64_t PAGE = 4096;
constexpr int MAX_NODES = 256;

// Must stay at one address while the image is loaded: install() is given the address of
// loaded_image, whose file_path field points into the vector below. That is why g_images holds
// pointers and not the records themselves.
struct image_rec {
  unsigned id;
  handle_rec *handle;
  vesk_efi_loaded_image loaded_image;
  std::vector<uint8_t> file_path;  // FilePath of the Loaded Image, end node included
  uint64_t base = 0;               // firmware pages holding the image; 0 when none
  uint64_t pages = 0;
  // Selects the memory types at load time, and makes start_image() unload the image whatever
  // status it returns.
  bool application = false;
  bool started = false;
};

// Reset by image_services_setup(): records of the previous world point at
// handles and memory that its teardown freed.
std::vector<std::unique_ptr<image_rec>> g_images;
std::vector<image_event> g_log;
// Starts at 1 because an event uses 0 for "no image".
unsigned g_next_id = 1;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned first, since shifting it as an int could reach the sign bit.
// Reading byte by byte also allows unaligned fields.
uint32_t get32(const uint8_t *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t *p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// Bytes of a device path up to and including its end node; 0 when it has
// none within MAX_NODES nodes or a node is shorter than its header.
size_t path_bytes(const vesk_efi_device_path_t *dp) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
  size_t off = 0;
  for (int n = 0; n < MAX_NODES; n++) {
    size_t len = get16(p + off + 2);
    // A node's length includes its 4-byte header. Refusing less also stops a zero length from
    // holding the walk in place.
    if (len < 4) return 0;
    // The top bit of the type is ignored. Only the end-entire subtype finishes the path, so an
    // end-of-instance node is stepped over.
    bool end = (p[off] & 0x7f) == VESK_EFI_END_DEVICE_PATH_TYPE &&
               p[off + 1] == VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
    off += len;
    if (end) return off;
  }
  return 0;
}

// Stops at the first NUL or after UNITS code units, so the text need not be terminated.
std::string utf16_to_utf8(const uint16_t *s, size_t units) {
  std::string out;
  for (size_t i = 0; i < units && s[i]; i++) {
    uint32_t c = s[i];
    // Joins a surrogate pair and consumes its second half: d83d de00 gives 0x10000 + (0x3d << 10)
    // + 0x200 = 0x1f600. A surrogate without its partner is encoded on its own in three bytes.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < units && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff)
      c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::vector<uint16_t> utf8_to_utf16(const std::string &s) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = static_cast<uint8_t>(s[i++]);
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for one, two or
    // three continuation bytes. For c3 a9 this leaves 3, and the loop below makes (3 << 6) | 0x29
    // = 0xe9.
    if (extra) c &= 0x3f >> extra;
    for (int k = 0; k < extra && i < s.size(); k++, i++)
      c = (c << 6) | (static_cast<uint8_t>(s[i]) & 0x3f);
    if (c >= 0x10000) {
      // The reverse of the pairing above: 0x1f600 becomes 0xf600, whose upper ten bits give d83d
      // and lower ten de00.
      c -= 0x10000;
      out.push_back(static_cast<uint16_t>(0xd800 | (c >> 10)));
      out.push_back(static_cast<uint16_t>(0xdc00 | (c & 0x3ff)));
    } else {
      out.push_back(static_cast<uint16_t>(c));
    }
  }
  // The terminator is part of the result, so callers that use size() count it.
  out.push_back(0);
  return out;
}

// Needs a current world, from which the log path is read. The event is kept in memory whether or
// not a file is configured.
void log_event(const image_event &e) {
  g_log.push_back(e);
  const std::string &path = current()->opts.images.log_path;
  if (path.empty()) return;
  // Appended and closed at once: a run may end in exit() at any moment.
  if (FILE *f = fopen(path.c_str(), "a")) {
    fprintf(f, "%s\n", image_event_text(e).c_str());
    fclose(f);
  }
}

// Finds only images made by load_image(). The boot image has a handle but no record here, so
// StartImage and UnloadImage refuse it.
image_rec *find_image(vesk_efi_handle_t handle) {
  for (auto &r : g_images)
    if (r->handle == handle) return r.get();
  return nullptr;
}

// Gives back the image's memory and handle.
void release(world &w, image_rec *r) {
  // An image taken from the firmware list has base 0 and owns no pages.
  if (r->base) memory_release(w, r->base, r->pages);
  // The handle goes first, because the search reads r->handle and erasing the record below
  // destroys R. Callers must not touch R afterwards.
  auto h = std::find_if(w.handles.begin(), w.handles.end(),
                        [&](const std::unique_ptr<handle_rec> &p) { return p.get() == r->handle; });
  if (h != w.handles.end()) w.handles.erase(h);
  g_images.erase(std::find_if(g_images.begin(), g_images.end(),
                              [&](const std::unique_ptr<image_rec> &p) { return p.get() == r; }));
}

// The device handle whose device path is the longest prefix of PATH, and
// the length of that prefix (what LocateDevicePath finds).
vesk_efi_handle_t locate_device(world &w, const uint8_t *path, size_t bytes, size_t *prefix) {
  vesk_efi_handle_t best = nullptr;
  *prefix = 0;
  for (auto &h : w.handles) {
    auto *dp = static_cast<const vesk_efi_device_path_t *>(protocol_of(h.get(), DEVICE_PATH_GUID));
    if (!dp) continue;
    size_t n = path_bytes(dp);
    // path_bytes() gives 0 for a malformed path, and the subtraction below would then wrap around.
    if (n < 4) continue;
    n -= 4;  // without the end node
    // BYTES includes the end node of PATH, which is left out here too, so a full match still
    // leaves that node as the remainder. BYTES must be at least 4. The strict comparison keeps the
    // first handle when two have equal paths.
    if (n > 0 && n <= bytes - 4 && n > *prefix && memcmp(dp, path, n) == 0) {
      best = h.get();
      *prefix = n;
    }
  }
  return best;
}

// Lays out a PE32 i386 EFI image; a UEFI status on failure.
vesk_efi_status_t check_and_layout(const void *source, size_t size, std::vector<uint8_t> *memory,
                                   uint16_t *subsystem) {
  const uint8_t *p = static_cast<const uint8_t *>(source);
  // 0x40 bytes are needed to read the 4-byte header offset at 0x3c.
  if (size < 0x40 || p[0] != 'M' || p[1] != 'Z') return VESK_EFI_LOAD_ERROR;
  uint32_t pe = get32(p + 0x3c);
  // The offset is compared with the size first so that size - pe cannot wrap. The 26 bytes are the
  // signature (4), the file header (20) and the optional header's magic (2), which are read next.
  if (pe > size || size - pe < 24 + 2 || memcmp(p + pe, "PE\0\0", 4) != 0)
    return VESK_EFI_LOAD_ERROR;
  if (get16(p + pe + 4) != vesk::util::pe::MACHINE_I386) return VESK_EFI_UNSUPPORTED;
  const size_t opt = pe + 24;
  // The subsystem is a 2-byte field at offset 68 of the optional header, hence the 70 bytes.
  if (get16(p + opt) != vesk::util::pe::OPTIONAL_MAGIC_PE32 || size - opt < 70)
    return VESK_EFI_LOAD_ERROR;
  *subsystem = get16(p + opt + 68);
  // The PE subsystems 10 to 12 are EFI applications, boot service drivers and runtime drivers.
  if (*subsystem < 10 || *subsystem > 12) return VESK_EFI_UNSUPPORTED;
  // The layout's message is dropped: callers of LoadImage receive a status only.
  std::string error;
  if (!vesk::util::pe_layout_image(vesk::bytes(p, static_cast<uint32_t>(size)), memory, &error))
    return VESK_EFI_LOAD_ERROR;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t load_image(vesk_efi_boolean_t boot_policy, vesk_efi_handle_t parent,
                             vesk_efi_device_path_t *file_path, void *source,
                             vesk_efi_uintn_t source_size, vesk_efi_handle_t *image_handle) {
  world &w = *current();
  image_event e;
  e.call = "LoadImage";
  e.parent = parent;
  e.parent_is_boot_image = parent && parent == w.image;
  e.boot_policy = boot_policy != 0;
  e.has_source = source != nullptr;
  e.source_size = source_size;
  size_t path_size = file_path ? path_bytes(file_path) : 0;
  if (file_path) e.device_path = image_path_text(file_path);
  // The refusals below return through here, so a failed call is logged once with the arguments
  // gathered so far.
  auto fail = [&](vesk_efi_status_t s) {
    e.status = s;
    log_event(e);
    return s;
  };
  // The output pointer is tested before it is cleared on the next step; a refusal here leaves
  // *image_handle untouched.
  if (!image_handle || !find_handle(parent)) return fail(VESK_EFI_INVALID_PARAMETER);
  *image_handle = nullptr;
  if (!source && !file_path) return fail(VESK_EFI_NOT_FOUND);
  // A path that is given must be well formed even when the image itself comes from a buffer.
  if (file_path && !path_size) return fail(VESK_EFI_INVALID_PARAMETER);
  // Placed after the argument checks and before anything is allocated, so a forced failure has
  // nothing to undo.
  if (w.opts.images.load_status != VESK_EFI_SUCCESS) return fail(w.opts.images.load_status);

  // Owned locally until the load has succeeded; an early return frees the record and g_images
  // never sees it.
  auto rec = std::make_unique<image_rec>();
  if (source) {
    std::vector<uint8_t> memory;
    uint16_t subsystem = 0;
    vesk_efi_status_t s = check_and_layout(source, source_size, &memory, &subsystem);
    if (s != VESK_EFI_SUCCESS) return fail(s);
    rec->application = subsystem == vesk::util::pe::SUBSYSTEM_EFI_APPLICATION;
    // Rounded up to whole pages: 5000 bytes take 2.
    rec->pages = (memory.size() + PAGE - 1) / PAGE;
    if (!memory_take(w, rec->pages,
                     rec->application ? VESK_EFI_LOADER_CODE : VESK_EFI_BOOT_SERVICES_CODE, true,
                     &rec->base))
      return fail(VESK_EFI_OUT_OF_RESOURCES);
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(rec->base)), memory.data(),
           memory.size());
    e.image_size = memory.size();
  } else {
    // Only the configured firmware-volume paths hold an image; there is no
    // filesystem protocol to load anything else from.
    const auto &fv = w.opts.images.firmware_images;
    // The comparison is on text, so a configured path must match the output of image_path_text()
    // exactly, including the case of its hex digits.
    if (std::find(fv.begin(), fv.end(), e.device_path) == fv.end()) return fail(VESK_EFI_NOT_FOUND);
    rec->application = true;
  }

  // Taken after the last point of failure, so refused loads use up no number.
  rec->id = g_next_id++;
  rec->handle = new_handle();
  vesk_efi_loaded_image &li = rec->loaded_image;
  memset(&li, 0, sizeof li);
  li.revision = 0x1000;
  li.parent_handle = parent;
  li.system_table = &w.st;
  if (file_path) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(file_path);
    size_t prefix = 0;
    li.device_handle = locate_device(w, p, path_size, &prefix);
    // FilePath keeps what follows the device's own path. Without a matching device the prefix is
    // 0, the device handle is null and the whole path is kept.
    rec->file_path.assign(p + prefix, p + path_size);
    // Points into the record's vector, which must not be changed from here on.
    li.file_path = reinterpret_cast<vesk_efi_device_path_t *>(rec->file_path.data());
  }
  li.image_base = reinterpret_cast<void *>(static_cast<uintptr_t>(rec->base));
  li.image_size = rec->pages * PAGE;
  li.image_code_type = rec->application ? VESK_EFI_LOADER_CODE : VESK_EFI_BOOT_SERVICES_CODE;
  li.image_data_type = rec->application ? VESK_EFI_LOADER_DATA : VESK_EFI_BOOT_SERVICES_DATA;
  if (!w.opts.images.no_loaded_image) install(rec->handle, LOADED_IMAGE_GUID, &li);
  *image_handle = rec->handle;
  e.handle = rec->handle;
  e.image = rec->id;
  // Moves the owning pointer and not the record, so LI and the addresses stored in it remain
  // valid. REC is empty afterwards, which is why the event takes its handle and number first.
  g_images.push_back(std::move(rec));
  e.status = VESK_EFI_SUCCESS;
  log_event(e);
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t start_image(vesk_efi_handle_t handle, vesk_efi_uintn_t *exit_data_size,
                              vesk_efi_char16_t **exit_data) {
  world &w = *current();
  image_event e;
  e.call = "StartImage";
  e.handle = handle;
  // Cleared before any check, so the caller sees no exit data on a refusal or when the pool
  // allocation below fails.
  if (exit_data_size) *exit_data_size = 0;
  if (exit_data) *exit_data = nullptr;
  image_rec *r = find_image(handle);
  // An image starts once; a driver that stays loaded cannot be started again.
  if (!r || r->started) {
    e.status = VESK_EFI_INVALID_PARAMETER;
    log_event(e);
    return e.status;
  }
  r->started = true;
  e.image = r->id;
  // Read now and not at load time, since the caller sets LoadOptions through the protocol between
  // the two calls.
  const vesk_efi_loaded_image &li = r->loaded_image;
  e.load_options_size = li.load_options_size;
  e.has_load_options = li.load_options != nullptr;
  if (li.load_options)
    e.load_options =
        utf16_to_utf8(static_cast<const uint16_t *>(li.load_options), li.load_options_size / 2);
  if (li.device_handle)
    e.device = image_path_text(static_cast<const vesk_efi_device_path_t *>(
        protocol_of(li.device_handle, DEVICE_PATH_GUID)));
  e.status = w.opts.images.start_status;
  // What a real machine would now run is not run here: say so.
  fprintf(stderr, "vesk-emu: StartImage of a loaded image (%s), returning status 0x%lx\n",
          e.device.empty() ? "no device" : e.device.c_str(), static_cast<unsigned long>(e.status));

  // Handed back only if the caller passed both pointers. The size is in bytes and counts the
  // terminator: "ok" gives 3 units, 6 bytes.
  if (w.opts.images.has_exit_data && exit_data_size && exit_data) {
    std::vector<uint16_t> text = utf8_to_utf16(w.opts.images.exit_data);
    void *pool = nullptr;
    vesk_efi_uintn_t bytes = static_cast<vesk_efi_uintn_t>(text.size() * 2);
    if (w.bs.allocate_pool(VESK_EFI_BOOT_SERVICES_DATA, bytes, &pool) == VESK_EFI_SUCCESS) {
      memcpy(pool, text.data(), bytes);
      *exit_data = static_cast<vesk_efi_char16_t *>(pool);
      *exit_data_size = bytes;
    }
  }
  // An application, or any image that failed, is gone once StartImage
  // returns; the handle is no longer valid.
  if (r->application || (e.status & VESK_EFI_ERROR_BIT)) {
    // R and LI are dangling after this. The event already holds copies of what it needs, so it can
    // still be logged.
    release(w, r);
    e.unloaded = true;
  }
  log_event(e);
  return e.status;
}

vesk_efi_status_t unload_image(vesk_efi_handle_t handle) {
  world &w = *current();
  image_event e;
  e.call = "UnloadImage";
  e.handle = handle;
  image_rec *r = find_image(handle);
  // An image can be unloaded whether or not it was started.
  e.status = r ? VESK_EFI_SUCCESS : VESK_EFI_INVALID_PARAMETER;
  if (r) {
    // Read before release() destroys the record.
    e.image = r->id;
    release(w, r);
  }
  log_event(e);
  return e.status;
}

bool parse_status(const std::string &v, vesk_efi_status_t *out) {
  char *end;
  // Base 0 accepts decimal, 0x hexadecimal and 0-prefixed octal. Trailing characters or a value
  // above 32 bits are refused.
  unsigned long long n = strtoull(v.c_str(), &end, 0);
  if (v.empty() || *end || n > 0xffffffffull) return false;
  *out = static_cast<vesk_efi_status_t>(n);
  return true;
}

// The first three fields are little-endian and the last eight bytes keep their order: the bytes eb
// 85 05 2b print as 2B0585EB.
std::string guid_text(const uint8_t *g) {
  char buf[40];
  snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", get32(g),
           get16(g + 4), get16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

}  // namespace

std::string image_path_text(const vesk_efi_device_path_t *dp) {
  if (!dp) return "";
  const uint8_t *p = reinterpret_cast<const uint8_t *>(dp);
  std::string out;
  for (int n = 0; n < MAX_NODES; n++) {
    unsigned type = p[0] & 0x7f, sub = p[1], len = get16(p + 2);
    // Unlike path_bytes(), this stops at any end node, so only the first instance of a path is
    // printed. A node shorter than its header also ends the text, which lets load_image() call
    // this on a path it is about to refuse.
    if (type == VESK_EFI_END_DEVICE_PATH_TYPE || len < 4) break;
    std::string node;
    char buf[96];
    // 24 bytes are the header (4), the memory type (4) and the start and end addresses (8 each). A
    // shorter node is left to the common printer.
    if (type == VESK_EFI_HARDWARE_DEVICE_PATH_TYPE && sub == 3 && len >= 24) {
      snprintf(buf, sizeof buf, "MemoryMapped(0x%x,0x%llx,0x%llx)", get32(p + 4),
               static_cast<unsigned long long>(get64(p + 8)),
               static_cast<unsigned long long>(get64(p + 16)));
      node = buf;
    } else if (type == VESK_EFI_MEDIA_DEVICE_PATH_TYPE &&
               sub == VESK_EFI_PIWG_DEVICE_PATH_SUBTYPE && len >= 20) {
      node = "FvFile(" + guid_text(p + 4) + ")";
    } else {
      // One node at a time through the common printer.
      std::vector<uint8_t> one(p, p + len);
      // The printer expects a complete path, so the copied node gets an end node of its own.
      dp_append(&one, dp_end());
      node = device_path_text(reinterpret_cast<const vesk_efi_device_path_t *>(one.data()));
    }
    if (!out.empty()) out += '/';
    out += node;
    p += len;
  }
  return out;
}

const std::vector<image_event> &image_log() { return g_log; }
// Numbering is not reset: the next image continues the sequence.
void clear_image_log() { g_log.clear(); }
// Without a current world the records left from the last one do not count.
size_t live_images() { return current() ? g_images.size() : 0; }

std::string image_event_text(const image_event &e) {
  // Holds only the numeric parts and fixed words. Paths and options can be of any length and are
  // appended to the string directly.
  char buf[64];
  snprintf(buf, sizeof buf, " status=0x%x", e.status);
  std::string s = e.call + buf;
  snprintf(buf, sizeof buf, " image=%u", e.image);
  s += buf;
  if (e.call == "LoadImage") {
    snprintf(buf, sizeof buf, " parent=%s policy=%d",
             e.parent_is_boot_image ? "boot"
             : e.parent             ? "other"
                                    : "none",
             e.boot_policy);
    s += buf;
    s += " path=\"" + e.device_path + "\"";
    if (e.has_source)
      snprintf(buf, sizeof buf, " source=%llu size=%llu",
               static_cast<unsigned long long>(e.source_size),
               static_cast<unsigned long long>(e.image_size));
    else
      snprintf(buf, sizeof buf, " source=none");
    s += buf;
  } else if (e.call == "StartImage") {
    snprintf(buf, sizeof buf, " options_size=%u", e.load_options_size);
    s += buf;
    if (e.has_load_options) s += " options=\"" + e.load_options + "\"";
    s += " device=\"" + e.device + "\"";
    if (e.unloaded) s += " unloaded";
  }
  return s;
}

void image_services_setup(world &w) {
  // The records are dropped without release(), which would work on the new world's handles and
  // memory. The log file is not truncated, so it collects lines across worlds.
  g_images.clear();
  g_log.clear();
  g_next_id = 1;
  w.bs.load_image = load_image;
  w.bs.start_image = start_image;
  w.bs.unload_image = unload_image;
}

int image_services_parse_arg(int argc, char **argv, int *i, image_options *o, std::string *error) {
  std::string a = argv[*i];
  bool takes_value = a == "--image-log" || a == "--load-status" || a == "--start-status" ||
                     a == "--exit-data" || a == "--firmware-image";
  if (!takes_value && a != "--no-loaded-image") return 0;
  std::string v;
  if (takes_value) {
    if (*i + 1 >= argc) {
      *error = a + ": missing argument";
      return -1;
    }
    // Leaves *i on the value, so the caller's loop has only to step on by one.
    v = argv[++*i];
  }
  if (a == "--image-log") {
    o->log_path = v;
  } else if (a == "--load-status" || a == "--start-status") {
    // Both options share the parser; the option's name picks the field that receives the number.
    if (!parse_status(v, a == "--load-status" ? &o->load_status : &o->start_status)) {
      *error = a + ": expected a status number such as 0x80000009";
      return -1;
    }
  } else if (a == "--exit-data") {
    o->has_exit_data = true;
    o->exit_data = v;
  } else if (a == "--firmware-image") {
    // Repeating this option adds another path, whereas a repeated value option of the other kinds
    // replaces the earlier one.
    o->firmware_images.push_back(v);
  } else {
    o->no_loaded_image = true;
  }
  return 1;
}

const char *image_services_usage() {
  return R"usage(Image loading (the simulator runs no loaded code):
  --image-log FILE      append a line per LoadImage/StartImage/UnloadImage
  --load-status STATUS  every LoadImage fails with this status number
  --start-status STATUS StartImage returns this status (default 0)
  --exit-data TEXT      StartImage returns TEXT as exit data
  --firmware-image PATH LoadImage without a buffer loads this device path,
                        e.g. "MemoryMapped(0xb,0xffe00000,0xfff7ffff)/
                        FvFile(2B0585EB-D8B8-49A9-8B8C-E21B01AEF2B7)"
  --no-loaded-image     loaded images get no Loaded Image protocol
)usage";
}

}  // namespace emu
