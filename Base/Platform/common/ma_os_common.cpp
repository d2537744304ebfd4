// What every backend shares: the failure seam, the lock's re-creation and
// the reading of name templates.
#include "ma_os_common.h"

#include <cstring>

namespace {

struct ma_injection {
  std::atomic<int> code, skip, count;
};
constinit ma_injection ma_injections[MA_OS_OP_COUNT];
constinit std::atomic<int> ma_injection_armed{0};

} // namespace

void ma_os_inject_failure(ma_os_op op, int code, int skip, int count) {
  ma_injections[op].code.store(code);
  ma_injections[op].skip.store(skip);
  ma_injections[op].count.store(count);
  int armed = 0;
  for (auto &i : ma_injections)
    armed |= i.count.load() > 0;
  ma_injection_armed.store(armed);
}

int ma_os_injected(ma_os_op op) {
  if (!ma_injection_armed.load(std::memory_order_relaxed))
    return 0;
  ma_injection &i = ma_injections[op];
  if (i.count.load() <= 0)
    return 0;
  if (i.skip.load() > 0) {
    i.skip.fetch_sub(1);
    return 0;
  }
  i.count.fetch_sub(1);
  return i.code.load();
}

void ma_os_lock_recreate(ma_os_lock *lock) {
  lock->state.store(0, std::memory_order_relaxed);
  lock->owner.store(0, std::memory_order_relaxed);
  lock->depth = 0;
}

char *ma_name_tail(char *templ) {
  size_t n = strlen(templ);
  if (n < 6 || strcmp(templ + n - 6, "XXXXXX") != 0)
    return nullptr;
  return templ + n - 6;
}
