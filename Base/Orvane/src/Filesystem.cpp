#include "kyOS/Filesystem.h"

#include "orvane_text.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace kyOS {

Filesystem::Filesystem(const kyString::CString &directory)
    : directory_(directory) {}

Filesystem::~Filesystem() = default;

kyUtil::Error Filesystem::stat() {
  int saved = errno;
  if (!directory_.valid()) // the copy of the name could not be made
    return kyUtil::Error(ENOMEM);
  struct statvfs vfs;
  if (statvfs(directory_.c_str(), &vfs) != 0) {
    kyUtil::Error failed(errno);
    errno = saved;
    return failed;
  }
  // The figure a caller may use: blocks free to unprivileged users, in the
  // fragment size that f_bavail counts.
  uint64_t kb = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize / 1024;
  uint64_t forced;
  if (orvane::test_figure("filesystemAvail", &forced))
    kb = forced;
  avail_kb_ = orvane::saturate32(kb);
  return kyUtil::Error();
}

uint32_t Filesystem::avail() const { return avail_kb_; }

} // namespace kyOS
