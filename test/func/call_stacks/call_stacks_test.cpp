// Call stacks under tarn-run: each corpus program has one planted fault,
// and its report must name the program's own function and file:line of the
// allocation (and of the release where there is one), read from the marker
// comments in its source. One process per case; the controls print nothing.
#include "hook_support.h"
#include "ma_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The line of the source that holds "// MARKER".
int marked_line(const std::string &source, const std::string &marker) {
  std::ifstream in(std::string(MA_STACKS_SRC) + "/" + source);
  std::string text;
  for (int n = 1; std::getline(in, text); ++n)
    if (text.find("// " + marker) != std::string::npos)
      return n;
  ADD_FAILURE() << marker << " not in " << source;
  return 0;
}

struct stack_case {
  const char *source;
  std::vector<std::string> options;
  int status;
  // Texts that must appear in this order; "@MARKER" stands for
  // "<source path>:<line of MARKER>", "%MARKER" for "<path> line <line>".
  std::vector<std::string> expected;
  int timeout_s = 300; // a run that hangs fails after this
};

std::string expand(const stack_case &c, const std::string &e) {
  std::string path = std::string(MA_STACKS_SRC) + "/" + c.source, out;
  for (size_t i = 0; i < e.size();) {
    if (e[i] != '@' && e[i] != '%') {
      out += e[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < e.size() && (isupper((unsigned char)e[j]) ||
                            isdigit((unsigned char)e[j]) || e[j] == '_'))
      ++j;
    int line = marked_line(c.source, e.substr(i + 1, j - i - 1));
    out += path + (e[i] == '@' ? ":" : " line ") + std::to_string(line);
    i = j;
  }
  return out;
}

const std::vector<std::string> leaks{"--leaks"};
const std::vector<std::string> debug{"--debug", "1"};
const std::vector<std::string> stomp{"--debug", "1", "--stomp"};

const stack_case cases[] = {
    {"leak_wrapper.c",
     leaks,
     0,
     {"#0 keep @ALLOC", "#1 second @CALLER2", "#0 keep @ALLOC",
      "#1 first @CALLER1", "2           30  total (2 sites)"}},
    // The same frame asks each time while its caller changes: a stack
    // reused from the frame's last request would merge the two rows.
    {"leak_alternate.c",
     leaks,
     0,
     {"3           60  @ALLOC", "#0 keep @ALLOC", "#1 second @CALLER2",
      "3           30  @ALLOC", "#0 keep @ALLOC", "#1 first @CALLER1",
      "6           90  total (2 sites)"}},
    {"leak_deep.cpp", leaks, 0, {"#0 d1() @ALLOC", "#7 d8() @CALLER8"}},
    {"leak_thread.c", leaks, 0, {"#0 worker @ALLOC", "total (1 sites)"}},
    {"leak_members.cpp",
     leaks,
     0,
     {"#0 Holder::Holder() @ALLOC_NEW",
      "#0 Holder::set_name(char const*) @ALLOC_STRDUP", "total (2 sites)"}},
    {"underrun.c",
     debug,
     1,
     {"Header damage", "#0 release @RELEASE",
      "Stack of the allocation:", "#0 main @ALLOC"}},
    {"write_after_free.c",
     stomp,
     0,
     {"Free block reused at", "Error at record", "Memory allocated from %ALLOC",
      "Stack of the allocation:", "#0 main @ALLOC",
      "Stack of the release:", "#0 main @RELEASE"}},
    {"realloc_stale.c",
     stomp,
     0,
     {"Free block reused at", "Memory allocated from %ALLOC", "#0 main @ALLOC",
      "Stack of the release:", "#0 main @RELEASE"}},
    {"double_free.c",
     debug,
     1,
     {"Freeing memory twice in %RELEASE", "Memory allocated from %ALLOC",
      "#0 main @ALLOC", "Stack of the release:", "#0 main @EARLIER"}},
    // The earlier release of this block came through the helper from the
    // other caller than the release before it. (Which fault the release
    // finds depends on the free list, not on the stacks.)
    {"release_alternate.c",
     debug,
     1,
     {"memory in %RELEASE", "Memory allocated from %ALLOC",
      "Stack of the release:", "#0 drop @DROP", "#1 drop_b @CALLER_B",
      "#2 main @EARLIER"}},
    {"double_delete.cpp",
     debug,
     1,
     {"Freeing memory twice in %RELEASE", "Memory allocated from %ALLOC",
      "#0 main @ALLOC", "Stack of the release:", "#0 main @EARLIER"}},
    {"interior_free.c",
     debug,
     1,
     {"Magic number in freed memory is incorect. %RELEASE",
      "The address is 32 bytes inside a live block of 100 bytes",
      "Memory allocated from %ALLOC",
      "Stack of the allocation:", "#0 main @ALLOC"}},
    {"clean.c", stomp, 0, {}},
    {"clean_thread_attr.c", stomp, 0, {}, 60},
    {"clean.cpp", stomp, 0, {}},
};

TEST(CallStacks, EachFaultNamesTheProgramsSites) {
  for (const stack_case &c : cases) {
    SCOPED_TRACE(c.source);
    std::string name = c.source;
    for (char &ch : name)
      if (ch == '.')
        ch = '_';
    std::vector<std::string> argv{ma_tool("tarn-run")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("--");
    argv.push_back(std::string(MA_STACKS_BIN) + "/" + name);
    ma_child_result r =
        ma_run_program(argv, {{"LD_PRELOAD", "\x01unset"}}, "", c.timeout_s);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string &err = r.err;
    if (c.expected.empty()) {
      EXPECT_EQ(err, "");
    }
    size_t at = 0;
    for (const std::string &e : c.expected) {
      std::string want = expand(c, e);
      size_t found = err.find(want, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << want << "\n" << err;
      if (found != std::string::npos)
        at = found + want.size();
    }
  }
}

// --suppress: a suppressed leak is neither listed nor counted.
TEST(CallStacks, SuppressedLeaksAreNeitherListedNorCounted) {
  std::string dir = ma_temp_dir_for_test();
  ma_write_file(dir + "/supp", "# the wrapper's leaks\nleak:kee*\n");
  std::string prog = std::string(MA_STACKS_BIN) + "/leak_wrapper_c";
  ma_child_result r = ma_run_program({ma_tool("tarn-run"), "--fail-on-leaks",
                                      "--suppress", dir + "/supp", "--", prog},
                                     {{"LD_PRELOAD", "\x01unset"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("0            0  total (0 sites)"), std::string::npos)
      << r.err;
  r = ma_run_program({ma_tool("tarn-run"), "--fail-on-leaks", "--", prog},
                     {{"LD_PRELOAD", "\x01unset"}});
  EXPECT_EQ(r.status, 100) << r.err;
}

} // namespace
