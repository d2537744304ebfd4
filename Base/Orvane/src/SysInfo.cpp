// Memory figures of the running Linux system.
//
// What "virtual" means here. The figures serve a caller that wants to know
// how much more memory this process can obtain, and in particular whether
// an anonymous, swap-backed mapping of n bytes can be had. Two things bound
// that, and the smaller one decides:
//   - what the system can back: RAM plus swap, less what is in use
//     (MemAvailable + SwapFree; under strict overcommit, mode 2, the room
//     left under CommitLimit instead, since the kernel refuses beyond it);
//   - what the process may address: its RLIMIT_AS when one is set, else the
//     width of its address space (4 GiB for a 32-bit process, 128 TiB for a
//     64-bit one), less what it has mapped already (VmSize).
// On a 32-bit process the address space usually runs out first; on a 64-bit
// one the backing store does. The totals are the same bounds without the
// "in use" parts.
#include "kyOS/SysInfo.h"

#include "orvane_text.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace kyOS {

namespace {

constexpr uint64_t KB = 1024;

struct meminfo {
  uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
  uint64_t commit_limit = 0, committed = 0;
  bool strict = false; // vm.overcommit_memory == 2
};

// Reads /proc/meminfo (kilobytes); falls back on sysinfo(2) for RAM.
meminfo read_meminfo() {
  meminfo m;
  char buf[8192];
  bool have = orvane::read_text("/proc/meminfo", buf, sizeof buf);
  if (!have || !orvane::find_number(buf, "MemTotal", &m.total) ||
      !orvane::find_number(buf, "MemAvailable", &m.available)) {
    struct sysinfo si;
    if (sysinfo(&si) == 0) {
      m.total = (uint64_t)si.totalram * si.mem_unit / KB;
      m.available = ((uint64_t)si.freeram + si.bufferram) * si.mem_unit / KB;
      m.swap_total = (uint64_t)si.totalswap * si.mem_unit / KB;
      m.swap_free = (uint64_t)si.freeswap * si.mem_unit / KB;
    }
  }
  if (have) {
    orvane::find_number(buf, "SwapTotal", &m.swap_total);
    orvane::find_number(buf, "SwapFree", &m.swap_free);
    orvane::find_number(buf, "CommitLimit", &m.commit_limit);
    orvane::find_number(buf, "Committed_AS", &m.committed);
  }
  char mode[16];
  m.strict =
      orvane::read_text("/proc/sys/vm/overcommit_memory", mode, sizeof mode) &&
      mode[0] == '2';
  return m;
}

// The process's address space in KB: RLIMIT_AS, or its full width.
uint64_t address_space_kb() {
  uint64_t width = sizeof(void *) == 4 ? (uint64_t)1 << 32 : (uint64_t)1 << 47;
  struct rlimit rl;
  int saved = errno;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      (uint64_t)rl.rlim_cur < width)
    width = (uint64_t)rl.rlim_cur;
  errno = saved;
  return width / KB;
}

// KB this process has mapped (VmSize), 0 when unknown.
uint64_t mapped_kb() {
  char buf[4096];
  uint64_t v = 0;
  if (orvane::read_text("/proc/self/status", buf, sizeof buf))
    orvane::find_number(buf, "VmSize", &v);
  return v;
}

using orvane::figure;
using orvane::min64;

constinit const SysInfo the_sysinfo{};

} // namespace

uint32_t SysInfo::totalPhysicalMemory() const {
  return figure("totalPhysicalMemory", [] { return read_meminfo().total; });
}

uint32_t SysInfo::availPhysicalMemory() const {
  return figure("availPhysicalMemory", [] { return read_meminfo().available; });
}

uint32_t SysInfo::totalVirtualMemory() const {
  return figure("totalVirtualMemory", [] {
    meminfo m = read_meminfo();
    uint64_t backing = m.strict ? m.commit_limit : m.total + m.swap_total;
    return min64(backing, address_space_kb());
  });
}

uint32_t SysInfo::availVirtualMemory() const {
  return figure("availVirtualMemory", [] {
    meminfo m = read_meminfo();
    uint64_t backing;
    if (m.strict)
      backing = m.commit_limit > m.committed ? m.commit_limit - m.committed : 0;
    else
      backing = m.available + m.swap_free;
    uint64_t space = address_space_kb(), used = mapped_kb();
    return min64(backing, space > used ? space - used : 0);
  });
}

uint32_t SysInfo::getPageSize() {
  uint64_t forced;
  if (orvane::test_figure("pageSize", &forced) && forced != 0)
    return orvane::saturate32(forced);
  int saved = errno;
  long p = sysconf(_SC_PAGESIZE);
  errno = saved;
  return p > 0 ? (uint32_t)p : 4096;
}

const SysInfo &sysInfo() { return the_sysinfo; }

} // namespace kyOS
