// Fuzz harness: arbitrary bytes as the tally program's input. The input is
// fed whole and again in pieces whose lengths the first bytes choose; both
// tallies must agree, their counts must add up, and every report (text,
// JSON, HTML) must be made without fault.
#include "ma_sift.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
[[noreturn]] void finding(const char *what) {
  fprintf(stderr, "fuzz_sift: %s\n", what);
  abort();
}

void check_counts(const ma_tally &t) {
  const ma_counts &c = t.counts();
  uint64_t sum = 0;
  for (uint64_t k : c.kind)
    sum += k;
  if (sum != c.lines)
    finding("the line kinds do not add up to the lines");
  if (t.live().blocks != t.live_blocks().size())
    finding("the live total is not the number of live blocks");
  uint64_t blocks = 0, bytes = 0;
  for (const ma_site &s : t.sites()) {
    blocks += s.use.blocks;
    bytes += s.use.bytes;
  }
  if (blocks != t.live().blocks || bytes != t.live().bytes)
    finding("the sites do not add up to the live total");
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = (const char *)data;
  ma_tally whole(true);
  whole.feed(text, size);
  whole.finish();
  check_counts(whole);

  ma_tally pieces(false);
  size_t at = 0, k = 0;
  while (at < size) {
    size_t len = 1 + (size_t)data[k++ % size] % 97;
    if (len > size - at)
      len = size - at;
    pieces.feed(text + at, len);
    at += len;
  }
  pieces.finish();
  check_counts(pieces);
  if (ma_text_report(whole) != ma_text_report(pieces))
    finding("feeding in pieces changed the report");

  std::string json = ma_json_report(whole);
  if (json.empty() || json.front() != '{' || json.back() != '\n')
    finding("the JSON report is not one object");
  std::string html = ma_html_report(whole, "fuzz");
  if (html.find("</html>") == std::string::npos)
    finding("the HTML page has no end");
  // Every line parses on its own without fault.
  for (size_t i = 0, j; i <= size; i = j + 1) {
    j = i;
    while (j < size && data[j] != '\n')
      ++j;
    if (j - i <= MA_SIFT_MAX_LINE)
      ma_parse_record(std::string_view(text + i, j - i));
  }
  return 0;
}
