// kyUtil::Error: the status of an operation, carried by value.
#ifndef KYUTIL_ERROR_H
#define KYUTIL_ERROR_H

#include "orvane_api.h"

namespace kyUtil {

class ORVANE_API Error {
public:
  constexpr Error() = default;                        // success
  constexpr explicit Error(int code) : code_(code) {} // errno-style code
  // True when the operation succeeded.
  constexpr explicit operator bool() const { return code_ == 0; }
  constexpr int code() const { return code_; }

private:
  int code_ = 0;
};

} // namespace kyUtil

#endif
