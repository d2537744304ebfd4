// The core of ma_sift in-process: record parsing, the bucket choice, the
// line reader across pieces, and the time series and peak tables checked
// against a replay of every operation.
#include "ma_sift.h"
#include "ma_sift_check.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

// Drives ma_tally and its helpers on built input and checks the results against tables of expected
// values or a second, simpler calculation made here. Tallies are used in one order: construct,
// feed in one or more pieces, finish, then read counts, sites, samples and reports. The
// constructor's flag decides whether marks are kept for the timeline. Random inputs come from
// generators with fixed seeds, so a failing round can be repeated. The largest test replays a
// made-up trace in parallel and compares the tally's state now, at the peak and along the whole
// series.
struct parse_case {
  std::string line;
  ma_kind kind;
  uint64_t address;
  uint32_t size;
  int32_t line_no;
  std::string text;
};

// A malformed record is expected to keep its whole line as text with zero in the other fields. A
// line that merely begins with the letters of a keyword, such as "allocated 3 blocks", is a
// comment instead.
TEST(parse_record, fields_of_each_record) {
  const std::vector<parse_case> cases = {
      {"alloc   0x0804c0a8 10     12   a.c", ma_kind::alloc, 0x0804c0a8, 10, 12,
       "a.c"},
      {"free    0x0804c0a8 0      12   a.c", ma_kind::free, 0x0804c0a8, 0, 12,
       "a.c"},
      {"alloc   0x7f12345678a0 1 2 b.c", ma_kind::alloc, 0x7f12345678a0, 1, 2,
       "b.c"},
      {"alloc   0xFFFFFFFFFFFFFFFF 1 2 x", ma_kind::alloc, ~0ull, 1, 2, "x"},
      {"alloc   0x0000000000000000001 1 2 x", ma_kind::alloc, 1, 1, 2, "x"},
      {"alloc\t0x10\t5\t6    x", ma_kind::alloc, 0x10, 5, 6, "x"},
      {"alloc   0x10 -1 -5   y", ma_kind::alloc, 0x10, 0xffffffffu, -5, "y"},
      {"alloc   0x10 1 1234 z z ", ma_kind::alloc, 0x10, 1, 1234, "z z "},
      {"alloc   0x10 1 1      two leading", ma_kind::alloc, 0x10, 1, 1,
       "  two leading"},
      {"alloc   0x10 1 1", ma_kind::alloc, 0x10, 1, 1, ""},
      {"alloc   0x10 1 1x", ma_kind::malformed, 0, 0, 0, "alloc   0x10 1 1x"},
      {"alloc   0x10 4294967296 1 a", ma_kind::malformed, 0, 0, 0,
       "alloc   0x10 4294967296 1 a"},
      {"alloc   0x10 1 2147483648 a", ma_kind::malformed, 0, 0, 0,
       "alloc   0x10 1 2147483648 a"},
      {"alloc   0x10 -2147483649 1 a", ma_kind::malformed, 0, 0, 0,
       "alloc   0x10 -2147483649 1 a"},
      {"alloc   0x10000000000000000 1 1 a", ma_kind::malformed, 0, 0, 0,
       "alloc   0x10000000000000000 1 1 a"},
      {"alloc 0x10 - 1 a", ma_kind::malformed, 0, 0, 0, "alloc 0x10 - 1 a"},
      {"allocated 3 blocks", ma_kind::comment, 0, 0, 0, "allocated 3 blocks"},
      {"alloc", ma_kind::comment, 0, 0, 0, "alloc"},
      {"freedom", ma_kind::comment, 0, 0, 0, "freedom"},
      {"tally  0x0 0 0 phase two", ma_kind::tally, 0, 0, 0, "phase two"},
      {"tally  0x0 0 0 ", ma_kind::tally, 0, 0, 0, ""},
      {"tallyho", ma_kind::comment, 0, 0, 0, "tallyho"},
      {"Doing MA_CHECK in line 3 in 'a.c'", ma_kind::check, 0, 0, 0,
       "Doing MA_CHECK in line 3 in 'a.c'"},
      {"MA_CHECK OK in 'a.c' line 3", ma_kind::check, 0, 0, 0,
       "MA_CHECK OK in 'a.c' line 3"},
      {"Checkit failed 3 a.c", ma_kind::check_failed, 0, 0, 0,
       "Checkit failed 3 a.c"},
      {"Kludge", ma_kind::kludge, 0, 0, 0, "Kludge"},
      {"", ma_kind::comment, 0, 0, 0, ""},
  };
  for (const parse_case &c : cases) {
    ma_record r = ma_parse_record(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.address, c.address) << c.line;
    EXPECT_EQ(r.size, c.size) << c.line;
    EXPECT_EQ(r.line, c.line_no) << c.line;
    EXPECT_EQ(std::string(r.text), c.text) << c.line;
  }
}

TEST(bucket_choice, rounds_to_eight_then_first_that_holds) {
  // 9 rounds to 16 and takes bucket 1; 8193 and 8200 both round to 8200 and share bucket 17.
  // 4294967289 would round up to 2^32, which is 0 in 32 bits; expecting 50 and not 0 catches a
  // rounding that wraps.
  const std::vector<std::pair<uint32_t, int>> cases = {{0, 0},
                                                       {1, 0},
                                                       {8, 0},
                                                       {9, 1},
                                                       {41, 5},
                                                       {100, 8},
                                                       {129, 9},
                                                       {8193, 17},
                                                       {8200, 17},
                                                       {65536, 22},
                                                       {240000001, 46},
                                                       {268435456, 46},
                                                       {268435457, 47},
                                                       {268435460, 47},
                                                       {300000000, 49},
                                                       {300000001, 50},
                                                       {4294967289u, 50},
                                                       {4294967295u, 50}};
  for (auto [size, bucket] : cases)
    EXPECT_EQ(ma_sift_bucket_of(size), bucket) << size;
}

std::string random_input(std::mt19937 &rng, size_t target) {
  // Some pieces carry no line break on purpose, so they run into whatever comes next and form
  // broken or joined records. The zero byte needs an explicit length, or the string would be
  // empty.
  static const std::vector<std::string> pieces = {
      "alloc   0x00001000 10     1    a.c\n",
      "alloc   0x00001010 20     2    b c.c\n",
      "free    0x00001000 0      1    a.c\n",
      "free    0x00001010 0      2    b c.c\n",
      "tally  0x0 0 0 mark\n",
      "comment\n",
      "Checkit failed 1 a\n",
      "alloc   0x",
      "\r\n",
      "\n",
      std::string("\0", 1),
      "\xff",
      "\xc3\xa9"};
  std::string s;
  // The last piece is added whole, so the result can be longer than target.
  while (s.size() < target) {
    // About one piece in forty is a long run, and a quarter of those exceed the line limit by
    // five. Half end without a break, so the next piece lengthens the same line.
    if (rng() % 40 == 0)
      s += std::string(rng() % 4 ? 100 : MA_SIFT_MAX_LINE + 5, 'q') +
           (rng() % 2 ? "\n" : "");
    else
      s += pieces[rng() % pieces.size()];
  }
  return s;
}

// Whatever the pieces a read hands over, the reports are the same.
TEST(line_reader, pieces_do_not_change_the_result) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::string input = random_input(rng, 200000 + rng() % 100000);
    // Every second round surely ends in an unfinished record, which finish() has to count as a
    // line.
    if (round % 2)
      input += "alloc   0x00009000 1      1    unterminated.c";
    ma_tally whole(true);
    whole.feed(input.data(), input.size());
    whole.finish();
    ma_tally pieces(true);
    for (size_t at = 0; at < input.size();) {
      // A third of the pieces are one to four bytes long, which splits keywords and multibyte
      // characters. The others can be up to 89999 bytes or empty; an empty piece leaves the
      // position alone and must change nothing.
      size_t n =
          std::min(input.size() - at,
                   (size_t)(rng() % 3 == 0 ? 1 + rng() % 4 : rng() % 90000));
      pieces.feed(input.data() + at, n);
      at += n;
    }
    pieces.finish();
    EXPECT_EQ(ma_text_report(pieces), ma_text_report(whole));
    EXPECT_EQ(ma_json_report(pieces), ma_json_report(whole));
    EXPECT_EQ(ma_html_report(pieces, "x"), ma_html_report(whole, "x"));
    // The input holds stray bytes such as FF, yet the JSON must still get through the strict
    // reader. The view itself is not looked at.
    sift_view v;
    EXPECT_TRUE(sift_parse_json(ma_json_report(whole), v));
    // One line per break, plus one if the input stops in the middle of a line. Overlong lines
    // count as lines too.
    EXPECT_EQ(whole.counts().lines,
              (uint64_t)std::count(input.begin(), input.end(), '\n') +
                  (input.back() != '\n'));
  }
}

TEST(line_reader, longest_line_is_kept_one_more_is_overlong) {
  // The limit applies to the whole line, prefix included: the first line is exactly
  // MA_SIFT_MAX_LINE bytes long without its break, the second is one byte longer.
  std::string prefix = "alloc   0x00001000 10     1    ";
  std::string keep =
      prefix + std::string(MA_SIFT_MAX_LINE - prefix.size(), 'f');
  std::string drop =
      prefix + std::string(MA_SIFT_MAX_LINE + 1 - prefix.size(), 'g');
  // With the last piece size the first piece ends exactly at the end of the longest line, and its
  // break opens the next piece. A reader that decides too early would call that line overlong.
  for (size_t piece :
       {(size_t)1 << 20, (size_t)4096, (size_t)MA_SIFT_MAX_LINE}) {
    std::string input = keep + "\n" + drop + "\n" + drop; // last one unended
    ma_tally t(false);
    for (size_t at = 0; at < input.size(); at += piece)
      t.feed(input.data() + at, std::min(piece, input.size() - at));
    t.finish();
    // Overlong lines still count as read, also the last one, which has no break and is settled by
    // finish().
    EXPECT_EQ(t.counts().lines, 3u) << piece;
    EXPECT_EQ(t.counts().of(ma_kind::alloc), 1u) << piece;
    EXPECT_EQ(t.counts().of(ma_kind::overlong), 2u) << piece;
    // An ASSERT, because the next check indexes the first ranked site.
    ASSERT_EQ(t.ranked_sites().size(), 1u);
    EXPECT_EQ(t.sites()[t.ranked_sites()[0]].file.size(),
              MA_SIFT_MAX_LINE - prefix.size());
  }
}

// Replays a random trace operation by operation and compares the samples,
// the peak and the tables at the peak with what the tally kept.
TEST(timeline, samples_and_peak_match_a_replay) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    const int sites = 7;
    std::string input;
    // An ordered map, so that picking the n-th live block for a free gives the same block on every
    // run.
    std::map<uint64_t, std::pair<int, uint32_t>> live; // address: site, size
    struct state {
      uint64_t bytes = 0, blocks = 0;
      // Vectors by value make the assignment to at_peak a full snapshot, untouched by later
      // operations.
      std::vector<ma_use> site = std::vector<ma_use>(sites);
      // Buckets run from 0 to MA_SIFT_BUCKETS inclusive, hence one extra entry.
      std::vector<ma_use> bucket = std::vector<ma_use>(MA_SIFT_BUCKETS + 1);
    } now, at_peak;
    // Entry i holds the state after operation i + 1, since operations are counted from 1.
    std::vector<std::pair<uint64_t, uint64_t>> after; // bytes, blocks per op
    uint64_t peak_bytes = 0, peak_op = 0, peak_blocks = 0, peak_blocks_op = 0;
    // Gives 27001, 34002 and 41003 operations for the three seeds.
    const int ops = 20000 + (int)seed * 7001; // several halvings
    for (int op = 1; op <= ops; ++op) {
      // Drift upwards and down again; seed 1 has a one-operation spike.
      bool grow = live.empty() || rng() % 100 < (op < ops / 2 ? 55 : 45);
      char buf[128];
      // A site of -1 means that nothing was added or removed in this operation.
      std::pair<int, uint32_t> added{-1, 0}, removed{-1, 0};
      // For seed 1 that is operation 9000, and the block is freed again by operation 9001. Its
      // address lies far above those the random allocations use, so it can't collide with them.
      if (seed == 1 && op == ops / 3) {
        snprintf(buf, sizeof buf, "alloc   0x%08x %-6u %-4d s%d.c\n",
                 0x90000000u, 50000000u, 1, 0);
        live[0x90000000u] = added = {0, 50000000u};
      } else if (seed == 1 && op == ops / 3 + 1) {
        snprintf(buf, sizeof buf, "free    0x%08x 0      1    s0.c\n",
                 0x90000000u);
        removed = live[0x90000000u];
        live.erase(0x90000000u);
      } else if (grow) {
        // Steps to the next free multiple of 16, so no allocation ever lands on a live block and
        // the replay needs no rule for replacement.
        uint64_t a = 0x10000 + 16 * (uint64_t)(rng() % 100000);
        while (live.count(a))
          a += 16;
        int s = (int)(rng() % sites);
        // One block in five may be large, up to 399999 bytes, and the rest stay below 600, which
        // spreads the trace over many buckets.
        uint32_t size = rng() % 5 == 0 ? rng() % 400000 : rng() % 600;
        snprintf(buf, sizeof buf, "alloc   0x%08llx %-6u %-4d s%d.c\n",
                 (unsigned long long)a, size, s + 1, s);
        live[a] = added = {s, size};
      } else {
        auto it = live.begin();
        std::advance(it, (long)(rng() % live.size()));
        snprintf(buf, sizeof buf, "free    0x%08llx 0      %-4d s%d.c\n",
                 (unsigned long long)it->first, it->second.first + 1,
                 it->second.first);
        // The size must come from the replay's own map, because the free line says 0, and it must
        // be read before erase() invalidates the iterator.
        removed = it->second;
        live.erase(it);
      }
      input += buf;
      // The replay's own state after this operation.
      auto apply = [&](int site, uint32_t size, int sign) {
        // A sign of -1 makes the added value negative; converted to unsigned it wraps, so adding
        // it subtracts the size.
        int k = ma_sift_bucket_of(size);
        now.bytes += sign * (int64_t)size;
        now.blocks += sign;
        now.site[site].blocks += sign;
        now.site[site].bytes += sign * (int64_t)size;
        now.bucket[k].blocks += sign;
        now.bucket[k].bytes += sign * (int64_t)size;
      };
      if (added.first >= 0)
        apply(added.first, added.second, +1);
      if (removed.first >= 0)
        apply(removed.first, removed.second, -1);
      after.push_back({now.bytes, now.blocks});
      // Strictly greater, so of several equal peaks the earliest operation is recorded. The tables
      // are kept for the byte peak only; the block peak below stores just its value and operation.
      if (now.bytes > peak_bytes) {
        peak_bytes = now.bytes;
        peak_op = (uint64_t)op;
        at_peak = now;
      }
      if (now.blocks > peak_blocks) {
        peak_blocks = now.blocks;
        peak_blocks_op = (uint64_t)op;
      }
      // The note follows its operation in the input and is no operation itself, so the mark is
      // expected at 997, 1994 and so on.
      if (op % 997 == 0)
        input += "tally  0x0 0 0 checkpoint\n";
    }

    ma_tally t(true);
    t.feed(input.data(), input.size());
    t.finish();
    // Must hold before the sample checks, which index the replay's history by operation number.
    ASSERT_EQ(t.ops(), (uint64_t)ops);
    EXPECT_EQ(t.peak_bytes(), peak_bytes);
    EXPECT_EQ(t.peak_bytes_op(), peak_op);
    EXPECT_EQ(t.peak_blocks(), peak_blocks);
    EXPECT_EQ(t.peak_blocks_op(), peak_blocks_op);

    // Sites are interned in order of first appearance: map by name.
    for (uint32_t i = 0; i < t.sites().size(); ++i) {
      // Files are named s0.c to s6.c, so the second character is the replay's site number.
      int s = t.sites()[i].file[1] - '0';
      EXPECT_EQ(t.sites_at_peak()[i].blocks, at_peak.site[s].blocks) << seed;
      EXPECT_EQ(t.sites_at_peak()[i].bytes, at_peak.site[s].bytes) << seed;
      if (t.sites()[i].line == s + 1) {
        EXPECT_EQ(t.sites()[i].use.blocks, now.site[s].blocks);
        EXPECT_EQ(t.sites()[i].use.bytes, now.site[s].bytes);
      }
    }
    for (int b = 0; b <= MA_SIFT_BUCKETS; ++b) {
      EXPECT_EQ(t.buckets_at_peak()[b].blocks, at_peak.bucket[b].blocks) << b;
      EXPECT_EQ(t.buckets_at_peak()[b].bytes, at_peak.bucket[b].bytes) << b;
      EXPECT_EQ(t.buckets_now()[b].blocks, now.bucket[b].blocks) << b;
      EXPECT_EQ(t.buckets_now()[b].bytes, now.bucket[b].bytes) << b;
    }

    // Bounded, a power-of-two width, and each point the exact extremes of
    // its operations: the one-operation spike survives the halvings.
    const auto &s = t.samples();
    uint64_t w = t.width();
    EXPECT_LE(s.size(), MA_SIFT_SAMPLES);
    EXPECT_GT(w, 1u);
    // A power of two has a single bit set, so clearing the lowest one leaves zero.
    EXPECT_EQ(w & (w - 1), 0u);
    // Rounds up, because the last sample may cover fewer operations. With 27001 operations and a
    // width of 64, say, there would be 27064 / 64 = 422 samples.
    EXPECT_EQ(s.size(), (ops + w - 1) / w);
    for (size_t k = 0; k < s.size(); ++k) {
      // Start at the opposite extremes, so the first operation in the range sets both. Sample k
      // covers entries k * w up to but not including (k + 1) * w, cut off at the end of the trace.
      uint64_t lo_b = UINT64_MAX, hi_b = 0, lo_n = UINT64_MAX, hi_n = 0;
      for (uint64_t op = k * w; op < std::min<uint64_t>((k + 1) * w, ops);
           ++op) {
        lo_b = std::min(lo_b, after[op].first);
        hi_b = std::max(hi_b, after[op].first);
        lo_n = std::min(lo_n, after[op].second);
        hi_n = std::max(hi_n, after[op].second);
      }
      ASSERT_EQ(s[k].lo_bytes, lo_b) << k;
      ASSERT_EQ(s[k].hi_bytes, hi_b) << k;
      ASSERT_EQ(s[k].lo_blocks, lo_n) << k;
      ASSERT_EQ(s[k].hi_blocks, hi_n) << k;
    }
    EXPECT_EQ(t.marks().size(), (size_t)(ops / 997));
    for (size_t m = 0; m < t.marks().size(); ++m)
      EXPECT_EQ(t.marks()[m].op, 997 * (m + 1));
  }
}

TEST(timeline, marks_are_bounded_and_cut_on_characters) {
  std::string input;
  // The two-byte character starts at the last byte the limit allows. Cutting there would split it,
  // so it has to go entirely, leaving one byte less than the limit.
  std::string long_text = std::string(MA_SIFT_MARK_TEXT - 1, 'x') + "\xc3\xa9!";
  input += long_text + "\n";
  for (size_t i = 0; i < MA_SIFT_MARKS + 50; ++i)
    input += "note\n";
  ma_tally t(true);
  t.feed(input.data(), input.size());
  t.finish();
  EXPECT_EQ(t.marks().size(), MA_SIFT_MARKS);
  // One long line and MA_SIFT_MARKS + 50 notes offer 51 marks more than are kept. The long one
  // came first, so it is still there as mark 0.
  EXPECT_EQ(t.marks_dropped(), 51u);
  EXPECT_EQ(t.marks()[0].text, std::string(MA_SIFT_MARK_TEXT - 1, 'x'));
  // The text report is not the timeline's business.
  ma_tally plain(false);
  // The same input with the flag off must keep no marks, yet give the same text report.
  plain.feed(input.data(), input.size());
  plain.finish();
  EXPECT_TRUE(plain.marks().empty());
  EXPECT_EQ(ma_text_report(plain), ma_text_report(t));
}

TEST(escaping, json_and_html_strings) {
  const std::vector<std::pair<std::string, std::string>> json = {
      {"plain.c", "\"plain.c\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\x01\x7f", "\"t\\u0009n\\u0001\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe9t\xc3", "\"\\u00e9t\\u00c3\""},          // Latin-1 bytes
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""}, // a surrogate
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},            // an overlong form
      {std::string("n\0l", 3), "\"n\\u0000l\""},
  };
  for (auto &[in, want] : json) {
    std::string out;
    ma_json_string(out, in);
    EXPECT_EQ(out, want);
  }
  // Here too a stray byte becomes a numeric reference of the same value, but the control character
  // 01 turns into the replacement character FFFD. Tab stays as it is.
  const std::vector<std::pair<std::string, std::string>> html = {
      {"<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&quot;"},
      {"caf\xc3\xa9\t", "caf\xc3\xa9\t"},
      {"\xe9\x01", "&#xE9;&#xFFFD;"},
  };
  for (auto &[in, want] : html) {
    std::string out;
    ma_html_text(out, in);
    EXPECT_EQ(out, want);
  }
}

// Frame lines after an alloc line make its site the whole stack: two
// callers of one wrapper are two rows, in every format; a frame line after
// anything but an alloc or frame line belongs to no block.
TEST(stacks, sites_are_told_apart_by_their_whole_stacks) {
  // The first and third allocations have the same stack and therefore share a site; freeing the
  // third leaves that site one block of 10 bytes. All three allocations name w.c:7, so only the
  // second frame tells the sites apart. The final frame follows a free and must not show up under
  // any row.
  const std::string input = "alloc   0x00001000 10     7    w.c\n"
                            "stack   #0 keep w.c:7\n"
                            "stack   #1 first w.c:10\n"
                            "alloc   0x00002000 20     7    w.c\n"
                            "stack   #0 keep w.c:7\n"
                            "stack   #1 second w.c:13\n"
                            "alloc   0x00003000 30     7    w.c\n"
                            "stack   #0 keep w.c:7\n"
                            "stack   #1 first w.c:10\n"
                            "free    0x00003000 0      7    w.c\n"
                            "stack   #0 stray w.c:1\n";
  ma_tally t(true);
  t.feed(input.data(), input.size());
  t.finish();
  // The larger site comes first although it appeared second. The seven skipped lines are the frame
  // lines, 2 + 2 + 2 + 1, including the stray one.
  EXPECT_EQ(ma_text_report(t), "    blocks        bytes  site\n"
                               "         1           20  w.c:7\n"
                               "                           #0 keep w.c:7\n"
                               "                           #1 second w.c:13\n"
                               "         1           10  w.c:7\n"
                               "                           #0 keep w.c:7\n"
                               "                           #1 first w.c:10\n"
                               "         2           30  total (2 sites)\n"
                               "lines read: 11 (alloc 3, free 1, skipped 7)\n"
                               "free lines without a live block: 0\n"
                               "alloc lines over a live block: 0\n");
  std::string json = ma_json_report(t);
  // JSON lists the frames in order without their "#0" numbers, since the place in the array
  // already tells it.
  EXPECT_NE(json.find("{\"file\":\"w.c\",\"line\":7,\"blocks\":1,\"bytes\":20,"
                      "\"stack\":[\"keep w.c:7\",\"second w.c:13\"]}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"schema\":1"), std::string::npos);
  EXPECT_NE(
      ma_html_report(t, "x").find("<div class=\"frame\">second w.c:13</div>"),
      std::string::npos);
}

} // namespace
