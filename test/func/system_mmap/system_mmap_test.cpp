// System build: mapped blocks, anonymous and file-backed, made for real in
// temporary folders; room tests with figures set through ORVANE_FIGURES.
#include "../system_support/sys_test.h"

#include "ma_platform.h"
#include "ma_system.h"
#include "tarn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <regex>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace {

#if defined(_WIN32)
// Tests mapped blocks by the traces they leave: the 16-byte header in front of each block, the
// pages the system still reports as mapped, the files in a temporary folder and the number of open
// descriptors. Where a test needs its own TMPDIR or figures, the calls run in a child process that
// prints short lines, and the parent compares that text with the expected one. The parent makes
// the folder first and removes it after the child has ended. Later tests go below the blocks, to
// the platform calls that map, unmap and remove files.
const uint32_t page = [] {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return (uint32_t)si.dwPageSize;
}();
#else
const uint32_t page = (uint32_t)sysconf(_SC_PAGESIZE);
#endif

// The four 32-bit words of a block's header.
std::vector<uint32_t> header_words(const void *block) {
  // The header ends where the caller's bytes begin, so it is read from 16 bytes before the block.
  // That is valid only while the block is live, because the header goes away with the mapping.
  std::vector<uint32_t> w(4);
  memcpy(w.data(), (const char *)block - 16, 16);
  return w;
}

// The header words expected for a live block: the reference layout on i386
// (magic, path, mapped_size, 0); magic, mapped_size, then the path pointer
// on x86-64.
std::vector<uint32_t> expected_header(uint32_t mapped_size, const char *path) {
  uintptr_t p = (uintptr_t)path;
  if (sizeof(void *) == 4)
    return {0xBEEF, (uint32_t)p, mapped_size, 0};
  // The pointer is split low half first, the way a little-endian machine stores it, so the
  // comparison covers its upper 32 bits too.
  return {0xBEEF, mapped_size, (uint32_t)p, (uint32_t)((uint64_t)p >> 32)};
}

bool mapped(const void *addr) {
#if defined(_WIN32)
  MEMORY_BASIC_INFORMATION mbi;
  return VirtualQuery(addr, &mbi, sizeof mbi) == sizeof mbi &&
         mbi.State == MEM_COMMIT;
#else
  // msync takes only a page-aligned address, so the offset within the page is masked off. With
  // 4096-byte pages, 0x7010 becomes 0x7000. The call fails for a page that is not mapped, and
  // nothing is read through the pointer, so a released address may be passed.
  void *start = (void *)((uintptr_t)addr & ~(uintptr_t)(page - 1));
  return msync(start, page, MS_ASYNC) == 0;
#endif
}

// Every byte reads zero, then every byte takes a write.
bool zero_and_writable(void *block, uint32_t size) {
  unsigned char *b = (unsigned char *)block;
  for (uint32_t i = 0; i < size; ++i)
    if (b[i] != 0)
      return false;
  // Because 7 is odd, the pattern runs through all 256 byte values before it repeats. Writing
  // everything before reading anything back also catches two offsets that share the same memory.
  for (uint32_t i = 0; i < size; ++i)
    b[i] = (unsigned char)(i * 7 + 1);
  for (uint32_t i = 0; i < size; ++i)
    if (b[i] != (unsigned char)(i * 7 + 1))
      return false;
  return true;
}

// What the system build puts between the folder and the file's name.
#if defined(_WIN32)
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

const char *path_of(const void *block) {
  char *p;
  // The path pointer is at offset 4 with 4-byte pointers and at offset 8 with 8-byte ones,
  // matching expected_header. Fetch it before the block is released, since the header is unmapped
  // with it.
  memcpy(&p, (const char *)block - 16 + (sizeof(void *) == 4 ? 4 : 8),
         sizeof p);
  return p;
}

// Builds a path of exactly the wanted length by nesting folders with names of at most 100 letters,
// which stays within the usual limit on a single name. A base that is already long enough comes
// back unchanged, so callers must check the size they get.
std::string long_dir(const std::string &base, size_t length) {
  std::string dir = base;
  while (dir.size() < length) {
    // The 1 taken off pays for the slash. From a base of 20 characters to a length of 246, the
    // parts are 100, 100 and 23, giving sizes of 121, 222 and 246.
    size_t part = std::min<size_t>(length - dir.size() - 1, 100);
    dir += "/" + std::string(part, 'd');
    // The result is ignored because a second call with the same base finds the outer folders
    // already made.
    mkdir(dir.c_str(), 0700);
  }
  return dir;
}

} // namespace

TEST(SystemMmap, OverheadIs16) { EXPECT_EQ(Ma_get_mmap_overhead(), 16u); }

TEST(SystemMmapAnonymous, HeaderZeroFillWholeSizeAndRelease) {
  // With its header, page - 16 fills one page exactly and page - 15 spills a single byte into a
  // second page.
  for (uint32_t size : {1u, 100u, page - 16, page - 15, 1u << 20}) {
    void *p = Ma_allocMmapMemory(size, 0, 1);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(((uintptr_t)p - 16) % page, 0u) << "the view starts the header";
    EXPECT_EQ(header_words(p), expected_header(size + 16, nullptr)) << size;
    EXPECT_TRUE(zero_and_writable(p, size)) << size;
    // Checked again after the whole block was written, to show that the caller's first bytes do
    // not overlap the header.
    EXPECT_EQ(header_words(p), expected_header(size + 16, nullptr));
    Ma_freeMmapMemory(p);
    EXPECT_FALSE(mapped((char *)p - 16)) << size;
  }
}

TEST(SystemMmapAnonymous, ManyLiveBlocksAreEachUnmappedWhole) {
  std::vector<void *> blocks;
  for (int i = 0; i < 1200; ++i) { // beyond the first page of view records
    // Header and block together take page + 17 bytes, so each view covers two pages.
    void *p = Ma_allocMmapMemory(page + 1, 0, 1);
    ASSERT_NE(p, nullptr) << i;
    ((char *)p)[page] = (char)i; // in the view's second page
    blocks.push_back(p);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    char *p = (char *)blocks[i];
    ASSERT_EQ(p[page], (char)i);
    Ma_freeMmapMemory(p);
    EXPECT_FALSE(mapped(p - 16)) << i;
    // The second page is tested separately, since a release that used the wrong length could drop
    // only the first.
    EXPECT_FALSE(mapped(p + page)) << i;
  }
}

#if !defined(_WIN32) // the POSIX file: its mode, descriptors, errno codes
                     // (Windows: test/win32)
TEST(SystemMmapFile, TemporaryFileLivesExactlyAsLongAsTheBlock) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        // Counted before the allocation and compared while the block is live, so a descriptor kept
        // open for the file would show. Listing the descriptors opens one itself, but it is in
        // both counts and cancels out.
        size_t fds = sys_open_fds();
        void *p = Ma_allocMmapMemory(10000, 0, 0);
        if (!p) {
          printf("null\n");
          return;
        }
        auto names = sys_list_dir(dir);
        // Any count other than one file gives a name the pattern rejects, and the mismatch appears
        // in the output.
        std::string name = names.size() == 1 ? names[0] : "?";
        std::string file = dir + "/" + name;
        struct stat st = {};
        stat(file.c_str(), &st);
        printf("name %s\n",
               std::regex_match(name, std::regex("Magic0[A-Za-z0-9]{6}"))
                   ? "Magic0 and six letters or digits"
                   : name.c_str());
        // The name's buffer must hold at least 260 bytes, however short the path in it is.
        printf("path %d usable %d\n", file == path_of(p),
               malloc_usable_size((void *)path_of(p)) >= 260);
        printf("header %d\n",
               header_words(p) == expected_header(10016, path_of(p)));
        printf("file %lld mode %o fds %d\n", (long long)st.st_size,
               st.st_mode & 0777, sys_open_fds() == fds);
        printf("zero and writable %d\n", zero_and_writable(p, 10000));
        // The view is the file: the caller's bytes follow the header.
        unsigned char byte = 0;
        // Reads the block's last byte through the file. Offset 16 + 9999 skips the header, and the
        // expected value is 9999 * 7 + 1 = 69994, which is 106 as a byte.
        int fd = open(file.c_str(), O_RDONLY);
        pread(fd, &byte, 1, 16 + 9999);
        close(fd);
        printf("shared %d\n", byte == (unsigned char)(9999 * 7 + 1));
        Ma_freeMmapMemory(p);
        printf("after release %zu files, mapped %d, fds %d\n",
               sys_list_dir(dir).size(), mapped((char *)p - 16),
               sys_open_fds() == fds);
      },
      {{"TMPDIR", dir}});
  EXPECT_EQ(r.out, "name Magic0 and six letters or digits\n"
                   "path 1 usable 1\n"
                   "header 1\n"
                   "file 10016 mode 600 fds 1\n"
                   "zero and writable 1\n"
                   "shared 1\n"
                   "after release 0 files, mapped 0, fds 1\n");
  sys_remove_tree(dir);
}
#endif

TEST(SystemMmapFile, LiveBlocksHaveFilesOfTheirOwn) {
  std::string dir = ma_temp_dir_for_test();
  auto r = ma_run_child(
      [&] {
        // Two blocks are file-backed and the third is anonymous, so the folder must hold two
        // files, not three.
        void *a = Ma_allocMmapMemory(100, 0, 0);
        void *b = Ma_allocMmapMemory(100, 0, 0);
        void *c = Ma_allocMmapMemory(100, 0, 1);
        printf("%zu %d\n", sys_list_dir(dir).size(),
               a && b && c && strcmp(path_of(a), path_of(b)) != 0);
        Ma_freeMmapMemory(a);
        // Releasing a must remove its own file and leave b's, so the one name left is compared
        // with the last part of b's path.
        printf("%zu %d\n", sys_list_dir(dir).size(),
               sys_list_dir(dir)[0] == strrchr(path_of(b), separator) + 1);
        Ma_freeMmapMemory(c);
        Ma_freeMmapMemory(b);
        printf("%zu\n", sys_list_dir(dir).size());
      },
      {{"TMPDIR", dir}});
  EXPECT_EQ(r.out, "2 1\n1 1\n0\n");
  sys_remove_tree(dir);
}

// The result is what the shrink call returns, and recorded is the mapped_size word left in the
// header. In every row recorded is result + 16.
struct shrink_case {
  uint32_t size, new_size, result, recorded;
};

TEST(SystemMmapShrink, EndMovesToAPageBoundaryAndOnlyDown) {
  // The new size plus 16 is rounded up to a page, and that end is taken only if it lies below the
  // current one. For 5000, 5016 rounds to 8192, leaving 8176 usable. For 8177, 8193 rounds to
  // 12288, which is beyond 10016, so nothing changes. Even 0 keeps one page, because the header
  // needs it.
  const shrink_case cases[] = {
      {10000, 5000, 8176, 8192},
      {10000, 10, 4080, 4096},
      {10000, 10000, 10000, 10016},
      {100, 50, 100, 116},
      {10000, 8176, 8176, 8192},
      {10000, 8177, 10000, 10016},
      {10000, 0, 4080, 4096},
      // A new size near 2^32 does not wrap into a shrink.
      {10000, UINT32_MAX, 10000, 10016},
      {10000, UINT32_MAX - 15, 10000, 10016},
  };
  // The table is worked out for 4096-byte pages, so the child gets that page size from its figures
  // instead of depending on the machine.
  auto r = ma_run_child(
      [&] {
        for (const shrink_case &c : cases) {
          void *p = Ma_allocMmapMemory(c.size, 0, 1);
          uint32_t got = Ma_shrinkMmapMemory(p, c.new_size);
          // The mapped_size word is third with 4-byte pointers and second with 8-byte ones.
          printf("%u %u %u\n", c.size, got,
                 header_words(p)[sizeof(void *) == 4 ? 2 : 1]);
          // Nothing went back to the system: the whole block stays usable.
          ((char *)p)[c.size - 1] = 1;
          Ma_freeMmapMemory(p);
        }
        void *p = Ma_allocMmapMemory(10000, 0, 1);
        uint32_t a = Ma_shrinkMmapMemory(p, 5000);
        // Measured against the end recorded by the first shrink: 10016 rounds to 12288, which is
        // above 8192, so the answer stays 8176.
        uint32_t b = Ma_shrinkMmapMemory(p, 10000); // cannot grow back
        uint32_t c = Ma_shrinkMmapMemory(p, 10);
        printf("%u %u %u\n", a, b, c);
        Ma_freeMmapMemory(p);
      },
      sys_figures_env("pageSize 4096\n"));
  std::string want;
  for (const shrink_case &c : cases)
    want += std::to_string(c.size) + " " + std::to_string(c.result) + " " +
            std::to_string(c.recorded) + "\n";
  EXPECT_EQ(r.out, want + "8176 8176 4080\n");
}

TEST(SystemMmapShrink, NullAndForeignPointersAreRejected) {
  EXPECT_EQ(Ma_shrinkMmapMemory(nullptr, 10), 0u);
  Ma_freeMmapMemory(nullptr);
  // The buffer imitates a block: bytes 0 to 15 stand where a header would be, and buf + 16 is the
  // pointer handed over. The 0x5A there shows whether the calls wrote to it.
  unsigned char buf[64] = {};
  buf[16] = 0x5A;
  // On a little-endian machine these bytes read as 0x0000BEEE, one below the magic, so a check
  // that is only nearly right would let them through.
  memcpy(buf, "\xEE\xBE\0\0", 4); // not 0xBEEF as a 32-bit word
  EXPECT_EQ(Ma_shrinkMmapMemory(buf + 16, 10), 0u);
  Ma_freeMmapMemory(buf + 16);
  EXPECT_EQ(buf[16], 0x5A);
}

// The anonymous flag chooses the resource tested, swap for 1 and the temporary directory for 0.
// The fits value is the exact number the child must print.
struct check_case {
  const char *figures;
  uint32_t size, headroom;
  int anonymous, fits;
};

TEST(SystemMmapCheck, RoomTestsAgainstSwapAndTheTemporaryDirectory) {
  // The boundary includes the header: 1000432 + 16 is exactly 1000448 and fits, while one byte
  // more does not. Headroom is added in the same way, so 1000000 + 16 + 432 also just fits.
  const char *swap977 = "availVirtualMemory 977\n"; // 1,000,448 bytes
  // This is 4 GiB, one byte more than 32 bits can hold, so the figure reads as 4294967295. A size
  // of 0xFFFFFFEF plus 16 equals that and fits; 0xFFFFFFF0 plus 16 would wrap to 0.
  const char *swap_max = "availVirtualMemory 4194304\n";
  // 10240 KB less 5120 KB leaves 5242880 bytes, so with the 16-byte header the largest block that
  // fits is 5242864.
  const char *fs10m = "filesystemAvail 10240\n"; // 5 MiB beyond the reserve
  const check_case cases[] = {
      {swap977, 1000432, 0, 1, 1},
      {swap977, 1000433, 0, 1, 0},
      {swap977, 1000000, 432, 1, 1},
      {swap977, 1000000, 433, 1, 0},
      {swap977, 0, 1000449, 1, 0}, // headroom above the swap: no room
      // size + 16 or + headroom past 2^32 - 1: refused, never wrapped
      {swap_max, 0xFFFFFFEF, 0, 1, 1},
      {swap_max, 0xFFFFFFF0, 0, 1, 0},
      {swap_max, 0xFFFFFFEF, 1, 1, 0},
      {swap_max, 100, 0xFFFFFFFF, 1, 0},
      {swap_max, 0xFFFFFFFF, 0, 0, 0},
      // file-backed: the directory's free space less its 5,120 KB reserve
      {fs10m, 5242864, 0, 0, 1},
      {fs10m, 5242865, 0, 0, 0},
      {fs10m, 5242863, 1, 0, 1},
      {fs10m, 5242864, 1, 0, 0},
      {"filesystemAvail 5119\n", 0, 0, 0, 0},
      {"filesystemAvail 5121\n", 1008, 0, 0, 1},
      {"filesystemAvail 5121\n", 1009, 0, 0, 0},
      // the swap does not count for a file, nor the directory for swap
      {"availVirtualMemory 0\nfilesystemAvail 10240\n", 100, 0, 0, 1},
      {"availVirtualMemory 0\nfilesystemAvail 10240\n", 100, 0, 1, 0},
  };
  // File-backed cases are also measured against the folder's real free bytes, so the rows that fit
  // need about 5 MiB free on the disk that holds it.
  std::string dir = ma_temp_dir_for_test();
  for (const check_case &c : cases) {
    auto r = ma_run_child(
        [&] {
          printf("%d\n", Ma_checkMmapMemory(c.size, c.headroom, c.anonymous));
        },
        sys_figures_env(c.figures, {{"TMPDIR", dir}}));
    EXPECT_EQ(r.out, std::to_string(c.fits) + "\n")
        << c.figures << c.size << " " << c.headroom << " " << c.anonymous;
  }
  rmdir(dir.c_str());
}

TEST(SystemMmapCheck, FindMmapMemoryKeepsTheReserveAndSaturates) {
  // The room is the figure less 5120 KB, floored at zero and turned into bytes. So 5121 gives 1
  // KB, or 1024, and 4199424 leaves 4194304 KB, which is 2^32 bytes and is capped at UINT32_MAX.
  struct {
    const char *figures;
    uint32_t room;
  } cases[] = {
      {"filesystemAvail 5119\n", 0},
      {"filesystemAvail 5120\n", 0},
      {"filesystemAvail 5121\n", 1024},
      {"filesystemAvail 4194303\n", (4194303u - 5120) * 1024},
      {"filesystemAvail 4199424\n", UINT32_MAX}, // 4 GiB beyond the reserve
      {"filesystemAvail 4294967295\n", UINT32_MAX},
  };
  std::string dir = ma_temp_dir_for_test();
  for (auto &c : cases) {
    auto r = ma_run_child([] { printf("%u\n", Ma_findMmapMemory()); },
                          sys_figures_env(c.figures, {{"TMPDIR", dir}}));
    EXPECT_EQ(r.out, std::to_string(c.room) + "\n") << c.figures;
  }
  // A directory whose statistics cannot be read has no room, whatever the
  // base library would report for it.
  auto r = ma_run_child(
      [] {
        printf("%u %d\n", Ma_findMmapMemory(), Ma_checkMmapMemory(10, 0, 0));
      },
      sys_figures_env("filesystemAvail 99999\n",
                      {{"TMPDIR", dir + "/missing"}}));
  EXPECT_EQ(r.out, "0 0\n");
  rmdir(dir.c_str());
}

// Volumes of known size: a private tmpfs. Both the volume's free bytes and
// the base library's figure are exactly size + 16 for a block of 1 MiB - 16:
// the first test passes, the second fails on the 5,120 KB reserve.
TEST(SystemMmapCheck, KnownVolumeFirstTestAndReserve) {
  // Only base exists at this point. The child creates vol and mounts on it in its own mount
  // namespace, so the parent never sees the volume and can remove the tree once the child is gone.
  std::string base = ma_temp_dir_for_test(), dir = base + "/vol";
  // Written now but not yet named in the environment: the child's first check must see the live
  // figures, and only the later ones use this file.
  std::string figures = sys_figures_file("filesystemAvail 99999\n");
  auto r = ma_run_child([&] {
    if (!sys_private_tmpfs(dir, "1m")) {
      printf("%s", SYS_NO_TMPFS);
      return;
    }
    setenv("TMPDIR", dir.c_str(), 1);
    // 1048560 + 16 is 1048576, the whole 1 MiB volume, so the free bytes suffice and only the
    // reserve can refuse it.
    printf("%d", Ma_checkMmapMemory(1048560, 0, 0));
    void *p = Ma_allocMmapMemory(1048560, 0, 0);
    printf(" %d %zu", p == nullptr, sys_list_dir(dir).size());
    // With the reserve covered, the volume's own free bytes decide.
    setenv("ORVANE_FIGURES", figures.c_str(), 1);
    // The figures now leave far more than the reserve, so the same size passes, and one byte more
    // fails on the volume's real size.
    printf(" %d %d\n", Ma_checkMmapMemory(1048560, 0, 0),
           Ma_checkMmapMemory(1048561, 0, 0));
  });
  sys_remove_tree(base);
  if (r.out == SYS_NO_TMPFS)
    GTEST_SKIP() << "cannot mount a private tmpfs here";
  EXPECT_EQ(r.out, "0 1 0 1 0\n");
}

TEST(SystemMmapFile, BlockFillsAKnownVolumeAndOneByteMoreIsRefused) {
  std::string base = ma_temp_dir_for_test(), dir = base + "/vol";
  auto r = ma_run_child([&] {
    if (!sys_private_tmpfs(dir, "8m")) {
      printf("%s", SYS_NO_TMPFS);
      return;
    }
    setenv("TMPDIR", dir.c_str(), 1);
    const uint32_t room = 3 * 1024 * 1024; // 8 MiB less the 5 MiB reserve
    printf("%u\n", Ma_findMmapMemory());
    size_t fds = sys_open_fds();
    // With its header this block needs room + 1 bytes. The refusal must come with an empty folder
    // and no extra descriptor.
    void *no = Ma_allocMmapMemory(room - 15, 0, 0);
    printf("%d %zu %d\n", no == nullptr, sys_list_dir(dir).size(),
           sys_open_fds() == fds);
    // With its header this block is exactly 3145728 bytes, which is the file size printed below.
    void *p = Ma_allocMmapMemory(room - 16, 0, 0);
    struct stat st = {};
    if (p)
      stat(path_of(p), &st);
    printf("%d %lld %d\n", p != nullptr, (long long)st.st_size,
           p && zero_and_writable(p, room - 16));
    Ma_freeMmapMemory(p);
    // The room is back at its first value only if the file was removed and its pages were given
    // back to the volume.
    printf("%zu %u\n", sys_list_dir(dir).size(), Ma_findMmapMemory());
  });
  sys_remove_tree(base);
  if (r.out == SYS_NO_TMPFS)
    GTEST_SKIP() << "cannot mount a private tmpfs here";
  EXPECT_EQ(r.out, "3145728\n1 0 1\n1 3145728 1\n0 3145728\n");
}

// Every failure gives null and leaves no file, no descriptor, no mapping.
TEST(SystemMmapFailures, NothingIsLeftBehind) {
  struct {
    const char *what;
    ma_os_op op; // MA_OS_OP_COUNT: no injection
    int anonymous;
    const char *tmpdir_suffix;
    const char *figures;
  } cases[] = {
      {"mapping the file fails", MA_OS_MAP_FILE, 0, "", ""},
      {"swap mapping fails", MA_OS_MAP_SWAP, 1, "", ""},
      {"missing directory", MA_OS_OP_COUNT, 0, "/missing",
       "filesystemAvail 99999\n"},
      {"larger than the directory's room", MA_OS_OP_COUNT, 0, "",
       "filesystemAvail 6000\n"},
      {"larger than the swap", MA_OS_OP_COUNT, 1, "",
       "availVirtualMemory 1000\n"},
  };
  for (auto &c : cases) {
    std::string dir = ma_temp_dir_for_test();
    auto r = ma_run_child(
        [&] {
          // The armed failure is used up by the first allocation, which is why the second one
          // below can succeed with the same arguments.
          if (c.op != MA_OS_OP_COUNT)
            ma_os_inject_failure(c.op, ENOSPC, 0, 1);
          size_t fds = sys_open_fds();
          errno = 0;
          // The request is 1048592 bytes with its header. That exceeds 6000 - 5120 = 880 KB
          // (901120 bytes) in the directory case and 1000 KB (1024000 bytes) in the swap case.
          void *p = Ma_allocMmapMemory(1 << 20, 0, c.anonymous);
          printf("%d %zu %d\n", p == nullptr, sys_list_dir(dir).size(),
                 sys_open_fds() == fds);
          // The same call succeeds once the failure is gone.
          if (c.op != MA_OS_OP_COUNT) {
            p = Ma_allocMmapMemory(1 << 20, 0, c.anonymous);
            printf("%d\n", p != nullptr);
            Ma_freeMmapMemory(p);
          }
        },
        sys_figures_env(c.figures, {{"TMPDIR", dir + c.tmpdir_suffix}}));
    EXPECT_EQ(r.out, c.op != MA_OS_OP_COUNT ? "1 0 1\n1\n" : "1 0 1\n")
        << c.what;
    sys_remove_tree(dir);
  }
}

// The composed name must fit its 260-byte buffer with its terminator:
// directory + "/Magic0" + six characters.
TEST(SystemMmapFailures, NameThatDoesNotFitItsBufferIsRefused) {
  std::string base = ma_temp_dir_for_test();
  // "/Magic0" and six characters add 13. A folder of 246 gives 259 characters, which fill 260
  // bytes with the terminator, while 247 would need 261.
  for (size_t len : {246u, 247u}) {
    std::string dir = long_dir(base, len);
    ASSERT_EQ(dir.size(), len);
    auto r = ma_run_child(
        [&] {
          void *p = Ma_allocMmapMemory(100, 0, 0);
          printf("%d %zu %zu\n", p != nullptr, sys_list_dir(dir).size(),
                 p ? strlen(path_of(p)) : 0);
          Ma_freeMmapMemory(p);
          printf("%zu\n", sys_list_dir(dir).size());
        },
        {{"TMPDIR", dir}});
    EXPECT_EQ(r.out, len == 246 ? "1 1 259\n0\n" : "0 0 0\n0\n") << len;
  }
  sys_remove_tree(base);
}

#if !defined(_WIN32) // the POSIX file: its mode, descriptors, errno codes
                     // (Windows: test/win32)
TEST(SystemMmapPlatform, NewFileIsExclusiveAndUnknownViewsAreRefused) {
  std::string dir = ma_temp_dir_for_test();
  std::string path = dir + "/taken";
  ma_write_file(path, "keep me");
  size_t fds = sys_open_fds();
  // Starts as a non-null value, so the check below proves that a failed call sets it to null.
  void *view = (void *)1;
  // A value no call would set by itself. These functions hand back the error code as their result
  // and must leave errno alone, on success and on failure.
  errno = 4321;
  EXPECT_EQ(ma_os_map_new_file(path.c_str(), 4096, &view), EEXIST);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(ma_read_file(path), "keep me");
  EXPECT_EQ(ma_os_map_new_file((dir + "/none/x").c_str(), 4096, &view), ENOENT);
  // The address of a local variable was never handed out as a view, so it must be refused without
  // unmapping the stack.
  int local = 0;
  EXPECT_EQ(ma_os_unmap(&local), EINVAL);
  EXPECT_EQ(errno, 4321);
  EXPECT_EQ(sys_open_fds(), fds);

  std::string fresh = dir + "/fresh";
  ASSERT_EQ(ma_os_map_new_file(fresh.c_str(), 3 * page, &view), 0);
  EXPECT_EQ(errno, 4321);
  struct stat st = {};
  stat(fresh.c_str(), &st);
  EXPECT_EQ(st.st_size, 3 * page);
  // st_blocks counts units of 512 bytes. A sparse file would have the right st_size but fewer
  // blocks, and could run out of disk later, on a write into the view.
  EXPECT_GE((uint64_t)st.st_blocks * 512, 3ull * page) << "disk reserved";
  EXPECT_EQ(ma_os_unmap(view), 0);
  EXPECT_FALSE(mapped((char *)view + 2 * page));
  EXPECT_EQ(ma_os_unmap(view), EINVAL) << "forgotten once unmapped";
  // Unmapping leaves the file in place, so removing it is a separate step and must still succeed
  // here.
  EXPECT_EQ(ma_os_remove(fresh.c_str()), 0);
  sys_remove_tree(dir);
}
#endif
