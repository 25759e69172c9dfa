// Basic types and linkage macros shared by the kernel, modules and tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An exported kernel name: C linkage and default visibility, so that the
// build lists it in the symbol table that modules link against.
#define VESK_EXPORT extern "C" __attribute__((visibility("default")))
// A kernel-internal name with C linkage, hidden from modules.
#define VESK_INTERNAL extern "C"
#define VESK_NORETURN __attribute__((noreturn))
#define VESK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define VESK_PACKED __attribute__((packed))
// Overridable: clang accepts no [[...]] attribute after VESK_EXPORT's GNU one.
#ifndef VESK_NODISCARD
#define VESK_NODISCARD [[nodiscard]]
#endif

typedef uint64_t vesk_off_t;
typedef uint64_t vesk_disk_addr_t;
typedef uint32_t vesk_size_t;
typedef int32_t vesk_ssize_t;
typedef uintptr_t vesk_addr_t;

#define VESK_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
