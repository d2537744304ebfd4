// System build: memory queries, process data limits and the temporary
// directory, with exact figures set through libOrvane's ORVANE_FIGURES.
#include "../system_support/sys_test.h"

#include "kyOS/SysInfo.h"
#include "ma_platform.h"
#include "ma_system.h"
#include "tarn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/statvfs.h>
#endif

namespace {

// Free bytes of a volume as the library reports them (saturated).
uint32_t volume_bytes(const char *dir) {
#if defined(_WIN32)
  ULARGE_INTEGER avail, total, free_bytes;
  if (!GetDiskFreeSpaceExA(dir, &avail, &total, &free_bytes))
    return 0;
  // Uses the bytes available to the calling user, which a quota can make smaller than the volume's
  // total free bytes.
  uint64_t b = avail.QuadPart;
#else
  struct statvfs v;
  if (statvfs(dir, &v) != 0)
    return 0;
  // f_bavail counts blocks of f_frsize bytes open to ordinary users. It is widened before
  // multiplying, because the product can pass 32 bits where these fields are narrow.
  uint64_t b = (uint64_t)v.f_bavail * v.f_frsize;
#endif
  return b > UINT32_MAX ? UINT32_MAX : (uint32_t)b;
}

// Passes the eight pointers on in order and prints what they hold afterwards. A null entry prints
// as 0000dead, so a value that was not asked for cannot be confused with a zero that was written.
void print_limits(uint32_t *o[8]) {
  Ma_get_process_data_limits(o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
  for (int i = 0; i < 8; ++i)
    printf(i ? " %08x" : "%08x", o[i] ? *o[i] : 0xDEADu);
  printf("\n");
}

} // namespace

// The first four fields are inputs in kilobytes, written to the figures file. The rest are the
// expected results in bytes.
struct memory_case {
  uint32_t total_phys, avail_phys, total_virt, avail_virt;
  // Ma_findPhysicalMemory = MA_get_real_memory_size,
  // Ma_findFreePhysicalMemory = Ma_findAvailableMemory,
  // Ma_findVirtualMemory = MA_get_total_swap, MA_swap_available,
  // Ma_findFreeVirtualMemory
  uint32_t phys, free_phys, virt, swap, free_virt;
};

TEST(SystemMemoryQueries, KilobytesBecomeBytesAndSaturate) {
  // Free virtual memory is the swap figure in bytes less 5242880, floored at zero, so 5121 KB
  // leaves 1024. The cap comes before the subtraction: 4194304 KB reads as UINT32_MAX and then
  // loses the reserve. The largest figure that needs no cap is 4194303 KB, or 4294966272 bytes.
  const memory_case cases[] = {
      // 5,120 KB available: exactly the reserve, nothing free.
      {1, 2, 3, 5120, 1024, 2048, 3072, 5242880, 0},
      {0, 0, 0, 5121, 0, 0, 0, 5243904, 1024},
      {0, 0, 0, 5119, 0, 0, 0, 5241856, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      // 4 GiB and above read as 4,294,967,295, never as a wrapped figure.
      {4194305, 4194304, 4194303, 4194304, UINT32_MAX, UINT32_MAX, 4294966272u,
       UINT32_MAX, UINT32_MAX - 5242880},
      {UINT32_MAX, 4194303, UINT32_MAX, 4194303, UINT32_MAX, 4294966272u,
       UINT32_MAX, 4294966272u, 4294966272u - 5242880},
  };
  for (const memory_case &c : cases) {
    char figures[300];
    snprintf(figures, sizeof figures,
             "totalPhysicalMemory %u\navailPhysicalMemory %u\n"
             "totalVirtualMemory %u\navailVirtualMemory %u\n",
             c.total_phys, c.avail_phys, c.total_virt, c.avail_virt);
    auto r = ma_run_child(
        [] {
          printf("%u %u %u %u %u %u %u %u\n", Ma_findPhysicalMemory(),
                 MA_get_real_memory_size(), Ma_findFreePhysicalMemory(),
                 Ma_findAvailableMemory(), Ma_findVirtualMemory(),
                 MA_get_total_swap(), MA_swap_available(),
                 Ma_findFreeVirtualMemory());
        },
        sys_figures_env(figures));
    char want[200];
    // Three results appear twice because the child prints two functions for each of them, and both
    // must give the same number.
    snprintf(want, sizeof want, "%u %u %u %u %u %u %u %u\n", c.phys, c.phys,
             c.free_phys, c.free_phys, c.virt, c.virt, c.swap, c.free_virt);
    EXPECT_EQ(r.out, want) << figures;
  }
}

TEST(SystemMemoryQueries, LiveFiguresAreTheBaseLibrarysTimes1024) {
  // Without the seam the queries agree with libOrvane's live figures.
  uint64_t kb = kyOS::sysInfo().totalPhysicalMemory();
  // The product is capped while still 64 bits wide, since casting first would wrap on a machine
  // with 4 GiB or more. Total memory stays constant between the two reads, so it can be compared
  // exactly.
  EXPECT_EQ(Ma_findPhysicalMemory(),
            (uint32_t)std::min<uint64_t>(kb * 1024, UINT32_MAX));
  EXPECT_GT(MA_swap_available(), 0u);
}

TEST(SystemDataLimits, OutParametersInOrderAndOnlyWhereWanted) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        // Every slot is filled with 0xAAAAAAAA before each call that uses it, so a slot the call
        // skipped is visible in the output.
        uint32_t v[8];
        uint32_t *all[8], *some[8] = {};
        for (int i = 0; i < 8; ++i)
          all[i] = &v[i], v[i] = 0xAAAAAAAA;
        print_limits(all);
        printf("%d\n", v[7] == volume_bytes(dir.c_str()));
        for (int i = 0; i < 8; ++i)
          v[i] = 0xAAAAAAAA;
        // Only the last three are asked for, so the first five slots must keep their fill,
        // although the full call above set them to zero.
        some[5] = &v[5], some[6] = &v[6], some[7] = &v[7];
        Ma_get_process_data_limits(some[0], some[1], some[2], some[3], some[4],
                                   some[5], some[6], some[7]);
        // The disk figure is printed as 0 here, because it depends on the live volume and the line
        // is compared with fixed text.
        for (int i = 0; i < 8; ++i)
          printf(i ? " %08x" : "%08x", i == 7 ? 0 : v[i]);
        printf("\n");
        uint32_t *none[8] = {};
        print_limits(none);
      },
      sys_figures_env("availVirtualMemory 977\n", {{"TMPDIR", dir}}));
  // 977 KB of swap is 1,000,448 = 0x000f4400 bytes.
  EXPECT_EQ(
      r.out, "00000000 00000000 00000000 00000000 00000000 7ffffffe "
             "000f4400 " +
                 [&] {
                   // The figures file does not set this value, so the parent measures the same
                   // folder itself to build the expected text.
                   char f[16];
                   snprintf(f, sizeof f, "%08x", volume_bytes(dir.c_str()));
                   return std::string(f);
                 }() +
                 "\n1\n"
                 "aaaaaaaa aaaaaaaa aaaaaaaa aaaaaaaa aaaaaaaa 7ffffffe "
                 "000f4400 00000000\n"
                 "0000dead 0000dead 0000dead 0000dead 0000dead 0000dead "
                 "0000dead 0000dead\n");
  rmdir(dir.c_str());
}

// The disk is asked only for out-parameter 8: an armed failure of the
// volume query is still waiting after calls that do not want it.
TEST(SystemDataLimits, DiskIsQueriedOnlyWhenItsFigureIsWanted) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [] {
        // Arms one failure of the volume query. If either of the next two calls touched the disk
        // they would use it up, and the third would then report real free space instead of 0.
        ma_os_inject_failure(MA_OS_VOLUME, EIO, 0, 1);
        // The 7 shows that a failed query writes 0 and does not leave the caller's value standing.
        uint32_t swap = 0, ceiling = 0, disk = 7;
        Ma_get_process_data_limits(nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
        Ma_get_process_data_limits(nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &ceiling, &swap, nullptr);
        Ma_get_process_data_limits(nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &disk);
        printf("%u %u %u\n", ceiling, swap, disk);
        // The failure is spent by now, so the same call reaches the real volume and reports a
        // figure above zero.
        Ma_get_process_data_limits(nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, &disk);
        printf("%d\n", disk > 0);
      },
      sys_figures_env("availVirtualMemory 1\n", {{"TMPDIR", dir}}));
  EXPECT_EQ(r.out, "2147483646 1024 0\n1\n");
  rmdir(dir.c_str());
}

TEST(SystemTempDir, TmpdirWhenSetEvenEmptyElseThePlatformDefault) {
  struct {
    const char *tmpdir; // nullptr: unset
    const char *dir;
  } cases[] = {
#if defined(_WIN32)
    {nullptr, "c:\\Temp"},
#else
    {nullptr, "/tmp"},
#endif
    {"", ""},
    {"/some/where/", "/some/where/"}, // used unchanged
    {"relative", "relative"},
  };
  // An unset variable and an empty one are separate cases with different results, so the null
  // entry is passed to the child as a marker text of its own.
  for (auto &c : cases) {
    auto r = ma_run_child(
        [] {
          printf("[%s]\n", ma_temp_dir());
          // Starts at 1 so that an output left unwritten would show. Where the folder does not
          // exist both sides report 0, which also counts as the same.
          uint32_t disk = 1;
          Ma_get_process_data_limits(nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, &disk);
          printf("%s\n",
                 disk == volume_bytes(ma_temp_dir()) ? "same" : "differs");
        },
        {{"TMPDIR", c.tmpdir ? c.tmpdir : "\x01unset"}});
    EXPECT_EQ(r.out, std::string("[") + c.dir + "]\nsame\n");
  }
}

TEST(SystemDataLimits, MissingOrEmptyTemporaryDirectoryHasNoFreeSpace) {
  for (const char *tmpdir : {"/no/such/directory", ""}) {
    auto r = ma_run_child(
        [] {
          // Starts at 1, so the 0 expected below must have been written by the call.
          uint32_t disk = 1;
          Ma_get_process_data_limits(nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, &disk);
          printf("%u\n", disk);
        },
        {{"TMPDIR", tmpdir}});
    EXPECT_EQ(r.out, "0\n") << tmpdir;
  }
}

// On volumes of known size: the exact free bytes, and 5 GiB free reads as
// 4,294,967,295, not as the 1 GiB of a wrapped figure.
TEST(SystemDataLimits, FreeSpaceOfAKnownVolumeSaturates) {
  // A fresh tmpfs has its whole size free, so 1m must read as exactly 1048576. Mounting 5g does
  // not take 5 GiB of memory, since tmpfs takes pages only as files are written.
  struct {
    const char *size;
    uint32_t free;
  } cases[] = {{"1m", 1048576}, {"5g", UINT32_MAX}};
  for (auto &c : cases) {
    std::string dir = ma_temp_dir_for_test();
    auto r = ma_run_child([&] {
      if (!sys_private_tmpfs(dir, c.size)) {
        printf("%s", SYS_NO_TMPFS);
        return;
      }
      // Set inside the child after the mount, so the query looks at the new volume and the
      // parent's environment stays as it was.
      setenv("TMPDIR", dir.c_str(), 1);
      uint32_t disk = 0;
      Ma_get_process_data_limits(nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, &disk);
      printf("%u\n", disk);
    });
    // Comes before the skip, so the folder is removed on that path too. The mount existed only in
    // the child's namespace, which leaves an empty folder here that rmdir can delete.
    rmdir(dir.c_str());
    if (r.out == SYS_NO_TMPFS)
      GTEST_SKIP() << "cannot mount a private tmpfs here";
    EXPECT_EQ(r.out, std::to_string(c.free) + "\n") << c.size;
  }
}
