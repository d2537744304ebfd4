// Small readers of system text files and of the test-figures file. They use
// only open/read and a caller's buffer: no allocation, no stdio.
#ifndef ORVANE_TEXT_H
#define ORVANE_TEXT_H

#include <cstddef>
#include <cstdint>

namespace orvane {

// Reads up to cap - 1 bytes of `path` into buf and terminates it. False when
// the file cannot be read.
bool read_text(const char *path, char *buf, size_t cap);

// Finds a line starting with `key` (followed by ':' or blanks) in `text` and
// parses the decimal number after it; values past 2^64 - 1 saturate.
bool find_number(const char *text, const char *key, uint64_t *out);

// The figure `name` from the file named by ORVANE_FIGURES, if any.
bool test_figure(const char *name, uint64_t *out);

// v clamped to 32 bits.
inline uint32_t saturate32(uint64_t v) {
  return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

} // namespace orvane

#endif
