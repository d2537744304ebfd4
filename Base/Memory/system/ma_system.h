// Internals of the system build shared by its two units: the temporary
// directory, the mapped-block header and the saturating conversions.
#ifndef MA_SYSTEM_H
#define MA_SYSTEM_H

#include "ma_common.h"

#include <cstdint>

constexpr uint32_t ma_bucket_count = 46;

// The temporary directory: TMPDIR when set (an empty value included), else
// the platform's default. Looked up afresh at every use.
const char *ma_temp_dir();

// kilobytes × 1024; a figure of 4 GiB or more saturates at 4,294,967,295.
inline uint32_t ma_kb_to_bytes(uint32_t kb) {
  uint64_t bytes = (uint64_t)kb * 1024;
  return bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes;
}

// The header at the start of every mapped view: 16 bytes on every build.
// The i386 layout is the reference (magic, path, mapped_size, unused); on
// x86-64 the two 32-bit words come first so the pointer stays aligned.
constexpr uint32_t MA_MMAP_MAGIC = 0xBEEF;
constexpr uint32_t MA_MMAP_OVERHEAD = 16;

struct ma_mmap_header {
#if UINTPTR_MAX > 0xFFFFFFFFu
  uint32_t magic;
  uint32_t mapped_size; // header + the caller's bytes as accounted for
  char *path;           // the temporary file's name; null when anonymous
#else
  uint32_t magic;
  char *path;
  uint32_t mapped_size;
  uint32_t unused; // reads 0: fresh mappings are zero-filled
#endif
};
static_assert(sizeof(ma_mmap_header) == MA_MMAP_OVERHEAD);

// Bytes of the temporary-file name buffer, terminator included.
constexpr uint32_t MA_MMAP_NAME_BYTES = 260;

#endif
