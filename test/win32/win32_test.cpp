// What only the Win32 backend does: the hook DLL serving a Windows
// program, mapped blocks whose files the system removes on close, the
// system's own error texts, names in the C runtime's style, and each
// Win32 call's failure through the platform layer's seam.
#include "ma_platform.h"
#include "ma_test.h"
#include "sys_test.h"
#include "tarn.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <vector>

namespace {

std::string hook_prog() {
  return ma_build_dir() + "/test/win32hook/win32_hook_prog.exe";
}

std::string system_text(DWORD code) {
  char buf[512];
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
    --n;
  return std::string(buf, n);
}

bool exists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

// ---- the hook DLL --------------------------------------------------------

// Usable sizes: a bootstrap block of 100 bytes is the 112-byte class; a
// bucket block of 100 is in the 128-byte bucket, of 300 in the 392-byte one
// (the i386 table).
TEST(Win32Hook, ProgramHeapGoesToTheBucketsWithTheBootstrapRegionForeign) {
  auto r = ma_run_program({hook_prog()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "early usable 112\n"
                   "region 1\n"
                   "engaged 1\n"
                   "bucket block usable 128, used grew 1\n"
                   "calloc zeros 10\n"
                   "realloc of the early block: moved 1, kept \"early "
                   "block\", usable 392\n"
                   "done\n");
  EXPECT_EQ(r.err, "");
}

TEST(Win32Hook, DoubleReleaseThroughTheCHeapStopsWithStatusOne) {
  auto r = ma_run_program({hook_prog(), "double-free"}, {{"MA_DEBUG", "1"}});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("done"), std::string::npos);
  // The C heap's free is MA_rtns.cpp's routine, named as the site. The
  // released block's link is tested before its state: it reads "damaged"
  // when the bucket's free list held another block, "twice" when it was
  // empty; which one depends on what the runtime released there before.
  EXPECT_TRUE(
      r.err.rfind(
          "Freeing memory twice in Base/Memory/bucket/MA_rtns.cpp line ", 0) ==
          0 ||
      r.err.rfind(
          "Freeing damaged memory in Base/Memory/bucket/MA_rtns.cpp line ",
          0) == 0)
      << r.err;
}

// ---- mapped blocks ---------------------------------------------------------

TEST(Win32Mmap, FileIsExclusiveNamedInTheRuntimesStyleAndGoesWithTheBlock) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        void *p = Ma_allocMmapMemory(10000, 0, 0);
        MA_CHILD_CHECK(p != nullptr);
        auto names = sys_list_dir(dir);
        MA_CHILD_CHECK(names.size() == 1);
        // _mktemp's names: a letter, then the process id's digits.
        printf("name %d\n",
               std::regex_match(names[0], std::regex("Magic0[a-z][0-9]{5}")));
        std::string file = dir + "\\" + names[0];
        // Nobody else may open it while it lives.
        HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, 0,
                               OPEN_EXISTING, 0, 0);
        printf("shared open refused %d\n", h == INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE)
          CloseHandle(h);
        memset(p, 0x5a, 10000);
        Ma_freeMmapMemory(p);
        printf("after release %d files\n", (int)sys_list_dir(dir).size());
        // A block the process never releases: the system removes its file
        // when the process ends, the view and the last handle gone.
        MA_CHILD_CHECK(Ma_allocMmapMemory(5000, 0, 0) != nullptr);
        printf("live %d files\n", (int)sys_list_dir(dir).size());
      },
      {{"TMPDIR", dir}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name 1\nshared open refused 1\nafter release 0 files\n"
                   "live 1 files\n");
  EXPECT_EQ(sys_list_dir(dir).size(), 0u) << "delete-on-close";
}

TEST(Win32Mmap, SwapBackedViewIsZeroedWritableAndUnmappedWhole) {
  char *p = (char *)Ma_allocMmapMemory(100000, 0, 1);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100000; i += 4096)
    ASSERT_EQ(p[i], 0);
  memset(p, 1, 100000);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.Type, (DWORD)MEM_MAPPED);
  Ma_freeMmapMemory(p);
  ASSERT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, (DWORD)MEM_FREE);
}

// ---- memory figures ------------------------------------------------------

// The first memory queries of a process, made by many threads at once, each
// get the system's figures: a swap figure of 0 would refuse every
// swap-backed block asked for at that moment. Half the threads ask the
// system directly, as another module of the process would.
TEST(Win32Figures, FirstQueriesFromManyThreadsAtOnceAreNeverEmpty) {
  auto r = ma_run_child([] {
    const int threads = 16;
    std::atomic<bool> go{false};
    std::atomic<int> empty{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 2 * threads; ++t)
      pool.emplace_back([&, t] {
        while (!go.load())
          std::this_thread::yield();
        if (t % 2) {
          MEMORYSTATUSEX m;
          m.dwLength = sizeof m;
          GlobalMemoryStatusEx(&m);
          return;
        }
        if (MA_swap_available() == 0)
          ++empty;
        if (Ma_findPhysicalMemory() == 0)
          ++empty;
      });
    go = true;
    for (auto &th : pool)
      th.join();
    printf("%d empty of %d\n", empty.load(), 2 * threads);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 empty of 32\n");
}

// ---- the backend's calls, directly ------------------------------------------

TEST(Win32Platform, ErrorTextIsFormatMessagesWithOneLineBreak) {
  char buf[512];
  size_t n = ma_os_error_text(ERROR_NOT_ENOUGH_MEMORY, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), system_text(ERROR_NOT_ENOUGH_MEMORY) + "\n");
  EXPECT_NE(system_text(ERROR_NOT_ENOUGH_MEMORY), "");
  // A code the system has no text for gives none.
  EXPECT_EQ(ma_os_error_text(0x3FFFFFFF, buf, sizeof buf), 0u);
}

TEST(Win32Platform, NewFileIsExclusiveAndFailuresKeepTheCallersState) {
  std::string dir = ma_temp_dir_for_test();
  std::string taken = dir + "\\taken";
  ma_write_file(taken, "keep me");
  void *view = (void *)1;
  errno = 4321;
  SetLastError(77);
  EXPECT_EQ(ma_os_map_new_file(taken.c_str(), 4096, &view), ERROR_FILE_EXISTS);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(ma_read_file(taken), "keep me");
  errno = 4321;
  SetLastError(77);
  int code = ma_os_map_new_file((dir + "\\none\\x").c_str(), 4096, &view);
  DWORD last = GetLastError();
  EXPECT_EQ(code, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(errno, 4321);
  EXPECT_EQ(last, 77u);
  std::string fresh = dir + "\\fresh";
  ASSERT_EQ(ma_os_map_new_file(fresh.c_str(), 3 * 4096, &view), 0);
  WIN32_FILE_ATTRIBUTE_DATA fa;
  ASSERT_TRUE(GetFileAttributesExA(fresh.c_str(), GetFileExInfoStandard, &fa));
  EXPECT_EQ(fa.nFileSizeLow, 3u * 4096) << "the file's length set up front";
  EXPECT_EQ(ma_os_unmap(view), 0);
  EXPECT_FALSE(exists(fresh)) << "deleted on close";
}

TEST(Win32Platform, VolumeFreeSpaceAndTheDefaultTemporaryFolder) {
  uint64_t free_bytes = 0;
  ASSERT_EQ(ma_os_volume_free("c:\\", &free_bytes), 0);
  ULARGE_INTEGER avail, total, all_free;
  ASSERT_TRUE(GetDiskFreeSpaceExA("c:\\", &avail, &total, &all_free));
  // The volume is shared with the running tests: near, not equal.
  EXPECT_NEAR((double)free_bytes, (double)avail.QuadPart, 64.0 * 1048576);
  EXPECT_EQ(ma_os_volume_free("q:\\no\\such", &free_bytes),
            ERROR_PATH_NOT_FOUND);
  EXPECT_STREQ(ma_os_default_temp_dir(), "c:\\Temp");
  char name[] = "c:\\Temp\\leaktestXXXXXX";
  ASSERT_EQ(ma_os_unique_name(name), 0);
  EXPECT_TRUE(
      std::regex_match(name, std::regex(R"(c:\\Temp\\leaktest[a-z][0-9]{5})")))
      << name;
}

// Each Win32 call's failure, injected with the code the system would give,
// takes the failure path: null, nothing left behind, the next call works.
TEST(Win32Platform, InjectedFailureOfEachCallTakesTheFailurePath) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        ma_os_inject_failure(MA_OS_MAP_SWAP, ERROR_COMMITMENT_LIMIT, 0, 1);
        MA_CHILD_CHECK(Ma_allocMmapMemory(4096, 0, 1) == nullptr);
        ma_os_inject_failure(MA_OS_MAP_FILE, ERROR_DISK_FULL, 0, 1);
        MA_CHILD_CHECK(Ma_allocMmapMemory(4096, 0, 0) == nullptr);
        MA_CHILD_CHECK(sys_list_dir(dir).empty());
        ma_os_inject_failure(MA_OS_VOLUME, ERROR_NOT_READY, 0, 1);
        uint64_t bytes = 1;
        MA_CHILD_CHECK(ma_os_volume_free(dir.c_str(), &bytes) ==
                           ERROR_NOT_READY &&
                       bytes == 0);
        ma_os_inject_failure(MA_OS_MODULE, ERROR_MOD_NOT_FOUND, 0, 1);
        MA_CHILD_CHECK(ma_os_loaded_module_entry("kernel32.dll",
                                                 "GetLastError") == nullptr);
        MA_CHILD_CHECK(ma_os_loaded_module_entry("kernel32.dll",
                                                 "GetLastError") != nullptr);
        ma_os_inject_failure(MA_OS_COMMIT, ERROR_NOT_ENOUGH_MEMORY, 0, 1);
        void *p = nullptr;
        MA_CHILD_CHECK(ma_os_commit(65536, &p) == ERROR_NOT_ENOUGH_MEMORY);
        FILE *f = nullptr;
        ma_os_inject_failure(MA_OS_PIPE, ERROR_TOO_MANY_OPEN_FILES, 0, 1);
        MA_CHILD_CHECK(ma_os_pipe_open("cmd /c echo", &f) ==
                       ERROR_TOO_MANY_OPEN_FILES);
        char name[MAX_PATH];
        snprintf(name, sizeof name, "%s\\tXXXXXX", dir.c_str());
        ma_os_inject_failure(MA_OS_TEMP_FILE, ERROR_ACCESS_DENIED, 0, 1);
        MA_CHILD_CHECK(ma_os_create_temp_file(name, &f) == ERROR_ACCESS_DENIED);
        // Nothing stays armed: each works again.
        MA_CHILD_CHECK(ma_os_commit(65536, &p) == 0 && p != nullptr);
        void *b = Ma_allocMmapMemory(4096, 0, 0);
        MA_CHILD_CHECK(b != nullptr);
        Ma_freeMmapMemory(b);
        void *s = Ma_allocMmapMemory(4096, 0, 1);
        MA_CHILD_CHECK(s != nullptr);
        Ma_freeMmapMemory(s);
        MA_CHILD_CHECK(ma_os_create_temp_file(name, &f) == 0);
        fclose(f);
        MA_CHILD_CHECK(ma_os_pipe_open("echo piped", &f) == 0);
        char line[64] = "";
        MA_CHILD_CHECK(fgets(line, sizeof line, f) != nullptr);
        MA_CHILD_CHECK(ma_os_pipe_close(f) == 0);
        printf("%s", line);
      },
      {{"TMPDIR", dir}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "piped\n");
}

// Mappings of blocks above the largest bucket: a shrink decommits in place,
// a growth commits in place what a shrink left reserved, else moves with the
// contents; once nothing of a reservation is committed, it is released.
TEST(Win32Platform, RecommitAndUncommitGiveBackPagesThenTheReservation) {
  const size_t page = ma_os_page_size(), mb = 1 << 20;
  ASSERT_EQ(page, 4096u);
  void *p = nullptr;
  ASSERT_EQ(ma_os_commit(4 * mb, &p), 0);
  memset(p, 7, 4 * mb);
  void *q = nullptr;
  ASSERT_EQ(ma_os_recommit(p, 4 * mb, 2 * mb, &q), 0);
  EXPECT_EQ(q, p) << "shrunk in place";
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery((char *)p + 2 * mb, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, (DWORD)MEM_RESERVE);
  ASSERT_EQ(ma_os_recommit(p, 2 * mb, 3 * mb, &q), 0);
  EXPECT_EQ(q, p) << "grown in place into its own reservation";
  EXPECT_EQ(((char *)q)[2 * mb], 0) << "the new part is zero-filled";
  EXPECT_EQ(((char *)q)[2 * mb - 1], 7);
  ASSERT_EQ(ma_os_recommit(p, 3 * mb, 8 * mb, &q), 0);
  bool old_gone = q == p || (VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi &&
                             mbi.State == MEM_FREE);
  EXPECT_TRUE(old_gone) << "the old mapping is released";
  EXPECT_EQ(((char *)q)[0], 7) << "moved with its contents";
  EXPECT_EQ(((char *)q)[2 * mb - 1], 7);
  EXPECT_EQ(((char *)q)[3 * mb - 1], 0);
  // The tail, then the first page: then the whole reservation goes.
  ASSERT_EQ(ma_os_uncommit((char *)q + page, 8 * mb - page), 0);
  ASSERT_EQ(VirtualQuery(q, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, (DWORD)MEM_COMMIT) << "the first page stays";
  ASSERT_EQ(ma_os_uncommit(q, page), 0);
  ASSERT_EQ(VirtualQuery(q, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, (DWORD)MEM_FREE);
  // And an injected failure leaves the mapping as it was.
  ASSERT_EQ(ma_os_commit(mb, &p), 0);
  ma_os_inject_failure(MA_OS_COMMIT, ERROR_NOT_ENOUGH_MEMORY, 0, 1);
  EXPECT_EQ(ma_os_recommit(p, mb, 2 * mb, &q), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(q, nullptr);
  ASSERT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, (DWORD)MEM_COMMIT);
  EXPECT_EQ(ma_os_uncommit(p, mb), 0);
}
