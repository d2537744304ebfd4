// The three outputs of ma_sift tell the same tally; the HTML page holds
// the peak, the buckets and the marks it draws; no input crashes it.
#include "ma_sift_check.h"
#include "ma_test.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Feeds traces to ma_sift and checks its text, JSON and HTML outputs against each other, against
// figures worked out by hand, and against random input. Traces are built line by line by small
// helpers; one function runs the program once for each format over the same file and hands back
// the three outputs. The parsers reduce each output to the same kind of view, so formats compare
// with a plain equality. The page tests read the data- attributes, not the drawn shapes.
struct outputs {
  std::string text, json, html;
};

// The checks in here are EXPECTs, so after a failed run the caller still gets whatever was
// produced and its own parse then fails with the output shown. The page is read into memory before
// returning, so callers never need the scratch path.
outputs run_all(const std::string &trace) {
  sift_scratch scratch;
  const std::string &dir = scratch.dir;
  ma_write_file(dir + "/trace", trace);
  outputs o;
  ma_child_result t = ma_run_program({"ma_sift", dir + "/trace"});
  ma_child_result j = ma_run_program({"ma_sift", "--json", dir + "/trace"});
  ma_child_result h =
      ma_run_program({"ma_sift", "--html", dir + "/page.html", dir + "/trace"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, ""); // the page goes to its file only
  o.text = t.out;
  o.json = j.out;
  o.html = ma_read_file(dir + "/page.html");
  return o;
}

// Only the numeric fields go through buf; the file name is appended, so its length and any percent
// sign in it do no harm. For 0x1000, 10, 1 and a.c the line is "alloc   0x00001000 10     1
// a.c".
std::string alloc_line(uint64_t a, long size, long line, const std::string &f) {
  char buf[128];
  snprintf(buf, sizeof buf, "alloc   0x%08llx %-6ld %-4ld ",
           (unsigned long long)a, size, line);
  return buf + f + "\n";
}

// Same columns as an alloc line, with the size field always 0.
std::string free_line(uint64_t a, long line, const std::string &f) {
  char buf[128];
  snprintf(buf, sizeof buf, "free    0x%08llx %-6d %-4ld ",
           (unsigned long long)a, 0, line);
  return buf + f + "\n";
}

// A run with phases: blocks come and go, some stay.
std::string phased_trace(unsigned seed) {
  // The raw generator is used with a modulo instead of a library distribution, so a seed gives the
  // same trace with every standard library.
  std::mt19937 rng(seed);
  // Names that need care in some format: spaces inside the last field, quotes, a backslash and a
  // tab for JSON, markup and a ready-made entity for HTML, and a two-byte UTF-8 letter.
  const std::vector<std::string> files = {
      "src/parse.c", "lib/hash table.c", "a\"quote\".c", "back\\slash.c",
      "<&amp;>.c",   "caf\xc3\xa9.c",    "tab\there.c"};
  std::string t = "Kludge\n";
  std::vector<std::pair<uint64_t, std::pair<long, std::string>>> live;
  uint64_t next = 0x7f0000001000ull;
  for (int phase = 0; phase < 3; ++phase) {
    t += "tally  0x0 0 0 phase " + std::to_string(phase) + "\n";
    for (int i = 0; i < 400; ++i) {
      // About 60 allocations to 40 frees, so a phase of 400 steps adds some 80 live blocks and the
      // trace ends with blocks left over.
      if (live.empty() || rng() % 100 < 60) {
        long line = (long)(rng() % 5 + 1);
        std::string f = files[rng() % files.size()];
        long size = (long)(rng() % 3000);
        // Addresses only grow, by 16 to 64, so none is used twice and no alloc line falls on a
        // live block.
        next += 16 * (rng() % 4 + 1);
        live.push_back({next, {line, f}});
        t += alloc_line(next, size, line, f);
      } else {
        size_t k = rng() % live.size();
        // The free names the line and file of its own allocation. The block then leaves the list,
        // so it cannot be freed twice.
        t += free_line(live[k].first, live[k].second.first,
                       live[k].second.second);
        live.erase(live.begin() + (long)k);
      }
    }
    t += "MA_CHECK OK in 'main.c' line 3\n";
    t += "comment after phase " + std::to_string(phase) + "\n";
  }
  // Allocations start above 0x7f0000001000, so this address was never live: a free without a
  // block.
  t += free_line(0xdead0, 1, "never.c");
  return t;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct agree_case {
  const char *name;
  std::string trace;
};

// GoogleTest finds this by argument type, so it must stay in the namespace of agree_case. It keeps
// whole traces out of the failure messages.
void PrintTo(const agree_case &c, std::ostream *os) { *os << c.name; }

class formats_agree : public testing::TestWithParam<agree_case> {};

TEST_P(formats_agree, same_sites_counts_and_bytes) {
  outputs o = run_all(GetParam().trace);
  sift_view text, json, html;
  ASSERT_TRUE(sift_parse_text(o.text, text)) << o.text;
  ASSERT_TRUE(sift_parse_json(o.json, json)) << o.json;
  ASSERT_TRUE(sift_parse_html(o.html, html));
  // Text is the reference for both others, so two equalities cover all three formats.
  EXPECT_EQ(json, text);
  EXPECT_EQ(html, text);
  // And the tally adds up.
  uint64_t blocks = 0, bytes = 0;
  // Equal views could still share one mistake, so the rows are summed again and compared with the
  // printed totals.
  for (const sift_row &r : text.rows)
    blocks += r.blocks, bytes += r.bytes;
  EXPECT_EQ(blocks, text.blocks);
  EXPECT_EQ(bytes, text.bytes);
  EXPECT_EQ(text.rows.size(), text.sites);
  // Every line read must fall into exactly one of the three counts.
  EXPECT_EQ(text.alloc + text.free + text.skipped, text.lines);
}

// leak_report has no heading line and puts two blocks on one site. odd_lines holds an address that
// is no number, a free of an unknown block, a second alloc over the live 0x1000, blank lines and a
// last line without a newline.
const std::vector<agree_case> agree_cases = {
    {"empty", ""},
    {"leak_report", alloc_line(0x1000, 10, 1, "a.c") +
                        alloc_line(0x1010, 20, 2, "my file.c") +
                        alloc_line(0x1020, 20, 2, "my file.c")},
    {"phases_1", phased_trace(1)},
    {"phases_2", phased_trace(2)},
    {"odd_lines", "Kludge\n" + alloc_line(0x1000, 5, 1, "x.c") +
                      "alloc   0xnope\nfree    0x00004444 0 1 y.c\n" +
                      alloc_line(0x1000, 7, 2, "x.c") + "\n\ntrailing"},
};

INSTANTIATE_TEST_SUITE_P(traces, formats_agree, testing::ValuesIn(agree_cases),
                         [](const auto &info) { return info.param.name; });

// The page's own figures for a trace small enough to work out by hand.
TEST(html_page, peak_buckets_sites_and_marks) {
  // Live bytes run 100, 150, 50, 60, 60 and live blocks 1, 2, 1, 2, 3, so the two peaks fall on
  // different operations, 2 and 5.
  std::string trace = "Kludge\n"
                      "tally  0x0 0 0 start & go\n" +
                      alloc_line(0x1000, 100, 1, "a.c") + // op 1
                      alloc_line(0x2000, 50, 2, "b.c") +  // op 2: peak 150
                      "comment <here>\n" + free_line(0x1000, 1, "a.c") + // op 3
                      alloc_line(0x3000, 10, 3, "c.c") +                 // op 4
                      alloc_line(0x4000, 0, 3, "c.c") + // op 5: 3 blocks
                      "Checkit failed 7 x.c\n";
  std::string h = run_all(trace).html;

  auto summary = sift_attributes(h, sift_find_id(h, "summary"));
  EXPECT_EQ(summary["data-ops"], "5");
  EXPECT_EQ(summary["data-peak-bytes"], "150");
  EXPECT_EQ(summary["data-peak-bytes-op"], "2");
  EXPECT_EQ(summary["data-peak-blocks"], "3");
  EXPECT_EQ(summary["data-peak-blocks-op"], "5");
  EXPECT_EQ(summary["data-skipped-tally"], "1");
  EXPECT_EQ(summary["data-skipped-comment"], "1");
  EXPECT_EQ(summary["data-skipped-kludge"], "1");
  EXPECT_EQ(summary["data-skipped-check-failed"], "1");

  // 100 rounds to 104: bucket 8 (128); 50 to 56: bucket 5 (56); 10 to 16:
  // bucket 1; 0 stays 0: bucket 0.
  using row = std::vector<std::string>; // bucket, blocks, bytes, capacity
  auto buckets = [&](const char *id) {
    std::vector<row> rows;
    for (auto &r : sift_table_rows(h, id, "bucket"))
      rows.push_back({r["data-bucket"], r["data-blocks"], r["data-bytes"],
                      r["data-capacity"]});
    return rows;
  };
  EXPECT_EQ(
      buckets("buckets-peak"),
      (std::vector<row>{{"5", "1", "50", "56"}, {"8", "1", "100", "128"}}));
  // The zero-size block still takes a slot of 8 bytes.
  EXPECT_EQ(buckets("buckets-end"), (std::vector<row>{{"0", "1", "0", "8"},
                                                      {"1", "1", "10", "16"},
                                                      {"5", "1", "50", "56"}}));
  auto total = sift_attributes(h, sift_find_id(h, "buckets-peak-total"));
  // 56 + 128, the slots' capacity and not the 150 bytes asked for.
  EXPECT_EQ(total["data-capacity"], "184");

  auto sites = [&](const char *id) {
    std::vector<row> rows;
    for (auto &r : sift_table_rows(h, id, "site"))
      rows.push_back(
          {r["data-file"], r["data-line"], r["data-blocks"], r["data-bytes"]});
    return rows;
  };
  // Largest byte count first; at the end c.c's two blocks share one row, 10 + 0 bytes.
  EXPECT_EQ(sites("sites-peak"), (std::vector<row>{{"a.c", "1", "1", "100"},
                                                   {"b.c", "2", "1", "50"}}));
  EXPECT_EQ(sites("sites-end"), (std::vector<row>{{"b.c", "2", "1", "50"},
                                                  {"c.c", "3", "2", "10"}}));

  // Marks on the time axis: where they fell among the operations.
  std::vector<row> marks;
  // Stops at the end of the first chart, so marks drawn after it are not counted. A failed find
  // gives npos, which is never below chart_end, and ends the loop too.
  size_t chart_end = h.find("</svg>", sift_find_id(h, "chart-bytes"));
  for (size_t p = h.find("<g class=\"mark"); p < chart_end;
       p = h.find("<g class=\"mark", p + 1)) {
    auto a = sift_attributes(h, p);
    marks.push_back({a["data-kind"], a["data-op"]});
  }
  // data-op is the number of operations before the mark: none before the tally, two before the
  // comment.
  EXPECT_EQ(marks,
            (std::vector<row>{
                {"tally", "0"}, {"comment", "2"}, {"check_failed", "5"}}));
  EXPECT_NE(h.find("start &amp; go"), std::string::npos);
  EXPECT_NE(h.find("comment &lt;here&gt;"), std::string::npos);

  auto chart = sift_attributes(h, sift_find_id(h, "chart-bytes"));
  EXPECT_EQ(chart["data-peak"], "150");
  EXPECT_EQ(chart["data-points"], "5");
  EXPECT_EQ(chart["data-ops-per-point"], "1");
}

// One file that needs nothing else: no script, nothing fetched.
TEST(html_page, self_contained) {
  std::string h = run_all(phased_trace(3)).html;
  // rfind from position 0 can match only at the start of the page.
  EXPECT_EQ(h.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char *banned : {"<script", "<link", "<img", "<iframe", "@import",
                             "url(", "src=", "https:", "//fonts"})
    EXPECT_EQ(h.find(banned), std::string::npos) << banned;
  // http: only in the SVG namespace names, which are never fetched.
  size_t http = 0, ns = 0;
  for (size_t p = h.find("http:"); p != std::string::npos;
       p = h.find("http:", p + 1))
    ++http;
  for (size_t p = h.find("\"http://www.w3.org/2000/svg\"");
       p != std::string::npos;
       p = h.find("\"http://www.w3.org/2000/svg\"", p + 1))
    ++ns;
  // Each quoted namespace name holds one "http:", so equal counts leave none elsewhere.
  EXPECT_EQ(http, ns);
  EXPECT_EQ(ns, 2u); // the two charts
  EXPECT_TRUE(sift_utf8_ok(h));
}

// A long run: the time series stays within its bound of points.
TEST(html_page, long_run_is_sampled) {
  std::string trace;
  for (int i = 0; i < 50000; ++i) {
    trace += alloc_line(0x1000, 8, 1, "a.c");
    trace += free_line(0x1000, 1, "a.c");
  }
  // Operation 100,001 and the highest point by far, at the very end, where careless sampling would
  // lose it.
  trace += alloc_line(0x2000, 1000, 2, "b.c");
  std::string h = run_all(trace).html;
  auto chart = sift_attributes(h, sift_find_id(h, "chart-bytes"));
  uint64_t points = sift_u(chart, "data-points");
  uint64_t per = sift_u(chart, "data-ops-per-point");
  EXPECT_LE(points, 1000u);
  // Together with the next line this makes points the operations divided by per, rounded up. With
  // 128 a point, 782 points cover 100,096 and 781 only 99,968.
  EXPECT_GE(points * per, 100001u);
  EXPECT_LT((points - 1) * per, 100001u);
  EXPECT_EQ(chart["data-peak"], "1000");
  EXPECT_EQ(chart["data-peak-op"], "100001");
}

// Arbitrary bytes: random lines, binary garbage, huge numbers, missing
// fields, long lines. Every mode ends normally with well-formed output.
TEST(robustness, arbitrary_input_never_crashes) {
  std::mt19937 rng(20240611);
  // Includes numbers too large for 64 bits and UTF-8 sequences cut short. The NUL needs its
  // explicit length, or the string would be empty. The newline is repeated to make line ends more
  // frequent.
  const std::vector<std::string> pieces = {
      "alloc",
      "free",
      "tally",
      "   ",
      "0x",
      "0xffffffffffffffffff",
      "99999999999999999999",
      "-",
      "-0",
      "\t",
      "\r",
      "\n",
      "\n",
      "\n",
      "Kludge",
      "MA_CHECK OK in '",
      "Checkit failed ",
      "0x00001000",
      "12",
      "a.c",
      std::string("\0", 1),
      "\xff\xfe",
      "\xc3",
      "\xe2\x82",
      "<>&\"'",
      "alloc   0x00001000 10     1    a.c\n",
      "free    0x00001000 0      1    a.c\n"};
  sift_scratch scratch;
  const std::string &dir = scratch.dir;
  for (int round = 0; round < 12; ++round) {
    std::string input;
    size_t target = 1000 + rng() % 60000;
    while (input.size() < target) {
      // Cases 2 and 3 both reach default, so half the draws are pieces.
      switch (rng() % 4) {
      case 0: // raw bytes
        for (int k = rng() % 64; k > 0; --k)
          input += (char)(rng() & 0xFF);
        break;
      case 1:
        input +=
            std::string(rng() % 3 == 0 ? 70000 : 20, (char)('a' + rng() % 26));
        break;
      default:
        for (int k = rng() % 8; k > 0; --k)
          input += pieces[rng() % pieces.size()] + (rng() % 2 ? " " : "");
      }
    }
    // "text" is only a label and is not passed on: without an option ma_sift prints the text
    // report.
    for (const char *mode : {"text", "--json", "--html"}) {
      std::vector<std::string> argv = {"ma_sift"};
      if (std::string(mode) == "--json")
        argv.push_back(mode);
      if (std::string(mode) == "--html")
        argv.insert(argv.end(), {mode, dir + "/page.html"});
      // No trace path is given, so the input goes in through standard input.
      ma_child_result r = ma_run_program(argv, {}, input);
      ASSERT_TRUE(r.exited)
          << "round " << round << " " << mode << " signal " << r.status;
      ASSERT_EQ(r.status, 0) << r.err;
      sift_view v;
      if (std::string(mode) == "text")
        EXPECT_TRUE(sift_parse_text(r.out, v)) << "round " << round;
      else if (std::string(mode) == "--json")
        EXPECT_TRUE(sift_parse_json(r.out, v)) << "round " << round;
      else {
        std::string h = ma_read_file(dir + "/page.html");
        EXPECT_TRUE(sift_parse_html(h, v));
        // Must hold even though the input contains bytes that are not UTF-8.
        EXPECT_TRUE(sift_utf8_ok(h)) << "round " << round;
      }
      EXPECT_EQ(v.alloc + v.free + v.skipped, v.lines);
    }
  }
}

} // namespace
