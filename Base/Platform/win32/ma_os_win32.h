// Win32 backend, shared by its files.
#ifndef MA_OS_WIN32_H
#define MA_OS_WIN32_H

#include <windows.h>

#include <cerrno>

// Keeps errno and the thread's last-error value across a backend call: code
// inside malloc disturbs neither for its caller.
struct ma_os_win32_guard {
  int saved_errno = errno;
  DWORD saved_last = GetLastError();
  ~ma_os_win32_guard() {
    errno = saved_errno;
    SetLastError(saved_last);
  }
};

#endif
