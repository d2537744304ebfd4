// The shared system build exports exactly the names of its version script
// and reaches libOrvane at load time.
#include "ma_test.h"

#include "tarn.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace {

// Checks the built shared library from the outside, by running nm and readelf on the path
// SYSTEM_LIBRARY gives. The first test parses the global section of the version script into a set
// and compares it with the set of names nm reports, so order and repeats do not matter. The second
// looks for libOrvane among the libraries to load, then calls a few entry points directly.
std::string system_library() { return SYSTEM_LIBRARY; }

// The names listed under "global:" in a version script.
std::set<std::string> map_names(const std::string &text) {
  std::string t;
  for (size_t i = 0; i < text.size(); ++i) { // drop /* comments */
    if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    t += text[i];
  }
  size_t from = t.find("global:"), to = t.find("local:");
  std::set<std::string> names;
  if (from == std::string::npos || to == std::string::npos)
    return names;
  std::string list = t.substr(from + 7, to - from - 7);
  for (char &c : list)
    if (c == ';' || c == '\n' || c == '\t')
      c = ' ';
  std::istringstream in(list);
  for (std::string n; in >> n;)
    names.insert(n);
  return names;
}

} // namespace

TEST(SystemExports, DynamicSymbolsAreExactlyTheVersionScript) {
  auto want = map_names(ma_read_file(SYSTEM_MAP));
  // Pins the parser as well: without a fixed count, an empty parse could match an empty nm
  // listing.
  ASSERT_EQ(want.size(), 49u);
  ASSERT_NE(system_library().find("/lib/system/libTarn.so"), std::string::npos);
  auto r = ma_run_program({"nm", "-D", "--defined-only", system_library()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> got;
  for (auto &line : ma_lines(r.out)) {
    std::istringstream in(line);
    std::string addr, type, name;
    if (in >> addr >> type >> name)
      got.insert(name);
  }
  EXPECT_EQ(got, want);
  // The comparison above does not stop the test, so these names get messages of their own even
  // when the sets differ.
  for (const char *absent : {"MA_msize", "MA_set_output", "kyMemSetCallbacks", "kyMemSetSiteSource",
                             "ma_bucket_rows", "ma_temp_dir"})
    EXPECT_EQ(got.count(absent), 0u) << absent;
}

TEST(SystemExports, LinksTheBaseLibraryAtLoadTime) {
  auto r = ma_run_program({"readelf", "-d", system_library()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Shared library: [libOrvane.so." TARN_SOVERSION "]"),
            std::string::npos)
      << r.out;
  // And this program, linked against it, gets working mapped blocks.
  void *p = Ma_allocMmapMemory(1000, 0, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Ma_shrinkMmapMemory(p, 1000), 1000u);
  Ma_freeMmapMemory(p);
  EXPECT_GT(Ma_findPhysicalMemory(), 0u);
}
