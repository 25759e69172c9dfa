// UEFI definitions for 32-bit x86, as far as this system uses them.
// Calls are cdecl; 64-bit fields are 8-byte aligned as firmware builds them.
#pragma once

#include <vesk/types.h>

// Describes UEFI firmware to 32-bit x86 code as struct layouts, numbers and function pointer
// types, with no functions of its own. Control starts at the system table, whose pointers lead to
// the consoles, the boot services and the runtime services. Boot services turn a GUID and a handle
// into an interface struct such as block I/O, whose functions take that same struct as their first
// argument. Firmware fills these structs, so member order and size are a binary contract, which
// the static_asserts check at chosen points. The i386 ABI would align a 64-bit member to 4 bytes,
// hence the explicit 8 here. Boot services end once exit_boot_services succeeds.
typedef uint64_t vesk_efi_uint64_t __attribute__((aligned(8)));
// Native word of the firmware, 4 bytes here. Sizes, counts and status codes use it, so this width
// also fixes which bit marks an error.
typedef uint32_t vesk_efi_uintn_t;
typedef int32_t vesk_efi_intn_t;
typedef vesk_efi_uintn_t vesk_efi_status_t;
// One byte, not an int: the width decides where the members after it land in the structs below.
typedef uint8_t vesk_efi_boolean_t;
typedef uint16_t vesk_efi_char16_t;
// Handles and events are opaque and both plain void pointers, so the compiler does not notice when
// one is passed in place of the other or of an interface pointer.
typedef void *vesk_efi_handle_t;
typedef void *vesk_efi_event_t;
// Stays 64 bits wide although pointers have 32, so a memory map can describe memory above 4 GiB. A
// cast to a pointer drops the upper half; check that the value fits first.
typedef vesk_efi_uint64_t vesk_efi_physical_address_t;
typedef vesk_efi_handle_t vesk_efi_handle;

// Top bit of a 32-bit status. Errors carry it, so VESK_EFI_NOT_FOUND is 0x8000000e; a non-zero
// status without it is a warning, where the call did its work with some reservation.
#define VESK_EFI_ERROR_BIT 0x80000000u
#define VESK_EFI_SUCCESS 0u
#define VESK_EFI_LOAD_ERROR (VESK_EFI_ERROR_BIT | 1)
#define VESK_EFI_INVALID_PARAMETER (VESK_EFI_ERROR_BIT | 2)
#define VESK_EFI_UNSUPPORTED (VESK_EFI_ERROR_BIT | 3)
#define VESK_EFI_BAD_BUFFER_SIZE (VESK_EFI_ERROR_BIT | 4)
// Part of a two-step protocol rather than a plain failure: calls such as get_memory_map and
// locate_handle return it after storing the size they need, and the caller retries with a larger
// buffer.
#define VESK_EFI_BUFFER_TOO_SMALL (VESK_EFI_ERROR_BIT | 5)
#define VESK_EFI_NOT_READY (VESK_EFI_ERROR_BIT | 6)
#define VESK_EFI_DEVICE_ERROR (VESK_EFI_ERROR_BIT | 7)
#define VESK_EFI_WRITE_PROTECTED (VESK_EFI_ERROR_BIT | 8)
#define VESK_EFI_OUT_OF_RESOURCES (VESK_EFI_ERROR_BIT | 9)
#define VESK_EFI_NO_MEDIA (VESK_EFI_ERROR_BIT | 12)
#define VESK_EFI_NOT_FOUND (VESK_EFI_ERROR_BIT | 14)
#define VESK_EFI_ACCESS_DENIED (VESK_EFI_ERROR_BIT | 15)
#define VESK_EFI_ABORTED (VESK_EFI_ERROR_BIT | 21)

// The first three fields are integers in machine order, the last eight are bytes as written. In
// memory VESK_EFI_DEVICE_PATH_GUID therefore begins 91 6e 57 09 3f 6d d2 11 and goes on 8e 39,
// which matters when comparing with raw bytes.
struct vesk_efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(vesk_efi_guid) == 16);
typedef vesk_efi_guid vesk_efi_guid_t;

// The GUID macros are brace initialisers, not values. Services take a non-const pointer to a GUID,
// so each needs a variable initialised from the macro, whose address is then passed.
#define VESK_EFI_LOADED_IMAGE_GUID \
  {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define VESK_EFI_DEVICE_PATH_GUID \
  {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define VESK_EFI_CONSOLE_CONTROL_GUID \
  {0xf42f7782, 0x012e, 0x4c12, {0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21}}
#define VESK_EFI_BLOCK_IO_GUID \
  {0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
#define VESK_EFI_DISK_IO_GUID \
  {0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}

// Common start of the system, boot services and runtime services tables. Its 24 bytes are a
// multiple of 8 and put the first member of each table at offset 24.
struct vesk_efi_table_header {
  vesk_efi_uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};
static_assert(sizeof(vesk_efi_table_header) == 24);

// Device paths: a run of variable-length nodes ending in an end node.
struct vesk_efi_device_path {
  uint8_t type;
  uint8_t subtype;
  // Two bytes instead of a uint16_t, so the struct has alignment 1 and a node can start at an odd
  // address, as happens after a node of odd length.
  uint8_t length[2];
};
typedef vesk_efi_device_path vesk_efi_device_path_t;

// Drops the top bit of the type, so end nodes written as 0x7f and as 0xff both compare equal to
// VESK_EFI_END_DEVICE_PATH_TYPE.
#define VESK_EFI_DEVICE_PATH_TYPE(dp) ((dp)->type & 0x7f)
#define VESK_EFI_DEVICE_PATH_SUBTYPE(dp) ((dp)->subtype)
// Joins the bytes low first: 0x2a, 0x00 gives 42, the size of a hard-drive node. The length counts
// the 4-byte header too.
#define VESK_EFI_DEVICE_PATH_LENGTH(dp) \
  ((uint16_t)((dp)->length[0] | ((uint16_t)(dp)->length[1] << 8)))
#define VESK_EFI_END_DEVICE_PATH_TYPE 0x7f
#define VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
// Ends one instance of a path that holds several; more nodes follow it.
// VESK_EFI_END_ENTIRE_DEVICE_PATH is false for it, so a walk that tests with that macro goes on
// into the next instance.
#define VESK_EFI_END_THIS_DEVICE_PATH_SUBTYPE 0x01
#define VESK_EFI_END_ENTIRE_DEVICE_PATH(dp)                   \
  (VESK_EFI_DEVICE_PATH_TYPE(dp) == VESK_EFI_END_DEVICE_PATH_TYPE && \
   VESK_EFI_DEVICE_PATH_SUBTYPE(dp) == VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE)
// Steps by the node's own length, in bytes, hence the cast before the addition. A length of 0
// yields the same node again, so a walk must first see that the length is at least 4, and that the
// node is not the end node, past which there is nothing to read.
#define VESK_EFI_NEXT_DEVICE_PATH(dp) \
  ((vesk_efi_device_path *)((uint8_t *)(dp) + VESK_EFI_DEVICE_PATH_LENGTH(dp)))

// A subtype has a meaning only together with its type: 1 is a hard drive under the media type, but
// the end of an instance under the end type. Test both.
#define VESK_EFI_HARDWARE_DEVICE_PATH_TYPE 1
#define VESK_EFI_ACPI_DEVICE_PATH_TYPE 2
#define VESK_EFI_MESSAGING_DEVICE_PATH_TYPE 3
#define VESK_EFI_MEDIA_DEVICE_PATH_TYPE 4
#define VESK_EFI_BIOS_DEVICE_PATH_TYPE 5
#define VESK_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE 1
#define VESK_EFI_CDROM_DEVICE_PATH_SUBTYPE 2
#define VESK_EFI_VENDOR_MEDIA_DEVICE_PATH_SUBTYPE 3
#define VESK_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE 4
#define VESK_EFI_PIWG_DEVICE_PATH_SUBTYPE 6

// Media node of a hard-drive partition (42 bytes, unaligned fields).
struct vesk_efi_hard_drive_device_path {
  // Without packing the size would be rounded up from 42 to 44 and no longer match the node's
  // length. Since a node can sit at any address, read members through the struct rather than
  // through pointers to them.
  vesk_efi_device_path header;
  uint32_t partition_number;
  uint64_t partition_start;
  uint64_t partition_size;
  // How these 16 bytes are to be read depends on signature_type: a GUID fills them all, an MBR
  // disk signature just the first four.
  uint8_t partition_signature[16];
  uint8_t partmap_type;
  uint8_t signature_type;
} VESK_PACKED;
static_assert(sizeof(vesk_efi_hard_drive_device_path) == 42);

struct vesk_efi_time {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  // Fills byte 7, so that nanosecond starts at offset 8.
  uint8_t pad1;
  uint32_t nanosecond;
  // Signed, as the offset from UTC can lie on either side.
  int16_t time_zone;
  uint8_t daylight;
  uint8_t pad2;
};
static_assert(sizeof(vesk_efi_time) == 16);

struct vesk_efi_time_capabilities {
  uint32_t resolution;
  uint32_t accuracy;
  vesk_efi_boolean_t sets_to_zero;
};

// Four bytes of padding follow type, since physical_start is 8-aligned; that gives 40 bytes.
// Firmware may use larger descriptors, so step through a map by the descriptor_size that
// get_memory_map returns, never by sizeof or array indexing.
struct vesk_efi_memory_descriptor {
  uint32_t type;
  vesk_efi_physical_address_t physical_start;
  vesk_efi_uint64_t virtual_start;
  vesk_efi_uint64_t num_pages;
  vesk_efi_uint64_t attribute;
};
static_assert(sizeof(vesk_efi_memory_descriptor) == 40);

// Values count up from 0 in firmware order, which makes conventional memory 7; inserting or moving
// a name would change what later ones mean. The fixed uint32_t base also lets a variable hold a
// type beyond this list, so check against VESK_EFI_MAX_MEMORY_TYPE before indexing a table with
// one.
enum vesk_efi_memory_type : uint32_t {
  VESK_EFI_RESERVED_MEMORY_TYPE,
  VESK_EFI_LOADER_CODE,
  VESK_EFI_LOADER_DATA,
  VESK_EFI_BOOT_SERVICES_CODE,
  VESK_EFI_BOOT_SERVICES_DATA,
  VESK_EFI_RUNTIME_SERVICES_CODE,
  VESK_EFI_RUNTIME_SERVICES_DATA,
  VESK_EFI_CONVENTIONAL_MEMORY,
  VESK_EFI_UNUSABLE_MEMORY,
  VESK_EFI_ACPI_RECLAIM_MEMORY,
  VESK_EFI_ACPI_MEMORY_NVS,
  VESK_EFI_MEMORY_MAPPED_IO,
  VESK_EFI_MEMORY_MAPPED_IO_PORT_SPACE,
  VESK_EFI_PAL_CODE,
  VESK_EFI_PERSISTENT_MEMORY,
  VESK_EFI_MAX_MEMORY_TYPE
};

// Decides how allocate_pages reads the address that *memory holds on entry: ignored, as the
// highest acceptable address, or as the exact one wanted. The result comes back in the same
// variable.
enum vesk_efi_allocate_type : uint32_t {
  VESK_EFI_ALLOCATE_ANY_PAGES,
  VESK_EFI_ALLOCATE_MAX_ADDRESS,
  VESK_EFI_ALLOCATE_ADDRESS,
};

enum vesk_efi_locate_search_type : uint32_t {
  VESK_EFI_ALL_HANDLES,
  VESK_EFI_BY_REGISTER_NOTIFY,
  VESK_EFI_BY_PROTOCOL,
};

enum vesk_efi_reset_type : uint32_t {
  VESK_EFI_RESET_COLD,
  VESK_EFI_RESET_WARM,
  VESK_EFI_RESET_SHUTDOWN,
};

#define VESK_EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x01
#define VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x02
#define VESK_EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x04
#define VESK_EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x08
#define VESK_EFI_OPEN_PROTOCOL_BY_DRIVER 0x10
#define VESK_EFI_OPEN_PROTOCOL_EXCLUSIVE 0x20

// Keeps a slot's 4 bytes so that the slots after it stay in place. To call such a service, replace
// its type with a real signature and leave its position alone.
typedef void *vesk_efi_fn_t;  // a service this system never calls

struct vesk_efi_boot_services {
  vesk_efi_table_header hdr;
  vesk_efi_fn_t raise_tpl;
  vesk_efi_fn_t restore_tpl;
  // Counts in pages of 4096 bytes, not in bytes; free_pages needs the same count again, as do the
  // num_pages figures of the memory map.
  vesk_efi_status_t (*allocate_pages)(vesk_efi_allocate_type type, vesk_efi_memory_type memory_type,
                                      vesk_efi_uintn_t pages, vesk_efi_physical_address_t *memory);
  vesk_efi_status_t (*free_pages)(vesk_efi_physical_address_t memory, vesk_efi_uintn_t pages);
  // memory_map_size is in bytes, the buffer's size on entry and the map's on return. Allocating
  // the buffer can itself lengthen the map, so leave room for a few more descriptors than the
  // first call asked for.
  vesk_efi_status_t (*get_memory_map)(vesk_efi_uintn_t *memory_map_size,
                                      vesk_efi_memory_descriptor *memory_map,
                                      vesk_efi_uintn_t *map_key, vesk_efi_uintn_t *descriptor_size,
                                      uint32_t *descriptor_version);
  vesk_efi_status_t (*allocate_pool)(vesk_efi_memory_type pool_type, vesk_efi_uintn_t size,
                                     void **buffer);
  vesk_efi_status_t (*free_pool)(void *buffer);
  vesk_efi_fn_t create_event;
  vesk_efi_fn_t set_timer;
  vesk_efi_status_t (*wait_for_event)(vesk_efi_uintn_t num_events, vesk_efi_event_t *event,
                                      vesk_efi_uintn_t *index);
  vesk_efi_fn_t signal_event;
  vesk_efi_fn_t close_event;
  vesk_efi_fn_t check_event;
  vesk_efi_fn_t install_protocol_interface;
  vesk_efi_fn_t reinstall_protocol_interface;
  vesk_efi_fn_t uninstall_protocol_interface;
  vesk_efi_status_t (*handle_protocol)(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol,
                                       void **interface);
  void *reserved;
  vesk_efi_fn_t register_protocol_notify;
  // buffer_size is in bytes both ways; divide by the size of a handle for the count, so 12 means
  // three handles.
  vesk_efi_status_t (*locate_handle)(vesk_efi_locate_search_type search_type,
                                     vesk_efi_guid_t *protocol, void *search_key,
                                     vesk_efi_uintn_t *buffer_size, vesk_efi_handle_t *buffer);
  vesk_efi_fn_t locate_device_path;
  vesk_efi_fn_t install_configuration_table;
  vesk_efi_status_t (*load_image)(vesk_efi_boolean_t boot_policy, vesk_efi_handle_t parent_image_handle,
                                  vesk_efi_device_path_t *file_path, void *source_buffer,
                                  vesk_efi_uintn_t source_size, vesk_efi_handle_t *image_handle);
  vesk_efi_status_t (*start_image)(vesk_efi_handle_t image_handle, vesk_efi_uintn_t *exit_data_size,
                                   vesk_efi_char16_t **exit_data);
  vesk_efi_status_t (*exit)(vesk_efi_handle_t image_handle, vesk_efi_status_t exit_status,
                            vesk_efi_uintn_t exit_data_size, vesk_efi_char16_t *exit_data);
  vesk_efi_status_t (*unload_image)(vesk_efi_handle_t image_handle);
  // map_key must come from the latest get_memory_map. An allocation in between changes the map and
  // makes the key stale; the call then fails, and the map has to be fetched again before retrying.
  vesk_efi_status_t (*exit_boot_services)(vesk_efi_handle_t image_handle, vesk_efi_uintn_t map_key);
  vesk_efi_fn_t get_next_monotonic_count;
  vesk_efi_status_t (*stall)(vesk_efi_uintn_t microseconds);
  // A timeout of 0 turns the watchdog off; otherwise it counts seconds until the firmware resets
  // the machine.
  vesk_efi_status_t (*set_watchdog_timer)(vesk_efi_uintn_t timeout, vesk_efi_uint64_t watchdog_code,
                                          vesk_efi_uintn_t data_size, vesk_efi_char16_t *watchdog_data);
  vesk_efi_fn_t connect_controller;
  vesk_efi_fn_t disconnect_controller;
  vesk_efi_status_t (*open_protocol)(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol,
                                     void **interface, vesk_efi_handle_t agent_handle,
                                     vesk_efi_handle_t controller_handle, uint32_t attributes);
  vesk_efi_status_t (*close_protocol)(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol,
                                      vesk_efi_handle_t agent_handle,
                                      vesk_efi_handle_t controller_handle);
  vesk_efi_fn_t open_protocol_information;
  vesk_efi_fn_t protocols_per_handle;
  vesk_efi_fn_t locate_handle_buffer;
  vesk_efi_status_t (*locate_protocol)(vesk_efi_guid_t *protocol, void *registration,
                                       void **interface);
  vesk_efi_fn_t install_multiple_protocol_interfaces;
  vesk_efi_fn_t uninstall_multiple_protocol_interfaces;
  vesk_efi_fn_t calculate_crc32;
  vesk_efi_fn_t copy_mem;
  vesk_efi_fn_t set_mem;
  vesk_efi_fn_t create_event_ex;
};
// Offsets checked at several depths: a slot added or lost above one of them moves it by 4 and
// stops the build, instead of making a call land in a neighbouring service.
static_assert(__builtin_offsetof(vesk_efi_boot_services, allocate_pages) == 32);
static_assert(__builtin_offsetof(vesk_efi_boot_services, locate_handle) == 100);
static_assert(__builtin_offsetof(vesk_efi_boot_services, exit_boot_services) == 128);
static_assert(__builtin_offsetof(vesk_efi_boot_services, open_protocol) == 152);
static_assert(__builtin_offsetof(vesk_efi_boot_services, locate_protocol) == 172);

struct vesk_efi_runtime_services {
  vesk_efi_table_header hdr;
  vesk_efi_status_t (*get_time)(vesk_efi_time *time, vesk_efi_time_capabilities *capabilities);
  vesk_efi_status_t (*set_time)(vesk_efi_time *time);
  vesk_efi_fn_t get_wakeup_time;
  vesk_efi_fn_t set_wakeup_time;
  vesk_efi_fn_t set_virtual_address_map;
  vesk_efi_fn_t convert_pointer;
  // data_size is the buffer's size on entry and the value's on return, in bytes.
  vesk_efi_status_t (*get_variable)(vesk_efi_char16_t *variable_name, vesk_efi_guid_t *vendor_guid,
                                    uint32_t *attributes, vesk_efi_uintn_t *data_size, void *data);
  vesk_efi_fn_t get_next_variable_name;
  vesk_efi_fn_t set_variable;
  vesk_efi_fn_t get_next_high_monotonic_count;
  // Returns nothing because a successful reset does not come back.
  void (*reset_system)(vesk_efi_reset_type reset_type, vesk_efi_status_t reset_status,
                       vesk_efi_uintn_t data_size, vesk_efi_char16_t *reset_data);
  vesk_efi_fn_t update_capsule;
  vesk_efi_fn_t query_capsule_capabilities;
  vesk_efi_fn_t query_variable_info;
};
static_assert(__builtin_offsetof(vesk_efi_runtime_services, reset_system) == 64);

// Keys without a character, such as the arrows, have unicode_char 0 and are told apart by
// scan_code.
struct vesk_efi_input_key {
  uint16_t scan_code;
  vesk_efi_char16_t unicode_char;
};

struct vesk_efi_simple_input_interface {
  vesk_efi_status_t (*reset)(vesk_efi_simple_input_interface *self,
                             vesk_efi_boolean_t extended_verification);
  // Does not wait: without a key it returns VESK_EFI_NOT_READY. To block, pass wait_for_key to the
  // boot services' wait_for_event first.
  vesk_efi_status_t (*read_key_stroke)(vesk_efi_simple_input_interface *self, vesk_efi_input_key *key);
  vesk_efi_event_t wait_for_key;
};

struct vesk_efi_simple_text_output_mode {
  int32_t max_mode;
  int32_t mode;
  int32_t attribute;
  int32_t cursor_column;
  int32_t cursor_row;
  vesk_efi_boolean_t cursor_visible;
};

struct vesk_efi_simple_text_output_interface {
  vesk_efi_status_t (*reset)(vesk_efi_simple_text_output_interface *self,
                             vesk_efi_boolean_t extended_verification);
  // Takes a NUL-terminated string of 16-bit characters; a line break needs both carriage return
  // and line feed.
  vesk_efi_status_t (*output_string)(vesk_efi_simple_text_output_interface *self,
                                     vesk_efi_char16_t *string);
  vesk_efi_status_t (*test_string)(vesk_efi_simple_text_output_interface *self,
                                   vesk_efi_char16_t *string);
  vesk_efi_status_t (*query_mode)(vesk_efi_simple_text_output_interface *self,
                                  vesk_efi_uintn_t mode_number, vesk_efi_uintn_t *columns,
                                  vesk_efi_uintn_t *rows);
  vesk_efi_status_t (*set_mode)(vesk_efi_simple_text_output_interface *self,
                                vesk_efi_uintn_t mode_number);
  vesk_efi_status_t (*set_attributes)(vesk_efi_simple_text_output_interface *self,
                                      vesk_efi_uintn_t attribute);
  vesk_efi_status_t (*clear_screen)(vesk_efi_simple_text_output_interface *self);
  vesk_efi_status_t (*set_cursor_position)(vesk_efi_simple_text_output_interface *self,
                                           vesk_efi_uintn_t column, vesk_efi_uintn_t row);
  vesk_efi_status_t (*enable_cursor)(vesk_efi_simple_text_output_interface *self,
                                     vesk_efi_boolean_t visible);
  // Kept up to date by the firmware and meant for reading; changes go through the functions above.
  vesk_efi_simple_text_output_mode *mode;
};

struct vesk_efi_configuration_table {
  vesk_efi_guid_t vendor_guid;
  void *vendor_table;
};

struct vesk_efi_system_table {
  vesk_efi_table_header hdr;
  vesk_efi_char16_t *firmware_vendor;
  uint32_t firmware_revision;
  vesk_efi_handle_t console_in_handler;
  vesk_efi_simple_input_interface *con_in;
  vesk_efi_handle_t console_out_handler;
  vesk_efi_simple_text_output_interface *con_out;
  vesk_efi_handle_t standard_error_handle;
  vesk_efi_simple_text_output_interface *std_err;
  vesk_efi_runtime_services *runtime_services;
  vesk_efi_boot_services *boot_services;
  vesk_efi_uintn_t num_table_entries;
  vesk_efi_configuration_table *configuration_table;
};
static_assert(__builtin_offsetof(vesk_efi_system_table, boot_services) == 60);
// The type under a second name: <vesk/efi/efi.h> declares a variable that
// hides the plain one.
typedef vesk_efi_system_table vesk_efi_system_table_t;

struct vesk_efi_loaded_image {
  uint32_t revision;
  vesk_efi_handle_t parent_handle;
  vesk_efi_system_table *system_table;
  vesk_efi_handle_t device_handle;
  vesk_efi_device_path_t *file_path;
  void *reserved;
  uint32_t load_options_size;
  void *load_options;
  void *image_base;
  vesk_efi_uint64_t image_size;
  vesk_efi_memory_type image_code_type;
  vesk_efi_memory_type image_data_type;
  vesk_efi_status_t (*unload)(vesk_efi_handle_t image_handle);
};
// image_base ends at 36, and the 8-aligned image_size then starts at 40. The two checks together
// pin that gap.
static_assert(__builtin_offsetof(vesk_efi_loaded_image, image_base) == 32);
static_assert(__builtin_offsetof(vesk_efi_loaded_image, image_size) == 40);

struct vesk_efi_block_io_media {
  // Changes when the medium does. Reads and writes pass it back, so a request meant for the
  // earlier medium is refused.
  uint32_t media_id;
  vesk_efi_boolean_t removable_media;
  vesk_efi_boolean_t media_present;
  vesk_efi_boolean_t logical_partition;
  vesk_efi_boolean_t read_only;
  vesk_efi_boolean_t write_caching;
  uint32_t block_size;
  uint32_t io_align;
  // Number of the last block, not the count: 2048 blocks give 2047.
  vesk_efi_uint64_t last_block;
};
// The five flags end at offset 9, so three bytes of padding precede block_size.
static_assert(__builtin_offsetof(vesk_efi_block_io_media, block_size) == 12);
static_assert(__builtin_offsetof(vesk_efi_block_io_media, last_block) == 24);

struct vesk_efi_block_io {
  vesk_efi_uint64_t revision;
  vesk_efi_block_io_media *media;
  vesk_efi_status_t (*reset)(vesk_efi_block_io *self, vesk_efi_boolean_t extended_verification);
  // lba counts blocks of media->block_size, while buffer_size is in bytes and must be a multiple
  // of it. With 2048-byte blocks, 512-byte sector 16 is lba 4.
  vesk_efi_status_t (*read_blocks)(vesk_efi_block_io *self, uint32_t media_id, vesk_efi_uint64_t lba,
                                   vesk_efi_uintn_t buffer_size, void *buffer);
  vesk_efi_status_t (*write_blocks)(vesk_efi_block_io *self, uint32_t media_id, vesk_efi_uint64_t lba,
                                    vesk_efi_uintn_t buffer_size, void *buffer);
  vesk_efi_status_t (*flush_blocks)(vesk_efi_block_io *self);
};
static_assert(__builtin_offsetof(vesk_efi_block_io, media) == 8);

struct vesk_efi_disk_io {
  vesk_efi_uint64_t revision;
  // Unlike read_blocks, offset is in bytes and neither it nor the size needs to fall on a block
  // boundary. There is no media pointer here, so media_id comes from the block I/O interface of
  // the same handle.
  vesk_efi_status_t (*read)(vesk_efi_disk_io *self, uint32_t media_id, vesk_efi_uint64_t offset,
                            vesk_efi_uintn_t buffer_size, void *buffer);
  vesk_efi_status_t (*write)(vesk_efi_disk_io *self, uint32_t media_id, vesk_efi_uint64_t offset,
                             vesk_efi_uintn_t buffer_size, void *buffer);
};
static_assert(__builtin_offsetof(vesk_efi_disk_io, read) == 8);

enum vesk_efi_screen_mode : uint32_t {
  VESK_EFI_SCREEN_TEXT,
  VESK_EFI_SCREEN_GRAPHICS,
  VESK_EFI_SCREEN_TEXT_MAX_VALUE,
};

struct vesk_efi_console_control_protocol {
  vesk_efi_status_t (*get_mode)(vesk_efi_console_control_protocol *self,
                                vesk_efi_screen_mode *mode, vesk_efi_boolean_t *uga_exists,
                                vesk_efi_boolean_t *std_in_locked);
  vesk_efi_status_t (*set_mode)(vesk_efi_console_control_protocol *self, vesk_efi_screen_mode mode);
  vesk_efi_status_t (*lock_std_in)(vesk_efi_console_control_protocol *self,
                                   vesk_efi_char16_t *password);
};
