// The bucket build's shared library exports its vocabulary and nothing else.
#include "ma_test.h"

#include <algorithm>
#include <gtest/gtest.h>

// Runs nm on the built shared library and compares the names it defines with a fixed list. Both
// lists are sorted and compared whole, so a name too many fails the test just as a missing one
// does. A deliberate change to the exported interface therefore needs the same change in the list
// here.
TEST(Exports, ExactlyTheVocabulary) {
  auto r = ma_run_program({"nm", "-D", "--defined-only",
                           ma_build_dir() + "/lib/bucket/libTarn.so"});
  // The test stops here if nm fails, since its output would then say nothing about the library.
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  // nm prints the address, a type letter and the name, so the name is what follows the last space:
  // a line ending in "T MA_free" gives "MA_free".
  for (auto &line : ma_lines(r.out))
    names.push_back(line.substr(line.rfind(' ') + 1));
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"MA_calloc",
                                       "MA_check",
                                       "MA_check_freelist",
                                       "MA_comment",
                                       "MA_dump_alloc_list",
                                       "MA_dump_tally_directive",
                                       "MA_exit",
                                       "MA_free",
                                       "MA_get_block_overhead",
                                       "MA_get_memory_used",
                                       "MA_get_optimal_size",
                                       "MA_init",
                                       "MA_leak_report",
                                       "MA_malloc",
                                       "MA_malloc_from_freelist",
                                       "MA_msize",
                                       "MA_realloc",
                                       "MA_set_output",
                                       "MA_stats",
                                       "MA_tag_allocated",
                                       "MA_trace",
                                       "MA_var_base_get",
                                       "MA_var_chkalloc_get",
                                       "MA_var_chkalloc_set",
                                       "MA_var_chkfree_get",
                                       "MA_var_chkfree_set",
                                       "MA_var_debug_get",
                                       "MA_var_debug_set",
                                       "MA_var_scatter_get",
                                       "MA_var_scatter_set",
                                       "MA_var_top_get",
                                       "alignment_size",
                                       "kyMemSetCallbacks",
                                       "kyMemSetSiteSource",
                                       "ma_buckets",
                                       "malloc_check_action_function"};
  // Sorting this list too means that a new name may be added at any place in it.
  std::sort(expected.begin(), expected.end());
  // Vector equality also compares the lengths, so a name listed twice on one side shows up as
  // well.
  EXPECT_EQ(names, expected);
}
