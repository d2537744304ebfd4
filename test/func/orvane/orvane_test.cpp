// libOrvane: live figures of the running system, the file-system statistics
// and the ORVANE_FIGURES seam through which tests set exact figures.
#include "../system_support/sys_test.h"

#include "kyOS/Filename.h"
#include "kyOS/Filesystem.h"
#include "kyOS/SysInfo.h"
#include "kyString/CString.h"
#include "kyUtil/Error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/statvfs.h>
#endif
#include <unistd.h>

namespace {

#if !defined(_WIN32)
// A "Key: value" figure of a /proc file, read without allocating.
uint64_t proc_figure(const char *path, const char *key) {
  // One read into a fixed stack buffer, so at most 8191 bytes are searched. A file that cannot be
  // opened, a key not found and a number that does not parse all give 0.
  char buf[8192];
  int fd = open(path, O_RDONLY);
  if (fd < 0)
    return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  // A failed read returns -1, which must not become an index; the buffer then ends up as an empty
  // string and the key is not found.
  buf[n > 0 ? n : 0] = '\0';
  // The first occurrence counts, even inside a longer word, so a key must not turn up earlier in
  // the file than its own line.
  const char *p = strstr(buf, key);
  if (!p)
    return 0;
  unsigned long long v = 0;
  // The colon must follow the key directly; the blank after it in the format skips any spaces or
  // tabs. "MemTotal:   2048 kB" gives 2048, with the unit left unread.
  sscanf(p + strlen(key), ": %llu", &v);
  return v;
}
#endif

// The system's own figures, asked directly: kilobytes of RAM, the page
// size, a volume's free kilobytes.
#if defined(_WIN32)
uint64_t mem_total_kb() {
  MEMORYSTATUSEX m;
  // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
  m.dwLength = sizeof m;
  return GlobalMemoryStatusEx(&m) ? m.ullTotalPhys / 1024 : 0;
}
uint32_t live_page_size() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwPageSize;
}
uint64_t statvfs_kb(const char *dir) {
  ULARGE_INTEGER avail, total, free_bytes;
  if (!GetDiskFreeSpaceExA(dir, &avail, &total, &free_bytes))
    return 0;
  // Uses the bytes available to the caller, which can be fewer than the volume's free bytes when
  // quotas apply.
  return avail.QuadPart / 1024;
}
constexpr int missing_dir_code = ERROR_PATH_NOT_FOUND;
#else
uint64_t mem_total_kb() { return proc_figure("/proc/meminfo", "MemTotal"); }
uint32_t live_page_size() { return (uint32_t)sysconf(_SC_PAGESIZE); }
uint64_t statvfs_kb(const char *dir) {
  struct statvfs v;
  if (statvfs(dir, &v) != 0)
    return 0;
  // f_bavail counts blocks of f_frsize bytes open to unprivileged users. Widening before the
  // multiplication keeps the product from overflowing where the fields are 32 bits: 1000 blocks of
  // 4096 bytes give 4000.
  return (uint64_t)v.f_bavail * v.f_frsize / 1024;
}
constexpr int missing_dir_code = ENOENT;
#endif

} // namespace

TEST(OrvaneStrings, CStringOwnsItsCopy) {
  char text[] = "/some/dir";
  kyString::CString s(text);
  // Had the string kept only the pointer, it would now read "/Xome/dir".
  text[1] = 'X';
  EXPECT_STREQ(s.c_str(), "/some/dir");
  EXPECT_EQ(s.length(), 9u);
  kyString::CString copy(s), assigned;
  assigned = s;
  EXPECT_STREQ(copy.c_str(), "/some/dir");
  EXPECT_STREQ(assigned.c_str(), "/some/dir");
  // Equal text at different addresses: the copy has a buffer of its own.
  EXPECT_NE(copy.c_str(), s.c_str());
  EXPECT_STREQ(kyString::CString(nullptr).c_str(), "");
  EXPECT_TRUE(kyString::CString(nullptr).valid());
}

TEST(OrvaneStrings, ErrorConvertsToTrueOnSuccessOnly) {
  // The conversion runs opposite to the code: code 0 is true, a nonzero code is false.
  EXPECT_TRUE(static_cast<bool>(kyUtil::Error()));
  EXPECT_EQ(kyUtil::Error().code(), 0);
  EXPECT_FALSE(static_cast<bool>(kyUtil::Error(ENOENT)));
  EXPECT_EQ(kyUtil::Error(ENOENT).code(), ENOENT);
#if defined(_WIN32)
  EXPECT_EQ(kyOS::Filename::separator(), '\\');
#else
  EXPECT_EQ(kyOS::Filename::separator(), '/');
#endif
}

TEST(OrvaneFilesystem, KeepsNoReferenceToTheName) {
  std::string dir = ma_temp_dir_for_test();
  auto *name = new kyString::CString(dir.c_str());
  kyOS::Filesystem fs(*name);
  delete name; // under ASan a kept reference would be a use after free
  // This allocation may land in the memory just freed, so even without ASan a kept pointer could
  // name a missing directory and make stat() fail.
  kyString::CString other("/no/such/directory/at/all");
  EXPECT_TRUE(static_cast<bool>(fs.stat()));
  rmdir(dir.c_str());
}

TEST(OrvaneFilesystem, AvailIsFreeKilobytesOfTheVolume) {
  // /dev/shm is a quiet file system: no test writes files there.
  const char *dir = "/dev/shm";
  kyOS::Filesystem fs{kyString::CString(dir)};
  EXPECT_EQ(fs.avail(), 0u); // nothing before a successful stat()
  // Other processes can change the free space at any time, so the figure is bracketed by two
  // direct readings. With 1000 before and 990 after, anything from 990 to 1000 passes.
  uint64_t before = statvfs_kb(dir);
  ASSERT_TRUE(static_cast<bool>(fs.stat()));
  uint64_t after = statvfs_kb(dir);
  EXPECT_GE(fs.avail(), std::min(before, after));
  EXPECT_LE(fs.avail(), std::max(before, after));
  EXPECT_GT(fs.avail(), 0u);
}

TEST(OrvaneFilesystem, StatOfAMissingDirectoryFailsAndKeepsErrno) {
  kyOS::Filesystem fs{kyString::CString("/no/such/directory")};
  // An arbitrary marker: the failure has to travel in the returned Error alone, with errno left as
  // it was.
  errno = 1234;
  kyUtil::Error e = fs.stat();
  EXPECT_EQ(errno, 1234);
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_EQ(e.code(), missing_dir_code);
  EXPECT_EQ(fs.avail(), 0u);
  EXPECT_FALSE(
      static_cast<bool>(kyOS::Filesystem{kyString::CString("")}.stat()));
}

TEST(OrvaneSysInfo, LiveFiguresComeFromTheSystem) {
  const kyOS::SysInfo &si = kyOS::sysInfo();
  EXPECT_EQ(&si, &kyOS::sysInfo());
  uint64_t mem_total = mem_total_kb();
  ASSERT_GT(mem_total, 0u);
  // The figure is a 32-bit count of kilobytes, so the expected value is capped at UINT32_MAX as
  // well.
  EXPECT_EQ(si.totalPhysicalMemory(),
            std::min<uint64_t>(mem_total, UINT32_MAX));
  EXPECT_GT(si.availPhysicalMemory(), 0u);
  EXPECT_LE(si.availPhysicalMemory(), si.totalPhysicalMemory());
  EXPECT_GT(si.availVirtualMemory(), 0u);
  EXPECT_LE(si.availVirtualMemory(), si.totalVirtualMemory());
  EXPECT_EQ(kyOS::SysInfo::getPageSize(), live_page_size());
  if (sizeof(void *) == 4) // a 32-bit process addresses at most 4 GiB
  {
    EXPECT_LE(si.totalVirtualMemory(), 4194304u);
  }
  errno = 77;
  (void)si.availVirtualMemory();
  EXPECT_EQ(errno, 77);
}

#if !defined(_WIN32) // an address-space limit is Linux's
// Under an address-space limit the virtual figures are that limit, and that
// limit less what the process has mapped already.
TEST(OrvaneSysInfo, VirtualMemoryIsBoundByTheAddressSpaceLimit) {
  // Runs in a child because the limit applies to the whole process, and a lowered hard limit
  // cannot be raised again without privilege.
  auto r = ma_run_child([] {
    const uint64_t limit = 1u << 30;
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0)
      return;
    // VmSize is read on both sides of the queries. Only if it did not move can the available
    // figure be compared exactly, which is why proc_figure must not allocate.
    uint64_t used_before = proc_figure("/proc/self/status", "VmSize");
    uint32_t total = kyOS::sysInfo().totalVirtualMemory();
    uint32_t avail = kyOS::sysInfo().availVirtualMemory();
    uint64_t used_after = proc_figure("/proc/self/status", "VmSize");
    // Printing waits until after the second reading, since stdio may allocate its buffer on first
    // use and so change VmSize.
    printf("total %u\n", total);
    // (A sanitizer runtime may have mapped more than the limit already.)
    uint64_t room = used_after < limit / 1024 ? limit / 1024 - used_after : 0;
    printf("avail %s\n", used_before == used_after && avail == room
                             ? "limit less VmSize"
                             : "other");
  });
  EXPECT_EQ(r.out, "total 1048576\navail limit less VmSize\n");
}
#endif

// The text of a figures file, then the figures expected from it in the order the child prints
// them.
struct seam_case {
  const char *lines;
  uint32_t total_phys, avail_phys, total_virt, avail_virt, page, fs_avail;
};

TEST(OrvaneSeam, FiguresFileGivesExactFigures) {
  // Expected where the file's page size is ignored, as in the second case.
  const uint32_t live_page = live_page_size();
  const seam_case cases[] = {
      {"totalPhysicalMemory 4194305\navailPhysicalMemory 12\n"
       "totalVirtualMemory 5121\navailVirtualMemory 5120\npageSize 8192\n"
       "filesystemAvail 5119\n",
       4194305, 12, 5121, 5120, 8192, 5119},
      // Values past 32 bits saturate; a page size of 0 is ignored.
      {"# comment line\ntotalPhysicalMemory 99999999999\n"
       "availPhysicalMemory 0\ntotalVirtualMemory 4294967295\n"
       "availVirtualMemory 4294967296\npageSize 0\n"
       "filesystemAvail 5000000000\n",
       UINT32_MAX, 0, UINT32_MAX, UINT32_MAX, live_page, UINT32_MAX},
  };
  for (const seam_case &c : cases) {
    auto r = ma_run_child(
        [] {
          const kyOS::SysInfo &si = kyOS::sysInfo();
          kyOS::Filesystem fs{kyString::CString("/")};
          // Kept in a variable because the order in which printf's arguments are evaluated is
          // unspecified, and stat() has to run before avail().
          bool ok = static_cast<bool>(fs.stat());
          printf("%u %u %u %u %u %d %u\n", si.totalPhysicalMemory(),
                 si.availPhysicalMemory(), si.totalVirtualMemory(),
                 si.availVirtualMemory(), kyOS::SysInfo::getPageSize(), ok,
                 fs.avail());
        },
        sys_figures_env(c.lines));
    char want[200];
    snprintf(want, sizeof want, "%u %u %u %u %u 1 %u\n", c.total_phys,
             c.avail_phys, c.total_virt, c.avail_virt, c.page, c.fs_avail);
    EXPECT_EQ(r.out, want) << c.lines;
  }
}

TEST(OrvaneSeam, AbsentNamesAndFilesKeepLiveFiguresAndStatStillFails) {
  auto r = ma_run_child(
      [] {
        const kyOS::SysInfo &si = kyOS::sysInfo();
        uint64_t mem_total = mem_total_kb();
        printf("%u %d\n", si.availPhysicalMemory(),
               si.totalPhysicalMemory() == mem_total);
        // A forced free-space figure does not make a missing folder exist.
        kyOS::Filesystem fs{kyString::CString("/no/such/dir")};
        // Either evaluation order prints "0 0": avail() is 0 before a stat() and stays 0 after a
        // failed one.
        printf("%d %u\n", static_cast<bool>(fs.stat()), fs.avail());
      },
      sys_figures_env("availPhysicalMemory 777\nfilesystemAvail 9000\n"));
  EXPECT_EQ(r.out, "777 1\n0 0\n");

  auto missing = ma_run_child(
      [] {
        uint64_t mem_total = mem_total_kb();
        printf("%d\n", kyOS::sysInfo().totalPhysicalMemory() == mem_total);
      },
      {{"ORVANE_FIGURES", "/no/such/figures/file"}});
  EXPECT_EQ(missing.out, "1\n");
}

TEST(OrvaneSeam, FileIsReadAfreshAtEveryQuery) {
  std::string path = sys_figures_file("availVirtualMemory 100\n");
  auto r = ma_run_child(
      [&] {
        printf("%u\n", kyOS::sysInfo().availVirtualMemory());
        // Rewritten between two queries in the same process: a value cached at the first would
        // print 100 twice.
        ma_write_file(path, "availVirtualMemory 200\n");
        printf("%u\n", kyOS::sysInfo().availVirtualMemory());
      },
      {{"ORVANE_FIGURES", path}});
  EXPECT_EQ(r.out, "100\n200\n");
}
