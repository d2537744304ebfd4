// Win32 backend of the mapped views of the system build: sections backed by
// the paging file, and exclusive temporary files mapped with delete-on-close,
// so the system itself removes a file whose process ends without releasing
// it. UnmapViewOfFile needs only the view's start: no record is kept here.
#include "../ma_platform.h"

#include "ma_os_win32.h"

namespace {

// Maps the whole of a section made from `file` (INVALID_HANDLE_VALUE: the
// paging file). The view keeps the section, and the section the file, so
// both handles are closed here.
int ma_map_section(HANDLE file, size_t size, void **out) {
  uint64_t n = size;
  HANDLE section = CreateFileMappingA(file, nullptr, PAGE_READWRITE,
                                      (DWORD)(n >> 32), (DWORD)n, nullptr);
  if (!section)
    return (int)GetLastError();
  void *view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
  int code = view ? 0 : (int)GetLastError();
  CloseHandle(section);
  *out = view;
  return code;
}

} // namespace

int ma_os_map_swap(size_t size, void **out) {
  ma_os_win32_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_MAP_SWAP))
    return code;
  if (size == 0)
    return ERROR_INVALID_PARAMETER;
  return ma_map_section(INVALID_HANDLE_VALUE, size, out);
}

int ma_os_map_new_file(const char *path, size_t size, void **out) {
  ma_os_win32_guard keep;
  *out = nullptr;
  if (size == 0)
    return ERROR_INVALID_PARAMETER;
  // CREATE_NEW: exclusive; no sharing: no other opener while it lives.
  HANDLE file =
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE |
                      FILE_FLAG_RANDOM_ACCESS,
                  nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return (int)GetLastError();
  // Setting the end of the file allocates its clusters now, so a granted
  // block never faults later on a full disk.
  LARGE_INTEGER end;
  end.QuadPart = (LONGLONG)size;
  int code = 0;
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
    code = (int)GetLastError();
  if (code == 0)
    code = ma_os_injected(MA_OS_MAP_FILE); // a failure after the file exists
  if (code == 0)
    code = ma_map_section(file, size, out);
  // Closing the last handle: on failure the file goes now; on success when
  // the view goes.
  CloseHandle(file);
  return code;
}

int ma_os_unmap(void *view) {
  ma_os_win32_guard keep;
  return UnmapViewOfFile(view) ? 0 : (int)GetLastError();
}
