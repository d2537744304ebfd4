// Helpers for tests of the bucket build's internals. Each scenario runs in a
// child (ma_run_child): engagement and MA_init cannot be undone in-process.
#ifndef MA_BUCKET_TEST_H
#define MA_BUCKET_TEST_H

#include "ma_alloc.h"
#include "ma_debug.h"
#include "ma_test.h"
#include "tarn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define MA_UNDER_SANITIZER 1
#endif
#endif

extern "C" int ma_stub_calls; // from the stand-in hook library

constexpr bool ma_is_i386 = sizeof(void *) == 4;
constexpr uint32_t ma_word_bytes = sizeof(void *);
// Header and trailer sizes of this build's word model.
constexpr uint32_t ma_plain_hdr = 2 * ma_word_bytes;
constexpr uint32_t ma_debug_hdr = 10 * ma_word_bytes;
constexpr uint32_t ma_trailer = 2 * ma_word_bytes;

// Engages the bucket allocator through the stand-in hook (no foreign region).
inline void ma_engage(void **regions = nullptr, uint32_t size = 0) {
  static void *none[] = {nullptr};
  void **r = kyMemSetCallbacks(regions ? regions : none, size);
  if (!r || ma_stub_calls == 0)
    _exit(99); // the stand-in hook is missing: the scenario cannot run
}

// Engages with output captured, optionally at a debug level set before
// MA_init reads the environment.
inline void ma_engage_debug(int level) {
  MA_set_output(ma_test_output);
  if (level)
    MA_var_debug_set(level);
  ma_engage();
}

inline ma_block_header *ma_hdr(void *payload) {
  return (ma_block_header *)payload - 1;
}

// Counts a bucket's free list, and its alloc list.
inline uint32_t ma_free_len(uint32_t b) {
  uint32_t n = 0;
  for (auto *h = (ma_plain_header *)ma_buckets[b].free_list; h;
       h = (ma_plain_header *)h->link)
    ++n;
  return n;
}
// Moves this thread's cached blocks onto their buckets' free lists as if
// each had been released there in turn (the cache's chain goes in front of
// the list whole), so that the lists read as a one-thread process's do where
// the system tells that it has one thread. Windows cannot tell: every plain
// release goes to the releasing thread's cache there. Nothing to move
// elsewhere, or in debug mode.
inline void ma_settle_cache() {
  ma_lock_take();
  ma_thread_cache &c = ma_tcache();
  for (uint32_t b = 0; b < MA_FIRST_LARGE; ++b) {
    ma_plain_header *tail = c.head[b];
    if (!tail)
      continue;
    while (tail->link)
      tail = (ma_plain_header *)tail->link;
    tail->link = (ma_word)ma_buckets[b].free_list;
    ma_buckets[b].free_list = c.head[b];
    c.head[b] = nullptr;
    c.count[b] = 0;
  }
  ma_lock_drop();
}
inline uint32_t ma_alloc_len(uint32_t b) {
  uint32_t n = 0;
  for (ma_word node = (ma_word)ma_buckets[b].alloc_list; node;
       node = ma_header_of_node(node)->list_next)
    ++n;
  return n;
}
// A thread that runs `work`, then waits until released, so that its cache
// (or debug books) stays alive while the main thread looks at the figures.
struct ma_parked {
  std::atomic<int> phase{0};
  std::thread t;
  template <typename Fn> explicit ma_parked(Fn work) {
    t = std::thread([this, work] {
      work();
      phase = 1;
      while (phase != 2)
        std::this_thread::yield();
    });
    while (phase != 1)
      std::this_thread::yield();
  }
  void finish() {
    phase = 2;
    t.join();
  }
};

#if !defined(_WIN32) // fork() is Linux's
// fork() `rounds` times while four threads allocate and release small blocks.
// Each child runs `before`, then takes 3,000 blocks on a thread of its own
// (on a reused stack) and checks that none was handed out twice, then runs
// `after`; a non-zero result of either is the child's exit status. In the
// scenario's child: returns once every fork's child ended with status 0.
inline void ma_fork_while_churning(int rounds,
                                   const std::function<int()> &before,
                                   const std::function<int()> &after) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&stop, t] {
      // No C-heap call while the others fork: a sanitizer's heap has no
      // fork handlers of its own.
      std::vector<void *> live;
      live.reserve(256);
      for (unsigned i = 0; !stop; ++i) {
        if (live.size() < 200 && (i + t) % 3)
          live.push_back(MA_malloc(8 + i % 1000, __LINE__, __FILE__, 0));
        else if (!live.empty()) {
          MA_free(live.back(), __LINE__, __FILE__);
          live.pop_back();
        }
      }
      for (void *q : live)
        MA_free(q, __LINE__, __FILE__);
    });
  for (int round = 0; round < rounds; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      if (int status = before())
        _exit(status);
      // No C-heap call in the child: a sanitizer's heap may have been
      // locked by a thread of the parent.
      auto helper_body = [] {
        static void *got[3000];
        for (int i = 0; i < 3000; ++i)
          if (!(got[i] = MA_malloc(8 + i % 1000, __LINE__, __FILE__, 0)))
            _exit(4);
        std::sort(got, got + 3000);
        if (std::adjacent_find(got, got + 3000) != got + 3000)
          _exit(4); // one block handed out twice
        for (void *q : got)
          MA_free(q, __LINE__, __FILE__);
      };
#if MA_UNDER_SANITIZER
      helper_body(); // their runtimes start no thread in a forked child
#else
      std::thread(helper_body).join(); // a new thread, on a reused stack
#endif
      _exit(after());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    MA_CHILD_CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  stop = true;
  for (auto &t : ts)
    t.join();
}
#endif

// Every bucket's counters agree with its lists.
inline bool ma_lists_consistent() {
  for (uint32_t b = 0; b < ma_bucket_count; ++b)
    if (ma_free_len(b) != ma_buckets[b].free_count ||
        ma_alloc_len(b) != ma_buckets[b].in_use)
      return false;
  return true;
}

#endif
