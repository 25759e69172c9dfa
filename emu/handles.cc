// The handle and protocol database: LocateProtocol, LocateHandle,
// HandleProtocol, OpenProtocol, CloseProtocol.
#include <string.h>

#include "world.h"

namespace emu {

const vesk_efi_guid_t LOADED_IMAGE_GUID = VESK_EFI_LOADED_IMAGE_GUID;
const vesk_efi_guid_t DEVICE_PATH_GUID = VESK_EFI_DEVICE_PATH_GUID;
const vesk_efi_guid_t BLOCK_IO_GUID = VESK_EFI_BLOCK_IO_GUID;
const vesk_efi_guid_t DISK_IO_GUID = VESK_EFI_DISK_IO_GUID;
const vesk_efi_guid_t CONSOLE_CONTROL_GUID = VESK_EFI_CONSOLE_CONTROL_GUID;
const vesk_efi_guid_t SIMPLE_TEXT_INPUT_GUID = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
const vesk_efi_guid_t SIMPLE_TEXT_OUTPUT_GUID = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

namespace {

constexpr uint32_t HANDLE_MAGIC = 0x48444c45;  // "ELDH"

// found tells a missing protocol from one installed with a null interface, as both return null. If
// a GUID was installed twice, the earlier entry wins.
void *lookup(handle_rec *h, const vesk_efi_guid_t &guid, bool *found) {
  for (auto &p : h->protocols)
    if (guid_eq(p.first, guid)) {
      *found = true;
      return p.second;
    }
  *found = false;
  return nullptr;
}

// Handles are searched in creation order and the first one with the protocol wins. The
// registration argument has no effect, and the call is not counted as an open.
vesk_efi_status_t locate_protocol(vesk_efi_guid_t *protocol, void *registration, void **iface) {
  world &w = *current();
  if (!protocol || !iface) return VESK_EFI_INVALID_PARAMETER;
  for (auto &h : w.handles) {
    bool found;
    void *p = lookup(h.get(), *protocol, &found);
    if (found) {
      *iface = p;
      return VESK_EFI_SUCCESS;
    }
  }
  *iface = nullptr;
  return VESK_EFI_NOT_FOUND;
}

vesk_efi_status_t locate_handle(vesk_efi_locate_search_type type, vesk_efi_guid_t *protocol,
                                void *key, vesk_efi_uintn_t *size, vesk_efi_handle_t *buffer) {
  world &w = *current();
  if (!size) return VESK_EFI_INVALID_PARAMETER;
  std::vector<vesk_efi_handle_t> found;
  switch (type) {
    case VESK_EFI_ALL_HANDLES:
      for (auto &h : w.handles) found.push_back(h.get());
      break;
    case VESK_EFI_BY_PROTOCOL:
      if (!protocol) return VESK_EFI_INVALID_PARAMETER;
      for (auto &h : w.handles) {
        bool has;
        lookup(h.get(), *protocol, &has);
        if (has) found.push_back(h.get());
      }
      break;
    case VESK_EFI_BY_REGISTER_NOTIFY:  // no notifications are ever registered
      return VESK_EFI_NOT_FOUND;
    default:
      return VESK_EFI_INVALID_PARAMETER;
  }
  // An empty result is reported before the size is looked at, so callers get NOT_FOUND rather than
  // a needed size of 0.
  if (found.empty()) return VESK_EFI_NOT_FOUND;
  vesk_efi_uintn_t need = static_cast<vesk_efi_uintn_t>(found.size() * sizeof(vesk_efi_handle_t));
  // The size is tested before the buffer, so a caller can pass size 0 and a null buffer to learn
  // the size. Three handles of 4 bytes each need 12; a second call with that size fills the
  // buffer.
  if (*size < need) {
    *size = need;
    return VESK_EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer) return VESK_EFI_INVALID_PARAMETER;
  memcpy(buffer, found.data(), need);
  *size = need;
  return VESK_EFI_SUCCESS;
}

// Checks the request, looks the interface up and counts the open. No list of openers is kept, so
// an exclusive open does not block a later one, and controller is not used.
vesk_efi_status_t open_protocol(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol, void **iface,
                                vesk_efi_handle_t agent, vesk_efi_handle_t controller,
                                uint32_t attributes) {
  world &w = *current();
  handle_rec *h = find_handle(handle);
  if (!h || !protocol) return VESK_EFI_INVALID_PARAMETER;
  if (attributes != VESK_EFI_OPEN_PROTOCOL_TEST_PROTOCOL && !iface)
    return VESK_EFI_INVALID_PARAMETER;
  switch (attributes) {
    case VESK_EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case VESK_EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case VESK_EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case VESK_EFI_OPEN_PROTOCOL_BY_DRIVER:
    case VESK_EFI_OPEN_PROTOCOL_BY_DRIVER | VESK_EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case VESK_EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // These modes open on behalf of an agent, so it must be a known handle. The three modes
      // above ignore the agent.
      if (!find_handle(agent)) return VESK_EFI_INVALID_PARAMETER;
      break;
    default:
      return VESK_EFI_INVALID_PARAMETER;
  }
  bool found;
  void *p = lookup(h, *protocol, &found);
  // A test open leaves the caller's pointer alone. Other modes set it to null when the protocol is
  // missing, so no old value survives a failure.
  if (attributes != VESK_EFI_OPEN_PROTOCOL_TEST_PROTOCOL && iface) *iface = found ? p : nullptr;
  if (!found) return VESK_EFI_UNSUPPORTED;
  w.count.protocol_opens++;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t handle_protocol(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol,
                                  void **iface) {
  // Goes through open_protocol so that both calls share the same checks and the same counter.
  return open_protocol(handle, protocol, iface, current()->image, nullptr,
                       VESK_EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// Needs a known handle and agent and a protocol present on the handle, then raises the close
// counter. It is not matched against an earlier open.
vesk_efi_status_t close_protocol(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol,
                                 vesk_efi_handle_t agent, vesk_efi_handle_t controller) {
  world &w = *current();
  handle_rec *h = find_handle(handle);
  if (!h || !protocol || !find_handle(agent)) return VESK_EFI_INVALID_PARAMETER;
  bool found;
  lookup(h, *protocol, &found);
  if (!found) return VESK_EFI_NOT_FOUND;
  w.count.protocol_closes++;
  return VESK_EFI_SUCCESS;
}

}  // namespace

bool guid_eq(const vesk_efi_guid_t &a, const vesk_efi_guid_t &b) {
  // Comparing raw bytes works because the GUID's fields (4, 2, 2 and 8 bytes) leave no padding
  // between them.
  return memcmp(&a, &b, sizeof a) == 0;
}

// The record's address is the handle value given to the firmware's callers. Each record has its
// own allocation, so that address stays the same while the list grows. The world must already be
// current.
handle_rec *new_handle() {
  world &w = *current();
  w.handles.push_back(std::make_unique<handle_rec>());
  w.handles.back()->magic = HANDLE_MAGIC;
  return w.handles.back().get();
}

// Only the pointer is stored: the caller keeps ownership and must keep the interface alive as long
// as the handle is in use.
void install(handle_rec *h, const vesk_efi_guid_t &guid, void *iface) {
  h->protocols.push_back({guid, iface});
}

handle_rec *find_handle(vesk_efi_handle_t handle) {
  world *w = current();
  if (!w || !handle) return nullptr;
  // The value is compared with the known records and never dereferenced, so a stray pointer gives
  // null instead of a crash.
  for (auto &h : w->handles)
    if (h.get() == handle) return h.get();
  return nullptr;
}

// Fills in the boot services entries. These functions receive no world argument and find it
// through current() on each call.
void handles_setup(world &w) {
  w.bs.locate_protocol = locate_protocol;
  w.bs.locate_handle = locate_handle;
  w.bs.handle_protocol = handle_protocol;
  w.bs.open_protocol = open_protocol;
  w.bs.close_protocol = close_protocol;
}

std::vector<vesk_efi_handle_t> handles() {
  std::vector<vesk_efi_handle_t> out;
  if (world *w = current())
    for (auto &h : w->handles) out.push_back(h.get());
  return out;
}

// Null means either an unknown handle or a protocol that is not installed on it.
void *protocol_of(vesk_efi_handle_t handle, const vesk_efi_guid_t &guid) {
  handle_rec *h = find_handle(handle);
  if (!h) return nullptr;
  bool found;
  return lookup(h, guid, &found);
}

}  // namespace emu
