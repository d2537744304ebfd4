// Real programs that nobody here wrote, each run without tarn-run and then
// under it in three modes: plain, debug level 1 with --stomp, and level 2
// with both check modes 3. Standard output, standard error and the exit
// status must be the same as without tarn-run (the library's messages go to
// the --output file); at the debug levels that file must hold the
// statistics table and a finished leak report, and no damage report; in
// debug mode the leak report's and the trace's sites and stacks must be the
// programs' own.
#include "ma_test.h"
#include "program_sites.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// What the debugging layer says when it finds a damaged or misused block.
const char *const damage_words[] = {
    "Trailer damage",      "Header damage",  "Bad magic number",
    "Free block reused",   "Freeing",        "Magic number",
    "Memory check failed", "Error at record"};

const char *const stats_header =
    "Bucket Allocs  Frees MaxAll MaxFree TotalAllocated Average    Size";

std::string here(const std::string &name) {
  return ma_source_dir() + "/test/func/real_programs/" + name;
}

// The program on PATH, or "" when it is not installed.
std::string find_program(const std::string &name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0 ? name : "";
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos)
      end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    at = end + 1;
  }
  return "";
}

// Why the program cannot be tested here, or "". tarn-run's preload engages
// only programs of this build's word size (a script is taken to run a
// native interpreter).
std::string cannot_test(const std::string &name, const std::string &program) {
  if (program.empty())
    return name + " is not installed";
  char head[5] = {};
  FILE *f = fopen(program.c_str(), "rb");
  size_t got = f ? fread(head, 1, sizeof head, f) : 0;
  if (f)
    fclose(f);
  bool elf = got == sizeof head && head[0] == 0x7f && head[1] == 'E' &&
             head[2] == 'L' && head[3] == 'F';
  bool wide = elf ? head[4] == 2 : true;
  if (wide != (sizeof(void *) == 8))
    return program + " is not a program of this build's word size";
  return "";
}

struct ma_mode {
  std::string name;
  bool debug;
  bool walks; // the scatter's heap walks report "MA_CHECK OK"
  bool sites; // the leak report's sites are checked (a scenario's `sites`)
  std::vector<std::string> options;
};

std::vector<ma_mode> modes(const std::string &scatter) {
  return {{"plain", false, false, false, {}},
          {"debug 1 --stomp",
           true,
           false,
           true,
           {"--debug", "1", "--stomp", "--stats", "--leaks"}},
          {"level 2 checks",
           true,
           true,
           false,
           {"--debug", "2", "--check-alloc", "3", "--check-free", "3",
            "--scatter", scatter, "--verbose", "--stats", "--leaks"}}};
}

struct ma_step {
  std::vector<std::string> argv;
  std::string input = {};
};

struct ma_scenario {
  std::string dir; // every step runs here
  ma_env env;
  std::vector<ma_step> steps;
  std::string scatter; // for level 2: a heap walk at every N-th check
  std::function<void()> reset = [] {}; // before each round of the steps
  // The program asks for blocks no system gives (its own tests of a
  // refusal): each refusal's one-line report is expected then.
  bool refusals = false;
  // The program whose sites the debug run's leak report must name.
  std::optional<ma_program_sites> sites = {};
};

// A fresh folder with HOME and TMPDIR of its own (the leak report leaves its
// temporary file behind), removed again when the test passed.
struct ma_work {
  std::string dir = ma_temp_dir_for_test();
  ma_work() {
    fs::create_directories(dir + "/tmp");
    fs::create_directories(dir + "/messages");
  }
  ~ma_work() {
    if (!::testing::Test::HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
  ma_env env(ma_env extra = {}) const {
    ma_env e; // the library's variables are cleared in every child
    e.push_back({"LD_PRELOAD", "\x01unset"});
    e.push_back({"HOME", dir});
    e.push_back({"TMPDIR", dir + "/tmp"});
    e.push_back({"LC_ALL", "C"});
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
};

ma_child_result run_in(const std::string &dir,
                       const std::vector<std::string> &argv, const ma_env &env,
                       const std::string &input) {
  char saved[PATH_MAX];
  if (!getcwd(saved, sizeof saved) || chdir(dir.c_str()) != 0)
    abort();
  ma_child_result r = ma_run_program(argv, env, input);
  if (chdir(saved) != 0)
    abort();
  return r;
}

std::string shown(const std::vector<std::string> &argv) {
  std::string s;
  for (const std::string &a : argv)
    s += (s.empty() ? "" : " ") + a;
  return s;
}

// Names the first line that differs: the outputs run to thousands of lines.
void expect_same_text(const char *what, const std::string &got,
                      const std::string &want) {
  if (got == want)
    return;
  std::vector<std::string> g = ma_lines(got), w = ma_lines(want);
  size_t i = 0;
  while (i < g.size() && i < w.size() && g[i] == w[i])
    ++i;
  ADD_FAILURE() << what << " differs from the run without tarn-run ("
                << got.size() << " bytes, not " << want.size() << ") at line "
                << i + 1
                << ":\n  under tarn-run: " << (i < g.size() ? g[i] : "(end)")
                << "\n  without:        " << (i < w.size() ? w[i] : "(end)");
}

// The --output file. A plain run reports nothing (but the refusals of a
// program that asks for what no system gives, when expected). At the debug
// levels the statistics table comes once (children stay quiet), first, and the
// leak report ends the file; between them at most the line of the blocks above
// the largest bucket. The heap walks' lines (asked for with --verbose) are
// set aside.
void expect_messages(const std::string &text, bool debug, bool refusals) {
  std::vector<std::string> lines;
  for (const std::string &l : ma_lines(text)) {
    bool refusal = l == "ERROR: Internal memory allocation error." ||
                   (l.rfind("Bucket request of ", 0) == 0 &&
                    l.find(" too large! in ") != std::string::npos);
    EXPECT_TRUE(refusals || !refusal) << l;
    if (l.rfind("MA_CHECK OK in ", 0) != 0 && !refusal)
      lines.push_back(l);
  }
  if (!debug) {
    EXPECT_TRUE(lines.empty()) << text.substr(0, 2000);
    return;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], stats_header) << "the library said more than asked";
  for (size_t i = 54; i < lines.size() && lines[i] != "Leak Report {"; ++i)
    EXPECT_TRUE(i == 54 && lines[i].rfind("Above the largest bucket: ", 0) == 0)
        << "line " << i + 1 << ": " << lines[i];
  size_t headers = 0, reports = 0, header_at = 0, report_at = 0;
  bool total = false, efficiency = false, tally = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    for (const char *word : damage_words)
      EXPECT_EQ(l.find(word), std::string::npos)
          << "line " << i + 1 << ": " << l;
    if (l == stats_header)
      ++headers, header_at = i;
    if (l == "Leak Report {")
      ++reports, report_at = i;
    total |= headers && !reports && l.rfind("Tot ", 0) == 0;
    efficiency |= headers && !reports && l.rfind("Memory efficiency ", 0) == 0;
    tally |= reports && l.find(" total (") != std::string::npos;
  }
  EXPECT_EQ(headers, 1u);
  EXPECT_TRUE(total && efficiency) << "the statistics table is cut short";
  EXPECT_EQ(reports, 1u);
  EXPECT_LT(header_at, report_at);
  EXPECT_TRUE(tally) << "the leak report has no tally";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "}") << "the leak report did not finish";
}

// The temporary listings the leak reports were made from (left in TMPDIR).
std::vector<std::string> leak_listings(const std::string &tmp) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const fs::directory_entry &e : fs::directory_iterator(tmp, ec))
    if (e.path().filename().string().rfind("leaktest", 0) == 0)
      found.push_back(e.path().string());
  return found;
}

std::string tmp_dir_of(const ma_env &env) {
  for (const auto &[name, value] : env)
    if (name == "TMPDIR")
      return value;
  return "";
}

// The leak report of a debug run names the program's own sites, and
// ma_sift's JSON of the listing it was made from carries the same rows with
// the same stacks.
void expect_leak_sites(const std::string &messages, const std::string &tmp,
                       const ma_program_sites &program) {
  std::vector<ma_site_row> rows = ma_leak_report_rows(messages);
  ma_expect_program_sites("the leak report", rows, program, true);
  std::vector<std::string> listings = leak_listings(tmp);
  ASSERT_EQ(listings.size(), 1u) << "the leak report's listing in " << tmp;
  ma_child_result json =
      ma_run_program({ma_tool("ma_sift"), "--json", listings[0]});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<ma_site_row> from_json = ma_json_rows(json.out);
  EXPECT_EQ(from_json.size(), rows.size()) << "sites in the JSON report";
  for (size_t i = 0; i < rows.size() && i < from_json.size(); ++i)
    if (!(from_json[i] == rows[i])) {
      ADD_FAILURE() << "JSON site " << i + 1
                    << " differs from the text's: " << from_json[i].file << ":"
                    << from_json[i].line << ", " << from_json[i].frames.size()
                    << " frames, not " << rows[i].file << ":" << rows[i].line
                    << ", " << rows[i].frames.size();
      break;
    }
  fs::remove(listings[0]);
}

void expect_as_without_tarn_run(const ma_scenario &s) {
  std::vector<ma_child_result> base;
  s.reset();
  for (const ma_step &step : s.steps) {
    base.push_back(run_in(s.dir, step.argv, s.env, step.input));
    ASSERT_EQ(base.back().status, 0)
        << "without tarn-run: " << shown(step.argv) << "\n"
        << base.back().err;
  }
  int round = 0;
  for (const ma_mode &m : modes(s.scatter)) {
    s.reset();
    ++round;
    size_t walks = 0;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const ma_step &step = s.steps[i];
      SCOPED_TRACE(m.name + ": " + shown(step.argv));
      std::string messages = s.dir + "/messages/" + std::to_string(round) +
                             "-" + std::to_string(i);
      std::vector<std::string> argv{ma_tool("tarn-run")};
      argv.insert(argv.end(), m.options.begin(), m.options.end());
      argv.insert(argv.end(), {"--output", messages, "--"});
      argv.insert(argv.end(), step.argv.begin(), step.argv.end());
      bool sites = m.sites && s.sites;
      std::string tmp = tmp_dir_of(s.env);
      if (sites)
        for (const std::string &old : leak_listings(tmp))
          fs::remove(old);
      ma_child_result r = run_in(s.dir, argv, s.env, step.input);
      EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
      EXPECT_EQ(r.status, base[i].status) << r.err;
      expect_same_text("standard output", r.out, base[i].out);
      expect_same_text("standard error", r.err, base[i].err);
      std::string text = ma_read_file(messages);
      expect_messages(text, m.debug, s.refusals);
      if (sites)
        expect_leak_sites(text, tmp, *s.sites);
      for (const std::string &l : ma_lines(text))
        walks += l.rfind("MA_CHECK OK in ", 0) == 0;
    }
    // The scatter keeps level 2 quick, but not so rare that no walk is made.
    if (m.walks) {
      EXPECT_GT(walks, 0u) << m.name << ": no heap walk was made";
    }
  }
}

// Python with every object through malloc, so the runtime's own small-block
// allocator is out of the way.
std::string python_program() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3"
                                               : find_program("python3");
}
const ma_env python_env = {{"PYTHONMALLOC", "malloc"},
                           {"PYTHONDONTWRITEBYTECODE", "1"},
                           {"PYTHONHASHSEED", "0"}};

// Debian's python3, sqlite3 and perl carry no DWARF information, and
// separate debug files are not read: their sites are module+0xoffset and
// their frames are named from the modules' symbol tables (a static
// function's as ??). A build with DWARF gives file:line; both pass.
const ma_program_sites python_sites = {{"python3", "libpython3", ".cpython-3"},
                                       {"_PyEval_EvalFrameDefault",
                                        "PyType_Ready", "PyModule_ExecDef",
                                        "Py_BytesMain"}};
const ma_program_sites perl_sites = {
    {"perl"},
    {"perl_run", "perl_parse", "Perl_runops_standard", "Perl_safesysmalloc"}};
// The shell frees all it holds: an empty leak report, sites in the trace.
const ma_program_sites sqlite_sites = {{"sqlite3"}, {}, false};

// A few modules of Python's own test package (libpython3.11-testsuite).
TEST(RealPrograms, PythonStandardTests) {
  std::string python = python_program();
  if (std::string why = cannot_test("python3", python); !why.empty())
    GTEST_SKIP() << why;
  ma_work work;
  ma_env env = work.env(python_env);
  if (ma_run_program({python, "-c", "import test.support, test.test_json"}, env)
          .status != 0)
    GTEST_SKIP() << "Python's test package is not installed";
  ma_scenario s{work.dir,
                env,
                {{{python, here("python_stdlib_tests.py"), "test_json",
                   "test_bisect", "test_heapq", "test_collections", "test_re",
                   "test_struct", "test_textwrap", "test_difflib"}}},
                "100000"};
  s.sites = python_sites;
  expect_as_without_tarn_run(s);
}

// Python's io tests, which ask for blocks of SIZE_MAX bytes and go on when
// refused, as a program may under the C heap's contract.
TEST(RealPrograms, PythonTestIo) {
  std::string python = python_program();
  if (std::string why = cannot_test("python3", python); !why.empty())
    GTEST_SKIP() << why;
  ma_work work;
  ma_env env = work.env(python_env);
  if (ma_run_program({python, "-c", "import test.support, test.test_io"}, env)
          .status != 0)
    GTEST_SKIP() << "Python's test package is not installed";
  ma_scenario s{work.dir,
                env,
                {{{python, here("python_stdlib_tests.py"), "test_io"}}},
                "100000"};
  s.refusals = true;
  s.sites = python_sites;
  expect_as_without_tarn_run(s);
}

// A file of `count` lines, line(i) each.
void write_lines(const std::string &path, unsigned count,
                 const std::function<std::string(unsigned)> &line) {
  std::string text;
  for (unsigned i = 0; i < count; ++i)
    text += line(i) + "\n";
  ma_write_file(path, text);
}

// A 400 MB bytearray allocated, filled, read and released, and a larger one
// grown from it: blocks above the largest bucket.
TEST(RealPrograms, PythonLargeBytearray) {
  std::string python = python_program();
  if (std::string why = cannot_test("python3", python); !why.empty())
    GTEST_SKIP() << why;
  ma_work work;
  expect_as_without_tarn_run({work.dir,
                              work.env(python_env),
                              {{{python, "-c",
                                 "b = bytearray(400_000_000)\n"
                                 "print(len(b), b.count(0))\n"
                                 "b[:] = b'\\x07' * len(b)\n"
                                 "print(b.count(7))\n"
                                 "b += bytes(100_000_000)\n"
                                 "print(len(b), b.count(0), b[399_999_999])\n"
                                 "del b\n"}}},
                              "1000"});
}

// GNU sort sizes its buffer from the machine's memory: a block above the
// largest bucket at once. A few hundred thousand lines, in two orders.
TEST(RealPrograms, Sort) {
  std::string sort = find_program("sort");
  if (std::string why = cannot_test("sort", sort); !why.empty())
    GTEST_SKIP() << why;
  ma_work work;
  write_lines(work.dir + "/lines.txt", 300000, [](unsigned i) {
    return std::to_string((i * 2654435761u) % 1000003) + " line " +
           std::to_string(i % 977);
  });
  expect_as_without_tarn_run(
      {work.dir,
       work.env({{"LC_ALL", "C"}}),
       {{{sort, "lines.txt"}}, {{sort, "-n", "-r", "-k", "3", "lines.txt"}}},
       "5"});
}

// xz -9: a match finder of 674 MiB, compress and decompress round trip.
TEST(RealPrograms, XzRoundTrip) {
  std::string xz = find_program("xz");
  if (std::string why = cannot_test("xz", xz); !why.empty())
    GTEST_SKIP() << why;
  ma_work work;
  write_lines(work.dir + "/data", 150000, [](unsigned i) {
    return "record " + std::to_string((i * 40503u) % 65521) + " of " +
           std::to_string(i);
  });
  ma_child_result packed =
      run_in(work.dir, {xz, "-9", "-k", "-f", "data"}, work.env(), "");
  ASSERT_EQ(packed.status, 0) << packed.err;
  expect_as_without_tarn_run(
      {work.dir,
       work.env(),
       {{{xz, "-9", "-c", "data"}}, {{xz, "-d", "-c", "data.xz"}}},
       "5"});
}

// A script of our own: the same run where the test package is missing.
TEST(RealPrograms, PythonScript) {
  std::string python = python_program();
  if (std::string why = cannot_test("python3", python); !why.empty())
    GTEST_SKIP() << why;
  ma_work work;
  ma_scenario s{work.dir,
                work.env(python_env),
                {{{python, here("python_workload.py")}}},
                "50000"};
  s.sites = python_sites;
  expect_as_without_tarn_run(s);
}

// 20,000 single-row inserts into a database file, two index builds, updates
// and deletes one by one and in bulk, VACUUM and integrity checks.
TEST(RealPrograms, Sqlite) {
  std::string sqlite = find_program("sqlite3"), awk = find_program("awk");
  if (std::string why = cannot_test("sqlite3", sqlite); !why.empty())
    GTEST_SKIP() << why;
  if (awk.empty())
    GTEST_SKIP() << "awk is not installed";
  ma_work work;
  ma_child_result script = ma_run_program(
      {awk, "-v", "rows=20000", "-f", here("sqlite_workload.awk")});
  ASSERT_EQ(script.status, 0) << script.err;
  std::string db = work.dir + "/items.db";
  expect_as_without_tarn_run(
      {work.dir, work.env(), {{{sqlite, db}, script.out}}, "10000", [db] {
         fs::remove(db);
         fs::remove(db + "-journal");
       }});
}

// A repository of 60 commits on two branches with a merge, made without
// tarn-run; then a clone through the pack protocol, the history, a garbage
// collection and a full check of the clone.
TEST(RealPrograms, Git) {
  std::string git = find_program("git"), sh = find_program("sh");
  if (std::string why = cannot_test("git", git); !why.empty())
    GTEST_SKIP() << why;
  ma_work work;
  ma_env env = work.env({{"GIT_CONFIG_NOSYSTEM", "1"},
                         {"GIT_AUTHOR_NAME", "A. Author"},
                         {"GIT_AUTHOR_EMAIL", "author@example.org"},
                         {"GIT_AUTHOR_DATE", "2020-01-01T00:00:00Z"},
                         {"GIT_COMMITTER_NAME", "C. Committer"},
                         {"GIT_COMMITTER_EMAIL", "committer@example.org"},
                         {"GIT_COMMITTER_DATE", "2020-01-01T00:00:00Z"}});
  ma_child_result made = run_in(work.dir, {sh, "-ec", R"(
git init -q src
cd src
git symbolic-ref HEAD refs/heads/main
i=1
while [ $i -le 60 ]; do
  if [ $i -gt 30 ] && [ $i -le 45 ]; then
    seq $i $((i * 37)) > "side$((i % 3)).txt"
  else
    seq $i $((i * 37)) > "f$((i % 7)).txt"
    echo "line $i" >> notes.txt
  fi
  git add -A
  git commit -q -m "change $i"
  if [ $i = 30 ]; then git tag v1; git checkout -q -b side; fi
  if [ $i = 45 ]; then git checkout -q main; fi
  i=$((i + 1))
done
git merge -q --no-ff -m "merge side" side
)"},
                                env, "");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::string clone = work.dir + "/clone";
  expect_as_without_tarn_run(
      {work.dir,
       env,
       {{{git, "clone", "-q", "file://" + work.dir + "/src", clone}},
        {{git, "-C", clone, "log", "--all", "--graph", "--stat", "-p"}},
        {{git, "-C", clone, "gc", "-q"}},
        {{git, "-C", clone, "fsck", "--full", "--strict"}},
        {{git, "-C", clone, "cat-file", "--batch-all-objects",
          "--batch-check"}}},
       "10000",
       [clone] { fs::remove_all(clone); }});
}

// A project of two source files configured and built; the compilers run
// engaged as the build tool's children. Then the program it made.
TEST(RealPrograms, Cmake) {
  std::string cmake = find_program("cmake");
  if (std::string why = cannot_test("cmake", cmake); !why.empty())
    GTEST_SKIP() << why;
  if (find_program("cc").empty() || find_program("c++").empty())
    GTEST_SKIP() << "no C or C++ compiler";
  std::string generator = !find_program("ninja").empty()  ? "Ninja"
                          : !find_program("make").empty() ? "Unix Makefiles"
                                                          : "";
  if (generator.empty())
    GTEST_SKIP() << "neither ninja nor make is installed";
  ma_work work;
  std::string build = work.dir + "/build", text;
  for (int i = 0; i < 2000; ++i)
    text += "line " + std::to_string(i % 700) + " of some words\n";
  expect_as_without_tarn_run(
      {work.dir,
       work.env(),
       {{{cmake, "-S", here("cmake_project"), "-B", build, "-G", generator}},
        {{cmake, "--build", build, "-j", "1"}},
        {{build + "/count_words"}, text}},
       "10000",
       [build] { fs::remove_all(build); }});
}

// Hashes, regular expressions and sorting.
TEST(RealPrograms, Perl) {
  std::string perl = find_program("perl");
  if (std::string why = cannot_test("perl", perl); !why.empty())
    GTEST_SKIP() << why;
  ma_work work;
  ma_scenario s{work.dir,
                work.env(),
                {{{perl, here("perl_workload.pl"), "20000"}}},
                "50000"};
  s.sites = perl_sites;
  expect_as_without_tarn_run(s);
}

// A short run of each program without tarn-run and one traced in debug mode
// (the trace is $HOME/trace): the same output and status, and the trace's
// alloc lines, as well as the leak report, at the program's own sites. The
// trace is the only report of sqlite3's sites; the long runs above stay
// untraced, since their traces run to gigabytes.
TEST(RealPrograms, TracedSitesAreTheProgramsOwn) {
  std::string python = python_program(), sqlite = find_program("sqlite3"),
              perl = find_program("perl"), awk = find_program("awk");
  struct ma_traced {
    std::string name, program;
    std::vector<std::string> args;
    ma_env env;
    ma_program_sites sites;
  };
  const ma_traced cases[] = {
      {"python3",
       python,
       {"-c", "import collections, json, re\n"
              "d = {str(i): [i] * (i % 7) for i in range(5000)}\n"
              "t = json.dumps(d)\n"
              "print(len(t), collections.Counter(re.findall('[0-9]+', t))"
              ".most_common(3))\n"},
       python_env,
       python_sites},
      {"sqlite3", sqlite, {"items.db"}, {}, sqlite_sites},
      {"perl", perl, {here("perl_workload.pl"), "2000"}, {}, perl_sites}};
  int tested = 0;
  for (const ma_traced &c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string why = cannot_test(c.name, c.program); !why.empty()) {
      std::printf("skipped: %s\n", why.c_str());
      continue;
    }
    ma_work work;
    ma_env env = work.env(c.env);
    std::string input;
    if (c.name == "sqlite3") {
      if (awk.empty())
        continue;
      ma_child_result script = ma_run_program(
          {awk, "-v", "rows=2000", "-f", here("sqlite_workload.awk")});
      ASSERT_EQ(script.status, 0) << script.err;
      input = script.out;
    }
    std::vector<std::string> argv{c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ma_child_result base = run_in(work.dir, argv, env, input);
    ASSERT_EQ(base.status, 0) << base.err;
    fs::remove(work.dir + "/items.db");
    std::string messages = work.dir + "/messages/traced";
    std::vector<std::string> traced{
        ma_tool("tarn-run"), "--debug", "1",        "--stomp", "--stats",
        "--leaks",           "--trace", "--output", messages,  "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    ma_child_result r = run_in(work.dir, traced, env, input);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, base.status) << r.err;
    expect_same_text("standard output", r.out, base.out);
    expect_same_text("standard error", r.err, base.err);
    std::string text = ma_read_file(messages);
    expect_messages(text, true, false);
    ma_expect_program_sites("the trace",
                            ma_trace_rows(ma_read_file(work.dir + "/trace")),
                            c.sites, false);
    expect_leak_sites(text, work.dir + "/tmp", c.sites);
    ++tested;
  }
  if (tested == 0)
    GTEST_SKIP() << "none of the programs can be tested here";
}

} // namespace
