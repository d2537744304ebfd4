// The Linux conventions: '/' between names, statvfs for a volume's space.
#include "kyOS/Filename.h"

#include "orvane_text.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace kyOS {

char Filename::separator() { return '/'; }

} // namespace kyOS

namespace orvane {

const int no_memory_code = ENOMEM;

// Blocks free to unprivileged users, in the fragment size f_bavail counts.
int volume_free_kb(const char *dir, uint64_t *kb) {
  int saved = errno;
  struct statvfs vfs;
  if (statvfs(dir, &vfs) != 0) {
    int code = errno;
    errno = saved;
    return code;
  }
  *kb = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize / 1024;
  return 0;
}

} // namespace orvane
