// Device paths: the file name they lead to, and a printable form.
#include <vesk/cpp/bytes.h>
#include <vesk/efi/efi.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// Walks chains of variable-length device path nodes, either collecting their file-path text into
// one name or printing each node. Both public functions check a node's length before wrapping it
// in a reader, then step to the next node by that length. The reader takes fields at byte offsets
// counted from the node's start, header included, so payload begins at offset 4. Printing
// dispatches on node type and then subtype, and the result tells the walk whether to go on. Text
// is copied to the heap as it is decoded, and whoever receives it must free it.
constexpr uint16_t NODE_HEADER_SIZE = 4;

// One node, read within its own length: fields past the end read as zero.
class node {
 public:
  // The view's size comes from the node's own header, so node_is_sane must have accepted DP first.
  explicit node(const vesk_efi_device_path_t *dp)
      : m_view(dp, VESK_EFI_DEVICE_PATH_LENGTH(dp)),
        m_type(VESK_EFI_DEVICE_PATH_TYPE(dp)),
        m_subtype(VESK_EFI_DEVICE_PATH_SUBTYPE(dp)) {}

  uint8_t type() const { return m_type; }
  uint8_t subtype() const { return m_subtype; }
  size_t length() const { return m_view.size(); }

  template <typename T>
  T get(size_t off) const {
    // Starting from zero is what gives a field beyond a short node its value.
    T v = 0;
    m_view.read(off, v);
    return v;
  }
  uint8_t u8(size_t off) const { return get<uint8_t>(off); }
  uint16_t u16(size_t off) const { return get<uint16_t>(off); }
  uint32_t u32(size_t off) const { return get<uint32_t>(off); }
  // Returned as unsigned long long to match the %llx and %llu formats, since uint64_t may be plain
  // unsigned long on 64-bit targets.
  unsigned long long u64(size_t off) const { return get<uint64_t>(off); }

  // The bytes from OFF to the node's end.
  vesk::bytes tail(size_t off) const { return m_view.subspan(off); }

 private:
  vesk::bytes m_view;
  uint8_t m_type;
  uint8_t m_subtype;
};

// A node shorter than its own header would never advance the walk.
bool node_is_sane(const vesk_efi_device_path_t *dp) {
  // This also keeps the text size from wrapping: the length minus 4 is unsigned, so a length of 2
  // would become a huge count.
  return VESK_EFI_DEVICE_PATH_LENGTH(dp) >= NODE_HEADER_SIZE;
}

// Appends the UTF-8 form of the node's UTF-16 units at DEST; returns the end.
uint8_t *append_utf16(uint8_t *dest, vesk::bytes units, vesk_size_t count) {
  // COUNT is in 16-bit units, not bytes. No NUL is added here; callers store one at the returned
  // end and must have reserved room for it.
  return vesk_utf16_to_utf8(dest, reinterpret_cast<const uint16_t *>(units.data()), count);
}

// A freshly allocated UTF-8 copy of a file-path node's text, up to its NUL.
char *file_node_text(const node &n) {
  // An odd last byte is dropped: a node of length 11 has 7 payload bytes and gives 3 units.
  vesk_size_t count = static_cast<vesk_size_t>((n.length() - NODE_HEADER_SIZE) / 2);
  // A UTF-16 unit needs at most three UTF-8 bytes, so four per unit is enough. With no units, the
  // one extra byte still holds an empty string.
  auto *text = static_cast<char *>(vesk_malloc(count * 4 + 1));
  if (!text) return nullptr;
  *append_utf16(reinterpret_cast<uint8_t *>(text), n.tail(NODE_HEADER_SIZE), count) = '\0';
  return text;
}

// A NUL-terminated text from OFF, bounded by the node's end.
char *node_string(const node &n, size_t off, size_t *next) {
  vesk::bytes rest = n.tail(off);
  size_t len = 0;
  while (len < rest.size() && rest[len]) len++;
  *next = off + len + 1;
  // The text may reach the node's end without a NUL, so the copy is limited to LEN. The caller
  // frees it.
  return vesk_strndup(reinterpret_cast<const char *>(rest.data()), static_cast<vesk_size_t>(len));
}

// The GUID starts right after the header. Its first three fields are printed as integers and the
// last eight bytes in storage order.
void print_guid(const char *label, const node &n) {
  vesk_printf("/%s(%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x)", label, n.u32(4), n.u16(8),
              n.u16(10), n.u8(12), n.u8(13), n.u8(14), n.u8(15), n.u8(16), n.u8(17), n.u8(18),
              n.u8(19));
}

void print_hardware(const node &n) {
  switch (n.subtype()) {
    case 1:
      // Function comes before device, as in the node: function 0 of device 1f prints as
      // /PCI(0,1f).
      vesk_printf("/PCI(%x,%x)", n.u8(4), n.u8(5));
      break;
    case 2:
      vesk_printf("/PCCARD(%x)", n.u8(4));
      break;
    case 3:
      vesk_printf("/MMap(%x,%llx,%llx)", n.u32(4), n.u64(8), n.u64(16));
      break;
    case 4:
      print_guid("Vendor", n);
      break;
    case 5:
      vesk_printf("/Ctrl(%x)", n.u32(4));
      break;
    default:
      vesk_printf("/UnknownHW(%x)", n.subtype());
  }
}

// One field of the expanded ACPI form: its text if given, else its number.
void print_acpi_field(const char *text, uint32_t number, char sep) {
  // A null text, left by a failed allocation, falls back to the number just as an empty one does.
  if (text && *text)
    vesk_printf("%s%c", text, sep);
  else
    vesk_printf("%x%c", number, sep);
}

void print_acpi(const node &n) {
  switch (n.subtype()) {
    case 1:
      vesk_printf("/ACPI(%x,%x)", n.u32(4), n.u32(8));
      break;
    case 2: {
      // Three 32-bit numbers fill offsets 4 to 15, and the strings follow back to back. Each call
      // moves off past one string's NUL, so the order of the calls matters: "ABC" at 16 leaves off
      // at 20.
      size_t off = 16;
      char *hid = node_string(n, off, &off);
      char *uid = node_string(n, off, &off);
      char *cid = node_string(n, off, &off);
      vesk_printf("/ACPI(");
      print_acpi_field(hid, n.u32(4), ',');
      print_acpi_field(uid, n.u32(8), ',');
      print_acpi_field(cid, n.u32(12), ')');
      vesk_free(hid);
      vesk_free(uid);
      vesk_free(cid);
      break;
    }
    default:
      vesk_printf("/UnknownACPI(%x)", n.subtype());
  }
}

void print_messaging(const node &n) {
  switch (n.subtype()) {
    case 1:
      vesk_printf("/ATAPI(%x,%x,%x)", n.u8(4), n.u8(5), n.u16(6));
      break;
    case 2:
      vesk_printf("/SCSI(%x,%x)", n.u16(4), n.u16(6));
      break;
    case 3:
      vesk_printf("/FibreChannel(%llx,%llx)", n.u64(8), n.u64(16));
      break;
    case 4:
      vesk_printf("/1394(%llx)", n.u64(8));
      break;
    case 5:
      vesk_printf("/USB(%x,%x)", n.u8(4), n.u8(5));
      break;
    case 6:
      vesk_printf("/I2O(%x)", n.u32(4));
      break;
    case 9:
      vesk_printf("/InfiniBand(%x,%llx,%llx,%llx)", n.u8(8), n.u64(24), n.u64(32), n.u64(40));
      break;
    case 10:
      print_guid("Vendor", n);
      break;
    case 11:
      // The address field is 32 bytes wide, which puts the interface type at 36; just the first
      // six address bytes are printed.
      vesk_printf("/MacAddr(%02x:%02x:%02x:%02x:%02x:%02x,%x)", n.u8(4), n.u8(5), n.u8(6), n.u8(7),
                  n.u8(8), n.u8(9), n.u8(36));
      break;
    case 12:
      vesk_printf("/IPv4(%u.%u.%u.%u,%u.%u.%u.%u,%u,%u,%x,%x)", n.u8(4), n.u8(5), n.u8(6), n.u8(7),
                  n.u8(8), n.u8(9), n.u8(10), n.u8(11), n.u16(12), n.u16(14), n.u16(16), n.u8(18));
      break;
    case 13:
      vesk_printf("/IPv6(%x:%x:%x:%x:%x:%x:%x:%x,%x:%x:%x:%x:%x:%x:%x:%x,%u,%u,%x,%x)", n.u16(4),
                  n.u16(6), n.u16(8), n.u16(10), n.u16(12), n.u16(14), n.u16(16), n.u16(18),
                  n.u16(20), n.u16(22), n.u16(24), n.u16(26), n.u16(28), n.u16(30), n.u16(32),
                  n.u16(34), n.u16(36), n.u16(38), n.u16(40), n.u8(42));
      break;
    case 14:
      vesk_printf("/UART(%llu,%u,%x,%x)", n.u64(8), n.u8(16), n.u8(17), n.u8(18));
      break;
    case 15:
      vesk_printf("/USBClass(%x,%x,%x,%x,%x)", n.u16(4), n.u16(6), n.u8(8), n.u8(9), n.u8(10));
      break;
    default:
      vesk_printf("/UnknownMessaging(%x)", n.subtype());
  }
}

void print_media(const node &n) {
  switch (n.subtype()) {
    case 1:
      // Of the 16 signature bytes at 24, the first eight are printed. The partition format and
      // signature type follow the whole field, at 40 and 41.
      vesk_printf("/HD(%u,%llx,%llx,%02x%02x%02x%02x%02x%02x%02x%02x,%x,%x)", n.u32(4), n.u64(8),
                  n.u64(16), n.u8(24), n.u8(25), n.u8(26), n.u8(27), n.u8(28), n.u8(29), n.u8(30),
                  n.u8(31), n.u8(40), n.u8(41));
      break;
    case 2:
      vesk_printf("/CD(%u,%llx,%llx)", n.u32(4), n.u64(8), n.u64(16));
      break;
    case 3:
      print_guid("Vendor", n);
      break;
    case 4: {
      char *text = file_node_text(n);
      vesk_printf("/File(%s)", text ? text : "");
      vesk_free(text);
      break;
    }
    case 5:
      print_guid("Protocol", n);
      break;
    default:
      vesk_printf("/UnknownMedia(%x)", n.subtype());
  }
}

void print_bios(const node &n) {
  if (n.subtype() != 1) {
    vesk_printf("/UnknownBIOS(%x)", n.subtype());
    return;
  }
  // node_string needs somewhere to store the following offset, but no further string is read here.
  size_t next;
  char *description = node_string(n, 8, &next);
  vesk_printf("/BIOS(%x,%x,%s)", n.u16(4), n.u16(6), description ? description : "");
  vesk_free(description);
}

// Prints one node; false when printing stops after it.
bool print_node(const node &n) {
  switch (n.type()) {
    case VESK_EFI_HARDWARE_DEVICE_PATH_TYPE:
      print_hardware(n);
      return true;
    case VESK_EFI_ACPI_DEVICE_PATH_TYPE:
      print_acpi(n);
      return true;
    case VESK_EFI_MESSAGING_DEVICE_PATH_TYPE:
      print_messaging(n);
      return true;
    case VESK_EFI_MEDIA_DEVICE_PATH_TYPE:
      print_media(n);
      return true;
    case VESK_EFI_BIOS_DEVICE_PATH_TYPE:
      print_bios(n);
      return true;
    case VESK_EFI_END_DEVICE_PATH_TYPE:
      switch (n.subtype()) {
        case VESK_EFI_END_THIS_DEVICE_PATH_SUBTYPE:
          vesk_printf("/EndThis\n");
          // Another instance of the path may follow this end node, so printing continues.
          return true;
        case VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE:
          vesk_printf("/EndEntire\n");
          return false;
        default:
          vesk_printf("/EndUnknown(%x)\n", n.subtype());
          return true;
      }
    default:
      vesk_printf("/UnknownType(%x,%x)\n", n.type(), n.subtype());
      return false;
  }
}

}  // namespace

// Returns a heap string the caller frees, or null when no file-path node was found or memory ran
// out. Nodes "\EFI" and "boot.efi" give "/EFI/boot.efi".
char *vesk_efi_get_filename(vesk_efi_device_path_t *dp) {
  char *name = nullptr;
  vesk_size_t name_len = 0;

  // An end node of either subtype stops the search, so later instances of a multi-instance path
  // are not looked at.
  for (; node_is_sane(dp) && VESK_EFI_DEVICE_PATH_TYPE(dp) != VESK_EFI_END_DEVICE_PATH_TYPE;
       dp = VESK_EFI_NEXT_DEVICE_PATH(dp)) {
    if (VESK_EFI_DEVICE_PATH_TYPE(dp) != VESK_EFI_MEDIA_DEVICE_PATH_TYPE ||
        VESK_EFI_DEVICE_PATH_SUBTYPE(dp) != VESK_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE)
      continue;

    node n(dp);
    vesk_size_t count = static_cast<vesk_size_t>((n.length() - NODE_HEADER_SIZE) / 2);
    // Room for the separator, the worst-case UTF-8 form and the NUL.
    auto *grown = static_cast<char *>(vesk_realloc(name, name_len + 1 + count * 4 + 1));
    if (!grown) {
      // A failed realloc leaves the old buffer allocated, so the partial name is freed here.
      vesk_free(name);
      return nullptr;
    }
    // Taken before name is overwritten: the separator goes only between pieces. After "\EFI"
    // name_len is 4, so '/' lands at index 4 and "boot.efi" starts at 5.
    bool collected = name != nullptr;
    name = grown;
    if (collected) name[name_len++] = '/';
    *append_utf16(reinterpret_cast<uint8_t *>(name + name_len), n.tail(NODE_HEADER_SIZE), count) =
        '\0';
    // A node's own terminating NUL ends the text; units after it are not part of it.
    name_len = vesk_strlen(name);
  }

  // Converting bytewise works on UTF-8 because a multi-byte sequence has no byte below 0x80, so a
  // matching byte is a real backslash.
  if (name)
    for (char *p = name; *p; p++)
      if (*p == '\\') *p = '/';
  return name;
}

// Ends at the first node print_node refuses to go past, or at a node with an impossible length.
// The newline comes from the node that ends the path, so the second case prints none of its own.
void vesk_efi_print_device_path(vesk_efi_device_path_t *dp) {
  for (; node_is_sane(dp); dp = VESK_EFI_NEXT_DEVICE_PATH(dp))
    if (!print_node(node(dp))) return;
}
