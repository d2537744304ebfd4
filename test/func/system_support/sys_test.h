// Helpers shared by the tests of the system build and of libOrvane.
#ifndef SYS_TEST_H
#define SYS_TEST_H

#include "ma_test.h"

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sched.h>
#include <sys/mount.h>
#endif
#include <vector>

inline void sys_remove_tree(const std::string &dir);

// One scratch folder per test process, removed when the process ends
// normally (children leave through _exit and remove nothing).
inline const std::string &sys_scratch_dir() {
  static struct holder {
    std::string dir = ma_temp_dir_for_test();
    ~holder() { sys_remove_tree(dir); }
  } h;
  return h.dir;
}

// Writes a libOrvane figures file ("name value" lines) in the scratch folder
// and returns its path, to be named by ORVANE_FIGURES.
inline std::string sys_figures_file(const std::string &lines) {
  static int serial = 0;
  std::string path = sys_scratch_dir() + "/figures" + std::to_string(++serial);
  ma_write_file(path, lines);
  return path;
}

// The environment that makes libOrvane report `lines`.
inline ma_env sys_figures_env(const std::string &lines, ma_env more = {}) {
  more.emplace_back("ORVANE_FIGURES", sys_figures_file(lines));
  return more;
}

// Names in a folder, sorted, without . and ..
inline std::vector<std::string> sys_list_dir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..")
        names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Open descriptors of this process.
#if defined(_WIN32)
inline size_t sys_open_fds() { return (size_t)ma_open_fds(); }
#else
inline size_t sys_open_fds() { return sys_list_dir("/proc/self/fd").size(); }
#endif

// Removes a test folder and everything in it.
inline void sys_remove_tree(const std::string &dir) {
  for (auto &n : sys_list_dir(dir)) {
    std::string p = dir + "/" + n;
    if (unlink(p.c_str()) != 0)
      sys_remove_tree(p);
  }
  rmdir(dir.c_str());
}

// In a child process: mounts a fresh tmpfs of `size` (e.g. "1m") on `dir`
// in a mount namespace of its own, so a test has a volume whose free space
// it knows exactly. False where the process may not do so.
// Windows has no such volume to make: false there.
inline bool sys_private_tmpfs(const std::string &dir, const char *size) {
#if defined(_WIN32)
  (void)dir, (void)size;
  return false;
#else
  if (unshare(CLONE_NEWNS) != 0)
    return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  mkdir(dir.c_str(), 0700);
  std::string opts = std::string("size=") + size + ",mode=0700";
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
#endif
}

// The text a child prints when it could not mount its tmpfs.
constexpr const char *SYS_NO_TMPFS = "no private tmpfs here\n";

#endif
