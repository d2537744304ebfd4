// The Windows conventions: '\\' between names, GetDiskFreeSpaceExA for a
// volume's space (what this user may use, quotas applied). Codes are the
// system's (GetLastError).
#include "kyOS/Filename.h"

#include "../orvane_text.h"

#include <windows.h>

namespace kyOS {

char Filename::separator() { return '\\'; }

} // namespace kyOS

namespace orvane {

const int no_memory_code = ERROR_NOT_ENOUGH_MEMORY;

int volume_free_kb(const char *dir, uint64_t *kb) {
  DWORD last = GetLastError();
  ULARGE_INTEGER avail, total, free_bytes;
  if (!GetDiskFreeSpaceExA(dir, &avail, &total, &free_bytes)) {
    int code = (int)GetLastError();
    SetLastError(last);
    return code;
  }
  *kb = avail.QuadPart / 1024;
  return 0;
}

} // namespace orvane
