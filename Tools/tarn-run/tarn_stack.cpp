// The glue's site source: the program's call stack for every block the hook
// routines make in debug mode, captured with libunwind (from the unwind
// tables, so programs built without frame pointers unwind too) and looked up
// with elfutils' libdw (function, source file and line from the DWARF line
// table; the ELF symbol and module+0xoffset where there is none).
//
// Cost is paid per distinct site: each return address is classified and
// looked up once, each distinct stack stored once, both in tables of their
// own mapped memory (nothing here allocates through the heap it serves).
// libdw does allocate: its requests reach the hook routines again, find this
// thread inside the source, and are made as the source's own blocks (tagged,
// never captured). The library's lock is never held while it runs.
//
// Two locks of its own, and one rule: no lock that an allocation may wait
// for is ever held while a call takes the loader's lock or the C library's
// stream-list lock (dladdr, dlsym, libdw's fopen), since their holders may be
// allocating themselves (dlopen does; a thread in fflush(NULL) waits for a
// stream whose holder allocates). The tables' lock guards the tables and the
// arena only, for a few instructions. The look-up lock serialises libdw: the
// allocation paths only try it, and a site that finds it busy goes without
// a name for now; the reports wait for it.
#include "tarn_stack.h"
#include "tarn.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <libelf.h>
#include <link.h>
// The local unwinder only: no remote address spaces, its faster entry points.
#define UNW_LOCAL_ONLY
#include <libunwind.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The hook library's word for the frame each request entered it by (weak:
// without it every capture unwinds).
extern "C" uintptr_t *kyMSVCRTCallerFrame(void) __attribute__((weak));

namespace {

constexpr int MA_STACK_DEFAULT = 8;
constexpr int MA_STACK_MAX = 64;
constexpr int MA_RELEASE_DEPTH = 4;
// Frames of the library, the hook library, the glue and the C and C++
// runtimes' wrappers above the program's first frame.
constexpr int MA_STACK_LEAD = 16;

// Records of return addresses and stacks are filled in order and chained
// from small tables of heads, so that a process touches only the pages its
// records fill (a table indexed by hash faulted in a page per new record:
// about 2,000 faults, 15 ms, for a shell's start).
constexpr size_t MA_ADDR_SLOTS = (size_t)1 << 20;  // distinct return addresses
constexpr size_t MA_ADDR_HEADS = (size_t)1 << 16;  // their chains
constexpr size_t MA_STACK_SLOTS = (size_t)1 << 20; // distinct stacks
constexpr size_t MA_STACK_HEADS = (size_t)1 << 16; // their chains
constexpr size_t MA_ARENA = (size_t)256 << 20;     // records and texts

enum ma_frame_kind : uint8_t { MA_OURS = 1, MA_RUNTIME, MA_PROGRAM };

struct ma_addr {
  uintptr_t pc; // 0: a free slot
  uint8_t kind;
  uint32_t next;      // the next record in its chain, 0: none
  bool looked_up;     // its source line
  bool named;         // its function's name, final
  int line;           // 0: no line information
  const char *func;   // null: no symbol
  const char *file;   // the source path, or null
  const char *module; // the module's path
  uintptr_t offset;   // pc within the module
  const char *text;   // the frame as reports print it, once made
};

struct ma_stack {
  uint32_t id;
  uint32_t hash;
  int depth;
  int suppressed; // -1: not yet matched
  uint32_t next;  // the next stack in its chain, 0: none
  const char *file;
  int line;
  uintptr_t pcs[1]; // depth of them
};

struct ma_source_state {
  std::atomic<int> lock;
  std::atomic<int> lookup_lock;
  bool broken;                // a child forked while a lock was held
  std::atomic<int> unwinding; // threads inside libunwind or the loader
  struct ma_module *modules;  // the modules seen, newest first
  int depth;
  int release_depth;    // frames kept of a release's stack
  int lead;             // the most leading frames seen before the program's
  ma_addr *addrs;       // by number, from 1
  uint32_t *addr_heads; // a chain's first record, 0: none
  uint32_t addr_count;
  uint32_t *stack_heads; // a chain's first stack id, 0: none
  ma_stack **stacks;     // by id
  uint32_t stack_count;
  char *arena, *arena_end;
  const void *own_base[3]; // libTarn, the hook library, the glue
  Dwfl *dwfl;
  bool dwfl_failed;
  char *suppress_text; // the --suppress file's patterns, '\0' between
  size_t suppress_len;
};
constinit ma_source_state ma_src{};

// This thread is inside the source: its own heap requests are not captured.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool ma_inside =
    false;

void ma_spin_lock(std::atomic<int> &lock) {
  int spins = 0;
  while (lock.exchange(1, std::memory_order_acquire) != 0)
    while (lock.load(std::memory_order_relaxed) != 0)
      if (++spins < 64)
        __builtin_ia32_pause();
      else
        sched_yield();
}
void ma_src_lock() { ma_spin_lock(ma_src.lock); }
void ma_src_unlock() { ma_src.lock.store(0, std::memory_order_release); }
bool ma_lookup_try() {
  return ma_src.lookup_lock.exchange(1, std::memory_order_acquire) == 0;
}
void ma_lookup_unlock() {
  ma_src.lookup_lock.store(0, std::memory_order_release);
}

// fork() does not wait for the tables' lock: its holder may be waiting for
// the library's lock, which fork's preparation holds. A child that finds it
// held (the tables, or libdw's state, half changed) records no more stacks.
// libunwind's own locks are no different: a child forked while a thread was
// unwinding records no more stacks either.
void ma_src_fork_child() {
  if (ma_src.lock.load(std::memory_order_relaxed) != 0 ||
      ma_src.lookup_lock.load(std::memory_order_relaxed) != 0 ||
      ma_src.unwinding.load(std::memory_order_relaxed) != 0) {
    ma_src.broken = true;
    ma_src.lock.store(0, std::memory_order_relaxed);
    ma_src.lookup_lock.store(0, std::memory_order_relaxed);
    ma_src.unwinding.store(0, std::memory_order_relaxed);
  }
}

struct ma_inside_scope {
  ma_inside_scope() { ma_inside = true; }
  ~ma_inside_scope() { ma_inside = false; }
};
struct ma_locked_scope {
  ma_locked_scope() { ma_src_lock(); }
  ~ma_locked_scope() { ma_src_unlock(); }
};
// The reports wait for the look-up lock, but not for ever: a listing may
// run with the library's lock held while the holder, inside the source,
// waits for that lock. A report that gives up prints the frame unresolved.
struct ma_lookup_scope {
  bool held = false;
  ma_lookup_scope() {
    for (int i = 0; i < 20000 && !(held = ma_lookup_try()); ++i)
      i < 64 ? __builtin_ia32_pause() : (void)sched_yield();
  }
  ~ma_lookup_scope() {
    if (held)
      ma_lookup_unlock();
  }
};

void *ma_map(size_t n) {
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Tables' lock held. Null when the arena is full.
void *ma_take_held(size_t n) {
  n = (n + 15) & ~(size_t)15;
  if ((size_t)(ma_src.arena_end - ma_src.arena) < n)
    return nullptr;
  void *p = ma_src.arena;
  ma_src.arena += n;
  return p;
}
void *ma_take(size_t n) {
  ma_locked_scope locked;
  return ma_take_held(n);
}

const char *ma_keep(const char *s, size_t n) {
  char *d = (char *)ma_take(n + 1);
  if (!d)
    return "?";
  memcpy(d, s, n);
  d[n] = '\0';
  return d;
}
const char *ma_keep(const char *s) { return ma_keep(s, strlen(s)); }

uint32_t ma_mix(uintptr_t x) {
  uint64_t h = (uint64_t)x * 0x9E3779B97F4A7C15ull;
  return (uint32_t)(h >> 32) ^ (uint32_t)h;
}

const char *ma_base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool ma_runtime_module(const char *path) {
  const char *b = ma_base_name(path);
  for (const char *prefix : {"libc.so", "libstdc++.so", "libgcc_s.so",
                             "libc++.so", "libc++abi.so", "ld-linux"})
    if (strncmp(b, prefix, strlen(prefix)) == 0)
      return true;
  return false;
}

// The record of a return address, or null. A record is complete before
// the head that publishes it (release), so a reader needs no lock.
ma_addr *ma_addr_find(uintptr_t pc, uint32_t head) {
  for (uint32_t i = __atomic_load_n(&ma_src.addr_heads[head], __ATOMIC_ACQUIRE);
       i; i = ma_src.addrs[i].next)
    if (ma_src.addrs[i].pc == pc)
      return &ma_src.addrs[i];
  return nullptr;
}

// The modules seen so far, each named once by dladdr (whose search of the
// symbols costs thousands of instructions an address). A list, newest
// first, published by its head; entries never change once published.
struct ma_module {
  ma_module *next;
  uintptr_t lo, hi; // its loaded segments
  const char *path; // as dladdr names it (the program: as it was started)
  uintptr_t base;   // dladdr's base, which offsets are counted from
  ma_frame_kind kind;
};

const ma_module *ma_module_known(uintptr_t at) {
  for (const ma_module *m = __atomic_load_n(&ma_src.modules, __ATOMIC_ACQUIRE);
       m; m = m->next)
    if (at >= m->lo && at < m->hi)
      return m;
  return nullptr;
}

struct ma_segments {
  uintptr_t at, lo, hi;
};

int ma_segments_of(struct dl_phdr_info *info, size_t, void *data) {
  auto *q = (ma_segments *)data;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      uintptr_t b = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
      lo = b < lo ? b : lo;
      hi = b + info->dlpi_phdr[i].p_memsz > hi ? b + info->dlpi_phdr[i].p_memsz
                                               : hi;
    }
  if (q->at < lo || q->at >= hi)
    return 0;
  q->lo = lo;
  q->hi = hi;
  return 1;
}

// The module of a code address not in the list yet: its segments, then its
// name, once. Null for code outside every module.
const ma_module *ma_module_of(uintptr_t at) {
  if (const ma_module *m = ma_module_known(at))
    return m;
  ma_segments q{at, 0, 0};
  Dl_info info{};
  // The loader's lock: counted like libunwind's (see ma_src_fork_child).
  ma_src.unwinding.fetch_add(1);
  bool known = dl_iterate_phdr(ma_segments_of, &q) != 0 &&
               dladdr((void *)at, &info) && info.dli_fname;
  ma_src.unwinding.fetch_sub(1);
  if (!known)
    return nullptr;
  bool ours = false;
  for (const void *b : ma_src.own_base)
    ours |= b == info.dli_fbase;
  const char *path = ma_keep(info.dli_fname);
  ma_locked_scope locked;
  if (const ma_module *m = ma_module_known(at))
    return m; // another thread was first
  auto *m = (ma_module *)ma_take_held(sizeof(ma_module));
  if (!m)
    return nullptr;
  *m = {ma_src.modules,
        q.lo,
        q.hi,
        path,
        (uintptr_t)info.dli_fbase,
        ours                                ? MA_OURS
        : ma_runtime_module(info.dli_fname) ? MA_RUNTIME
                                            : MA_PROGRAM};
  __atomic_store_n(&ma_src.modules, m, __ATOMIC_RELEASE);
  return m;
}

// The record of a return address, classified on first sight by its module.
// A known address (nearly every one) costs a probe without a lock; a new one
// takes the tables' lock to be stored, but not around the loader's calls.
// Its function is named when a report first needs it (ma_look_up).
ma_addr *ma_addr_of(uintptr_t pc) {
  uint32_t head = ma_mix(pc) & (MA_ADDR_HEADS - 1);
  if (ma_addr *a = ma_addr_find(pc, head))
    return a;
  ma_addr made{};
  if (const ma_module *m = ma_module_of(pc - 1)) {
    made.module = m->path;
    made.offset = pc - m->base;
    made.kind = m->kind;
  } else {
    made.module = "?";
    made.offset = pc;
    made.kind = MA_PROGRAM;
  }
  ma_locked_scope locked;
  if (ma_addr *a = ma_addr_find(pc, head))
    return a; // another thread was first
  uint32_t i = ma_src.addr_count + 1;
  if (i >= MA_ADDR_SLOTS)
    return nullptr; // full: the frame goes unnamed
  made.pc = pc;
  made.next = ma_src.addr_heads[head];
  ma_src.addrs[i] = made;
  ma_src.addr_count = i;
  __atomic_store_n(&ma_src.addr_heads[head], i, __ATOMIC_RELEASE);
  return &ma_src.addrs[i];
}

// C++ names read as they were written, where the program has the C++
// runtime's demangler (C++ programs do); looked up, not linked, so that the
// glue stays free of the C++ runtime.
using ma_demangler = char *(*)(const char *, char *, size_t *, int *);

const char *ma_readable(const char *name) {
  static ma_demangler demangle = nullptr;
  static bool looked = false;
  if (!name || strncmp(name, "_Z", 2) != 0)
    return name;
  if (!looked) {
    demangle = (ma_demangler)dlsym(RTLD_DEFAULT, "__cxa_demangle");
    looked = true;
  }
  if (!demangle)
    return name;
  int status = 0;
  char *plain = demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !plain)
    return name;
  const char *kept = ma_keep(plain);
  free(plain);
  return kept;
}

// A module's file is mapped whole and its descriptor closed at once: the
// program must not find descriptors of ours in its table (programs list
// theirs, and hand them to children). For the same reason separate debug
// files are not looked for; their modules are named by their symbols.
int ma_find_elf(Dwfl_Module *mod, void **userdata, const char *name,
                Dwarf_Addr base, char **file_name, Elf **elfp) {
  int fd = dwfl_linux_proc_find_elf(mod, userdata, name, base, file_name, elfp);
  if (fd < 0)
    return fd;
  struct stat st;
  void *image = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0)
    image = mmap(nullptr, (size_t)st.st_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE, fd, 0);
  close(fd);
  if (image == MAP_FAILED)
    return -1;
  *elfp = elf_memory((char *)image, (size_t)st.st_size);
  return -1;
}

int ma_no_debuginfo(Dwfl_Module *, void **, const char *, Dwarf_Addr,
                    const char *, const char *, GElf_Word, char **) {
  return -1;
}

Dwfl *ma_dwfl() {
  static const Dwfl_Callbacks callbacks = {ma_find_elf, ma_no_debuginfo,
                                           nullptr, nullptr};
  if (!ma_src.dwfl && !ma_src.dwfl_failed) {
    ma_src.dwfl = dwfl_begin(&callbacks);
    if (!ma_src.dwfl || dwfl_linux_proc_report(ma_src.dwfl, getpid()) != 0 ||
        dwfl_report_end(ma_src.dwfl, nullptr, nullptr) != 0)
      ma_src.dwfl_failed = true;
  }
  return ma_src.dwfl_failed ? nullptr : ma_src.dwfl;
}

// Look-up lock held, inside. A module loaded since the last report is
// added once.
Dwfl_Module *ma_module_at(Dwarf_Addr a) {
  Dwfl *d = ma_dwfl();
  if (!d)
    return nullptr;
  Dwfl_Module *m = dwfl_addrmodule(d, a);
  if (!m) {
    dwfl_report_begin_add(d);
    dwfl_linux_proc_report(d, getpid());
    dwfl_report_end(d, nullptr, nullptr);
    m = dwfl_addrmodule(d, a);
  }
  return m;
}

// Look-up lock held, inside: source file and line of one return address,
// and with `named` its function's name as well. A block's site needs the
// line only, from the line table; the name, from the DWARF scopes (the
// innermost function, also where the compiler inlined it) or the symbol
// table, is looked up when a report prints the frame: finding the scopes
// walks the unit's whole tree of entries, which in a large unit costs
// millions of instructions, far more than its line.
// The call's own address (pc - 1) is looked up, so that a call that ends a
// function does not name the next one.
void ma_look_up_line(ma_addr &a);
const char *ma_dwarf_function(Dwfl_Module *m, Dwarf_Addr at);
void ma_look_up(ma_addr &a, bool named) {
  ma_look_up_line(a);
  if (!named || a.named)
    return;
  a.named = true;
  int saved = errno;
  Dwarf_Addr at = (Dwarf_Addr)a.pc - 1;
  if (Dwfl_Module *m = ma_module_at(at)) {
    a.func = ma_dwarf_function(m, at);
    if (!a.func)
      if (const char *name = dwfl_module_addrname(m, at))
        a.func = ma_keep(name);
  }
  Dl_info info{};
  if (!a.func && dladdr((void *)at, &info) && info.dli_sname)
    a.func = ma_keep(info.dli_sname);
  a.func = ma_readable(a.func);
  errno = saved;
}

const char *ma_dwarf_function(Dwfl_Module *m, Dwarf_Addr at) {
  Dwarf_Addr bias = 0;
  Dwarf_Die *cu = dwfl_module_addrdie(m, at, &bias);
  Dwarf_Die *scopes = nullptr;
  int found = cu ? dwarf_getscopes(cu, at - bias, &scopes) : 0;
  const char *func = nullptr;
  for (int i = 0; i < found; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine)
      continue;
    Dwarf_Attribute attr;
    const char *name = nullptr;
    if (dwarf_attr_integrate(&scopes[i], DW_AT_linkage_name, &attr))
      name = dwarf_formstring(&attr);
    if (!name && dwarf_attr_integrate(&scopes[i], DW_AT_name, &attr))
      name = dwarf_formstring(&attr);
    if (name)
      func = ma_keep(name);
    break;
  }
  free(scopes);
  return func;
}

void ma_look_up_line(ma_addr &a) {
  if (a.looked_up)
    return;
  a.looked_up = true;
  int saved = errno;
  Dwarf_Addr at = (Dwarf_Addr)a.pc - 1;
  if (Dwfl_Module *m = ma_module_at(at)) {
    // Only a compilation unit that covers the address has its line: the
    // start-up code has none, and the nearest unit's would be wrong.
    Dwarf_Addr bias = 0;
    Dwfl_Line *l =
        dwfl_module_addrdie(m, at, &bias) ? dwfl_module_getsrc(m, at) : nullptr;
    if (l) {
      int line = 0;
      const char *src =
          dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
      if (src && line > 0) {
        a.file = ma_keep(src);
        a.line = line;
      }
    }
  }
  errno = saved;
}

const char *ma_text_of(ma_addr &a) {
  return __atomic_load_n(&a.text, __ATOMIC_ACQUIRE);
}

// Look-up lock held, inside.
const char *ma_frame_text(ma_addr &a) {
  if (const char *t = ma_text_of(a))
    return t;
  ma_look_up(a, true);
  char buf[1024];
  const char *func = a.func ? a.func : "??";
  if (a.file)
    snprintf(buf, sizeof buf, "%s %s:%d", func, a.file, a.line);
  else
    snprintf(buf, sizeof buf, "%s (%s+0x%lx)", func, a.module,
             (unsigned long)a.offset);
  const char *t = ma_keep(buf);
  __atomic_store_n(&a.text, t, __ATOMIC_RELEASE);
  return t;
}

// Lock held, inside: the stack of these frames, stored on first sight with
// the site its blocks carry: the first frame with a source line, else the
// first frame as module+0xoffset.
void ma_resolve_site(ma_stack *s);

// The stack of these frames, stored on first sight. A chain's head is
// published last (release), after the stack and its entry in the list by
// number, so finding a known stack takes no lock; storing a new one takes
// the tables' lock.
ma_stack *ma_stack_find(const uintptr_t *pcs, int n, uint32_t hash) {
  uint32_t id = __atomic_load_n(
      &ma_src.stack_heads[hash & (MA_STACK_HEADS - 1)], __ATOMIC_ACQUIRE);
  for (ma_stack *s; id; id = s->next) {
    s = ma_src.stacks[id];
    if (s->hash == hash && s->depth == n &&
        memcmp(s->pcs, pcs, n * sizeof *pcs) == 0)
      return s;
  }
  return nullptr;
}

ma_stack *ma_stack_of(const uintptr_t *pcs, int n) {
  uint32_t hash = 0x811C9DC5u ^ (uint32_t)n;
  for (int i = 0; i < n; ++i)
    hash = (hash ^ ma_mix(pcs[i])) * 0x01000193u;
  if (ma_stack *s = ma_stack_find(pcs, n, hash))
    return s;
  ma_locked_scope locked;
  if (ma_stack *s = ma_stack_find(pcs, n, hash))
    return s; // another thread was first
  if (ma_src.stack_count + 2 >= MA_STACK_SLOTS)
    return nullptr; // full: later sites keep the routine's own line
  auto *s = (ma_stack *)ma_take_held(sizeof(ma_stack) + n * sizeof(uintptr_t));
  if (!s)
    return nullptr;
  s->id = ma_src.stack_count + 1;
  s->hash = hash;
  s->depth = n;
  s->suppressed = -1;
  memcpy(s->pcs, pcs, n * sizeof *pcs);
  s->file = nullptr;
  uint32_t *head = &ma_src.stack_heads[hash & (MA_STACK_HEADS - 1)];
  s->next = *head;
  ma_src.stacks[s->id] = s;
  __atomic_store_n(&ma_src.stack_count, s->id, __ATOMIC_RELEASE);
  __atomic_store_n(head, s->id, __ATOMIC_RELEASE);
  return s;
}

const char *ma_site_file(ma_stack *s) {
  return __atomic_load_n(&s->file, __ATOMIC_ACQUIRE);
}

// Look-up lock held, inside: the site its blocks carry, the first frame with
// a source line, else the first frame as module+0xoffset; published last.
void ma_resolve_site(ma_stack *s) {
  if (ma_site_file(s))
    return;
  const char *file = nullptr;
  int line = 0;
  for (int f = 0; f < s->depth && !file; ++f)
    if (ma_addr *a = ma_addr_of(s->pcs[f])) {
      ma_look_up(*a, false);
      file = a->file;
      line = a->line;
    }
  if (!file) {
    char buf[1024];
    ma_addr *a = ma_addr_of(s->pcs[0]);
    snprintf(buf, sizeof buf, "%s+0x%lx", a ? ma_base_name(a->module) : "?",
             (unsigned long)(a ? a->offset : s->pcs[0]));
    file = ma_keep(buf);
    // Line 0 marks a block of the library's own, which no fill check reads.
    line = 1;
  }
  s->line = line;
  __atomic_store_n(&s->file, file, __ATOMIC_RELEASE);
}

// The first of the program's frames: after the library's, the hook
// library's and the glue's, and after the runtimes' wrappers (operator new,
// strdup, ...). -1: none.
int ma_first_program_frame(void *const *raw, int n) {
  for (int i = 0; i < n; ++i) {
    ma_addr *a = ma_addr_of((uintptr_t)raw[i]);
    if (a && a->kind == MA_PROGRAM)
      return i;
  }
  return -1;
}

int ma_unwind(void **raw, int n) {
  ma_src.unwinding.fetch_add(1);
  n = unw_backtrace(raw, n);
  ma_src.unwinding.fetch_sub(1);
  return n;
}

// ---- stacks reused by the frame a request entered the hook library by
//
// A program asks for memory from the same few places over and over, at the
// same depths. The hook library notes the frame each request entered it by:
// the caller's stack pointer after the call (its canonical frame address),
// with the return address in the word below. Each thread remembers, for
// the frames it has seen, the stack they led to and the stack words that
// held each caller's return address on the way out. When the same frame
// asks again and every one of those words still holds the same address,
// the walk would find the same frames again: each frame's address on the
// stack follows from the one below it and the code it runs (a frame sized
// at run time, by alloca, keeps its callers' words apart as well, and a
// changed caller changes the word). So the stack is reused without an
// unwind. The words are read in order, from the entry frame out, and each
// lies in the frame whose caller the word before named, a frame that is
// live: no read leaves the stack. Frames reached through a signal frame are
// always unwound.
//
// The thread's stack bounds are not asked for: pthread_getattr_np allocates
// while it holds the thread's own lock, so a first request made there would
// wait for itself.

// Per thread, 4 ways a set: one frame may lead to a few callers in turn.
constexpr int MA_HIT_SETS = 256;
constexpr int MA_HIT_WAYS = 4;
constexpr int MA_HIT_CHECKS = 20; // caller words checked at most
// A walk that learns a frame's callers costs about ten times the plain
// unwind, so a frame is learnt the second time it finds no stack: the
// first time it is unwound plainly and noted here. A frame that keeps
// finding none (a wrapper asked from more callers than a set has ways) is
// learnt again only at the 4th, 8th, 16th ... miss and unwound
// plainly in between: walking it each time cost a shell's start-up 20 µs
// a request.
constexpr int MA_MISS_SLOTS = 1024;

struct ma_hit {
  uintptr_t cfa, ret; // the entry frame and its return address; 0: empty
  uint32_t stack;     // its stack's number
  uint16_t want;      // frames kept
  uint16_t checks;
  // The stack's site once it is known, copied here so that a reuse reads
  // no shared line.
  const char *file;
  int line;
  uint32_t off[MA_HIT_CHECKS]; // each caller word's distance above cfa
  uintptr_t pc[MA_HIT_CHECKS]; // and the return address it held
};

struct ma_thread_hits {
  ma_thread_hits *next; // on the free list once its thread has ended
  // The entry last reused by an allocation and by a release: a loop asks
  // from the same frame again and again, and this spares the set's search.
  // Whatever the slot holds now is compared in full, as in the search.
  ma_hit *last[2];
  uint8_t next_way[MA_HIT_SETS];  // the way each set replaces next
  uint32_t missed[MA_MISS_SLOTS]; // entry frames that found no stack
  uint16_t misses[MA_MISS_SLOTS]; // and how often since first noted
  ma_hit e[MA_HIT_SETS][MA_HIT_WAYS];
};

[[gnu::tls_model(
    "initial-exec")]] constinit thread_local uintptr_t *ma_entry_word = nullptr;
[[gnu::tls_model(
    "initial-exec")]] constinit thread_local ma_thread_hits *ma_hits = nullptr;
constinit ma_thread_hits *ma_spare_hits = nullptr; // tables' lock
constinit pthread_key_t ma_hits_key;
constinit bool ma_hits_keyed = false;

// A thread's table goes to the next thread, emptied: its words belong to a
// stack that may be gone.
void ma_hits_release(void *p) {
  auto *t = (ma_thread_hits *)p;
  ma_hits = nullptr;
  memset(t->e, 0, sizeof t->e);
  t->last[0] = t->last[1] = nullptr;
  memset(t->next_way, 0, sizeof t->next_way);
  memset(t->missed, 0, sizeof t->missed);
  memset(t->misses, 0, sizeof t->misses);
  ma_locked_scope locked;
  t->next = ma_spare_hits;
  ma_spare_hits = t;
}

// Inside. Null when the thread has no table and none can be made.
ma_thread_hits *ma_thread_table() {
  if (ma_hits)
    return ma_hits;
  if (!ma_hits_keyed)
    return nullptr;
  ma_thread_hits *t;
  {
    ma_locked_scope locked;
    if ((t = ma_spare_hits))
      ma_spare_hits = t->next;
  }
  if (!t && !(t = (ma_thread_hits *)ma_map(sizeof(ma_thread_hits))))
    return nullptr;
  pthread_setspecific(ma_hits_key, t);
  return ma_hits = t;
}

uint32_t ma_hit_set(uintptr_t cfa, uintptr_t ret, int want) {
  return (ma_mix(cfa ^ ret * 31) + (uint32_t)want) & (MA_HIT_SETS - 1);
}

// The entry of this frame, when every caller word still holds its return
// address; null otherwise.
[[gnu::always_inline]] inline bool ma_hit_holds(const ma_hit &h, uintptr_t cfa,
                                                uintptr_t ret, int want) {
  if (h.cfa != cfa || h.ret != ret || h.want != want)
    return false;
  // Two words a step: each read still waits for the one below it to match.
  const auto word = [&](size_t i) {
    return *(const uintptr_t *)(cfa + h.off[i]) == h.pc[i];
  };
  size_t i = 0;
  const size_t n = h.checks;
  for (; i + 2 <= n; i += 2)
    if (!word(i) || !word(i + 1))
      return false;
  return i == n || word(i);
}
[[gnu::always_inline]] inline ma_hit *
ma_hit_find(ma_thread_hits *t, uintptr_t cfa, int release, int want) {
  uintptr_t ret = ((const uintptr_t *)cfa)[-1];
  if (ma_hit *h = t->last[release]; h && ma_hit_holds(*h, cfa, ret, want))
    return h;
  for (ma_hit &h : t->e[ma_hit_set(cfa, ret, want)])
    if (ma_hit_holds(h, cfa, ret, want))
      return t->last[release] = &h;
  return nullptr;
}

// The walk for a frame not seen before (or whose callers changed): frame by
// frame, for each frame's stack pointer, from this frame out to the entry
// frame and on until `want` of the program's frames. Returns false when it
// cannot be done so (the entry frame is not found: the word was stale).
bool ma_walk_from(uintptr_t cfa, int want, uint32_t &stack) {
  unw_context_t uc;
  unw_cursor_t c;
  constexpr int cap = MA_STACK_MAX + MA_STACK_LEAD;
  uintptr_t pcs[cap], sps[cap];
  int n = 0, entry = -1, first = -1;
  bool cacheable = true, ended = false;
  ma_src.unwinding.fetch_add(1);
  if (unw_getcontext(&uc) == 0 && unw_init_local(&c, &uc) == 0) {
    for (;;) {
      unw_word_t ip = 0, sp = 0;
      unw_get_reg(&c, UNW_REG_IP, &ip);
      unw_get_reg(&c, UNW_REG_SP, &sp);
      if (entry >= 0 && unw_is_signal_frame(&c) > 0)
        cacheable = false;
      pcs[n] = ip;
      sps[n] = sp;
      if (entry < 0 && sp == cfa && ip == ((const uintptr_t *)cfa)[-1])
        entry = n;
      ++n;
      if (entry < 0 && n > MA_STACK_LEAD)
        break;
      if (entry >= 0 && first < 0) {
        ma_addr *a = ma_addr_of(ip);
        if (a && a->kind == MA_PROGRAM)
          first = n - 1;
      }
      if ((first >= 0 && n - first == want) || n == cap)
        break;
      int r = unw_step(&c);
      if (r <= 0) {
        ended = r == 0;
        cacheable &= ended;
        break;
      }
    }
  }
  ma_src.unwinding.fetch_sub(1);
  if (entry < 0)
    return false;
  stack = 0;
  if (first >= 0) {
    int depth = n - first < want ? n - first : want;
    ma_stack *s = ma_stack_of(pcs + first, depth);
    if (!s)
      return true; // full: no stack, and nothing to remember
    stack = s->id;
  }
  // Remember it: the caller words of every frame above the entry frame,
  // each above the one before.
  ma_thread_hits *t = ma_thread_table();
  int checks = n - 1 - entry;
  if (!t || !cacheable || checks > MA_HIT_CHECKS)
    return true;
  ma_hit h{};
  uintptr_t prev = cfa - 1;
  for (int j = entry + 1; j < n; ++j) {
    uintptr_t word = sps[j] - sizeof(uintptr_t);
    if (word <= prev || word - cfa > UINT32_MAX ||
        *(const uintptr_t *)word != pcs[j])
      return true;
    h.off[h.checks] = (uint32_t)(word - cfa);
    h.pc[h.checks++] = pcs[j];
    prev = word;
  }
  h.cfa = cfa;
  h.ret = pcs[entry];
  h.stack = stack;
  h.want = (uint16_t)want;
  uint32_t set = ma_hit_set(cfa, h.ret, want);
  t->e[set][t->next_way[set]++ % MA_HIT_WAYS] = h;
  return true;
}

// The site of a stack for a new block, looked up now when nobody else is
// looking up; a release's is only reported when already known.
uint32_t ma_stack_site(uint32_t id, int release, const char **file, int *line) {
  ma_stack *s = ma_src.stacks[id];
  if (!release && !ma_site_file(s) && ma_lookup_try()) {
    ma_resolve_site(s);
    ma_lookup_unlock();
  }
  if (const char *f = ma_site_file(s)) {
    *file = f;
    *line = s->line;
  }
  return id;
}

uint32_t ma_capture_unwound(int release, const char **file, int *line);

// A capture that found no stack to reuse, or one whose site is not looked
// up yet: apart, so that the common path stays short.
[[gnu::noinline]] uint32_t ma_capture_slow(int release, uintptr_t cfa,
                                           int64_t known, const char **file,
                                           int *line) {
  ma_inside_scope inside;
  if (known > 0)
    return ma_stack_site((uint32_t)known, release, file, line);
  int want = release ? ma_src.release_depth : ma_src.depth;
  ma_thread_hits *t = cfa ? ma_thread_table() : nullptr;
  uint32_t key = 0;
  if (t) {
    key = ma_mix(cfa * 31 ^ ((const uintptr_t *)cfa)[-1]) + (uint32_t)want;
    key |= 1; // 0: a free slot
    uint32_t slot = (key >> 16) % MA_MISS_SLOTS;
    uint16_t seen = t->missed[slot] == key ? t->misses[slot] + 1 : 1;
    t->missed[slot] = key;
    t->misses[slot] = seen;
    if (seen < 2 || (seen & (seen - 1)) != 0)
      t = nullptr;
  }
  if (t) {
    int saved = errno;
    uint32_t stack = 0;
    bool walked = ma_walk_from(cfa, want, stack);
    if (walked && stack)
      ma_stack_site(stack, release, file, line);
    errno = saved;
    if (walked)
      return stack;
  } else if (!ma_entry_word && kyMSVCRTCallerFrame) {
    // This thread's first request: find its word (a plain call).
    ma_entry_word = kyMSVCRTCallerFrame();
  }
  return ma_capture_unwound(release, file, line);
}

// The capture that found no entry in the thread's last one: the set's
// search, then the capture that finds no stack to reuse.
[[gnu::noinline]] uint32_t ma_capture_search(int release, uintptr_t cfa,
                                             const char **file, int *line) {
  int64_t known = -1;
  if (ma_thread_hits *t = ma_hits; cfa && t) {
    ma_hit *h = ma_hit_find(t, cfa, release,
                            release ? ma_src.release_depth : ma_src.depth);
    if (h) {
      known = h->stack;
      if (known == 0)
        return 0;
      // A release's site is only reported when already known.
      if (!h->file) {
        ma_stack *s = ma_src.stacks[known];
        if (const char *f = ma_site_file(s)) {
          h->line = s->line;
          h->file = f;
        }
      }
      if (h->file) {
        *file = h->file;
        *line = h->line;
        return (uint32_t)known;
      }
      if (release)
        return (uint32_t)known;
    }
  }
  return ma_capture_slow(release, cfa, known, file, line);
}

// The rest of a capture, as ma_capture returns it.
[[gnu::noinline]] MA_site ma_capture_rest(int release, uintptr_t cfa) {
  MA_site at{nullptr, 0, 0};
  int line = 0;
  at.stack = ma_capture_search(release, cfa, &at.file, &line);
  at.line = line;
  return at;
}

// The common case first, short enough to need no saved register: the
// thread's last entry for this kind of request still holds, and its site
// is known (or, for a release, not needed).
template <int Release> [[gnu::always_inline]] inline MA_site ma_capture_as() {
  uintptr_t *word = ma_entry_word;
  uintptr_t cfa = 0;
  if (word) {
    cfa = *word;
    *word = 0;
  }
  if (ma_inside)
    return {nullptr, MA_SITE_INTERNAL, 0};
  if (ma_src.broken)
    return {nullptr, 0, 0};
  ma_thread_hits *t = ma_hits;
  if (cfa && t) [[likely]] {
    const ma_hit *h = t->last[Release];
    int want = Release ? ma_src.release_depth : ma_src.depth;
    if (h && h->stack && (Release || h->file) &&
        ma_hit_holds(*h, cfa, ((const uintptr_t *)cfa)[-1], want)) [[likely]]
      return {h->file, h->stack, h->line};
  }
  return ma_capture_rest(Release, cfa);
}
MA_site ma_capture(int release) {
  return release ? ma_capture_as<1>() : ma_capture_as<0>();
}

// Inside.
uint32_t ma_capture_unwound(int release, const char **file, int *line) {
  int saved = errno;
  void *raw[MA_STACK_MAX + MA_STACK_LEAD];
  // Each frame unwound costs; unwind only the frames asked for and the
  // leading frames seen so far. When that falls short of the program's
  // frames (a deeper lead this time), unwind again in full. A release keeps
  // fewer: its report needs the program's line that released and the few
  // callers above it.
  int want = release ? ma_src.release_depth : ma_src.depth;
  int lead = __atomic_load_n(&ma_src.lead, __ATOMIC_RELAXED);
  int ask = want + lead;
  int n = ma_unwind(raw, ask);
  int first = ma_first_program_frame(raw, n);
  if (n == ask && (first < 0 || n - first < want) && lead < MA_STACK_LEAD) {
    n = ma_unwind(raw, want + MA_STACK_LEAD);
    first = ma_first_program_frame(raw, n);
  }
  errno = saved;
  if (first > lead)
    __atomic_store_n(&ma_src.lead,
                     first < MA_STACK_LEAD ? first : MA_STACK_LEAD,
                     __ATOMIC_RELAXED);
  // A request with no frame of the program's (the runtimes' and the glue's
  // own at start-up, before the program runs) keeps the hook routine's own
  // site.
  if (first < 0)
    return 0;
  int depth = n - first < want ? n - first : want;
  ma_stack *s = ma_stack_of((const uintptr_t *)raw + first, depth);
  if (!s)
    return 0;
  ma_stack_site(s->id, release, file, line);
  errno = saved;
  return s->id;
}

// "*" matches any run of characters; the pattern matches anywhere in the
// text unless it begins with '^' or ends with '$'.
bool ma_glob(const char *p, const char *pend, const char *t, bool anchored) {
  if (p == pend)
    return !anchored || *t == '\0';
  if (*p == '*') {
    for (;; ++t) {
      if (ma_glob(p + 1, pend, t, anchored))
        return true;
      if (*t == '\0')
        return false;
    }
  }
  return *t != '\0' && *t == *p && ma_glob(p + 1, pend, t + 1, anchored);
}

bool ma_pattern_matches(const char *pattern, const char *text) {
  if (!text)
    return false;
  size_t len = strlen(pattern);
  bool start = len > 0 && pattern[0] == '^';
  bool end = len > (size_t)start && pattern[len - 1] == '$';
  const char *p = pattern + start, *pend = pattern + len - end;
  if (start)
    return ma_glob(p, pend, text, end);
  for (const char *t = text;; ++t) {
    if (ma_glob(p, pend, t, end))
      return true;
    if (*t == '\0')
      return false;
  }
}

// Look-up lock held, inside.
bool ma_stack_suppressed(ma_stack *s) {
  if (s->suppressed >= 0)
    return s->suppressed != 0;
  bool hit = false;
  for (const char *p = ma_src.suppress_text;
       p && p < ma_src.suppress_text + ma_src.suppress_len && !hit;
       p += strlen(p) + 1)
    for (int f = 0; f < s->depth && !hit; ++f)
      if (ma_addr *a = ma_addr_of(s->pcs[f])) {
        ma_look_up(*a, true);
        hit = ma_pattern_matches(p, a->func) ||
              ma_pattern_matches(p, a->file) ||
              ma_pattern_matches(p, a->module);
      }
  __atomic_store_n(&s->suppressed, hit ? 1 : 0, __ATOMIC_RELEASE);
  return hit;
}

ma_stack *ma_stack_numbered(uint32_t id) {
  if (ma_src.broken)
    return nullptr;
  uint32_t count = __atomic_load_n(&ma_src.stack_count, __ATOMIC_ACQUIRE);
  return id >= 1 && id <= count ? ma_src.stacks[id] : nullptr;
}

int ma_frame(uint32_t stack, int index, char *buf, size_t cap) {
  ma_inside_scope inside;
  ma_stack *s = ma_stack_numbered(stack);
  if (!s || index < 0 || index >= s->depth || cap == 0)
    return 0;
  ma_addr *a = ma_addr_of(s->pcs[index]);
  const char *text = a ? ma_text_of(*a) : "??";
  if (!text) {
    ma_lookup_scope lookups;
    if (lookups.held)
      text = ma_frame_text(*a);
  }
  if (text)
    snprintf(buf, cap, "%s", text);
  else
    snprintf(buf, cap, "%s (%s+0x%lx)", a->func ? a->func : "??", a->module,
             (unsigned long)a->offset);
  return 1;
}

int ma_site(uint32_t stack, const char **file, int *line) {
  ma_inside_scope inside;
  ma_lookup_scope lookups;
  ma_stack *s = ma_stack_numbered(stack);
  if (!s || !lookups.held)
    return 0;
  ma_resolve_site(s);
  *file = ma_site_file(s);
  *line = s->line;
  return 1;
}

int ma_suppressed(uint32_t stack) {
  ma_inside_scope inside;
  ma_stack *s = ma_stack_numbered(stack);
  if (!s || !ma_src.suppress_text)
    return 0;
  int known = __atomic_load_n(&s->suppressed, __ATOMIC_ACQUIRE);
  if (known >= 0)
    return known;
  ma_lookup_scope lookups;
  return lookups.held && ma_stack_suppressed(s);
}

constinit const MA_site_source ma_source = {ma_capture, ma_site, ma_frame,
                                            ma_suppressed};

const void *ma_base_of(const void *p) {
  Dl_info info{};
  return p && dladdr(p, &info) ? info.dli_fbase : nullptr;
}

// The --suppress file: lines "leak:PATTERN"; comments (#) and other kinds
// are skipped. Read with plain calls before the tables exist.
void ma_read_suppressions(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  constexpr size_t cap = 1 << 20;
  char *text = (char *)ma_map(cap);
  size_t len = 0;
  for (ssize_t r; text && len + 1 < cap &&
                  (r = read(fd, text + len, cap - 1 - len)) != 0;) {
    if (r < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    len += (size_t)r;
  }
  close(fd);
  if (!text)
    return;
  text[len] = '\0';
  // Keep the patterns in place, each ended by '\0'.
  size_t out = 0;
  for (char *line = text; line < text + len;) {
    char *nl = strchr(line, '\n');
    char *end = nl ? nl : text + len;
    char *b = line;
    while (b < end && (*b == ' ' || *b == '\t'))
      ++b;
    char *e = end;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r'))
      --e;
    if (e - b > 5 && strncmp(b, "leak:", 5) == 0) {
      memmove(text + out, b + 5, (size_t)(e - b - 5));
      out += (size_t)(e - b - 5);
      text[out++] = '\0';
    }
    line = end + 1;
  }
  ma_src.suppress_text = text;
  ma_src.suppress_len = out;
}

// libunwind opens a pipe of its own at its first use and keeps it (it checks
// addresses by writing them to it). The program's descriptor table is its
// own: the low numbers are taken while it opens, so the pipe lands high.
void ma_start_unwinder() {
  constexpr int high = 512;
  int held[high], n = 0;
  for (int fd;
       n < high && (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    held[n++] = fd;
    if (fd >= high)
      break;
  }
  void *one[1];
  unw_backtrace(one, 1);
  while (n > 0)
    close(held[--n]);
}

} // namespace

const MA_site_source *ma_glue_site_source() {
  const char *depth = getenv("TARN_RUN_STACK");
  int n = depth ? atoi(depth) : MA_STACK_DEFAULT;
  if (n <= 0)
    return nullptr;
  ma_src.depth = n > MA_STACK_MAX ? MA_STACK_MAX : n;
  ma_src.release_depth = n < MA_RELEASE_DEPTH ? ma_src.depth : MA_RELEASE_DEPTH;
  ma_src.lead = 4;
  ma_src.addrs = (ma_addr *)ma_map(MA_ADDR_SLOTS * sizeof(ma_addr));
  ma_src.addr_heads = (uint32_t *)ma_map(MA_ADDR_HEADS * sizeof(uint32_t));
  ma_src.stack_heads = (uint32_t *)ma_map(MA_STACK_HEADS * sizeof(uint32_t));
  ma_src.stacks = (ma_stack **)ma_map(MA_STACK_SLOTS * sizeof(ma_stack *));
  ma_src.arena = (char *)ma_map(MA_ARENA);
  if (!ma_src.addrs || !ma_src.addr_heads || !ma_src.stack_heads ||
      !ma_src.stacks || !ma_src.arena)
    return nullptr;
  ma_src.arena_end = ma_src.arena + MA_ARENA;
  ma_src.own_base[0] = ma_base_of(dlsym(RTLD_DEFAULT, "MA_malloc"));
  ma_src.own_base[1] = ma_base_of(dlsym(RTLD_DEFAULT, "kyMSVCRTForeignRegion"));
  ma_src.own_base[2] = ma_base_of((const void *)&ma_glue_site_source);
  if (const char *path = getenv("TARN_RUN_SUPPRESS"))
    ma_read_suppressions(path);
  // The walks that learn a frame's callers step frame by frame; each thread
  // keeps its own cache of the unwind rules, without a lock.
  unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
  ma_start_unwinder();
  ma_hits_keyed = pthread_key_create(&ma_hits_key, ma_hits_release) == 0;
  pthread_atfork(nullptr, nullptr, ma_src_fork_child);
  return &ma_source;
}
