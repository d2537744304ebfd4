// The text report (what a leak report shows; keep it byte for byte) and the
// same tally as JSON.
#include "ma_sift.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

void ma_appendf(std::string &out, const char *format, ...) {
  char buf[256];
  va_list args, again;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass for a long result needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  // n is the full length wanted, without the terminator: 255 characters fit in buf, 256 take the
  // second pass. A negative n, a formatting error, appends nothing.
  if (n > 0 && (size_t)n < sizeof buf) {
    out.append(buf, (size_t)n);
  } else if (n > 0) {
    // vsnprintf also writes a terminating zero, so room is made for n + 1 characters and the extra
    // one is cut off afterwards.
    size_t at = out.size();
    out.resize(at + (size_t)n + 1);
    vsnprintf(&out[at], (size_t)n + 1, format, again);
    out.resize(at + (size_t)n);
  }
  va_end(again);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t ma_utf8_length(std::string_view s, size_t i) {
  unsigned char c = (unsigned char)s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80)
    return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. With C2 as the
  // least lead byte, two-byte values start at 0x80 and need no range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size())
    return 0;
  // Each following byte adds six bits: E2 82 AC starts with cp 2, goes to 0x82 and ends at 0x20AC,
  // so the length is 3.
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = (unsigned char)s[i + k];
    if ((t & 0xC0) != 0x80)
      return 0;
    cp = cp << 6 | (t & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range; F4 90 80 80, for
  // instance, gives 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

} // namespace

void ma_json_string(std::string &out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    size_t n = ma_utf8_length(s, i);
    // Only the bad byte is skipped, so a valid sequence right after it is still recognised.
    if (n == 0) {
      ma_appendf(out, "\\u%04x", c); // not UTF-8: the byte read as Latin-1
      ++i;
      continue;
    }
    // A longer sequence starts with a byte of at least 0xC2, so these tests on c match single-byte
    // characters only.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7F) {
      ma_appendf(out, "\\u%04x", c);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

void ma_html_text(std::string &out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    size_t n = ma_utf8_length(s, i);
    if (n == 0) {
      ma_appendf(out, "&#x%X;", c);
      ++i;
      continue;
    }
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    // Quotes are escaped too, so the result also fits inside a quoted attribute value.
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      if ((c < 0x20 && c != '\t') || c == 0x7F)
        out += "&#xFFFD;"; // no control characters in a page
      else
        out.append(s.data() + i, n);
    }
    i += n;
  }
}

std::string ma_text_report(const ma_tally &tally) {
  std::string out = "    blocks        bytes  site\n";
  std::vector<uint32_t> order = tally.ranked_sites();
  for (uint32_t i : order) {
    const ma_site &s = tally.sites()[i];
    ma_appendf(out, "%10" PRIu64 " %12" PRIu64 "  ", s.use.blocks, s.use.bytes);
    out += s.file;
    ma_appendf(out, ":%d\n", (int)s.line);
    // Pads to column 27, two past the start of the site column (10 + 1 + 12 + 2 = 25), so frames
    // sit indented under their site.
    for (size_t f = 0; f < s.stack.size(); ++f)
      ma_appendf(out, "%27s#%zu %s\n", "", f, s.stack[f].c_str());
  }
  ma_use live = tally.live();
  // order.size() counts the sites that still hold blocks, not all the sites ever seen.
  ma_appendf(out, "%10" PRIu64 " %12" PRIu64 "  total (%zu sites)\n",
             live.blocks, live.bytes, order.size());
  const ma_counts &c = tally.counts();
  ma_appendf(out,
             "lines read: %" PRIu64 " (alloc %" PRIu64 ", free %" PRIu64
             ", skipped %" PRIu64 ")\n",
             c.lines, c.of(ma_kind::alloc), c.of(ma_kind::free), c.skipped());
  ma_appendf(out, "free lines without a live block: %" PRIu64 "\n",
             c.unmatched_frees);
  ma_appendf(out, "alloc lines over a live block: %" PRIu64 "\n",
             c.replaced_allocs);
  return out;
}

std::string ma_json_report(const ma_tally &tally) {
  std::string out = "{\"schema\":1,\n\"sites\":[";
  std::vector<uint32_t> order = tally.ranked_sites();
  bool first = true;
  for (uint32_t i : order) {
    const ma_site &s = tally.sites()[i];
    out += first ? "\n{\"file\":" : ",\n{\"file\":";
    first = false;
    ma_json_string(out, s.file);
    ma_appendf(out, ",\"line\":%d,\"blocks\":%" PRIu64 ",\"bytes\":%" PRIu64,
               (int)s.line, s.use.blocks, s.use.bytes);
    // Readers must take "stack" as optional: it is left out for a site without frames.
    if (!s.stack.empty()) {
      out += ",\"stack\":[";
      for (size_t f = 0; f < s.stack.size(); ++f) {
        if (f)
          out += ',';
        ma_json_string(out, s.stack[f]);
      }
      out += ']';
    }
    out += '}';
  }
  ma_use live = tally.live();
  const ma_counts &c = tally.counts();
  ma_appendf(out,
             "],\n\"total\":{\"sites\":%zu,\"blocks\":%" PRIu64
             ",\"bytes\":%" PRIu64 "},\n",
             order.size(), live.blocks, live.bytes);
  ma_appendf(out,
             "\"lines\":%" PRIu64 ",\"alloc\":%" PRIu64 ",\"free\":%" PRIu64
             ",\"skipped\":%" PRIu64 ",\n",
             c.lines, c.of(ma_kind::alloc), c.of(ma_kind::free), c.skipped());
  out += "\"skipped_kinds\":{";
  // alloc and free have their own fields above, so the loop starts at tally and relies on those
  // two coming first in ma_kind.
  for (int k = (int)ma_kind::tally; k < MA_KIND_COUNT; ++k)
    ma_appendf(out, "%s\"%s\":%" PRIu64, k == (int)ma_kind::tally ? "" : ",",
               ma_kind_name((ma_kind)k), c.kind[k]);
  ma_appendf(out,
             "},\n\"unmatched_frees\":%" PRIu64 ",\"replaced_allocs\":%" PRIu64
             "}\n",
             c.unmatched_frees, c.replaced_allocs);
  return out;
}
