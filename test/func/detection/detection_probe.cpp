// One fault of the detection matrix per run, made through the shared bucket
// build as a program uses it: `detection_probe FAULT`. The library's
// messages go to standard output; the probe itself writes only the
// addresses a message will name ("payload 0x...").
#include "tarn.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" int ma_stub_calls; // the stand-in hook library

namespace {

// The debug layout in words: header link, state, list_prev, list_next, file,
// line, flags, requested, magic, user; the trailer follows the payload.
constexpr int HDR_WORDS = 10, LINK = 0, MAGIC = 8, USER = 9;
constexpr uint32_t REQ = 1000, CAP = 1024; // bucket 14 holds no reserve block

uintptr_t *header(void *p) { return (uintptr_t *)p - HDR_WORDS; }

int out(const char *format, va_list args) {
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n > 0 && write(1, buf, (size_t)n < sizeof buf ? n : sizeof buf - 1) < 0)
    return -1;
  return n;
}

void say_payload(void *p) {
  char buf[64];
  int n = snprintf(buf, sizeof buf, "payload 0x%08lx\n", (unsigned long)p);
  if (write(1, buf, (size_t)n) < 0)
    _exit(97);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2)
    return 98;
  const std::string fault = argv[1];
  MA_set_output(out);
  static void *none[] = {nullptr};
  if (!kyMemSetCallbacks(none, 0) || ma_stub_calls != 1)
    return 99;

  void *a = MA_malloc(REQ, 10, "probe.c", 0);
  void *b = MA_malloc(REQ, 11, "probe.c", 0);
  char *pa = (char *)a;
  if (fault == "twice-empty") {
    MA_free(a, 20, "rel.c");
    MA_free(a, 21, "rel.c");
  } else if (fault == "twice-nonempty") {
    MA_free(b, 20, "rel.c");
    MA_free(a, 21, "rel.c");
    MA_free(a, 22, "rel.c");
  } else if (fault == "header-magic") {
    header(a)[MAGIC] ^= 0x100;
    MA_free(a, 21, "rel.c");
  } else if (fault == "header-user") {
    header(a)[USER] += 8;
    MA_free(a, 21, "rel.c");
  } else if (fault == "past-bucket") {
    pa[CAP] ^= 0x55; // one byte past the bucket's size
    MA_free(a, 21, "rel.c");
  } else if (fault == "freed-write") {
    MA_free(a, 20, "rel.c");
    say_payload(a);
    memcpy(pa + 100, "\x78\x56\x34\x12", 4);
    MA_check(30, "chk.c");
  } else if (fault == "link") {
    header(a)[LINK] = 50;
    MA_free(a, 21, "rel.c");
  } else if (fault == "msize-magic") {
    header(a)[MAGIC] = 0;
    MA_msize(a);
  } else if (fault == "msize-link") {
    header(a)[LINK] = (uintptr_t)b;
    MA_msize(a);
  } else if (fault == "past-requested") {
    // Inside the bucket: not a fault the debug layer claims to catch.
    memset(pa + REQ, 0x5A, CAP - REQ);
    MA_check(29, "chk.c"); // while it is live
    MA_free(a, 21, "rel.c");
    MA_check(30, "chk.c");
  } else {
    return 98;
  }
  return 0;
}
