// System memory queries, process limits and mapped-file memory blocks of the
// system build. Memory figures come from libOrvane in kilobytes; the free
// space of the temporary directory comes from the platform layer.
#include "ma_platform.h"
#include "ma_system.h"

#include "kyOS/Filename.h"
#include "kyOS/Filesystem.h"
#include "kyOS/SysInfo.h"
#include "kyString/CString.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Kept back from the available virtual memory by Ma_findFreeVirtualMemory.
constexpr uint32_t MA_FREE_VIRTUAL_RESERVE = 0x500000;
// The process ceiling of Ma_get_process_data_limits.
constexpr uint32_t MA_PROCESS_CEILING = 0x7ffffffe;
// Kept free in the temporary directory by Ma_findMmapMemory, in KB.
constexpr uint32_t MA_TEMP_DIR_RESERVE_KB = 5120;

inline uint32_t ma_min(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline ma_mmap_header *ma_mmap_header_of(void *block) {
  return reinterpret_cast<ma_mmap_header *>(static_cast<char *>(block) -
                                            MA_MMAP_OVERHEAD);
}

} // namespace

const char *ma_temp_dir() { return ma_os_temp_dir(false); }

// ---- memory queries --------------------------------------------------------

extern "C" {

uint32_t Ma_findPhysicalMemory(void) {
  return ma_kb_to_bytes(kyOS::sysInfo().totalPhysicalMemory());
}
uint32_t MA_get_real_memory_size(void) {
  return ma_kb_to_bytes(kyOS::sysInfo().totalPhysicalMemory());
}
uint32_t Ma_findFreePhysicalMemory(void) {
  return ma_kb_to_bytes(kyOS::sysInfo().availPhysicalMemory());
}
uint32_t Ma_findAvailableMemory(void) {
  return ma_kb_to_bytes(kyOS::sysInfo().availPhysicalMemory());
}
uint32_t Ma_findVirtualMemory(void) {
  return ma_kb_to_bytes(kyOS::sysInfo().totalVirtualMemory());
}
uint32_t MA_get_total_swap(void) {
  return ma_kb_to_bytes(kyOS::sysInfo().totalVirtualMemory());
}
uint32_t MA_swap_available(void) {
  return ma_kb_to_bytes(kyOS::sysInfo().availVirtualMemory());
}

uint32_t Ma_findFreeVirtualMemory(void) {
  uint32_t v = ma_kb_to_bytes(kyOS::sysInfo().availVirtualMemory());
  return v <= MA_FREE_VIRTUAL_RESERVE ? 0 : v - MA_FREE_VIRTUAL_RESERVE;
}

// The usage figures and data bounds have no source in this build and are 0,
// so positions 1 to 5 receive 0; the rule is kept so the figures combine
// as they would with real bounds.
void Ma_get_process_data_limits(uint32_t *usage, uint32_t *data_room,
                                uint32_t *usage_again, uint32_t *bound_room,
                                uint32_t *usage2, uint32_t *ceiling_room,
                                uint32_t *swap, uint32_t *disk_free) {
  const uint32_t s = MA_swap_available();
  const uint32_t u1 = 0, u2 = 0, b1 = 0, b2 = 0;
  const uint32_t r6 = MA_PROCESS_CEILING - u2;
  const uint32_t r4 = ma_min(b1 - u1, r6);
  const uint32_t r2 = ma_min(ma_min(s, b2), r4);
  uint32_t f = 0;
  if (disk_free) { // the disk is asked only when the answer is wanted
    uint64_t bytes = 0;
    if (ma_os_volume_free(ma_temp_dir(), &bytes) == 0)
      f = bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)bytes;
  }
  if (usage)
    *usage = u1;
  if (data_room)
    *data_room = r2;
  if (usage_again)
    *usage_again = u1;
  if (bound_room)
    *bound_room = r4;
  if (usage2)
    *usage2 = u2;
  if (ceiling_room)
    *ceiling_room = r6;
  if (swap)
    *swap = s;
  if (disk_free)
    *disk_free = f;
}

// ---- mapped blocks
// -----------------------------------------------------------

uint32_t Ma_findMmapMemory(void) {
  // The directory string goes right after construction: the file-system
  // object keeps its own copy.
  kyOS::Filesystem fs{kyString::CString(ma_temp_dir())};
  uint32_t k = 0;
  if (static_cast<bool>(fs.stat())) {
    k = fs.avail();
    k = k < MA_TEMP_DIR_RESERVE_KB ? 0 : k - MA_TEMP_DIR_RESERVE_KB;
  }
  return ma_kb_to_bytes(k);
}

int Ma_checkMmapMemory(uint32_t size, uint32_t headroom, int anonymous) {
  // A block whose size + 16 or + headroom passes 2^32 - 1 is refused rather
  // than checked against a wrapped figure.
  const uint64_t need = (uint64_t)size + MA_MMAP_OVERHEAD;
  const uint64_t want = need + headroom;
  if (want > UINT32_MAX)
    return 0;
  uint32_t swap = 0, disk = 0;
  Ma_get_process_data_limits(nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &swap, &disk);
  if (anonymous)
    return swap >= want ? 1 : 0;
  if (need > disk)
    return 0;
  // The second test keeps the directory's reserve back as well.
  return Ma_findMmapMemory() >= want ? 1 : 0;
}

void *Ma_allocMmapMemory(uint32_t size, uint32_t headroom, int anonymous) {
  if (!Ma_checkMmapMemory(size, headroom, anonymous))
    return nullptr;
  const uint32_t total = size + MA_MMAP_OVERHEAD; // cannot wrap: checked
  void *view = nullptr;
  char *path = nullptr;
  if (anonymous) {
    if (ma_os_map_swap(total, &view) != 0)
      return nullptr;
  } else {
    path = static_cast<char *>(
        MA_malloc(MA_MMAP_NAME_BYTES, __LINE__, __FILE__, 0));
    if (!path)
      return nullptr;
    int n = snprintf(path, MA_MMAP_NAME_BYTES, "%s%cMagic%dXXXXXX",
                     ma_temp_dir(), kyOS::Filename::separator(), 0);
    // A name that does not fit is refused, never cut short. The file is
    // created exclusively, so a name taken meanwhile fails the call.
    if (n < 0 || (uint32_t)n >= MA_MMAP_NAME_BYTES ||
        ma_os_unique_name(path) != 0 ||
        ma_os_map_new_file(path, total, &view) != 0) {
      MA_free(path, __LINE__, __FILE__);
      return nullptr;
    }
  }
  ma_mmap_header *h = static_cast<ma_mmap_header *>(view);
  h->magic = MA_MMAP_MAGIC;
  h->path = path;
  h->mapped_size = total;
  return static_cast<char *>(view) + MA_MMAP_OVERHEAD;
}

uint32_t Ma_shrinkMmapMemory(void *block, uint32_t new_size) {
  if (!block)
    return 0;
  ma_mmap_header *h = ma_mmap_header_of(block);
  if (h->magic != MA_MMAP_MAGIC)
    return 0;
  // Worked in 64 bits: a new size near 2^32 must not wrap into a shrink.
  uint64_t n = (uint64_t)new_size + MA_MMAP_OVERHEAD;
  const uint64_t page = kyOS::SysInfo::getPageSize();
  const uint64_t r = ((uint64_t)(uintptr_t)h + n) % page;
  if (r != 0)
    n += page - r; // the end moves up to the next page boundary
  if (n >= h->mapped_size)
    return h->mapped_size - MA_MMAP_OVERHEAD;
  h->mapped_size = (uint32_t)n;
  return (uint32_t)n - MA_MMAP_OVERHEAD;
}

// The temporary file exists exactly while its block is live: POSIX has no
// delete-on-close, so the file is removed here, after the view is gone.
void Ma_freeMmapMemory(void *block) {
  if (!block)
    return;
  ma_mmap_header *h = ma_mmap_header_of(block);
  if (h->magic != MA_MMAP_MAGIC)
    return;
  char *path = h->path;
  ma_os_unmap(h);
  if (path) {
    ma_os_remove(path);
    MA_free(path, __LINE__, __FILE__);
  }
}

uint32_t Ma_get_mmap_overhead(void) { return MA_MMAP_OVERHEAD; }

} // extern "C"
