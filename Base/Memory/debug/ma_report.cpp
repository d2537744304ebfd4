// End-of-run reports: the leak report through the tally program, and the
// statistics table.
#include "ma_debug.h"

#include <cmath>
#include <cstdlib>

namespace {
constexpr size_t MA_REPORT_BUFFER = 1000;

// The temporary file's name is the only outside text in the command; the
// platform quotes it for its command interpreter.
bool ma_tally_command(char *buf, size_t cap, const char *name) {
  char quoted[MA_REPORT_BUFFER];
  if (!ma_os_shell_quote(name, quoted, sizeof quoted))
    return false;
  return (size_t)snprintf(buf, cap, "ma_sift <%s", quoted) < cap;
}
} // namespace

extern "C" void MA_leak_report(const char *report_file) {
  // The blocks live when the library stopped the run are no leaks: the run
  // ended in the middle. One line says so, where the report would go.
  if (ma_cheap.on && ma_cheap.stopped) {
    const char *why = "No leak report: the run was stopped at a fault\n";
    FILE *out = report_file ? fopen(report_file, "a") : nullptr;
    if (out) {
      fputs(why, out);
      fclose(out);
    } else {
      ma_print("%s", why);
    }
    return;
  }
  // The template's folder is the temporary directory of this platform; an
  // empty TMPDIR would put the file in the root folder.
  const char *dir = ma_os_temp_dir(true);
  char name[MA_REPORT_BUFFER];
  if ((size_t)snprintf(name, sizeof name, "%s/leaktestXXXXXX", dir) >=
      sizeof name)
    return;
  FILE *tmp;
  if (ma_os_create_temp_file(name, &tmp))
    return;
  // The report's own stream is no block of the program's: where the C
  // runtime takes streams from the heap, its block is tagged and its buffer
  // lives here, so the listing shows only what was there before the report.
  char stream_buffer[4096];
  setvbuf(tmp, stream_buffer, _IOFBF, sizeof stream_buffer);
  ma_tag_block(tmp);
  MA_dump_alloc_list(0, tmp);
  fclose(tmp);

  char buf[MA_REPORT_BUFFER];
  if (!ma_tally_command(buf, sizeof buf, name))
    return;
  // A missing tally program cannot be started: without this test the shell
  // would start instead, and its empty output would pass for a report.
  if (ma_os_find_program("ma_sift"))
    return;
  FILE *pipe;
  if (ma_os_pipe_open(buf, &pipe))
    return;
  FILE *out = report_file ? fopen(report_file, "a") : nullptr;
  if (out)
    fprintf(out, "Leak Report {\n");
  else
    ma_print("Leak Report {\n");
  while (fgets(buf, 999, pipe)) {
    if (out)
      fprintf(out, "\t%s", buf);
    else
      ma_print("\t%s", buf);
  }
  ma_os_pipe_close(pipe);
  if (out) {
    fprintf(out, "}\n");
    fclose(out);
  } else {
    ma_print("}\n");
  }
}

extern "C" void MA_stats(void) {
  ma_books_settle_quiet();
  ma_print("Bucket Allocs  Frees MaxAll MaxFree ");
  ma_print("TotalAllocated Average    Size\n");
  uint32_t used = 0, handed = 0;
  for (uint32_t i = 0; i < ma_bucket_count; ++i) {
    const ma_bucket &b = ma_buckets[i];
    uint32_t average = b.total_allocated / (b.allocs ? b.allocs : 1);
    ma_print("%4d%9d%7d", (int)i, (int)b.allocs, (int)b.frees);
    ma_print("%7d%7d%13d", (int)b.max_all, (int)b.max_free,
             (int)b.total_allocated);
    ma_print("%10d%9d\n", (int)average, (int)b.size);
    used += b.total_allocated;
    handed += b.size * b.allocs;
  }
  ma_print("Tot %9d%7d\n", (int)ma_heap.alloc_ops, (int)ma_heap.free_ops);
  double efficiency = (double)(int32_t)used / (double)(int32_t)handed;
  // 0 / 0 gives the processor's default NaN, whose sign bit is set: it
  // would print as "-nan".
  if (std::isnan(efficiency))
    efficiency = std::nan("");
  ma_print("Memory efficiency %lf\n", efficiency);
  ma_print("Total wasted due to size problems %ld\n", (long)ma_heap.wasted);
  // Below the table, whose format stays: the C heap's blocks above the
  // largest bucket, when there were any.
  if (size_t made = ma_large.made)
    ma_print("Above the largest bucket: %llu allocs, %llu frees, %llu bytes "
             "in use, peak %llu bytes\n",
             (unsigned long long)made, (unsigned long long)ma_large.released,
             (unsigned long long)ma_large.bytes,
             (unsigned long long)ma_large.peak_bytes);
}
