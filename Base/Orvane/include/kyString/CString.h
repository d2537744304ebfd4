// kyString::CString: an owned, immutable copy of a C string.
#ifndef KYSTRING_CSTRING_H
#define KYSTRING_CSTRING_H

#include "orvane_api.h"

#include <cstddef>

namespace kyString {

// Never throws: when the copy cannot be allocated the string reads as empty
// and valid() is false, so callers built without exceptions stay safe.
class ORVANE_API CString {
public:
  CString();
  CString(const char *text); // null reads as empty
  CString(const CString &other);
  CString &operator=(const CString &other);
  ~CString();

  const char *c_str() const { return data_ ? data_ : ""; }
  size_t length() const { return length_; }
  bool valid() const { return ok_; }

private:
  char *data_ = nullptr;
  size_t length_ = 0;
  bool ok_ = true;
};

} // namespace kyString

#endif
