// POSIX backend of the mapped views of the system build.
//
// munmap needs a view's length, and the block header above a view does not
// carry it, so the backend keeps its own record: a table of (start, length)
// pairs, guarded by a mutex and grown with mmap (this code must not depend
// on the C heap, which the library itself may be serving).
#include "../ma_platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct ma_view {
  void *start; // null: a free slot
  size_t length;
};

constinit pthread_mutex_t ma_views_mutex = PTHREAD_MUTEX_INITIALIZER;
constinit ma_view *ma_views = nullptr;
constinit size_t ma_views_cap = 0;

struct ma_views_guard {
  ma_views_guard() { pthread_mutex_lock(&ma_views_mutex); }
  ~ma_views_guard() { pthread_mutex_unlock(&ma_views_mutex); }
};

// Records a view; false when the table cannot grow.
bool ma_views_add(void *start, size_t length) {
  ma_views_guard hold;
  for (size_t i = 0; i < ma_views_cap; ++i) {
    if (!ma_views[i].start) {
      ma_views[i] = {start, length};
      return true;
    }
  }
  size_t cap = ma_views_cap ? ma_views_cap * 2 : 4096 / sizeof(ma_view);
  void *p = mmap(nullptr, cap * sizeof(ma_view), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return false;
  ma_view *grown = static_cast<ma_view *>(p); // zero-filled: all slots free
  if (ma_views) {
    memcpy(grown, ma_views, ma_views_cap * sizeof(ma_view));
    munmap(ma_views, ma_views_cap * sizeof(ma_view));
  }
  grown[ma_views_cap] = {start, length};
  ma_views = grown;
  ma_views_cap = cap;
  return true;
}

// Forgets a view and gives its length; 0 when it is not recorded.
size_t ma_views_take(void *start) {
  ma_views_guard hold;
  for (size_t i = 0; i < ma_views_cap; ++i) {
    if (ma_views[i].start == start) {
      size_t length = ma_views[i].length;
      ma_views[i] = {nullptr, 0};
      return length;
    }
  }
  return 0;
}

// Maps and records; on failure nothing stays mapped.
int ma_map_recorded(size_t size, int flags, int fd, void **out) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
  if (p == MAP_FAILED)
    return errno;
  if (!ma_views_add(p, size)) {
    munmap(p, size);
    return ENOMEM;
  }
  *out = p;
  return 0;
}

} // namespace

int ma_os_map_swap(size_t size, void **out) {
  ma_os_errno_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_MAP_SWAP))
    return code;
  if (size == 0)
    return EINVAL;
  // Shared, so the pages are backed by swap (shmem) like a paging-file
  // section, rather than private copy-on-write memory.
  return ma_map_recorded(size, MAP_SHARED | MAP_ANONYMOUS, -1, out);
}

int ma_os_map_new_file(const char *path, size_t size, void **out) {
  ma_os_errno_guard keep;
  *out = nullptr;
  if (size == 0)
    return EINVAL;
  // Large-file calls: a 32-bit build's views may pass 2 GiB.
  int fd =
      open(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_LARGEFILE, 0600);
  if (fd < 0)
    return errno;
  // Reserve the disk blocks now: a granted block must never fault later on
  // a full disk. posix_fallocate returns its error instead of setting errno.
  int code = posix_fallocate64(fd, 0, (off64_t)size);
  if (code == 0)
    code = ma_os_injected(MA_OS_MAP_FILE); // a failure after the file exists
  if (code == 0) {
    void *view = nullptr;
    code = ma_map_recorded(size, MAP_SHARED, fd, &view);
    if (code == 0) {
      madvise(view, size, MADV_RANDOM);
      *out = view;
    }
  }
  close(fd); // the mapping keeps the file open
  if (code != 0)
    unlink(path);
  return code;
}

int ma_os_unmap(void *view) {
  ma_os_errno_guard keep;
  size_t length = ma_views_take(view);
  if (length == 0)
    return EINVAL;
  return munmap(view, length) == 0 ? 0 : errno;
}
