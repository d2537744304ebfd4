/*
 * Backs each non-null string with its own malloc'd buffer, which copying duplicates and the
 * destructor frees, so no two objects share one.
 */
#include "kyString/CString.h"

#include <cstdlib>
#include <cstring>

namespace kyString {

namespace {
// A malloc'd copy of n bytes plus a terminator, or null.
char *copy_of(const char *text, size_t n) {
  char *p = (char *)malloc(n + 1);
  if (p) {
    memcpy(p, text, n);
    p[n] = '\0';
  }
  return p;
}
} // namespace

CString::CString() = default;

CString::CString(const char *text) {
  if (!text)
    return;
  length_ = strlen(text);
  data_ = copy_of(text, length_);
  if (!data_) {
    length_ = 0;
    ok_ = false;
  }
}

CString::CString(const CString &other) : CString(other.c_str()) {
  // An invalid source reads as "", which copies without trouble; without this line the copy would
  // count as valid and hide the earlier failure.
  ok_ = ok_ && other.ok_;
}

CString &CString::operator=(const CString &other) {
  if (this == &other)
    return *this;
  char *p = copy_of(other.c_str(), other.length_);
  free(data_);
  data_ = p;
  length_ = p ? other.length_ : 0;
  ok_ = p != nullptr && other.ok_;
  return *this;
}

CString::~CString() { free(data_); }

} // namespace kyString
