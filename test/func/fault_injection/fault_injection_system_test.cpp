// Fault injection, system build: a mapped block whose mapping or file
// cannot be made, through the platform layer's seam and the real limits
// (RLIMIT_AS for a swap-backed view, RLIMIT_NOFILE for the file's creation,
// RLIMIT_FSIZE for its disk reservation). Each failure gives null and keeps
// nothing: no file, no descriptor, no mapping, no name buffer; the same
// request succeeds once the fault is gone.
// Real limits are Linux's: on Windows the seam's failures of the mapped
// views are tested by system_mmap, and exhaustion by test/win32.
#if !defined(_WIN32)
#include "ma_platform.h"
#include "ma_test.h"
#include "tarn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

int count_entries(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
    closedir(d);
  }
  return n;
}

// A sanitizer's own allocator maps memory as it goes: counted only without.
int mappings() {
  return ma_sanitized ? 0
                      : (int)ma_lines(ma_read_file("/proc/self/maps")).size();
}

// Bytes the C heap has handed out: the block's name buffer comes from it.
size_t heap_in_use() { return ma_sanitized ? 0 : mallinfo2().uordblks; }

struct Limit {
  int resource;
  rlimit old;
};

// Failed requests per case: the first settles the C heap's per-size caches
// (their state depends on what the process did before), the rest must then
// leave the heap exactly as they found it.
constexpr int attempts = 3;

struct Case {
  const char *name;
  int anonymous;
  uint32_t size;
  // Makes the fault; returns what undoes it.
  void (*make)(Limit &);
  void (*undo)(Limit &);
  bool real; // a real limit (cannot run under a sanitizer)
};

void lift(Limit &l) { MA_CHILD_CHECK(setrlimit(l.resource, &l.old) == 0); }

const Case cases[] = {
    {"swap view, seam", 1, 1 << 20,
     [](Limit &) { ma_os_inject_failure(MA_OS_MAP_SWAP, ENOMEM, 0, attempts); },
     [](Limit &) {}, false},
    {"file view, seam", 0, 1 << 20,
     [](Limit &) { ma_os_inject_failure(MA_OS_MAP_FILE, ENOSPC, 0, attempts); },
     [](Limit &) {}, false},
    {"volume query, seam", 0, 1 << 20,
     [](Limit &) { ma_os_inject_failure(MA_OS_VOLUME, EIO, 0, attempts); },
     [](Limit &) {}, false},
    {"swap view, address-space limit", 1, 64 << 20,
     [](Limit &l) {
       l.resource = RLIMIT_AS;
       MA_CHILD_CHECK(getrlimit(RLIMIT_AS, &l.old) == 0);
       rlimit lim = l.old;
       lim.rlim_cur = ma_vm_size() + (16u << 20);
       MA_CHILD_CHECK(setrlimit(RLIMIT_AS, &lim) == 0);
     },
     lift, true},
    {"file view, no descriptor", 0, 1 << 20, [](Limit &) { ma_limit_fds(0); },
     [](Limit &) { ma_unlimit_fds(); }, true},
    {"file view, file-size limit", 0, 4 << 20,
     [](Limit &l) {
       signal(SIGXFSZ, SIG_IGN);
       l.resource = RLIMIT_FSIZE;
       MA_CHILD_CHECK(getrlimit(RLIMIT_FSIZE, &l.old) == 0);
       rlimit lim = {1 << 20, l.old.rlim_max};
       MA_CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0);
     },
     lift, true},
};

// Figures that grant any of these blocks: the room tests pass, so the
// failure comes from the fault alone.
std::string figures_file(const std::string &dir) {
  std::string path = dir + ".figures";
  ma_write_file(path, "availVirtualMemory 4000000\ntotalVirtualMemory "
                      "4000000\nfilesystemAvail 4000000\n");
  return path;
}

TEST(FaultInjectionSystem, FailedViewKeepsNothingAndTheNextOneWorks) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.real && ma_sanitized)
      continue; // a sanitizer's runtime needs the address space and files
    std::string dir = ma_temp_dir_for_test();
    std::string figures = figures_file(dir);
    auto r = ma_run_child(
        [&] {
          // Warm up: the first block makes what the process keeps anyway
          // (the platform's record of views, the C heap's own arenas).
          void *warm = Ma_allocMmapMemory(c.size, 0, c.anonymous);
          MA_CHILD_CHECK(warm != nullptr);
          Ma_freeMmapMemory(warm);
          int fds = ma_open_fds(), maps = mappings();
          Limit limit{};
          c.make(limit);
          size_t heap = 0;
          void *p = nullptr;
          int saved = 0;
          for (int i = 0; i < attempts && !p && !saved; i++) {
            if (i == 1)
              heap = heap_in_use();
            errno = 0;
            p = Ma_allocMmapMemory(c.size, 0, c.anonymous);
            saved = errno;
          }
          size_t heap_after = heap_in_use();
          c.undo(limit);
          if (heap_after != heap)
            fprintf(stderr, "heap %zu before, %zu after\n", heap, heap_after);
          MA_CHILD_CHECK(p == nullptr);
          MA_CHILD_CHECK(saved == 0); // the library keeps errno
          MA_CHILD_CHECK(heap_after == heap);
          MA_CHILD_CHECK(count_entries(dir) == 0);
          MA_CHILD_CHECK(ma_open_fds() == fds);
          MA_CHILD_CHECK(mappings() == maps);
          // The same request succeeds once the fault is gone.
          p = Ma_allocMmapMemory(c.size, 0, c.anonymous);
          MA_CHILD_CHECK(p != nullptr);
          memset(p, 0x42, c.size);
          MA_CHILD_CHECK(count_entries(dir) == (c.anonymous ? 0 : 1));
          Ma_freeMmapMemory(p);
          MA_CHILD_CHECK(count_entries(dir) == 0);
          MA_CHILD_CHECK(ma_open_fds() == fds && mappings() == maps);
        },
        {{"TMPDIR", dir}, {"ORVANE_FIGURES", figures}});
    EXPECT_EQ(r.status, 0) << r.err;
    ma_run_program({"rm", "-rf", dir, figures});
  }
}

} // namespace
#endif
