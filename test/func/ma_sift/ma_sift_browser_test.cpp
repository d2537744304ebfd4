// The HTML page as a browser builds it: headless Chromium loads the file,
// and the DOM it dumps holds the charts and the same figures as the text
// report. Skipped where Chromium is not installed.
#include "ma_sift_check.h"
#include "ma_test.h"

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

namespace {

// Builds a random trace, has ma_sift write both its text report and its HTML page, then lets
// headless Chromium load the page and dump the DOM. The checks run on that dump, not on the file,
// so they cover what the browser's parser made of the markup. The figures parsed from the DOM must
// equal those of the text report. Without an executable browser at this path the test is skipped.
const char *const chromium = "/usr/bin/chromium";

std::string trace_for_browser() {
  std::mt19937 rng(11);
  const std::vector<std::string> files = {"src/main.c", "lib/hash table.c",
                                          "q\"uote<&>.c", "caf\xc3\xa9.c"};
  std::string t = "Kludge\ntally  0x0 0 0 start\n";
  // Address and index into files. The line number is the index plus one, so each file is a single
  // site.
  std::vector<std::pair<unsigned, int>> live;
  char buf[160];
  for (int i = 0; i < 3000; ++i) {
    // 58 allocations to 42 frees leave roughly 480 of 3000 steps' blocks live at the end.
    if (live.empty() || rng() % 100 < 58) {
      // Derived from the step, so no address comes back.
      unsigned a = 0x10000u + 16u * (unsigned)i;
      int f = (int)(rng() % files.size());
      snprintf(buf, sizeof buf, "alloc   0x%08x %-6u %-4d ", a,
               (unsigned)(rng() % 4000), f + 1);
      t += buf + files[(size_t)f] + "\n";
      live.push_back({a, f});
    } else {
      size_t k = rng() % live.size();
      snprintf(buf, sizeof buf, "free    0x%08x 0      %-4d ", live[k].first,
               live[k].second + 1);
      t += buf + files[(size_t)live[k].second] + "\n";
      live.erase(live.begin() + (long)k);
    }
    // Gives both charts a comment mark, with text that would turn into a tag if left unescaped.
    if (i == 1500)
      t += "halfway <there>\n";
  }
  return t;
}

TEST(browser, dumped_dom_has_charts_and_the_text_figures) {
  if (access(chromium, X_OK) != 0)
    GTEST_SKIP() << chromium << " is not installed";
  sift_scratch scratch;
  const std::string &dir = scratch.dir;
  ma_write_file(dir + "/trace", trace_for_browser());
  ma_child_result text = ma_run_program({"ma_sift", dir + "/trace"});
  ma_child_result page =
      ma_run_program({"ma_sift", "--html", dir + "/page.html", dir + "/trace"});
  ASSERT_EQ(text.status, 0);
  ASSERT_EQ(page.status, 0);

  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir + "/profile"};
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0)
    argv.push_back("--no-sandbox");
  argv.push_back("--dump-dom");
  argv.push_back("file://" + dir + "/page.html");
  // Home, configuration and cache all point into the scratch directory, away from the user's own
  // profile.
  ma_child_result dom = ma_run_program(
      argv, {{"HOME", dir}, {"XDG_CONFIG_HOME", dir}, {"XDG_CACHE_HOME", dir}},
      "", 120);
  ASSERT_TRUE(dom.exited);
  ASSERT_EQ(dom.status, 0) << dom.err;
  const std::string &d = dom.out;

  // Two charts, each with its series, its band and its peak mark.
  for (const char *id : {"chart-bytes", "chart-blocks"}) {
    size_t at = sift_find_id(d, id);
    ASSERT_NE(at, std::string::npos) << id;
    // The id must sit on the svg element itself.
    EXPECT_EQ(d.compare(at, 4, "<svg"), 0) << id;
    size_t end = d.find("</svg>", at);
    std::string svg = d.substr(at, end - at);
    EXPECT_NE(svg.find("<polyline class=\"line\""), std::string::npos) << id;
    EXPECT_NE(svg.find("<polygon class=\"band\""), std::string::npos) << id;
    EXPECT_NE(svg.find("<circle class=\"peak\""), std::string::npos) << id;
    EXPECT_NE(svg.find("data-kind=\"comment\""), std::string::npos) << id;
  }

  sift_view from_dom, from_text;
  ASSERT_TRUE(sift_parse_text(text.out, from_text)) << text.out;
  ASSERT_TRUE(sift_parse_html(d, from_dom));
  // Two empty views would also be equal.
  EXPECT_FALSE(from_text.rows.empty());
  EXPECT_EQ(from_dom, from_text);
}

} // namespace
