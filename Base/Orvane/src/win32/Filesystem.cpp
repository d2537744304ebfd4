// Free space of a Windows volume, and Windows' path separator.
#include "kyOS/Filesystem.h"
#include "kyOS/Filename.h"

#include "../orvane_text.h"

#include <cerrno>
#include <windows.h>

namespace kyOS {

char Filename::separator() { return '\\'; }

Filesystem::Filesystem(const kyString::CString &directory)
    : directory_(directory) {}

Filesystem::~Filesystem() = default;

// The error carried is the system's code (GetLastError).
kyUtil::Error Filesystem::stat() {
  if (!directory_.valid()) // the copy of the name could not be made
    return kyUtil::Error(ERROR_NOT_ENOUGH_MEMORY);
  DWORD last = GetLastError();
  ULARGE_INTEGER avail, total, free_bytes;
  if (!GetDiskFreeSpaceExA(directory_.c_str(), &avail, &total, &free_bytes)) {
    kyUtil::Error failed((int)GetLastError());
    SetLastError(last);
    return failed;
  }
  // What the caller may use: the space free to this user (quotas applied).
  uint64_t kb = avail.QuadPart / 1024;
  uint64_t forced;
  if (orvane::test_figure("filesystemAvail", &forced))
    kb = forced;
  avail_kb_ = orvane::saturate32(kb);
  return kyUtil::Error();
}

uint32_t Filesystem::avail() const { return avail_kb_; }

} // namespace kyOS
