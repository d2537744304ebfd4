// The bucket build's exported entry points: one-line forwarders over the
// core, and the five routines that take the place of the C runtime's heap.
#include "ma_alloc.h"

// ---- the slow paths of ma_malloc and ma_free -------------------------------

void *ma_malloc_general(uint32_t size, int line, const char *file,
                        int exit_on_failure, ma_block_kind kind) {
  if (!ma_engaged)
    return malloc(size);
  if (size > MA_MAX_REQUEST)
    return ma_too_large(size, line, file, exit_on_failure);
  uint32_t r = ma_round(size);
  return ma_malloc_locking(r, ma_bucket_for(r), size, line, file,
                           exit_on_failure, kind);
}

void *ma_malloc_locking(uint32_t r, uint32_t b, uint32_t size, int line,
                        const char *file, int exit_on_failure,
                        ma_block_kind kind) {
  ma_lock_take();
  return ma_malloc_held(r, b, size, line, file, exit_on_failure, kind);
}

void *ma_malloc_held(uint32_t r, uint32_t b, uint32_t size, int line,
                     const char *file, int exit_on_failure,
                     ma_block_kind kind) {
  ma_bucket &bucket = ma_buckets[b];
  auto *h = (ma_plain_header *)bucket.free_list;
  if (h) {
    ma_pop(bucket, h, b);
  } else {
    h = ma_refill(b);
    if (!h) {
      ma_lock_drop();
      return ma_malloc_failed(r, b, line, file, exit_on_failure);
    }
  }
  h->state = MA_STATE_ALLOCATED;
  // Read now: the refill may just have run MA_init, which sets the level.
  if (ma_cfg.debug != 0)
    return ma_malloc_recorded(h, r, size, line, file, kind);
  ma_lock_drop();
  return h + 1;
}

void *ma_malloc_recorded(ma_plain_header *h, uint32_t r, uint32_t size,
                         int line, const char *file, ma_block_kind kind) {
  void *payload =
      ma_record_allocation(file, (ma_block_header *)h, r, size, line, kind);
  ma_lock_drop();
  return payload;
}

void ma_free_general(void *block, int line, const char *file,
                     ma_block_kind kind) {
  if (!ma_engaged)
    return free(block);
  if (!block)
    return ma_free_null(line, file);
  if (ma_foreign_block(block))
    return;
  ma_free_locking(block, line, file, kind);
}

void ma_free_locking(void *block, int line, const char *file,
                     ma_block_kind kind) {
  ma_lock_take();
  if (ma_cfg.debug != 0)
    return ma_free_debug(block, line, file, kind);
  ma_push_plain(block);
  ma_lock_drop();
}

void *ma_wake_waiter(void *result) {
  ma_os_lock_wake(&ma_lock);
  return result;
}

// ---- exported
// ----------------------------------------------------------------

extern "C" {

void *MA_malloc(uint32_t size, int line, const char *file,
                int exit_on_failure) {
  return ma_malloc(size, line, file, exit_on_failure);
}
void *MA_calloc(uint32_t count, uint32_t size, int line, const char *file,
                int exit_on_failure) {
  return ma_calloc(count, size, line, file, exit_on_failure);
}
void *MA_malloc_from_freelist(uint32_t size, int *capacity_out, int line,
                              const char *file) {
  return ma_malloc_from_freelist(size, capacity_out, line, file);
}
void MA_free(void *block, int line, const char *file) {
  ma_free(block, line, file);
}
void *MA_realloc(void *block, uint32_t size, int line, const char *file,
                 int exit_on_failure) {
  return ma_realloc(block, size, line, file, exit_on_failure);
}
uint32_t MA_msize(void *block) { return ma_msize(block); }

MA_output_routine MA_set_output(MA_output_routine routine) {
  ma_output = routine;
  return routine;
}

uint32_t MA_get_memory_used(void) { return ma_heap.memory_used; }

} // extern "C"

// The C runtime hands sizes as size_t: one that does not fit in 32 bits is a
// too-large request (the largest 32-bit value is one), never truncated.
namespace {
inline uint32_t ma_narrow(size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
}
} // namespace

void *ma_hook_malloc(size_t size) {
  return ma_malloc(ma_narrow(size), __LINE__, __FILE__, 1, MA_KIND_MALLOC);
}
void *ma_hook_calloc(size_t count, size_t size) {
  if (count > UINT32_MAX || size > UINT32_MAX) {
    if (count != 0 && size != 0)
      return ma_malloc(UINT32_MAX, __LINE__, __FILE__, 1);
    count = size = 0;
  }
  return ma_calloc((uint32_t)count, (uint32_t)size, __LINE__, __FILE__, 1,
                   MA_KIND_MALLOC);
}
void *ma_hook_realloc(void *block, size_t size) {
  return ma_realloc(block, ma_narrow(size), __LINE__, __FILE__, 1,
                    MA_KIND_MALLOC);
}
void ma_hook_free(void *block) {
  ma_free(block, __LINE__, __FILE__, MA_KIND_MALLOC);
}
size_t ma_hook_msize(void *block) { return ma_usable_size(block); }
void *ma_hook_new(size_t size, int array) {
  return ma_malloc(ma_narrow(size), __LINE__, __FILE__, 1,
                   array ? MA_KIND_ARRAY : MA_KIND_NEW);
}
void ma_hook_delete(void *block, int array) {
  ma_free(block, __LINE__, __FILE__, array ? MA_KIND_ARRAY : MA_KIND_NEW);
}
