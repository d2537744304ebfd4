/*
 * Turns three kinds of allocation listing (a text leak report, JSON lines and an allocation trace)
 * into rows of one shape, then judges whether those rows point into the program under test. Sites
 * and frames are sorted into places: the library's own code, the runtimes, the program's main
 * modules or elsewhere. ma_expect_program_sites weighs the places by block count and records the
 * outcome as gtest expectations. The parsers skip lines they do not recognise, so a changed format
 * shows up as missing rows, not as a parse error.
 */
#include "program_sites.h"

#include "ma_test.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

bool starts_with(const std::string &s, const std::string &p) {
  return s.compare(0, p.size(), p) == 0;
}
bool contains(const std::string &s, const std::string &p) {
  return s.find(p) != std::string::npos;
}
std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "file:line" split at its last colon.
void split_site(const std::string &site, ma_site_row &row) {
  size_t colon = site.rfind(':');
  // Without a colon, as in "libx.so+0x1f", the whole text becomes the file and the line is 0.
  row.file = site.substr(0, colon);
  row.line = colon == std::string::npos ? 0 : atol(site.c_str() + colon + 1);
}

// Where a site or a frame points.
enum class ma_place { ours, runtime, main, other };

// libTarn, the base library, the hook library and the glue: their sources
// (the library's own blocks carry its __FILE__, the glue's frames their DWARF
// paths) and their modules.
bool our_source(const std::string &file) {
  // A directory counts at the start of a relative path or after a slash, so
  // "/src/Base/Memory/a.cpp" matches and "/src/MyBase/Memory/a.cpp" does not.
  for (const char *dir : {"Base/Memory/", "Base/Platform/", "Base/Orvane/",
                          "Tools/tarn-run/", "Tools/kyMSVCRTMem/"})
    if (starts_with(file, dir) || contains(file, std::string("/") + dir))
      return true;
  return false;
}
bool our_module(const std::string &base) {
  for (const char *m :
       {"libTarn.so", "libOrvane.so", "libkyMSVCRTMem.so", "libtarn_glue.so"})
    if (starts_with(base, m))
      return true;
  return false;
}
// The C and C++ runtimes and the loader, whose frames the stacks skip up to
// the program's first.
bool runtime_module(const std::string &base) {
  // Prefixes let versioned names such as libc.so.6 match, while the dot in "libc.so" keeps
  // libcrypt.so out.
  for (const char *m :
       {"libc.so", "libstdc++.so", "libgcc_s.so", "libc++", "ld-linux"})
    if (starts_with(base, m))
      return true;
  return false;
}

ma_place module_place(const std::string &module,
                      const ma_program_sites &program) {
  std::string base = base_name(module);
  // The order decides overlaps: a module of ours or of the runtimes stays so even if an entry of
  // program.modules is also part of its name.
  if (our_module(base))
    return ma_place::ours;
  if (runtime_module(base))
    return ma_place::runtime;
  for (const std::string &m : program.modules)
    if (contains(base, m))
      return ma_place::main;
  return ma_place::other;
}

// A module+0xoffset text's module, or "" for a source path.
std::string module_of(const std::string &text) {
  size_t plus = text.rfind("+0x");
  if (plus == std::string::npos || plus == 0)
    return "";
  // Only hex digits may follow, so "libx.so+0x1f" gives "libx.so" while a source path that merely
  // contains "+0x" gives "".
  for (size_t i = plus + 3; i < text.size(); ++i)
    if (!isxdigit((unsigned char)text[i]))
      return "";
  return text.substr(0, plus);
}

// A site: a source path (of a module with DWARF lines: the program's, unless
// it is one of ours) or module+0xoffset.
ma_place site_place(const std::string &file, const ma_program_sites &program) {
  std::string module = module_of(file);
  if (module.empty())
    return our_source(file) ? ma_place::ours : ma_place::main;
  return module_place(module, program);
}

// A frame as the reports print it: "FUNC FILE:LINE", or
// "FUNC (MODULE+0xOFFSET)" where the module has no line for it.
struct ma_frame {
  // parse_frame fills at most one of file and module, and frame_place chooses its test by whether
  // module is empty.
  std::string func, file, module;
};
ma_frame parse_frame(const std::string &text) {
  ma_frame f;
  size_t space = text.find(' ');
  f.func = text.substr(0, space);
  std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
  // "main /src/a.c:12" gives the file "/src/a.c"; "f (libx.so+0x1f)" gives the module "libx.so".
  if (rest.size() > 2 && rest.front() == '(' && rest.back() == ')')
    f.module = module_of(rest.substr(1, rest.size() - 2));
  else
    f.file = rest.substr(0, rest.rfind(':'));
  return f;
}

ma_place frame_place(const ma_frame &f, const ma_program_sites &program) {
  if (!f.module.empty())
    return module_place(f.module, program);
  return our_source(f.file) ? ma_place::ours : ma_place::main;
}

// One JSON string at `at` (just past its opening quote), as ma_sift escapes
// them; `at` ends past the closing quote.
std::string json_string(const std::string &s, size_t &at) {
  std::string out;
  while (at < s.size() && s[at] != '"') {
    if (s[at] == '\\' && at + 1 < s.size()) {
      char c = s[++at];
      if (c == 'u' && at + 4 < s.size()) {
        out += (char)strtol(s.substr(at + 1, 4).c_str(), nullptr, 16);
        at += 4;
      } else {
        out += c;
      }
    } else {
      out += s[at];
    }
    ++at;
  }
  ++at;
  return out;
}

long json_number(const std::string &line, const std::string &key) {
  // The 3 added to the key's length covers its two quotes and the colon; a missing key gives -1.
  size_t at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1
                                 : atol(line.c_str() + at + key.size() + 3);
}

} // namespace

std::vector<ma_site_row> ma_leak_report_rows(const std::string &messages) {
  std::vector<ma_site_row> rows;
  bool in_report = false;
  for (const std::string &raw : ma_lines(messages)) {
    if (raw == "Leak Report {") {
      in_report = true;
      continue;
    }
    // The closing brace only ends the current report, so rows of a later report in the same text
    // are added to the same list.
    if (!in_report || raw == "}") {
      in_report = false;
      continue;
    }
    std::string l = raw.substr(raw.find_first_not_of(" \t"));
    // Stack lines belong to the site line above them; "#0 main a.c:3" is stored as "main a.c:3".
    if (l[0] == '#' && !rows.empty()) {
      rows.back().frames.push_back(l.substr(l.find(' ') + 1));
      continue;
    }
    char site[4096];
    long blocks = 0, bytes = 0;
    // "3 300 a.c:12" gives 3 blocks at a.c:12. Headings fail the three-field match, and the total
    // line is left out because its blocks would be counted twice.
    if (sscanf(l.c_str(), "%ld %ld %4095s", &blocks, &bytes, site) == 3 &&
        std::string(site) != "total") {
      ma_site_row row;
      split_site(site, row);
      row.blocks = blocks;
      rows.push_back(row);
    }
  }
  return rows;
}

std::vector<ma_site_row> ma_json_rows(const std::string &json) {
  std::vector<ma_site_row> rows;
  const std::string head = "{\"file\":\"";
  for (const std::string &l : ma_lines(json)) {
    if (!starts_with(l, head))
      continue;
    ma_site_row row;
    // The prefix ends with the file value's opening quote, which is where json_string expects to
    // start.
    size_t at = head.size();
    row.file = json_string(l, at);
    row.line = json_number(l, "line");
    row.blocks = json_number(l, "blocks");
    size_t stack = l.find("\"stack\":[");
    // Without a stack the index starts at the line's end and the row gets no frames. Otherwise
    // each pass skips an opening quote, reads one frame and steps over a comma, until the closing
    // bracket stops it.
    for (at = stack == std::string::npos ? l.size() : stack + 9;
         at < l.size() && l[at] == '"';) {
      ++at;
      row.frames.push_back(json_string(l, at));
      if (at < l.size() && l[at] == ',')
        ++at;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<ma_site_row> ma_trace_rows(const std::string &trace) {
  std::map<std::pair<std::string, long>, long> count;
  for (const std::string &l : ma_lines(trace)) {
    if (!starts_with(l, "alloc "))
      continue;
    char address[64], file[4096];
    long size = 0, line = 0;
    if (sscanf(l.c_str(), "alloc %63s %ld %ld %4095s", address, &size, &line,
               file) == 4)
      ++count[{file, line}];
  }
  std::vector<ma_site_row> rows;
  for (const auto &[site, n] : count)
    rows.push_back({site.first, site.second, n, {}});
  return rows;
}

void ma_expect_program_sites(const std::string &what,
                             const std::vector<ma_site_row> &rows,
                             const ma_program_sites &program, bool stacks) {
  SCOPED_TRACE(what);
  long total = 0;
  std::map<ma_place, long> blocks;
  std::map<std::string, long> own_sites;
  std::set<std::string> named; // the program's functions the frames name
  for (const ma_site_row &r : rows) {
    std::string site = r.file + ":" + std::to_string(r.line);
    ma_place at = site_place(r.file, program);
    total += r.blocks;
    blocks[at] += r.blocks;
    if (at == ma_place::ours)
      own_sites[site] += r.blocks;
    // A site is the program's first frame: never inside the runtimes'
    // wrappers (strdup, operator new), whose frames come before it.
    EXPECT_NE(at, ma_place::runtime) << site << ": a site in the runtime";
    // Frames must be present exactly when stacks were asked for; a row that has them without the
    // request fails too.
    EXPECT_EQ(r.frames.empty(), !stacks)
        << site << ": " << r.frames.size() << " frames";
    for (size_t i = 0; i < r.frames.size(); ++i) {
      ma_frame f = parse_frame(r.frames[i]);
      ma_place fat = frame_place(f, program);
      EXPECT_NE(fat, ma_place::ours)
          << site << ", frame #" << i << ": " << r.frames[i];
      // Runtime frames are wrong only at the top of the stack; deeper ones are normal, as when the
      // C library calls back into the program.
      if (i == 0) {
        EXPECT_NE(fat, ma_place::runtime)
            << site << ", frame #0: " << r.frames[i];
      }
      if (fat == ma_place::main && f.func != "??")
        named.insert(f.func);
    }
  }
  if (program.leaks) {
    ASSERT_GT(total, 0) << "no blocks listed";
  }
  // An empty listing is acceptable when no leaks are expected; going on could fail the function
  // check below, with no frames to name anything.
  if (total == 0)
    return;
  std::printf("%s: %ld blocks at %zu sites, %ld at the library's own, %ld "
              "in the program's main modules; %zu of its functions named\n",
              what.c_str(), total, rows.size(), blocks[ma_place::ours],
              blocks[ma_place::main], named.size());
  std::string own;
  for (const auto &[site, n] : own_sites)
    own += "\n  " + std::to_string(n) + " at " + site;
  // Both shares are compared by multiplying, since integer division would round: 1 block of 150
  // would become 0 percent, whereas here 100 is compared with 150 times the limit.
  EXPECT_LE(blocks[ma_place::ours] * 100, total * ma_own_share_percent)
      << blocks[ma_place::ours] << " of " << total
      << " blocks at the library's own sites:" << own;
  EXPECT_GE(blocks[ma_place::main] * 100, total * ma_main_share_percent)
      << "only " << blocks[ma_place::main] << " of " << total
      << " blocks at sites of the program's main modules";
  if (!stacks || program.functions.empty())
    return;
  // One exact match between the expected functions and the named ones is enough.
  bool known = false;
  for (const std::string &f : program.functions)
    known |= named.count(f) != 0;
  std::string seen;
  // Keeps the failure message short: no name is added once the text has reached 400 characters.
  for (const std::string &f : named)
    if (seen.size() < 400)
      seen += " " + f;
  EXPECT_TRUE(known) << "no frame names any of the program's functions "
                     << ::testing::PrintToString(program.functions)
                     << "; named:" << seen;
}
