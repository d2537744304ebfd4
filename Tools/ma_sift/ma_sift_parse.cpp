// Reading the trace records. The writer's formats are
//   "alloc   0x%08lx %-6d %-4d %s"   "free    0x%08lx %-6d %-4d %s"
//   "tally  0x0 0 0 %s"  "stack   #%d %s" (a frame of the block above)
//   and the heap checks' own lines;
// anything else is a comment. The parser inverts the printf formats exactly
// where that matters (the file field may hold blanks, even leading ones) and
// is lenient about blank runs elsewhere, so hand-written input works too.
#include "ma_sift.h"

#include <cstring>

namespace {

bool ma_starts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool ma_blank(char c) { return c == ' ' || c == '\t'; }

struct ma_cursor {
  const char *p, *end;
  bool at_end() const { return p == end; }
  size_t skip_blanks() {
    const char *s = p;
    while (p != end && ma_blank(*p))
      ++p;
    return (size_t)(p - s);
  }
};

// 0x and 1 to 16 significant hex digits: a 64-bit address prints with more
// than eight.
bool ma_hex(ma_cursor &c, uint64_t &out) {
  if (c.end - c.p < 3 || c.p[0] != '0' || (c.p[1] != 'x' && c.p[1] != 'X'))
    return false;
  c.p += 2;
  uint64_t v = 0;
  int significant = 0;
  const char *start = c.p;
  for (; c.p != c.end; ++c.p) {
    unsigned d;
    char ch = *c.p;
    if (ch >= '0' && ch <= '9')
      d = (unsigned)(ch - '0');
    else if (ch >= 'a' && ch <= 'f')
      d = (unsigned)(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F')
      d = (unsigned)(ch - 'A' + 10);
    else
      break;
    if (v != 0 || d != 0)
      ++significant;
    if (significant > 16)
      return false;
    v = v << 4 | d;
  }
  out = v;
  return c.p != start;
}

// A decimal with an optional minus sign, within [lo, hi].
bool ma_decimal(ma_cursor &c, int64_t lo, int64_t hi, int64_t &out) {
  bool negative = false;
  if (c.p != c.end && *c.p == '-') {
    negative = true;
    ++c.p;
  }
  const char *start = c.p;
  int64_t v = 0;
  for (; c.p != c.end && *c.p >= '0' && *c.p <= '9'; ++c.p) {
    v = v * 10 + (*c.p - '0');
    if (v > (int64_t)1 << 33) // well past any 32-bit figure: stop early
      return false;
  }
  if (c.p == start)
    return false;
  if (negative)
    v = -v;
  if (v < lo || v > hi)
    return false;
  out = v;
  return true;
}

// After the keyword: address, size, line and the file.
bool ma_block_fields(ma_cursor c, ma_record &r) {
  if (c.skip_blanks() == 0)
    return false;
  if (!ma_hex(c, r.address) || c.skip_blanks() == 0)
    return false;
  int64_t size, line;
  // %d of the 32-bit requested size: beyond 2^31 - 1 it reads negative.
  if (!ma_decimal(c, INT32_MIN, UINT32_MAX, size))
    return false;
  if (c.skip_blanks() == 0)
    return false;
  const char *line_start = c.p;
  if (!ma_decimal(c, INT32_MIN, INT32_MAX, line))
    return false;
  r.size = (uint32_t)size;
  r.line = (int32_t)line;
  // "%-4d %s": the line field is padded to four columns, then one blank
  // separates the file, which keeps any blanks of its own beyond those.
  // Fewer blanks (a hand-written line) still make a separator.
  size_t width = (size_t)(c.p - line_start);
  size_t want = (width < 4 ? 4 - width : 0) + 1, blanks = 0;
  while (blanks < want && c.p != c.end && *c.p == ' ') {
    ++c.p;
    ++blanks;
  }
  if (blanks == 0 && c.p != c.end)
    return false; // "12a.c": the number runs into the name
  r.text = std::string_view(c.p, (size_t)(c.end - c.p));
  return true;
}

// "tally  0x0 0 0 %s": the text after the three fixed fields.
std::string_view ma_tally_text(std::string_view line) {
  ma_cursor c{line.data() + 5, line.data() + line.size()};
  for (int field = 0; field < 3; ++field) {
    c.skip_blanks();
    while (c.p != c.end && !ma_blank(*c.p))
      ++c.p;
  }
  if (c.p != c.end && *c.p == ' ')
    ++c.p;
  return std::string_view(c.p, (size_t)(c.end - c.p));
}

} // namespace

const char *ma_kind_name(ma_kind kind) {
  static const char *const names[MA_KIND_COUNT] = {
      "alloc",  "free",    "tally",     "check",    "check_failed",
      "kludge", "comment", "malformed", "overlong", "stack"};
  return names[(int)kind];
}

ma_record ma_parse_record(std::string_view line) {
  ma_record r;
  r.text = line;
  const char *end = line.data() + line.size();
  bool is_alloc = ma_starts(line, "alloc");
  if (is_alloc || ma_starts(line, "free")) {
    size_t keyword = is_alloc ? 5 : 4;
    if (line.size() == keyword || !ma_blank(line[keyword]))
      return r; // "allocator ...": a comment that begins alike
    ma_record b;
    if (!ma_block_fields(ma_cursor{line.data() + keyword, end}, b)) {
      r.kind = ma_kind::malformed;
      return r;
    }
    b.kind = is_alloc ? ma_kind::alloc : ma_kind::free;
    return b;
  }
  if (ma_starts(line, "tally") && line.size() > 5 && ma_blank(line[5])) {
    r.kind = ma_kind::tally;
    r.text = ma_tally_text(line);
  } else if (ma_starts(line, "Doing MA_CHECK in line ") ||
             ma_starts(line, "MA_CHECK OK in '")) {
    r.kind = ma_kind::check;
  } else if (ma_starts(line, "Checkit failed ")) {
    r.kind = ma_kind::check_failed;
  } else if (ma_starts(line, "stack   #")) {
    // "stack   #N " and the frame's text, which is kept.
    size_t at = line.find(' ', 9);
    if (at != std::string_view::npos) {
      r.kind = ma_kind::stack;
      r.text = line.substr(at + 1);
    }
  } else if (ma_starts(line, "Kludge")) {
    r.kind = ma_kind::kludge;
  }
  return r;
}

int ma_sift_bucket_of(uint32_t requested) {
  uint64_t rounded = ((uint64_t)requested + 7) & ~(uint64_t)7;
  int lo = 0, hi = MA_SIFT_BUCKETS; // first size >= rounded
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (ma_sift_bucket_size[mid] < rounded)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
