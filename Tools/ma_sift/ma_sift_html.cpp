// The HTML page: one self-contained file (inline CSS and SVG, no script,
// nothing fetched). Every figure shown also sits in a data-* attribute so
// a program can read the page back.
#include "ma_sift.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// 12345678 -> "12,345,678"
std::string ma_grouped(uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // The comma goes in wherever the digits still to come are a multiple of three. For 1234 that
    // happens at i = 1, with three left, giving "1,234"; the test for i != 0 keeps 123456 from
    // starting with a comma.
    if (i != 0 && (digits.size() - i) % 3 == 0)
      out += ',';
    out += digits[i];
  }
  return out;
}

// Indexed by the number of divisions by 1024. The loops in ma_human_bytes and ma_axis_bytes stop
// at 4, the last entry, so a new unit needs both limits raised.
const char *const ma_byte_units[] = {"B", "KiB", "MiB", "GiB", "TiB"};

// Gives about three significant digits: 1536 becomes "1.50 KiB" and 12800 becomes "12.5 KiB".
// Below 1024 the integer itself is printed, and from TiB upwards the number just keeps growing.
std::string ma_human_bytes(uint64_t v) {
  double d = (double)v;
  int u = 0;
  while (d >= 1024 && u < 4) {
    d /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0)
    snprintf(buf, sizeof buf, "%" PRIu64 " B", v);
  else
    snprintf(buf, sizeof buf,
             d < 10    ? "%.2f %s"
             : d < 100 ? "%.1f %s"
                       : "%.0f %s",
             d, ma_byte_units[u]);
  return buf;
}

// Axis labels in the unit of the step: "5 MiB", "3000 B".
std::string ma_axis_bytes(uint64_t v, uint64_t unit) {
  // `unit` is a power of 1024 and the loop recovers its exponent: 1048576 goes to 1024 and then 1,
  // so u ends at 2, MiB. The caller passes multiples of `unit` as `v`, so the division below drops
  // nothing.
  int u = 0;
  for (uint64_t k = unit; k >= 1024 && u < 4; k /= 1024)
    ++u;
  return std::to_string(v / unit) + " " + ma_byte_units[u];
}

// Meant for axis ticks, where values are multiples of a round step and %g leaves no trailing
// zeros: 250000 reads "250k". Numbers below 10000 stay whole, so one axis can run from 8000 to
// 10k. An arbitrary value would be rounded to six significant digits.
std::string ma_human_count(uint64_t v) {
  char buf[32];
  if (v >= 1000000000)
    snprintf(buf, sizeof buf, "%gG", (double)v / 1e9);
  else if (v >= 1000000)
    snprintf(buf, sizeof buf, "%gM", (double)v / 1e6);
  else if (v >= 10000)
    snprintf(buf, sizeof buf, "%gk", (double)v / 1e3);
  else
    snprintf(buf, sizeof buf, "%" PRIu64, v);
  return buf;
}

// The smallest of 1, 2, 5 times a power of ten that splits `range` into at
// most `parts` steps.
uint64_t ma_nice_step(uint64_t range, uint64_t parts) {
  // Rounded up, so that `parts` steps of this size cover the range. A range of 1234 in 10 parts
  // wants 124; 100 is too small, so the step is 200 and the range takes seven steps. `parts` must
  // not be zero, while a range of zero gives a step of 1.
  uint64_t want = (range + parts - 1) / parts;
  if (want <= 1)
    return 1;
  for (uint64_t p = 1;; p *= 10) {
    for (uint64_t m : {1, 2, 5})
      if (m * p >= want)
        return m * p;
    // Checked before p grows tenfold: as long as p is at most UINT64_MAX / 100, five times the
    // next p still fits in 64 bits.
    if (p > UINT64_MAX / 100)
      return UINT64_MAX / 2;
  }
}

// An empty whole counts as 0 percent, which keeps NaN out of the printed figures and the CSS
// widths. The result is not clamped, so a part larger than the whole gives more than 100.
double ma_pct(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * (double)part / (double)whole;
}

// Starts with a space, so calls can be chained onto a tag that is still open; the caller writes
// the closing ">". Just the value goes through ma_html_text, so the name has to be a valid
// attribute name already.
void ma_attr(std::string &out, const char *name, std::string_view value) {
  ma_appendf(out, " %s=\"", name);
  ma_html_text(out, value);
  out += '"';
}

// Writes the plain digits without grouping, so that a program reading the page back can parse them
// directly.
void ma_attr(std::string &out, const char *name, uint64_t value) {
  ma_appendf(out, " %s=\"%" PRIu64 "\"", name, value);
}

// The .mark-* selectors must match the words ma_kind_name returns, because ma_chart builds its
// class names from them. A .bar is positioned relative so that the span inside it, positioned
// absolute, lies over it: that is how the dark part of a capacity bar covers the light one.
const char *const ma_style = R"(
:root{color-scheme:light}
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Helvetica,Arial,sans-serif;
 margin:24px auto;max-width:1180px;padding:0 16px;color:#1d232b;background:#fbfbfa}
h1{font-size:22px;margin:0 0 4px}
h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #d8dce1;padding-bottom:3px}
.sub{color:#5b6470;margin:0 0 16px}
.cards{display:grid;grid-template-columns:repeat(auto-fill,minmax(200px,1fr));gap:10px}
.card{background:#fff;border:1px solid #dde1e6;border-radius:6px;padding:8px 12px}
.card .k{color:#5b6470;font-size:12px;text-transform:uppercase;letter-spacing:.03em}
.card .v{font-size:19px;font-variant-numeric:tabular-nums}
.card .n{color:#5b6470;font-size:12px}
svg.chart{width:100%;height:auto;background:#fff;border:1px solid #dde1e6;border-radius:6px}
svg.chart .axis{stroke:#8a939e;stroke-width:1}
svg.chart .grid{stroke:#e8ebee;stroke-width:1}
svg.chart text{font-size:11px;fill:#4a525c}
svg.chart .band{fill:#9cc3e6;stroke:none}
svg.chart .line{fill:none;stroke:#1f6fb5;stroke-width:1.5}
svg.chart.blocks .band{fill:#b9dcb3}
svg.chart.blocks .line{stroke:#3a8a2f}
svg.chart .peak{fill:#d2452f;stroke:#fff;stroke-width:1.5}
svg.chart text.peaklabel{fill:#b3321e;font-weight:600}
svg.chart .mark line{stroke-width:1;stroke-dasharray:3 3}
svg.chart .mark text{font-size:10px}
.mark-tally line{stroke:#7b48b5}.mark-tally text{fill:#7b48b5}
.mark-comment line{stroke:#8a939e}.mark-comment text{fill:#5b6470}
.mark-check_failed line{stroke:#d2452f}.mark-check_failed text{fill:#d2452f}
table{border-collapse:collapse;width:100%;background:#fff;border:1px solid #dde1e6}
th,td{padding:3px 8px;border-bottom:1px solid #eef0f2;text-align:left;vertical-align:middle}
th{background:#f2f4f6;font-weight:600;font-size:12px}
td.num{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
td.site{word-break:break-all}
div.frame{font-size:85%;color:#555;padding-left:1em}
tr.total td{font-weight:600;border-top:2px solid #d8dce1}
.bar{position:relative;height:12px;background:#f7d9c4;border-radius:2px;min-width:2px}
.bar>span{position:absolute;left:0;top:0;bottom:0;background:#1f6fb5;border-radius:2px}
.bar.blocks{background:#3a8a2f}
.barcell{width:28%}
.legend span{display:inline-block;width:10px;height:10px;margin:0 4px 0 12px;border-radius:2px}
.note{color:#5b6470;font-size:12px}
.addr{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px;color:#4a525c}
)";

// Maps operations and values into the 1000 by 256 viewBox that ma_chart declares. The plot area is
// 900 wide and 196 high, and the margins hold the labels. SVG's y axis points down, so y()
// subtracts from `bottom`: zero lands on 226 and ymax on 30. Both maxima are divisors and must
// stay at least 1.
struct ma_chart_geometry {
  double left = 86, right = 986, top = 30, bottom = 226;
  uint64_t xmax = 1, ymax = 1;
  double x(uint64_t op) const {
    return left + (right - left) * (double)op / (double)xmax;
  }
  double y(uint64_t v) const {
    return bottom - (bottom - top) * (double)v / (double)ymax;
  }
};

// Draws one of the two charts; `bytes` selects the peak, the samples and the label format. SVG
// paints in document order, so the grid and axes come first, then the band and its line, then the
// marks, and the peak dot with its label on top.
void ma_chart(std::string &out, const ma_tally &t, bool bytes) {
  const char *what = bytes ? "bytes" : "blocks";
  uint64_t peak = bytes ? t.peak_bytes() : t.peak_blocks();
  uint64_t peak_op = bytes ? t.peak_bytes_op() : t.peak_blocks_op();
  ma_chart_geometry g;
  uint64_t xstep = ma_nice_step(std::max<uint64_t>(t.ops(), 1), 10);
  // Not rounded up to a step as ymax is, so the last operation falls exactly on the right edge.
  // The minimum of 1 keeps an empty run from dividing by zero.
  g.xmax = std::max<uint64_t>(t.ops(), 1);
  // Bytes step in 1, 2, 5 times a power of 1024 times a power of ten, so
  // the labels read 4 MiB, not 4.77 MiB.
  uint64_t unit = 1;
  // A larger unit is taken only when the peak holds at least five of it, because a step is never
  // less than one whole unit. A peak of 5000000 stays in KiB, being 4882 of them and fewer than 5
  // MiB. The cap at 2^40 matches the last entry of ma_byte_units. Block counts keep a unit of 1.
  if (bytes)
    while (unit < (1ull << 40) && peak / unit >= 1024 * 5)
      unit *= 1024;
  // The peak is counted in units, rounded up, before the step is chosen. For 5000000 bytes that is
  // 4883 KiB, which in five parts wants 977 and so gets a step of 1000 KiB.
  uint64_t ystep =
      ma_nice_step(std::max<uint64_t>(peak / unit + (peak % unit != 0), 1), 5) *
      unit;
  // Rounded up to a whole step, so the top grid line is never below the peak: 5000000 bytes with a
  // step of 1000 KiB gives 5000 KiB. A run with no live blocks gets an axis from 0 to 1.
  g.ymax = (std::max<uint64_t>(peak, 1) + ystep - 1) / ystep * ystep;

  // The svg tag stays open here so that the ma_attr calls can add to it; the text that starts with
  // ">" closes it.
  ma_appendf(out,
             "<svg id=\"chart-%s\" class=\"chart %s\" viewBox=\"0 0 1000 256\" "
             "role=\"img\" xmlns=\"http://www.w3.org/2000/svg\"",
             what, what);
  ma_attr(out, "data-peak", peak);
  ma_attr(out, "data-peak-op", peak_op);
  ma_attr(out, "data-points", (uint64_t)t.samples().size());
  ma_attr(out, "data-ops-per-point", t.width());
  ma_appendf(out, "><title>Live %s over the run's operations</title>\n", what);

  for (uint64_t v = 0; v <= g.ymax; v += ystep) {
    ma_appendf(out,
               "<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" "
               "y2=\"%.1f\"/>",
               g.left, g.right, g.y(v), g.y(v));
    std::string label = bytes ? ma_axis_bytes(v, unit) : ma_human_count(v);
    ma_appendf(out,
               "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
               g.left - 6, g.y(v) + 4, label.c_str());
    // Near the top of the 64-bit range v + ystep would wrap to a small number and the loop would
    // never end, so it leaves before the addition.
    if (v > UINT64_MAX - ystep)
      break;
  }
  for (uint64_t op = 0; op <= g.xmax; op += xstep) {
    ma_appendf(out,
               "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" "
               "y2=\"%.1f\"/><text x=\"%.1f\" y=\"%.1f\" "
               "text-anchor=\"middle\">%s</text>\n",
               g.x(op), g.x(op), g.bottom, g.bottom + 4, g.x(op), g.bottom + 16,
               ma_human_count(op).c_str());
    // The same guard against wrapping as for the grid lines.
    if (op > UINT64_MAX - xstep)
      break;
  }
  ma_appendf(out,
             "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" "
             "y2=\"%.1f\"/><line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" "
             "y1=\"%.1f\" y2=\"%.1f\"/>\n",
             g.left, g.right, g.bottom, g.bottom, g.left, g.left, g.top,
             g.bottom);
  ma_appendf(out,
             "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">operations "
             "(alloc and free lines)</text>\n",
             (g.left + g.right) / 2, g.bottom + 29);

  // The band spans each point's lowest and highest value; at one operation
  // per point it is just the line.
  const std::vector<ma_sample> &s = t.samples();
  // A sample is drawn at the last operation it covers. The final one may be partly filled, so it
  // is cut to the length of the run: with a width of 4 and 10 operations the points sit at 4, 8
  // and 10.
  auto end_of = [&](size_t k) {
    return std::min<uint64_t>((k + 1) * t.width(), t.ops());
  };
  auto hi = [&](size_t k) { return bytes ? s[k].hi_bytes : s[k].hi_blocks; };
  auto lo = [&](size_t k) { return bytes ? s[k].lo_bytes : s[k].lo_blocks; };
  // The path starts at the origin because nothing is live before the first operation.
  std::string upper;
  ma_appendf(upper, "%.1f,%.1f", g.x(0), g.y(0));
  for (size_t k = 0; k < s.size(); ++k)
    ma_appendf(upper, " %.1f,%.1f", g.x(end_of(k)), g.y(hi(k)));
  // The polygon follows the upper edge to the right and then the lower edge back to the left.
  // Walking the lows forwards instead would make the outline cross itself. The test k-- > 0 lets
  // an unsigned index count down through 0 without wrapping.
  std::string band = upper;
  for (size_t k = s.size(); k-- > 0;)
    ma_appendf(band, " %.1f,%.1f", g.x(end_of(k)), g.y(lo(k)));
  ma_appendf(out, "<polygon class=\"band\" points=\"%s\"/>\n", band.c_str());
  ma_appendf(out, "<polyline class=\"line\" points=\"%s\"/>\n", upper.c_str());

  // Marks: numbered, explained in the table below; the title shows on hover.
  for (size_t i = 0; i < t.marks().size(); ++i) {
    const ma_mark &m = t.marks()[i];
    // m.op counts the operations before the mark, so the line stands at the point of the last
    // operation that preceded it.
    double x = g.x(m.op);
    ma_appendf(out, "<g class=\"mark mark-%s\"", ma_kind_name(m.kind));
    ma_attr(out, "data-op", m.op);
    ma_appendf(out, " data-kind=\"%s\"><title>#%zu %s at operation %s: ",
               ma_kind_name(m.kind), i + 1, ma_kind_name(m.kind),
               ma_grouped(m.op).c_str());
    // Mark text comes from the trace and may hold any characters, so it is escaped before it goes
    // into the title.
    ma_html_text(out, m.text);
    // Numbers alternate between two heights, y = 24 for the first mark and y = 14 for the second,
    // so that close neighbours overlap less. The number is i + 1, the same as in the marks table.
    ma_appendf(
        out,
        "</title><line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>"
        "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%zu</text></g>\n",
        x, x, g.top, g.bottom, x, g.top - 6 - (double)(i % 2) * 10, i + 1);
  }

  double px = g.x(peak_op), py = g.y(peak);
  std::string label = "peak " +
                      (bytes ? ma_human_bytes(peak) : ma_grouped(peak)) +
                      " at operation " + ma_grouped(peak_op);
  // In the right half the label ends left of the dot, elsewhere it starts right of it, so the text
  // runs towards the middle of the chart and not over its edge. Its baseline is kept at y = 40 or
  // lower on the page, clear of the mark numbers even when the peak touches the top.
  bool right_half = px > (g.left + g.right) / 2;
  ma_appendf(out,
             "<circle class=\"peak\" cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\"/>"
             "<text class=\"peaklabel\" x=\"%.1f\" y=\"%.1f\" "
             "text-anchor=\"%s\">%s</text>\n",
             px, py, right_half ? px - 8 : px + 8, std::max(py - 8, g.top + 10),
             right_half ? "end" : "start", label.c_str());
  out += "</svg>\n";
}

// `value` and `note` are escaped, `key` is written as it stands and has to be plain text without
// markup characters.
void ma_card(std::string &out, const char *key, const std::string &value,
             const std::string &note) {
  ma_appendf(out,
             "<div class=\"card\"><div class=\"k\">%s</div><div class=\"v\">",
             key);
  ma_html_text(out, value);
  out += "</div><div class=\"n\">";
  ma_html_text(out, note);
  out += "</div></div>\n";
}

// `use` must hold MA_SIFT_BUCKETS + 1 entries, the last being the requests no bucket holds. The
// first pass finds the totals and the maxima that scale the bars, so it has to finish before the
// second pass writes any row.
void ma_bucket_table(std::string &out, const char *id,
                     const std::vector<ma_use> &use) {
  uint64_t max_blocks = 0, max_capacity = 0;
  ma_use total;
  uint64_t total_capacity = 0;
  for (int b = 0; b <= MA_SIFT_BUCKETS; ++b) {
    uint64_t cap =
        b < MA_SIFT_BUCKETS ? use[b].blocks * ma_sift_bucket_size[b] : 0;
    max_blocks = std::max(max_blocks, use[b].blocks);
    // The bytes asked for take part in the maximum because the row without a bucket has a capacity
    // of 0 and its bar is drawn from its bytes. Without them that bar could run past 100 percent.
    max_capacity = std::max({max_capacity, cap, use[b].bytes});
    total.blocks += use[b].blocks;
    total.bytes += use[b].bytes;
    total_capacity += cap;
  }
  // The note does not replace the table: the header and a total row of zeros still follow, so a
  // program finds the same ids in an empty report.
  if (total.blocks == 0) {
    ma_appendf(out, "<p class=\"note\" id=\"%s-none\">No live blocks.</p>\n",
               id);
  }
  ma_appendf(
      out,
      "<table id=\"%s\" class=\"buckets\"><tr><th>bucket</th><th>size</th>"
      "<th>blocks</th><th class=\"barcell\">blocks in use</th><th>bytes "
      "asked</th><th>capacity</th><th>waste</th><th "
      "class=\"barcell\">capacity (light) against bytes asked "
      "(dark)</th></tr>\n",
      id);
  for (int b = 0; b <= MA_SIFT_BUCKETS; ++b) {
    if (use[b].blocks == 0)
      continue;
    bool real = b < MA_SIFT_BUCKETS;
    uint64_t cap = real ? use[b].blocks * ma_sift_bucket_size[b] : 0;
    out += "<tr class=\"bucket\"";
    ma_attr(out, "data-bucket", (uint64_t)b);
    ma_attr(out, "data-size", real ? (uint64_t)ma_sift_bucket_size[b] : 0);
    ma_attr(out, "data-blocks", use[b].blocks);
    ma_attr(out, "data-bytes", use[b].bytes);
    ma_attr(out, "data-capacity", cap);
    if (real)
      ma_appendf(out, "><td class=\"num\">%d</td><td class=\"num\">%s</td>", b,
                 ma_grouped(ma_sift_bucket_size[b]).c_str());
    else
      out += "><td>none</td><td>too large</td>";
    ma_appendf(
        out,
        "<td class=\"num\">%s</td><td class=\"barcell\"><div class=\"bar "
        "blocks\" style=\"width:%.2f%%\"></div></td>",
        ma_grouped(use[b].blocks).c_str(), ma_pct(use[b].blocks, max_blocks));
    ma_appendf(out, "<td class=\"num\">%s</td>",
               ma_grouped(use[b].bytes).c_str());
    // Each block fits its bucket, so cap is at least the bytes asked for and the unsigned
    // subtraction cannot wrap. Three requests of 20 bytes in a bucket of 24 give a capacity of 72
    // for 60 bytes: 16.7 percent waste. The outer bar is scaled to the largest row, while the span
    // is a share of its own bar, here 83.33 percent.
    if (real)
      ma_appendf(
          out,
          "<td class=\"num\">%s</td><td class=\"num\">%.1f%%</td>"
          "<td class=\"barcell\"><div class=\"bar\" style=\"width:%.2f%%\">"
          "<span style=\"width:%.2f%%\"></span></div></td></tr>\n",
          ma_grouped(cap).c_str(), ma_pct(cap - use[b].bytes, cap),
          ma_pct(cap, max_capacity), ma_pct(use[b].bytes, cap));
    else
      ma_appendf(out,
                 "<td class=\"num\">none</td><td></td><td "
                 "class=\"barcell\"><div class=\"bar\" style=\"width:%.2f%%\">"
                 "<span style=\"width:100%%\"></span></div></td></tr>\n",
                 ma_pct(use[b].bytes, max_capacity));
  }
  ma_appendf(out, "<tr class=\"total\" id=\"%s-total\"", id);
  ma_attr(out, "data-blocks", total.blocks);
  ma_attr(out, "data-bytes", total.bytes);
  ma_attr(out, "data-capacity", total_capacity);
  // The total bytes include requests no bucket holds, which add nothing to the capacity. They can
  // therefore exceed it, and the comparison keeps the subtraction from wrapping; the waste then
  // reads 0.0 percent.
  ma_appendf(out,
             "><td colspan=\"2\">total</td><td class=\"num\">%s</td><td></td>"
             "<td class=\"num\">%s</td><td class=\"num\">%s</td><td "
             "class=\"num\">%.1f%%</td><td></td></tr>\n</table>\n",
             ma_grouped(total.blocks).c_str(), ma_grouped(total.bytes).c_str(),
             ma_grouped(total_capacity).c_str(),
             total_capacity > total.bytes
                 ? ma_pct(total_capacity - total.bytes, total_capacity)
                 : 0.0);
}

// Leaves the row open: ma_top_sites closes it at once, ma_leaks first adds a cell with addresses.
// `use` is passed separately from the site because the peak table shows figures from the peak, not
// the site's current ones.
void ma_site_row(std::string &out, const ma_tally &t, uint32_t i,
                 const ma_use &use, uint64_t max_bytes, uint64_t total_bytes) {
  const ma_site &s = t.sites()[i];
  out += "<tr class=\"site\"";
  ma_attr(out, "data-file", s.file);
  // Printed with %d and not through ma_attr, whose unsigned overload would turn a negative line
  // number into a huge one.
  ma_appendf(out, " data-line=\"%d\"", (int)s.line);
  ma_attr(out, "data-blocks", use.blocks);
  ma_attr(out, "data-bytes", use.bytes);
  out += "><td class=\"site\">";
  ma_html_text(out, s.file);
  ma_appendf(out, ":%d", (int)s.line);
  for (const std::string &frame : s.stack) {
    out += "<div class=\"frame\">";
    ma_html_text(out, frame);
    out += "</div>";
  }
  // The share is taken of all bytes, the bar of the largest site. With 300 bytes, a total of 1000
  // and a maximum of 600, the row says 30.0% and its bar is half full.
  ma_appendf(
      out,
      "</td><td class=\"num\">%s</td><td class=\"num\">%s</td>"
      "<td class=\"num\">%.1f%%</td><td class=\"barcell\"><div "
      "class=\"bar\" style=\"width:%.2f%%;background:#1f6fb5\"></div></td>",
      ma_grouped(use.blocks).c_str(), ma_grouped(use.bytes).c_str(),
      ma_pct(use.bytes, total_bytes), ma_pct(use.bytes, max_bytes));
}

// Limits the two top tables only; the leaks table lists every site in its order.
constexpr size_t MA_TOP_SITES = 20;

// `order` holds indices into both `use` and the tally's sites, largest first, so it must come from
// ranking this same `use`. An empty order leaves a note and a table with just its header.
void ma_top_sites(std::string &out, const char *id, const ma_tally &t,
                  const std::vector<ma_use> &use,
                  const std::vector<uint32_t> &order) {
  // Summed over the whole order, not just the rows shown, so the shares are of all live bytes and
  // may add up to less than 100 percent in a cut table.
  uint64_t total = 0;
  for (uint32_t i : order)
    total += use[i].bytes;
  uint64_t max_bytes = order.empty() ? 0 : use[order[0]].bytes;
  if (order.empty())
    ma_appendf(out, "<p class=\"note\" id=\"%s-none\">No live blocks.</p>\n",
               id);
  else if (order.size() > MA_TOP_SITES)
    ma_appendf(out, "<p class=\"note\">The %zu largest of %zu sites.</p>\n",
               MA_TOP_SITES, order.size());
  ma_appendf(
      out,
      "<table id=\"%s\" class=\"sites\"><tr><th>site</th><th>blocks</th>"
      "<th>bytes</th><th>share</th><th class=\"barcell\">bytes</th></tr>\n",
      id);
  for (size_t r = 0; r < order.size() && r < MA_TOP_SITES; ++r) {
    ma_site_row(out, t, order[r], use[order[r]], max_bytes, total);
    out += "</tr>\n";
  }
  out += "</table>\n";
}

// `order`: the sites alive at the end, ranked.
void ma_leaks(std::string &out, const ma_tally &t,
              const std::vector<uint32_t> &order) {
  // A few addresses per site, the lowest, to find the blocks in a debugger.
  constexpr size_t per_site = 3;
  std::vector<std::vector<uint64_t>> addresses(t.sites().size());
  // The map hands out its blocks in slot order, not by address, so the lowest ones are picked on
  // the way. Each list stays sorted and its back is the largest kept: with 0x10, 0x30 and 0x50
  // held, 0x20 replaces 0x50 and is sorted into second place. Memory stays at three addresses per
  // site however many blocks leak.
  t.live_blocks().each([&](const ma_live_map::entry &e) {
    std::vector<uint64_t> &a = addresses[e.site];
    if (a.size() < per_site) {
      a.push_back(e.address);
      std::sort(a.begin(), a.end());
    } else if (e.address < a.back()) {
      a.back() = e.address;
      std::sort(a.begin(), a.end());
    }
  });
  ma_use live = t.live();
  uint64_t max_bytes = order.empty() ? 0 : t.sites()[order[0]].use.bytes;
  if (order.empty())
    out += "<p class=\"note\" id=\"leaks-none\">No block is alive at the "
           "end.</p>\n";
  out += "<table id=\"leaks\" class=\"sites\"><tr><th>site</th><th>blocks</th>"
         "<th>bytes</th><th>share</th><th class=\"barcell\">bytes</th>"
         "<th>some addresses</th></tr>\n";
  for (uint32_t i : order) {
    ma_site_row(out, t, i, t.sites()[i].use, max_bytes, live.bytes);
    out += "<td class=\"addr\">";
    // Addresses are padded to eight hex digits; longer ones are printed in full.
    for (size_t k = 0; k < addresses[i].size(); ++k)
      ma_appendf(out, "%s0x%08" PRIx64, k ? " " : "", addresses[i][k]);
    // The ellipsis tells the reader that the site has more live blocks than the addresses listed.
    if (t.sites()[i].use.blocks > addresses[i].size())
      out += " …";
    out += "</td></tr>\n";
  }
  out += "<tr class=\"total\" id=\"leaks-total\"";
  ma_attr(out, "data-sites", (uint64_t)order.size());
  ma_attr(out, "data-blocks", live.blocks);
  ma_attr(out, "data-bytes", live.bytes);
  ma_appendf(
      out,
      "><td>total, %zu sites</td><td class=\"num\">%s</td><td "
      "class=\"num\">%s</td><td></td><td></td><td></td></tr>\n</table>\n",
      order.size(), ma_grouped(live.blocks).c_str(),
      ma_grouped(live.bytes).c_str());
}

} // namespace

// Call it after finish(), or a last line without a line break is left out. The tally has to be
// built with `timeline`: the charts, marks and peak tables draw on data that is documented as
// empty otherwise, and ma_bucket_table reads a fixed number of entries.
std::string ma_html_report(const ma_tally &t, std::string_view source) {
  std::string out;
  out.reserve(1 << 16);
  const ma_counts &c = t.counts();
  ma_use live = t.live();
  // The sites at the end, ranked once for the count, the table and the leaks.
  const std::vector<ma_use> now = t.sites_now();
  const std::vector<uint32_t> now_order = t.ranked(now);
  size_t live_sites = now_order.size();

  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta "
         "charset=\"utf-8\">\n<meta name=\"viewport\" "
         "content=\"width=device-width\">\n<title>ma_sift: ";
  ma_html_text(out, source);
  // The style sheet is passed as an argument because it contains percent signs, as in width:100%,
  // which would be taken for conversions in a format string.
  ma_appendf(out, "</title>\n<style>%s</style>\n</head>\n<body>\n", ma_style);
  out += "<h1>Heap trace</h1>\n<p class=\"sub\">";
  ma_html_text(out, source);
  out += "</p>\n";

  out += "<section id=\"summary\"";
  ma_attr(out, "data-lines", c.lines);
  ma_attr(out, "data-alloc", c.of(ma_kind::alloc));
  ma_attr(out, "data-free", c.of(ma_kind::free));
  ma_attr(out, "data-skipped", c.skipped());
  // Starting at tally leaves out alloc and free, which relies on those two being the first
  // enumerators. The order of ma_kind therefore matters here and in the loop for the card below.
  for (int k = (int)ma_kind::tally; k < MA_KIND_COUNT; ++k) {
    std::string name = std::string("data-skipped-") + ma_kind_name((ma_kind)k);
    // Attribute names use hyphens throughout, so check_failed becomes data-skipped-check-failed.
    std::replace(name.begin(), name.end(), '_', '-');
    ma_attr(out, name.c_str(), c.kind[k]);
  }
  ma_attr(out, "data-unmatched-frees", c.unmatched_frees);
  ma_attr(out, "data-replaced-allocs", c.replaced_allocs);
  ma_attr(out, "data-ops", t.ops());
  ma_attr(out, "data-peak-bytes", t.peak_bytes());
  ma_attr(out, "data-peak-bytes-op", t.peak_bytes_op());
  ma_attr(out, "data-peak-blocks", t.peak_blocks());
  ma_attr(out, "data-peak-blocks-op", t.peak_blocks_op());
  ma_attr(out, "data-blocks", live.blocks);
  ma_attr(out, "data-bytes", live.bytes);
  ma_attr(out, "data-sites", (uint64_t)live_sites);
  out += ">\n<div class=\"cards\">\n";
  ma_card(out, "leaked bytes", ma_grouped(live.bytes),
          ma_human_bytes(live.bytes) + " alive at the end");
  ma_card(out, "leaked blocks", ma_grouped(live.blocks),
          "from " + std::to_string(live_sites) + " sites");
  ma_card(out, "peak live bytes", ma_grouped(t.peak_bytes()),
          ma_human_bytes(t.peak_bytes()) + " at operation " +
              ma_grouped(t.peak_bytes_op()));
  ma_card(out, "peak live blocks", ma_grouped(t.peak_blocks()),
          "at operation " + ma_grouped(t.peak_blocks_op()));
  ma_card(out, "operations", ma_grouped(t.ops()),
          ma_grouped(c.of(ma_kind::alloc)) + " alloc, " +
              ma_grouped(c.of(ma_kind::free)) + " free lines");
  // Lists the kinds that occurred, such as "2 tally, 1,024 stack". If none did, the card says how
  // many lines were read instead.
  std::string kinds;
  for (int k = (int)ma_kind::tally; k < MA_KIND_COUNT; ++k) {
    if (c.kind[k] == 0)
      continue;
    if (!kinds.empty())
      kinds += ", ";
    kinds += ma_grouped(c.kind[k]) + " " + ma_kind_name((ma_kind)k);
  }
  ma_card(out, "lines skipped", ma_grouped(c.skipped()),
          kinds.empty() ? "of " + ma_grouped(c.lines) + " read" : kinds);
  ma_card(out, "unmatched frees", ma_grouped(c.unmatched_frees),
          "free lines without a live block");
  ma_card(out, "replaced allocs", ma_grouped(c.replaced_allocs),
          "alloc lines over a live block");
  out += "</div>\n</section>\n";

  // The sentence about the band is a temporary string. It lives until the end of this full
  // expression, so its c_str() is valid during the call; storing the pointer first would leave it
  // dangling.
  ma_appendf(
      out,
      "<h2>Live bytes</h2>\n<p class=\"note\">Bytes asked for by the "
      "blocks alive after each operation. %s</p>\n",
      t.width() > 1
          ? ("Each point spans " + ma_grouped(t.width()) +
             " operations; the band shows their lowest and highest value.")
                .c_str()
          : "");
  ma_chart(out, t, true);
  out += "<h2>Live blocks</h2>\n";
  ma_chart(out, t, false);

  out += "<h2>Marks</h2>\n";
  if (t.marks().empty()) {
    out += "<p class=\"note\">No tally directives, comments or failed "
           "checks in the trace.</p>\n";
  } else {
    // Says that the list was cut, so that a reader does not take the last mark shown for the last
    // in the trace.
    if (t.marks_dropped() > 0)
      ma_appendf(out,
                 "<p class=\"note\">The first %zu marks; %s more are not "
                 "shown.</p>\n",
                 t.marks().size(), ma_grouped(t.marks_dropped()).c_str());
    out += "<table id=\"marks\"><tr><th>#</th><th>operation</th><th>kind"
           "</th><th>text</th></tr>\n";
    for (size_t i = 0; i < t.marks().size(); ++i) {
      const ma_mark &m = t.marks()[i];
      ma_appendf(out,
                 "<tr class=\"mark-%s\" data-op=\"%" PRIu64
                 "\"><td class=\"num\">%zu</td><td class=\"num\">%s</td>"
                 "<td>%s</td><td>",
                 ma_kind_name(m.kind), m.op, i + 1, ma_grouped(m.op).c_str(),
                 ma_kind_name(m.kind));
      ma_html_text(out, m.text);
      out += "</td></tr>\n";
    }
    out += "</table>\n";
  }

  ma_appendf(
      out,
      "<h2>Buckets at the peak (operation %s)</h2>\n<p class=\"note\">The "
      "bucket of a block follows from its requested size: rounded up to "
      "8, the first of the %d bucket sizes that holds it. Capacity is "
      "blocks times the bucket size; the light part of a bar is rounding "
      "waste.</p>\n",
      ma_grouped(t.peak_bytes_op()).c_str(), MA_SIFT_BUCKETS);
  // Taken at the peak of bytes. The peak of blocks may lie at another operation and has no tables
  // of its own.
  ma_bucket_table(out, "buckets-peak", t.buckets_at_peak());
  out += "<h2>Buckets at the end</h2>\n";
  ma_bucket_table(out, "buckets-end", t.buckets_now());

  out += "<h2>Top sites at the peak</h2>\n";
  // Ranked afresh from the use at the peak, since the largest sites then need not be the largest
  // at the end.
  ma_top_sites(out, "sites-peak", t, t.sites_at_peak(),
               t.ranked(t.sites_at_peak()));
  out += "<h2>Top sites at the end</h2>\n";
  ma_top_sites(out, "sites-end", t, now, now_order);

  out += "<h2>Leaks: blocks alive at the end, by site</h2>\n";
  ma_leaks(out, t, now_order);
  out += "<p class=\"note\">Made by ma_sift from the trace records; sizes are "
         "the bytes asked for.</p>\n</body>\n</html>\n";
  return out;
}
