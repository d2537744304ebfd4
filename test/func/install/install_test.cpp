// An installed prefix works on its own: consumers build against it through
// the CMake package and through pkg-config, for both builds; tarn-run runs
// from it, from a moved copy and from the unpacked Debian package with the
// build tree's report; the man pages render cleanly and document every
// option the programs list.
#include "ma_test.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace {

const bool ma_lp64 = sizeof(void *) == 8;

ma_child_result run(const std::vector<std::string> &argv,
                    const ma_env &env = {}) {
  return ma_run_program(argv, env);
}

// `cmake --install` of this build into dir/prefix.
std::string install_prefix(const std::string &dir) {
  std::string prefix = dir + "/prefix";
  ma_child_result r =
      run({TARN_CMAKE, "--install", ma_build_dir(), "--prefix", prefix});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return prefix;
}

std::string canonical(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? real : path;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// ---- consumers ------------------------------------------------------------

// The bucket consumer allocates through the library with its own site and
// shows the bucket's counters move; the system consumer queries memory.
const char bucket_consumer[] = R"(#include <tarn.h>
#include <stdio.h>

int main(void) {
  ma_bucket *b = &ma_buckets[8];
  uint32_t allocs = b->allocs, in_use = b->in_use;
  void *p[3];
  for (int i = 0; i < 3; ++i)
    p[i] = MA_malloc(100, __LINE__, "consumer.c", 0);
  MA_free(p[0], __LINE__, "consumer.c");
  printf("debug %d, bucket of %u bytes: %u allocations, %u more live, "
         "overhead %u\n",
         MA_var_debug_get(), b->size, b->allocs - allocs, b->in_use - in_use,
         MA_get_block_overhead());
  return 0;
}
)";

const char system_consumer[] = R"(#include <tarn.h>
#include <stdio.h>

int main(void) {
  void *p = MA_malloc(100, __LINE__, "consumer.c", 0);
  printf("physical %u, free physical %u, block %s\n", Ma_findPhysicalMemory(),
         Ma_findFreePhysicalMemory(), p ? "granted" : "refused");
  MA_free(p, __LINE__, "consumer.c");
  return 0;
}
)";

struct consumer_case {
  const char *build;  // bucket | system
  const char *method; // cmake | pkg-config
};

std::string consumer_lists(const consumer_case &c) {
  std::string head = "cmake_minimum_required(VERSION 3.25)\n"
                     "project(consumer C)\n";
  std::string tail = "add_executable(consumer consumer.c)\n";
  if (std::string(c.method) == "cmake")
    return head + "find_package(Tarn " TARN_PROJECT_VERSION " REQUIRED)\n" +
           tail + "target_link_libraries(consumer PRIVATE Tarn::" + c.build +
           ")\n";
  return head + "find_package(PkgConfig REQUIRED)\n" +
         "pkg_check_modules(TARN REQUIRED IMPORTED_TARGET tarn-" + c.build +
         ")\n" + tail +
         "target_link_libraries(consumer PRIVATE PkgConfig::TARN)\n";
}

// Configures and builds the consumer with this build's compiler and flags
// (-m32 on i386); returns the program's path.
std::string build_consumer(const consumer_case &c, const std::string &prefix,
                           const std::string &dir) {
  std::string src = dir + "/consumer", bin = dir + "/consumer-build";
  mkdir(src.c_str(), 0755);
  ma_write_file(src + "/CMakeLists.txt", consumer_lists(c));
  ma_write_file(src + "/consumer.c", std::string(c.build) == "bucket"
                                         ? bucket_consumer
                                         : system_consumer);
  ma_env env = {{"PKG_CONFIG_PATH", prefix + "/lib/pkgconfig"},
                {"CMAKE_PREFIX_PATH", "\x01unset"}};
  ma_child_result conf = run({TARN_CMAKE, "-G", "Ninja", "-S", src, "-B", bin,
                              "-DCMAKE_PREFIX_PATH=" + prefix,
                              "-DCMAKE_C_COMPILER=" TARN_C_COMPILER,
                              "-DCMAKE_C_FLAGS=" TARN_C_FLAGS,
                              "-DCMAKE_EXE_LINKER_FLAGS=" TARN_LINK_FLAGS},
                             env);
  EXPECT_EQ(conf.status, 0) << conf.out << conf.err;
  ma_child_result b = run({TARN_CMAKE, "--build", bin}, env);
  EXPECT_EQ(b.status, 0) << b.out << b.err;
  return bin + "/consumer";
}

class Consumer : public testing::TestWithParam<consumer_case> {};

TEST_P(Consumer, BuildsAgainstThePrefixAndRuns) {
  const consumer_case &c = GetParam();
  std::string dir = ma_temp_dir_for_test();
  std::string prefix = install_prefix(dir);
  std::string program = build_consumer(c, prefix, dir);
  ASSERT_TRUE(exists(program));
  // It loads its build from the prefix, by the folder it was linked from.
  ma_child_result maps = run({"ldd", program});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      maps.out, m, std::regex("libTarn\\.so\\." TARN_SOVERSION " => (\\S+)")))
      << maps.out;
  EXPECT_EQ(canonical(m[1]), canonical(prefix + "/lib/tarn/" + c.build +
                                       "/libTarn.so." TARN_SOVERSION));
  if (std::string(c.build) == "bucket") {
    // Engaged by the installed tarn-run, in debug mode: the 100-byte
    // requests come from the 128-byte bucket, with the debug overhead.
    ma_child_result r =
        run({prefix + "/bin/tarn-run", "--debug", "1", "--", program},
            {{"LD_PRELOAD", "\x01unset"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("debug 1, bucket of 128 bytes: 3 allocations, "
                                 "2 more live, overhead ") +
                         (ma_lp64 ? "104" : "56") + "\n");
  } else {
    ma_child_result r = run({program}, {{"ORVANE_FIGURES", dir + "/figures"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", block granted\n"), std::string::npos) << r.out;
    ma_write_file(dir + "/figures",
                  "totalPhysicalMemory 2048\navailPhysicalMemory 1024\n");
    r = run({program}, {{"ORVANE_FIGURES", dir + "/figures"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "physical 2097152, free physical 1048576, block granted\n");
  }
}

INSTANTIATE_TEST_SUITE_P(BothBuildsBothWays, Consumer,
                         testing::Values(consumer_case{"bucket", "cmake"},
                                         consumer_case{"bucket", "pkg-config"},
                                         consumer_case{"system", "cmake"},
                                         consumer_case{"system", "pkg-config"}),
                         [](const testing::TestParamInfo<consumer_case> &i) {
                           return std::string(i.param.build) + "_" +
                                  (std::string(i.param.method) == "cmake"
                                       ? "cmake"
                                       : "pkgconfig");
                         });

// ---- tarn-run from an installed prefix -------------------------------------

// The demo with leaks whose sites are its own, under --debug 1 --leaks.
ma_child_result leak_run(const std::string &tarn_run) {
  return run({tarn_run, "--debug", "1", "--leaks", "--", TARN_DEMO, "--leak",
              "--sites"},
             {{"LD_PRELOAD", "\x01unset"}, {"PATH", "/usr/bin:/bin"}});
}

void expect_same_run(const ma_child_result &got, const ma_child_result &want,
                     const std::string &where) {
  EXPECT_EQ(got.status, want.status) << where;
  EXPECT_EQ(got.out, want.out) << where;
  EXPECT_EQ(got.err, want.err) << where;
}

TEST(InstalledTarnRun, InstalledAndMovedPrefixGiveTheBuildTreesReport) {
  ma_child_result tree = leak_run(ma_tool("tarn-run"));
  ASSERT_EQ(tree.status, 0) << tree.err;
  ASSERT_NE(tree.err.find("tarn_demo.cpp:"), std::string::npos) << tree.err;
  std::string dir = ma_temp_dir_for_test();
  std::string prefix = install_prefix(dir);
  expect_same_run(leak_run(prefix + "/bin/tarn-run"), tree, "installed");
  // Moved whole: nothing it needs may still be looked for at the old place.
  std::string moved = dir + "/elsewhere/moved";
  mkdir((dir + "/elsewhere").c_str(), 0755);
  ASSERT_EQ(rename(prefix.c_str(), moved.c_str()), 0);
  expect_same_run(leak_run(moved + "/bin/tarn-run"), tree, "moved");
  // And it preloads the moved prefix's libraries.
  ma_child_result env = run({moved + "/bin/tarn-run", "--", "/usr/bin/env"},
                            {{"LD_PRELOAD", "\x01unset"}});
  EXPECT_NE(env.out.find("LD_PRELOAD=" + moved +
                         "/lib/libkyMSVCRTMem.so:" + moved +
                         "/lib/tarn/bucket/libTarn.so." + TARN_PROJECT_VERSION +
                         ":" + moved + "/lib/libtarn_glue.so\n"),
            std::string::npos)
      << env.out;
}

TEST(InstalledTarnRun, VersionsComeFromTheProject) {
  std::string dir = ma_temp_dir_for_test();
  std::string prefix = install_prefix(dir);
  for (const char *tool : {"tarn-run", "ma_sift"}) {
    ma_child_result r = run({prefix + "/bin/" + tool, "--version"});
    EXPECT_EQ(r.status, 0) << tool;
    EXPECT_EQ(r.out,
              std::string(tool) + " (libTarn) " TARN_PROJECT_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  // The sonames are derived from the same version.
  for (const char *lib : {"/lib/tarn/bucket/libTarn.so",
                          "/lib/tarn/system/libTarn.so", "/lib/libOrvane.so"}) {
    std::string name = std::string(lib).substr(std::string(lib).rfind('/') + 1);
    ma_child_result r =
        run({"readelf", "-d", prefix + lib + "." + TARN_PROJECT_VERSION});
    EXPECT_NE(r.out.find("Library soname: [" + name + "." TARN_SOVERSION "]"),
              std::string::npos)
        << lib << r.out;
  }
}

// ---- the Debian package
// ------------------------------------------------------

std::string field(const std::string &deb, const char *name) {
  ma_child_result r = run({"dpkg-deb", "-f", deb, name});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(DebianPackage, ContentsFieldsAndARunFromTheUnpackedTree) {
  std::string dir = ma_temp_dir_for_test();
  ma_child_result pack =
      run({TARN_CPACK, "-G", "DEB", "--config",
           ma_build_dir() + "/CPackConfig.cmake", "-B", dir + "/out"});
  ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
  std::string arch = ma_lp64 ? "amd64" : "i386";
  std::string deb = dir + "/out/tarn_" TARN_PROJECT_VERSION "_" + arch + ".deb";
  ASSERT_TRUE(exists(deb)) << pack.out;

  EXPECT_EQ(field(deb, "Package"), "tarn\n");
  EXPECT_EQ(field(deb, "Version"), TARN_PROJECT_VERSION "\n");
  EXPECT_EQ(field(deb, "Architecture"), arch + "\n");
  EXPECT_NE(field(deb, "Maintainer"), "\n");
  // Derived from what the programs and libraries link: the C library at
  // least, with a version.
  std::string depends = field(deb, "Depends");
  EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )libc6[^,]* \\(>= ")))
      << depends;

  ma_child_result list = run({"dpkg-deb", "-c", deb});
  ASSERT_EQ(list.status, 0) << list.err;
  std::set<std::string> files;
  for (const std::string &line : ma_lines(list.out)) {
    std::string path = line.substr(line.find("./"));
    path = path.substr(0, path.find(" -> "));
    files.insert(path);
    EXPECT_EQ(path.rfind("./usr/", 0) == 0 || path == "./", true) << path;
  }
  const std::string so = ".so." TARN_PROJECT_VERSION;
  for (const std::string &want :
       {std::string("./usr/bin/tarn-run"), std::string("./usr/bin/ma_sift"),
        "./usr/lib/tarn/bucket/libTarn" + so,
        "./usr/lib/tarn/system/libTarn" + so, "./usr/lib/libOrvane" + so,
        std::string("./usr/lib/libkyMSVCRTMem.so"),
        std::string("./usr/lib/libtarn_glue.so"),
        std::string("./usr/include/tarn.h"),
        std::string("./usr/lib/cmake/Tarn/TarnConfig.cmake"),
        std::string("./usr/lib/pkgconfig/tarn-bucket.pc"),
        std::string("./usr/lib/pkgconfig/tarn-system.pc"),
        std::string("./usr/share/man/man1/tarn-run.1.gz"),
        std::string("./usr/share/man/man1/ma_sift.1.gz"),
        std::string("./usr/share/man/man3/tarn.3.gz")})
    EXPECT_EQ(files.count(want), 1u) << want;

  std::string root = dir + "/root";
  ma_child_result x = run({"dpkg-deb", "-x", deb, root});
  ASSERT_EQ(x.status, 0) << x.err;
  ma_child_result tree = leak_run(ma_tool("tarn-run"));
  expect_same_run(leak_run(root + "/usr/bin/tarn-run"), tree, "unpacked");
}

// ---- man pages
// -----------------------------------------------------------------

struct page_case {
  const char *page; // installed path below share/man
  const char *tool; // its program, or null
};
const page_case pages[] = {{"man1/tarn-run.1.gz", "tarn-run"},
                           {"man1/ma_sift.1.gz", "ma_sift"},
                           {"man3/tarn.3.gz", nullptr}};

// man -l as a user runs it, with every groff warning on (groff -ww). To
// look for names, without hyphenation or justification.
ma_child_result render(const std::string &path, bool plain = false) {
  std::vector<std::string> argv = {"man", "--warnings=w", "-l", path};
  if (plain)
    argv.insert(argv.begin() + 1, {"--nh", "--nj"});
  return run(argv, {{"MANWIDTH", "80"},
                    {"LC_ALL", "C.UTF-8"},
                    {"MANPAGER", "cat"},
                    {"PAGER", "cat"},
                    {"MAN_KEEP_FORMATTING", "\x01unset"}});
}

// The options a program's --help lists: each line's leading "--name"s.
std::vector<std::string> help_options(const std::string &tool) {
  ma_child_result r = run({ma_tool(tool), "--help"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> names;
  std::regex option("^ {2,}(--?[a-z][-a-z]*)");
  for (const std::string &line : ma_lines(r.out)) {
    std::smatch m;
    if (std::regex_search(line, m, option))
      names.push_back(m[1]);
  }
  return names;
}

TEST(ManPages, RenderWithoutWarnings) {
  std::string dir = ma_temp_dir_for_test();
  std::string prefix = install_prefix(dir);
  for (const page_case &p : pages) {
    ma_child_result r = render(prefix + "/share/man/" + p.page);
    EXPECT_EQ(r.status, 0) << p.page;
    EXPECT_EQ(r.err, "") << p.page;
    EXPECT_NE(r.out.find("NAME\n"), std::string::npos) << p.page;
    EXPECT_NE(r.out.find("libTarn " TARN_PROJECT_VERSION), std::string::npos)
        << p.page;
  }
}

// A new option of a program's --help needs its entry in the program's page
// (docs/man/<program>.1.scd, section OPTIONS), and an entry whose option is
// gone from --help must go.
TEST(ManPages, EveryOptionOfTheHelpHasItsEntry) {
  std::string dir = ma_temp_dir_for_test();
  std::string prefix = install_prefix(dir);
  for (const page_case &p : pages) {
    if (!p.tool)
      continue;
    std::string text = render(prefix + "/share/man/" + p.page, true).out;
    size_t from = text.find("\nOPTIONS\n");
    ASSERT_NE(from, std::string::npos) << p.page;
    std::string rest = text.substr(from + 8); // from the heading's line end
    std::smatch m;
    std::string options =
        std::regex_search(rest, m, std::regex("\n[A-Z][A-Z ]+\n"))
            ? rest.substr(0, m.position(0))
            : rest;
    // An entry's first line: the option (", -x" may follow), then its value.
    std::set<std::string> entries;
    std::regex entry("\n {7}(--?[a-z][-a-z]*)");
    for (auto it = std::sregex_iterator(options.begin(), options.end(), entry);
         it != std::sregex_iterator(); ++it)
      entries.insert((*it)[1]);
    std::vector<std::string> names = help_options(p.tool);
    EXPECT_GE(names.size(), 3u) << p.tool;
    for (const std::string &name : names)
      EXPECT_EQ(entries.count(name), 1u)
          << p.tool << " --help lists " << name
          << ", but its man page has no entry for it: add one to docs/man/"
          << p.tool << ".1.scd under OPTIONS";
    for (const std::string &name : entries)
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
          << "the man page of " << p.tool << " has an entry for " << name
          << ", which its --help does not list";
  }
}

// The C interface's page names every exported entry point of both builds.
TEST(ManPages, TheInterfacePageNamesEveryExport) {
  std::string dir = ma_temp_dir_for_test();
  std::string prefix = install_prefix(dir);
  std::string text = render(prefix + "/share/man/man3/tarn.3.gz", true).out;
  for (const char *build : {"bucket", "system"}) {
    std::string map = ma_read_file(ma_source_dir() + "/Base/Memory/" + build +
                                   "/libTarn.map");
    std::string global = map.substr(map.find("global:"));
    global = global.substr(7, global.find("local:") - 7);
    std::regex name("[A-Za-z_][A-Za-z_0-9]*");
    for (auto it = std::sregex_iterator(global.begin(), global.end(), name);
         it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(
          std::regex_search(text, std::regex("\\b" + it->str() + "\\b")))
          << build << " exports " << it->str()
          << ", which docs/man/tarn.3.scd does not name";
  }
}

} // namespace
