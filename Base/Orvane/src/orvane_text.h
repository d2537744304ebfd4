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

// The system's side of kyOS::Filesystem, one per system: free kilobytes of
// the volume holding `dir` for this user, or the system's error code (errno
// and the system's last-error state as they were); the code for a name that
// could not be copied.
int volume_free_kb(const char *dir, uint64_t *kb);
extern const int no_memory_code;

// v clamped to 32 bits.
inline uint32_t saturate32(uint64_t v) {
  return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

inline uint64_t min64(uint64_t a, uint64_t b) { return a < b ? a : b; }

// A figure of the seam file, or the live one (computed only when needed).
template <typename Live> uint32_t figure(const char *name, Live live_kb) {
  uint64_t forced;
  if (test_figure(name, &forced))
    return saturate32(forced);
  return saturate32(live_kb());
}

} // namespace orvane

#endif
