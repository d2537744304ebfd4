// Win32 backend of the platform layer (32-bit Windows, the C runtime of the
// system, msvcrt.dll). Error codes are the system's own (GetLastError),
// captured at once after the failing call.
#include "../common/ma_os_common.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "ma_os_win32.h"

// ---- committed memory ------------------------------------------------------

int ma_os_commit(size_t size, void **out) {
  ma_os_win32_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_COMMIT))
    return code;
  void *p =
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p)
    return (int)GetLastError();
  *out = p;
  return 0;
}

// Large pages need a privilege that a process rarely holds: kept memory is
// committed as any other.
int ma_os_commit_kept(size_t size, void **out) {
  return ma_os_commit(size, out);
}

void ma_os_kept_settle() {}

size_t ma_os_page_size() {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwPageSize;
}

namespace {
// Whether no page of the reservation starting at `base` is committed.
bool ma_nothing_committed(char *base) {
  MEMORY_BASIC_INFORMATION mbi;
  for (char *q = base; VirtualQuery(q, &mbi, sizeof mbi) == sizeof mbi &&
                       mbi.AllocationBase == base;
       q = (char *)mbi.BaseAddress + mbi.RegionSize)
    if (mbi.State == MEM_COMMIT)
      return false;
  return true;
}
} // namespace

// Pages go back with MEM_DECOMMIT; once nothing of a reservation stays
// committed, the reservation itself is released, address space and all.
int ma_os_uncommit(void *p, size_t size) {
  ma_os_win32_guard keep;
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(p, &mbi, sizeof mbi) != sizeof mbi)
    return (int)GetLastError();
  char *base = (char *)mbi.AllocationBase;
  if (!VirtualFree(p, size, MEM_DECOMMIT))
    return (int)GetLastError();
  if (ma_nothing_committed(base))
    VirtualFree(base, 0, MEM_RELEASE);
  return 0;
}

// A shrink decommits the tail in place; a growth commits in place what a
// shrink left reserved, else moves to a new mapping.
int ma_os_recommit(void *p, size_t old_size, size_t new_size, void **out) {
  ma_os_win32_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_COMMIT))
    return code;
  char *c = (char *)p;
  if (new_size <= old_size) {
    if (new_size < old_size &&
        !VirtualFree(c + new_size, old_size - new_size, MEM_DECOMMIT))
      return (int)GetLastError();
    *out = p;
    return 0;
  }
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(c + old_size, &mbi, sizeof mbi) == sizeof mbi &&
      mbi.AllocationBase == p && mbi.State == MEM_RESERVE &&
      mbi.RegionSize >= new_size - old_size &&
      VirtualAlloc(c + old_size, new_size - old_size, MEM_COMMIT,
                   PAGE_READWRITE)) {
    *out = p;
    return 0;
  }
  void *q =
      VirtualAlloc(nullptr, new_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!q)
    return (int)GetLastError();
  memcpy(q, p, old_size);
  VirtualFree(p, 0, MEM_RELEASE);
  *out = q;
  return 0;
}

// The system's text, with its closing CR LF made the one line break the
// library's messages use: text-mode streams of the C runtime put the CR
// back when they write it.
size_t ma_os_error_text(int code, char *buf, size_t cap) {
  ma_os_win32_guard keep;
  if (cap < 2)
    return 0;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      (DWORD)code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
      (DWORD)(cap - 1), nullptr);
  if (n == 0)
    return 0;
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
    --n;
  if (n == 0)
    return 0;
  if (n > cap - 2)
    n = (DWORD)(cap - 2);
  buf[n++] = '\n';
  buf[n] = '\0';
  return n;
}

// ---- the lock
// ----------------------------------------------------------------

// The three-state lock of the contract, sleeping on the state word with
// WaitOnAddress: like a critical section it needs no allocation, but unlike
// one it needs no initialisation call either, so it works before any
// constructor and cannot be made twice.
void ma_os_lock_wait(ma_os_lock *lock) {
  ma_os_win32_guard keep;
  if (ma_os_lock_spin(lock))
    return;
  uint32_t contended = 2;
  while (lock->state.exchange(2, std::memory_order_acquire) != 0)
    WaitOnAddress(reinterpret_cast<volatile VOID *>(&lock->state), &contended,
                  sizeof contended, INFINITE);
}

void ma_os_lock_wake(ma_os_lock *lock) {
  ma_os_win32_guard keep;
  WakeByAddressSingle(reinterpret_cast<PVOID>(&lock->state));
}

// Windows has no fork(): nothing to keep consistent across one.
void ma_os_protect_fork(ma_os_lock *, void (*)(), void (*)(), void (*)(),
                        void (*)()) {}

void ma_os_yield() { SwitchToThread(); }

void ma_os_sleep_ms(unsigned ms) {
  ma_os_win32_guard keep;
  Sleep(ms);
}

uint64_t ma_os_clock_ms() {
  ma_os_win32_guard keep;
  return GetTickCount64();
}

// ---- thread lifetime -------------------------------------------------------

namespace {
constinit std::atomic<void (*)(void *)> ma_exit_fn{nullptr};
constinit std::atomic<DWORD> ma_exit_slot{FLS_OUT_OF_INDEXES};
void WINAPI ma_exit_call(void *arg) {
  void (*fn)(void *) = ma_exit_fn.load();
  if (fn && arg) // as a POSIX key's destructor: only a value that was set
    fn(arg);
}
} // namespace

// A fiber-local slot's callback runs when its thread ends (the thread's own
// thread_local destructors have run by then), for every thread whose value is
// set.
void ma_os_at_thread_exit(void (*fn)(void *), void *arg) {
  ma_os_win32_guard keep;
  ma_exit_fn.store(fn);
  DWORD slot = ma_exit_slot.load();
  if (slot == FLS_OUT_OF_INDEXES) {
    DWORD made = FlsAlloc(ma_exit_call);
    if (made == FLS_OUT_OF_INDEXES)
      return;
    if (!ma_exit_slot.compare_exchange_strong(slot, made))
      FlsFree(made); // another thread made it first
    slot = ma_exit_slot.load();
  }
  FlsSetValue(slot, arg);
}

// ---- modules
// -------------------------------------------------------------------

// The module is only looked up, never loaded: GetModuleHandleA takes no
// reference, and the module stays for the life of the process anyway.
void *ma_os_loaded_module_entry(const char *module, const char *entry) {
  ma_os_win32_guard keep;
  if (ma_os_injected(MA_OS_MODULE))
    return nullptr;
  HMODULE h = GetModuleHandleA(module);
  if (!h)
    return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(h, entry));
}

// ---- names, files, pipes
// ---------------------------------------------------------

namespace {

// Names in the C runtime's _mktemp style: a letter, then the process id's
// last five digits. _mktemp itself starts from 'a' at every call, so two
// threads asking at once get the same name and one of them fails its
// exclusive creation; here every probe takes the next letter of a
// process-wide count, so that two threads probe the same name only when 26
// probes came between (a call that moved on from a taken name by one letter
// would meet the name the next call starts with).
constinit std::atomic<unsigned> ma_name_letter{0};

bool ma_fresh_name(char *templ, char *x) {
  char digits[8];
  snprintf(digits, sizeof digits, "%05lu", GetCurrentProcessId() % 100000);
  for (unsigned i = 0; i < 26; ++i) {
    x[0] = (char)('a' + ma_name_letter.fetch_add(1) % 26);
    memcpy(x + 1, digits, 5);
    // Free, or in a folder that is missing: then the creation that follows
    // reports that.
    if (GetFileAttributesA(templ) == INVALID_FILE_ATTRIBUTES &&
        (GetLastError() == ERROR_FILE_NOT_FOUND ||
         GetLastError() == ERROR_PATH_NOT_FOUND))
      return true;
  }
  memcpy(x, "XXXXXX", 6);
  return false;
}
} // namespace

int ma_os_unique_name(char *templ) {
  ma_os_win32_guard keep;
  char *x = ma_name_tail(templ);
  if (!x)
    return ERROR_INVALID_PARAMETER;
  return ma_fresh_name(templ, x) ? 0 : ERROR_FILE_EXISTS;
}

int ma_os_create_temp_file(char *templ, FILE **out) {
  ma_os_win32_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_TEMP_FILE))
    return code;
  char *x = ma_name_tail(templ);
  if (!x)
    return ERROR_INVALID_PARAMETER;
  for (int attempt = 0; attempt < 26; ++attempt) {
    if (!ma_fresh_name(templ, x))
      return ERROR_FILE_EXISTS;
    // CREATE_NEW: exclusive, never a file that appeared since the name was
    // chosen; no sharing while it is written.
    HANDLE h = CreateFileA(templ, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
        continue;
      return (int)code;
    }
    int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_TEXT);
    FILE *f = fd >= 0 ? _fdopen(fd, "w") : nullptr;
    if (!f) {
      if (fd >= 0)
        _close(fd);
      else
        CloseHandle(h);
      DeleteFileA(templ);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    *out = f;
    return 0;
  }
  return ERROR_FILE_EXISTS;
}

const char *ma_os_default_temp_dir() { return "c:\\Temp"; }

// The command interpreter's double quotes. A file name cannot hold a
// double quote; a percent sign would expand a variable even inside them, so
// a word with either is refused.
size_t ma_os_shell_quote(const char *arg, char *buf, size_t cap) {
  size_t n = strlen(arg);
  if (strpbrk(arg, "\"%") || n + 3 > cap)
    return 0;
  buf[0] = '"';
  memcpy(buf + 1, arg, n);
  buf[n + 1] = '"';
  buf[n + 2] = '\0';
  return n + 2;
}

int ma_os_pipe_open(const char *command, FILE **out) {
  ma_os_win32_guard keep;
  *out = nullptr;
  if (int code = ma_os_injected(MA_OS_PIPE))
    return code;
  FILE *p = _popen(command, "rt");
  if (!p)
    return errno == EMFILE ? ERROR_TOO_MANY_OPEN_FILES
                           : ERROR_NOT_ENOUGH_MEMORY;
  *out = p;
  return 0;
}

int ma_os_pipe_close(FILE *pipe) {
  ma_os_win32_guard keep;
  return _pclose(pipe) == -1 ? ERROR_INVALID_HANDLE : 0;
}

// The command interpreter looks in the current folder, then along PATH,
// trying the executable suffixes; a name with a folder part is that file.
int ma_os_find_program(const char *program) {
  ma_os_win32_guard keep;
  char found[MAX_PATH];
  if (strchr(program, '\\') || strchr(program, '/') || strchr(program, ':')) {
    DWORD a = GetFileAttributesA(program);
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY))
      return 0;
    char with_exe[MAX_PATH];
    if ((size_t)snprintf(with_exe, sizeof with_exe, "%s.exe", program) >=
        sizeof with_exe)
      return ERROR_FILENAME_EXCED_RANGE;
    a = GetFileAttributesA(with_exe);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)
               ? 0
               : ERROR_FILE_NOT_FOUND;
  }
  if (SearchPathA(nullptr, program, ".exe", sizeof found, found, nullptr) != 0)
    return 0;
  return ERROR_FILE_NOT_FOUND;
}

int ma_os_remove(const char *path) {
  ma_os_win32_guard keep;
  return DeleteFileA(path) ? 0 : (int)GetLastError();
}

int ma_os_volume_free(const char *dir, uint64_t *out) {
  ma_os_win32_guard keep;
  *out = 0;
  if (int code = ma_os_injected(MA_OS_VOLUME))
    return code;
  ULARGE_INTEGER avail, total, free_bytes;
  if (!GetDiskFreeSpaceExA(dir, &avail, &total, &free_bytes))
    return (int)GetLastError();
  *out = avail.QuadPart;
  return 0;
}
