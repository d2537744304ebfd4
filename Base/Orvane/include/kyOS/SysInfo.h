// kyOS::SysInfo: memory figures of the running system, in kilobytes.
//
// Every figure is read from the system at the call (nothing is cached), so
// one process-wide object serves every thread. Figures saturate at
// 4,294,967,295 KB.
//
// Test seam: when the environment variable ORVANE_FIGURES names a readable
// file, each query first looks there for a line "<name> <decimal value>" and
// returns that value instead of the live figure. Names: totalPhysicalMemory,
// availPhysicalMemory, totalVirtualMemory, availVirtualMemory (KB), pageSize
// (bytes, non-zero) and filesystemAvail (KB, what Filesystem::avail() gives
// after a successful stat()). Absent names keep their live figure. The file
// is read afresh at every query, so a test may rewrite it between calls.
#ifndef KYOS_SYSINFO_H
#define KYOS_SYSINFO_H

#include "orvane_api.h"

#include <cstdint>

namespace kyOS {

class ORVANE_API SysInfo {
public:
  uint32_t totalPhysicalMemory() const; // installed RAM
  uint32_t availPhysicalMemory() const; // RAM available without swapping
  // "Virtual" memory is the memory this process can still obtain: what the
  // system can back (RAM plus swap) bounded by what the process may address
  // (its address-space limit, or the width of its address space).
  uint32_t totalVirtualMemory() const;
  uint32_t availVirtualMemory() const;

  static uint32_t getPageSize(); // bytes, never 0
};

// The process-wide, read-only instance.
ORVANE_API const SysInfo &sysInfo();

} // namespace kyOS

#endif
