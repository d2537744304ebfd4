// tarn-run [options] -- program [args]
//
// Runs an unmodified program with the bucket allocator engaged: it preloads
// the hook library, the bucket build of libTarn and the glue library (all
// found relative to this program, so a prefix can be moved), sets the
// library's environment
// variables from the options and execs the program, so the program's exit
// status is its own.
#include "ma_variables.h"
#include "tarn_version.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char ma_usage[] =
    "Usage: tarn-run [options] -- program [args]\n"
    "Runs program with the bucket allocator of libTarn taking over its C "
    "heap.\n"
    "\n"
    "Options (each sets the library variable named; variables already in\n"
    "the environment work as well):\n"
    "  --debug N          debug level (MA_DEBUG)\n"
    "  --trace            trace every allocation and release (MA_TRACE=1);\n"
    "                     the trace file is $HOME/trace\n"
    "  --trace-start      start tracing with --start (MA_TSTART)\n"
    "  --stomp            fill patterns and the reuse test (MA_STOMP)\n"
    "  --check-alloc N    check mode on allocation (MA_ACHECK)\n"
    "  --check-free N     check mode on release (MA_FCHECK)\n"
    "  --scatter N        walk the heap at every N-th check (MA_SCATTER)\n"
    "  --start N          debug level 2 from operation N on (MA_START)\n"
    "  --stop N           report at operation N (MA_STOP)\n"
    "  --trap FILE[:LINE] report allocations from FILE, at LINE\n"
    "                     (MA_FILE, MA_LINE)\n"
    "  --stats            print the statistics table at exit\n"
    "  --leaks[=FILE]     leak report at exit, appended to FILE or with the\n"
    "                     messages (runs ma_sift from tarn-run's folder)\n"
    "  --fail-on-leaks[=N] after the leak report, exit with status 100 when\n"
    "                     more than N blocks (default 0) are leaked; a\n"
    "                     non-zero status of the program's own comes first\n"
    "  --output FILE      write the library's messages to FILE instead of\n"
    "                     standard error\n"
    "  --stack N          in debug mode, record N frames of the program's\n"
    "                     stack for each block (default 8, 0: off)\n"
    "  --suppress FILE    leave the leaks matching FILE's 'leak:PATTERN'\n"
    "                     lines out of the leak report and its count\n"
    "  --exit-on-failure  end the run with status 1 at the first request the\n"
    "                     library cannot meet (MA_EXIT_ON_FAILURE); without\n"
    "                     it the program gets null and ENOMEM, as from malloc\n"
    "  --verbose          also the heap walks' success lines (MA_VERBOSE)\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "An option that needs the debugging layer turns it on at level 1 unless\n"
    "--debug or MA_DEBUG sets a level. The program's child processes run\n"
    "with the allocator too, quietly and without a trace; the program itself\n"
    "(also after it execs another, as wrapper scripts do) ends the run with\n"
    "the library's end-of-run check and the reports asked for.\n";

[[noreturn]] void ma_fail(int status, const std::string &text) {
  fprintf(stderr, "tarn-run: %s\n", text.c_str());
  if (status == 2)
    fprintf(stderr, "Try 'tarn-run --help'.\n");
  exit(status);
}

std::string ma_absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/')
    return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd))
    ma_fail(2,
            "cannot find the current folder: " + std::string(strerror(errno)));
  return std::string(cwd) + "/" + path;
}

bool ma_is_number(const std::string &s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// The folder holding this program, without symbolic links.
std::string ma_own_folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    ma_fail(127, "cannot find its own folder: " + std::string(strerror(errno)));
  buf[n] = '\0';
  std::string self(buf);
  return self.substr(0, self.rfind('/'));
}

std::string ma_library(const std::string &lib, const std::string &rel) {
  std::string path = lib + rel;
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real) || access(real, R_OK) != 0)
    ma_fail(127, "cannot find " + path + ": " + strerror(errno));
  std::string r(real);
  if (r.find_first_of(": ") != std::string::npos)
    ma_fail(127, "cannot preload " + r + ": its path holds ':' or ' '");
  return r;
}

struct ma_options {
  std::vector<std::pair<std::string, std::string>> vars; // MA_ settings
  bool needs_debug = false;
  bool stats = false;
  bool leaks = false;
  std::string leak_file;
  std::string fail_on_leaks; // the number of leaked blocks allowed
  std::string output;        // empty: the messages go to standard error
};

// Options that set one variable: a number, or "1" for a flag. The library's
// variables come from its table; an option whose variable is read only with
// a debug level turns the debugging layer on.
struct ma_setting_option {
  const char *name, *var;
  bool number;
};
constexpr ma_setting_option ma_setting_options[] = {
    {"--debug", "MA_DEBUG", true},
    {"--trace", "MA_TRACE", false},
    {"--trace-start", "MA_TSTART", false},
    {"--stomp", "MA_STOMP", false},
    {"--check-alloc", "MA_ACHECK", true},
    {"--check-free", "MA_FCHECK", true},
    {"--scatter", "MA_SCATTER", true},
    {"--start", "MA_START", true},
    {"--stop", "MA_STOP", true},
    {"--stack", "TARN_RUN_STACK", true},
    {"--exit-on-failure", "MA_EXIT_ON_FAILURE", false},
    {"--verbose", "MA_VERBOSE", false},
};

constexpr bool ma_needs_debug(const char *var) {
  const ma_variable *v = ma_variable_named(var);
  return v && v->debug_only;
}

// Every MA_ name an option sets is one of the library's, and the help text
// names it; the help text names no variable the library does not read.
constexpr bool ma_options_match_table() {
  std::string_view usage = ma_usage;
  for (const ma_setting_option &so : ma_setting_options) {
    std::string_view var = so.var;
    if (var.starts_with("MA_") &&
        (!ma_variable_named(var) || usage.find(var) == usage.npos))
      return false;
  }
  for (size_t at = usage.find("MA_"); at != usage.npos;
       at = usage.find("MA_", at + 1)) {
    size_t end = usage.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_", at);
    if (!ma_variable_named(usage.substr(at, end - at)))
      return false;
  }
  return true;
}
static_assert(ma_options_match_table());

// Splits "--name=value" and takes the value from the next argument for
// options that need one. Returns the index of the program.
int ma_parse(int argc, char **argv, ma_options &o) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-')
      break; // the program
    std::string name = arg, value;
    bool has_value = false;
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    auto need = [&]() {
      if (!has_value) {
        if (i + 1 >= argc)
          ma_fail(2, "option '" + name + "' needs a value");
        value = argv[++i];
      }
    };
    auto number = [&](const char *var) {
      need();
      if (!ma_is_number(value))
        ma_fail(2, "option '" + name + "' needs a number, not '" + value + "'");
      o.vars.push_back({var, value});
    };
    auto flag = [&]() {
      if (has_value)
        ma_fail(2, "option '" + name + "' takes no value");
    };
    const ma_setting_option *setting = nullptr;
    for (const ma_setting_option &so : ma_setting_options)
      if (name == so.name)
        setting = &so;
    if (setting) {
      if (setting->number) {
        number(setting->var);
      } else {
        flag();
        o.vars.push_back({setting->var, "1"});
      }
      o.needs_debug |= ma_needs_debug(setting->var);
    } else if (name == "--help" || name == "-h") {
      flag();
      fputs(ma_usage, stdout);
      exit(0);
    } else if (name == "--version") {
      flag();
      fputs("tarn-run (libTarn) " TARN_VERSION "\n", stdout);
      exit(0);
    } else if (name == "--trap") {
      need();
      size_t colon = value.rfind(':');
      if (value.empty() || colon == 0)
        ma_fail(2, "option '--trap' needs FILE[:LINE], not '" + value + "'");
      if (colon != std::string::npos && ma_is_number(value.substr(colon + 1))) {
        o.vars.push_back({ma_variable_name("MA_FILE"), value.substr(0, colon)});
        o.vars.push_back(
            {ma_variable_name("MA_LINE"), value.substr(colon + 1)});
      } else {
        o.vars.push_back({ma_variable_name("MA_FILE"), value});
      }
      o.needs_debug = true;
    } else if (name == "--stats") {
      flag();
      o.stats = o.needs_debug = true;
    } else if (name == "--leaks") {
      o.leaks = o.needs_debug = true;
      if (has_value) {
        if (value.empty())
          ma_fail(2, "option '--leaks=' needs a file name");
        o.leak_file = ma_absolute(value);
      }
    } else if (name == "--fail-on-leaks") {
      if (has_value && !ma_is_number(value))
        ma_fail(2,
                "option '--fail-on-leaks' needs a number, not '" + value + "'");
      o.fail_on_leaks = has_value ? value : "0";
      o.leaks = o.needs_debug = true;
    } else if (name == "--suppress") {
      need();
      if (value.empty())
        ma_fail(2, "option '--suppress' needs a file name");
      o.vars.push_back({"TARN_RUN_SUPPRESS", ma_absolute(value)});
    } else if (name == "--output") {
      need();
      if (value.empty())
        ma_fail(2, "option '--output' needs a file name");
      o.output = ma_absolute(value);
    } else {
      ma_fail(2, "unknown option '" + arg + "'");
    }
  }
  return i;
}

} // namespace

int main(int argc, char **argv) {
  ma_options o;
  int first = ma_parse(argc, argv, o);
  if (first >= argc)
    ma_fail(2, "no program given");

  std::string bin = ma_own_folder();
  // Installed, the bucket build has a folder below libdir; in the build
  // tree it lies in lib/bucket/.
  std::string lib = bin + "/" TARN_LIBDIR_FROM_BINDIR "/";
  std::string bucket = "tarn/bucket/libTarn.so." TARN_SOVERSION;
  if (access((lib + bucket).c_str(), F_OK) != 0) {
    lib = bin + "/../lib/";
    bucket = "bucket/libTarn.so." TARN_SOVERSION;
  }
  std::string preload = ma_library(lib, "libkyMSVCRTMem.so") + ":" +
                        ma_library(lib, bucket) + ":" +
                        ma_library(lib, "libtarn_glue.so");

  if (!o.output.empty()) {
    // Made empty now; the glue appends, as do the program's own forks.
    int fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
      ma_fail(2, "cannot open " + o.output + ": " + strerror(errno));
    close(fd);
    setenv("TARN_RUN_OUTPUT", o.output.c_str(), 1);
  }
  // The program's C heap: its contract, and no news while nothing is wrong.
  setenv(ma_variable_name("MA_C_HEAP"), "1", 1);
  for (auto &[var, value] : o.vars)
    setenv(var.c_str(), value.c_str(), 1);
  // --debug has set MA_DEBUG above, so it comes first.
  const char *debug = ma_variable_name("MA_DEBUG");
  if (o.needs_debug && !getenv(debug))
    setenv(debug, "1", 1);
  if (o.stats)
    setenv("TARN_RUN_STATS", "1", 1);
  if (o.leaks)
    setenv("TARN_RUN_LEAKS", o.leak_file.c_str(), 1);
  if (!o.fail_on_leaks.empty())
    setenv("TARN_RUN_FAIL_ON_LEAKS", o.fail_on_leaks.c_str(), 1);
  setenv("TARN_RUN_BIN", bin.c_str(), 1);
  // exec keeps the process: the glue knows the started program by this.
  setenv("TARN_RUN_PID", std::to_string(getpid()).c_str(), 1);
  if (const char *old = getenv("LD_PRELOAD")) {
    // The leak report's tally program runs with this value.
    setenv("TARN_RUN_PRELOAD", old, 1);
    if (*old)
      preload += std::string(":") + old;
  }
  setenv("LD_PRELOAD", preload.c_str(), 1);

  execvp(argv[first], argv + first);
  ma_fail(127,
          std::string("cannot run ") + argv[first] + ": " + strerror(errno));
}
