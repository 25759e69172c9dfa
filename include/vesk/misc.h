// String, memory, number and formatting functions.
#pragma once

#include <stdarg.h>
#include <vesk/types.h>

// Compiled code calls these plain names directly. Hosted code (tests, the
// simulator) sees the C library's declarations of the same functions.
#if !__STDC_HOSTED__
VESK_EXPORT void *memcpy(void *dest, const void *src, size_t n);
VESK_EXPORT void *memmove(void *dest, const void *src, size_t n);
VESK_EXPORT void *memset(void *s, int c, size_t n);
VESK_EXPORT int memcmp(const void *s1, const void *s2, size_t n);
#endif

VESK_EXPORT void *vesk_memmove(void *dest, const void *src, vesk_size_t n);
VESK_EXPORT void *vesk_memset(void *s, int c, vesk_size_t n);
VESK_EXPORT int vesk_memcmp(const void *s1, const void *s2, vesk_size_t n);
#define vesk_memcpy vesk_memmove

VESK_EXPORT vesk_size_t vesk_strlen(const char *s);
VESK_EXPORT char *vesk_strcpy(char *dest, const char *src);
VESK_EXPORT char *vesk_stpcpy(char *dest, const char *src);
VESK_EXPORT char *vesk_strncpy(char *dest, const char *src, int c);
VESK_EXPORT char *vesk_strcat(char *dest, const char *src);
VESK_EXPORT char *vesk_strncat(char *dest, const char *src, int c);
VESK_EXPORT int vesk_strcmp(const char *s1, const char *s2);
VESK_EXPORT int vesk_strncmp(const char *s1, const char *s2, vesk_size_t n);
VESK_EXPORT int vesk_strcasecmp(const char *s1, const char *s2);
VESK_EXPORT int vesk_strncasecmp(const char *s1, const char *s2, vesk_size_t n);
VESK_EXPORT char *vesk_strchr(const char *s, int c);
VESK_EXPORT char *vesk_strrchr(const char *s, int c);
VESK_EXPORT char *vesk_strstr(const char *haystack, const char *needle);
VESK_EXPORT char *vesk_strdup(const char *s);
VESK_EXPORT char *vesk_strndup(const char *s, vesk_size_t n);
VESK_EXPORT int vesk_tolower(int c);

VESK_EXPORT int vesk_isspace(int c);
VESK_EXPORT int vesk_iswordseparator(int c);
VESK_EXPORT int vesk_isprint(int c);
VESK_EXPORT int vesk_isgraph(int c);
VESK_EXPORT int vesk_isalpha(int c);
VESK_EXPORT int vesk_isdigit(int c);

// 64-by-32-bit division; stores the remainder in R when given.
VESK_EXPORT uint64_t vesk_divmod64(uint64_t n, uint32_t d, uint32_t *r);
VESK_EXPORT unsigned long vesk_strtoul(const char *str, char **end, int base);
VESK_EXPORT unsigned long long vesk_strtoull(const char *str, char **end, int base);

// Converts SIZE UTF-16 units; returns the end of what was written (no NUL).
VESK_EXPORT uint8_t *vesk_utf16_to_utf8(uint8_t *dest, const uint16_t *src, vesk_size_t size);
// Decodes UTF-8 into DEST; -1 on malformed input.
VESK_EXPORT int vesk_utf8_to_ucs4(uint32_t *dest, vesk_size_t destsize, const uint8_t *src,
                                  vesk_size_t srcsize, const uint8_t **srcend);
// 1 when NEEDLE is one of the separator-delimited words of HAYSTACK.
VESK_EXPORT int vesk_strword(const char *haystack, const char *needle);

VESK_EXPORT int vesk_vsprintf(char *str, const char *fmt, va_list args);
VESK_EXPORT int vesk_sprintf(char *str, const char *fmt, ...) VESK_PRINTF(2, 3);
VESK_EXPORT int vesk_printf(const char *fmt, ...) VESK_PRINTF(1, 2);
VESK_EXPORT int vesk_err_printf(const char *fmt, ...) VESK_PRINTF(1, 2);
VESK_EXPORT int vesk_vprintf(const char *fmt, va_list args);

// Heap-allocated formatted text, or null when memory runs out.
VESK_EXPORT char *vesk_xasprintf(const char *fmt, ...) VESK_PRINTF(1, 2);
// Bounded formatting: never writes more than SIZE bytes and terminates when
// SIZE > 0; returns the length of the whole text, like vesk_vsprintf.
VESK_EXPORT int vesk_vsnprintf(char *str, vesk_size_t size, const char *fmt, va_list args);
VESK_EXPORT int vesk_snprintf(char *str, vesk_size_t size, const char *fmt, ...) VESK_PRINTF(3, 4);
