/*
 * Queries the volume in stat() and keeps the result for avail(), which does no query itself; call
 * stat() first and check its error, since a failed call leaves the earlier figure in place.
 */
#include "kyOS/Filesystem.h"

#include "orvane_text.h"

namespace kyOS {

Filesystem::Filesystem(const kyString::CString &directory)
    : directory_(directory) {}

Filesystem::~Filesystem() = default;

kyUtil::Error Filesystem::stat() {
  if (!directory_.valid()) // the copy of the name could not be made
    return kyUtil::Error(orvane::no_memory_code);
  uint64_t kb = 0;
  if (int code = orvane::volume_free_kb(directory_.c_str(), &kb))
    return kyUtil::Error(code);
  uint64_t forced;
  if (orvane::test_figure("filesystemAvail", &forced))
    kb = forced;
  avail_kb_ = orvane::saturate32(kb);
  return kyUtil::Error();
}

uint32_t Filesystem::avail() const { return avail_kb_; }

} // namespace kyOS
