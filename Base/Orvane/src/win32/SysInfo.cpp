// Memory figures of the running Windows system: GlobalMemoryStatusEx gives
// the physical memory, and as "virtual" memory the smaller of what the
// system can still commit (the commit limit, RAM plus paging file) and what
// this process can still address (its user address space, 2 GiB for a
// 32-bit process unless it is large-address aware), as on Linux.
#include "kyOS/SysInfo.h"

#include "../orvane_text.h"

#include <cerrno>
#include <windows.h>

namespace kyOS {

namespace {

constexpr uint64_t KB = 1024;

struct status {
  uint64_t total = 0, avail = 0, commit_total = 0, commit_avail = 0;
  uint64_t space_total = 0, space_avail = 0;
};

// Under Wine (8), a thread calling GlobalMemoryStatusEx while the process's
// first call is still under way gets success and a structure of zeros,
// dwLength too: read as figures, "no memory left", and every swap-backed
// block asked for then is refused. So the process's first query is made by
// one thread while the others wait for it, and an answer with no length or
// no physical memory counts as none and is asked again, a bounded number of
// times (another module's thread may be making that first call).
constexpr int QUERY_TRIES = 100;

bool query(MEMORYSTATUSEX *m) {
  for (int i = 0; i < QUERY_TRIES; ++i) {
    if (i > 0)
      Sleep(1);
    m->dwLength = sizeof *m;
    if (!GlobalMemoryStatusEx(m))
      return false;
    if (m->dwLength == sizeof *m && m->ullTotalPhys != 0)
      return true;
  }
  return false;
}

INIT_ONCE first_query = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK make_first_query(PINIT_ONCE, PVOID, PVOID *) {
  MEMORYSTATUSEX m;
  query(&m);
  return TRUE;
}

status read_status() {
  status s;
  MEMORYSTATUSEX m;
  DWORD last = GetLastError();
  InitOnceExecuteOnce(&first_query, make_first_query, nullptr, nullptr);
  if (query(&m)) {
    s.total = m.ullTotalPhys / KB;
    s.avail = m.ullAvailPhys / KB;
    s.commit_total = m.ullTotalPageFile / KB;
    s.commit_avail = m.ullAvailPageFile / KB;
    s.space_total = m.ullTotalVirtual / KB;
    s.space_avail = m.ullAvailVirtual / KB;
  }
  SetLastError(last);
  return s;
}

using orvane::figure;
using orvane::min64;

constinit const SysInfo the_sysinfo{};

} // namespace

uint32_t SysInfo::totalPhysicalMemory() const {
  return figure("totalPhysicalMemory", [] { return read_status().total; });
}

uint32_t SysInfo::availPhysicalMemory() const {
  return figure("availPhysicalMemory", [] { return read_status().avail; });
}

uint32_t SysInfo::totalVirtualMemory() const {
  return figure("totalVirtualMemory", [] {
    status s = read_status();
    return min64(s.commit_total, s.space_total);
  });
}

uint32_t SysInfo::availVirtualMemory() const {
  return figure("availVirtualMemory", [] {
    status s = read_status();
    return min64(s.commit_avail, s.space_avail);
  });
}

uint32_t SysInfo::getPageSize() {
  uint64_t forced;
  if (orvane::test_figure("pageSize", &forced) && forced != 0)
    return orvane::saturate32(forced);
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwPageSize ? (uint32_t)si.dwPageSize : 4096;
}

const SysInfo &sysInfo() { return the_sysinfo; }

} // namespace kyOS
