// Where a real program's blocks came from, as its reports in debug mode say:
// the leak report's rows with their stacks, ma_sift's JSON of the same
// listing, and the trace's alloc lines. Every site and frame should be the
// program's own (its functions, file:line where a module has DWARF
// information, module+0xoffset where it has none), not libTarn's, the hook
// library's or tarn-run's glue.
#ifndef MA_PROGRAM_SITES_H
#define MA_PROGRAM_SITES_H

#include <string>
#include <vector>

struct ma_site_row {
  std::string file; // a source path, or module+0xoffset
  long line = 0;
  long blocks = 0;
  std::vector<std::string> frames; // innermost first; empty in a trace
  bool operator==(const ma_site_row &) const = default;
};

// The program whose sites are checked.
struct ma_program_sites {
  // Pieces of the base names of the program's main modules: a module whose
  // name contains one is the program's ("python3" for /usr/bin/python3).
  std::vector<std::string> modules;
  // Functions of the program's, one of which some frame must name.
  std::vector<std::string> functions;
  // The leak report lists blocks (programs that free all at exit list none).
  bool leaks = true;
};

// The largest share of blocks the library's own sites may hold: blocks made
// before the program's first frame runs (the C runtime's start-up, the
// library's reserve) keep the library's own site.
inline constexpr long ma_own_share_percent = 1;
// The smallest share the program's main modules hold; the rest may be the
// libraries it loads (a terminal's, an extension's).
inline constexpr long ma_main_share_percent = 90;

// The rows of the "Leak Report {" in a --output file.
std::vector<ma_site_row> ma_leak_report_rows(const std::string &messages);
// The sites of ma_sift's --json report.
std::vector<ma_site_row> ma_json_rows(const std::string &json);
// The trace file's alloc lines, one row per site with its count of lines.
std::vector<ma_site_row> ma_trace_rows(const std::string &trace);

// Checks the rows with gtest's assertions; `what` names the report. With
// `stacks` (a leak report's rows) every row carries its frames and they name
// the program's functions; a trace's rows have none.
void ma_expect_program_sites(const std::string &what,
                             const std::vector<ma_site_row> &rows,
                             const ma_program_sites &program, bool stacks);

#endif
