// kyOS::Filesystem: statistics of the file system holding a directory.
#ifndef KYOS_FILESYSTEM_H
#define KYOS_FILESYSTEM_H

#include "kyString/CString.h"
#include "kyUtil/Error.h"
#include "orvane_api.h"

#include <cstdint>

namespace kyOS {

class ORVANE_API Filesystem {
public:
  // Keeps a copy of `directory`: the string may go right after construction.
  explicit Filesystem(const kyString::CString &directory);
  Filesystem(const Filesystem &) = delete;
  Filesystem &operator=(const Filesystem &) = delete;
  ~Filesystem();

  // Reads the statistics now; true on success.
  kyUtil::Error stat();
  // Free kilobytes available to the caller, as of the last successful
  // stat(); 0 before. Saturates at 4,294,967,295.
  uint32_t avail() const;

private:
  kyString::CString directory_;
  uint32_t avail_kb_ = 0;
};

} // namespace kyOS

#endif
