/* libTarn public interface: both builds export this vocabulary with C linkage.
 * Sizes and counters are 32-bit in every build; pointers are native. */
#ifndef TARN_H
#define TARN_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
/* The DLL's exports are listed in its module-definition file. */
#if defined(TARN_BUILDING)
#define TARN_API
#else
#define TARN_API __declspec(dllimport)
#endif
#elif defined(TARN_BUILDING)
#define TARN_API __attribute__((visibility("default")))
#else
#define TARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*MA_output_routine)(const char *format, va_list args);

typedef struct ma_bucket {
  void *free_list;
  void *alloc_list;
  uint32_t allocs, frees, total_allocated, in_use, free_count, max_all,
      max_free, size;
} ma_bucket;

/* 50 rows in the bucket build, 46 in the system build. */
TARN_API extern ma_bucket ma_buckets[];
TARN_API extern const uint32_t alignment_size;

/* allocation */
TARN_API void *MA_malloc(uint32_t size, int line, const char *file,
                         int exit_on_failure);
TARN_API void *MA_calloc(uint32_t count, uint32_t size, int line,
                         const char *file, int exit_on_failure);
TARN_API void *MA_malloc_from_freelist(uint32_t size, int *capacity_out,
                                       int line, const char *file);
TARN_API void MA_free(void *block, int line, const char *file);
TARN_API void *MA_realloc(void *block, uint32_t size, int line,
                          const char *file, int exit_on_failure);
TARN_API uint32_t MA_msize(void *block); /* bucket build */

/* messages and the C-runtime hook (bucket build) */
TARN_API MA_output_routine MA_set_output(MA_output_routine routine);
TARN_API void **kyMemSetCallbacks(void **regions, uint32_t region_size);

/* Call sites of the C heap's requests (bucket build, debug mode): what
   tarn-run's glue registers so that blocks made through the hook routines
   carry the program's own line instead of the routine's. */
/* A request's site as capture gives it: the number of the program's whole
   stack (0: none; MA_SITE_INTERNAL: a request the source makes for itself)
   and its innermost frame as file and line (file null: not known). Small
   enough to come back in two registers on x86-64; through the caller's
   memory on 32-bit targets. */
typedef struct MA_site {
  const char *file;
  uint32_t stack;
  int32_t line;
} MA_site;
#define MA_SITE_INTERNAL 0xFFFFFFFFu
typedef struct MA_site_source {
  /* The current request's site. Called without the library's lock, before
     it is taken. For a release the stack is only recorded, and the file and
     line are given only when already known. */
  MA_site (*capture)(int release);
  /* The site of stack `stack` (looked up now if need be); 0: unknown. */
  int (*site)(uint32_t stack, const char **file, int *line);
  /* Frame `index` of stack `stack` as one line of text; 0 past its end. */
  int (*frame)(uint32_t stack, int index, char *buf, size_t cap);
  /* Non-zero when leaks of this stack are left out of the leak report. */
  int (*suppressed)(uint32_t stack);
} MA_site_source;
/* Registers (or, with null, removes) the site source. */
TARN_API void kyMemSetSiteSource(const MA_site_source *source);

/* capacity queries */
TARN_API uint32_t MA_get_optimal_size(int count, uint32_t elem_size,
                                      uint32_t max_size);
TARN_API int MA_check_freelist(int count, uint32_t elem_size);
TARN_API uint32_t MA_get_block_overhead(void);
TARN_API uint32_t MA_get_memory_used(void);

/* configuration */
TARN_API void MA_init(void);
TARN_API int MA_var_debug_get(void);
TARN_API int MA_var_debug_set(int value);
TARN_API int MA_var_scatter_get(void);
TARN_API int MA_var_scatter_set(int value);
TARN_API int MA_var_chkalloc_get(void);
TARN_API int MA_var_chkalloc_set(int value);
TARN_API int MA_var_chkfree_get(void);
TARN_API int MA_var_chkfree_set(int value);
TARN_API int MA_var_top_get(void);
TARN_API int MA_var_base_get(void);

/* checks, tracing, listings, reports */
TARN_API void MA_check(int line, const char *file);
TARN_API void malloc_check_action_function(void);
TARN_API void MA_exit(void);
TARN_API int MA_trace(int level);
TARN_API void MA_comment(const char *text);
TARN_API void MA_dump_alloc_list(int list_all, FILE *stream);
TARN_API void MA_tag_allocated(void);
TARN_API void MA_dump_tally_directive(const char *text);
TARN_API void MA_leak_report(const char *report_file);
TARN_API void MA_stats(void);

/* system build only */
TARN_API int MA_check_max_allocs(int count, uint32_t elem_size,
                                 uint32_t headroom);
TARN_API int MA_valid_pointer(void *block);
TARN_API uint32_t Ma_findPhysicalMemory(void);
TARN_API uint32_t MA_get_real_memory_size(void);
TARN_API uint32_t Ma_findFreePhysicalMemory(void);
TARN_API uint32_t Ma_findAvailableMemory(void);
TARN_API uint32_t Ma_findVirtualMemory(void);
TARN_API uint32_t MA_get_total_swap(void);
TARN_API uint32_t MA_swap_available(void);
TARN_API uint32_t Ma_findFreeVirtualMemory(void);
TARN_API void Ma_get_process_data_limits(uint32_t *, uint32_t *, uint32_t *,
                                         uint32_t *, uint32_t *, uint32_t *,
                                         uint32_t *, uint32_t *);
TARN_API uint32_t Ma_findMmapMemory(void);
TARN_API int Ma_checkMmapMemory(uint32_t size, uint32_t headroom,
                                int anonymous);
TARN_API void *Ma_allocMmapMemory(uint32_t size, uint32_t headroom,
                                  int anonymous);
TARN_API uint32_t Ma_shrinkMmapMemory(void *block, uint32_t new_size);
TARN_API void Ma_freeMmapMemory(void *block);
TARN_API uint32_t Ma_get_mmap_overhead(void);

#ifdef __cplusplus
}
#endif

#endif /* TARN_H */
