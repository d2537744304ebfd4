// The library's environment variables, declared once. MA_init reads them in
// this order, tarn-run's options set them, and the tests clear them before
// every scenario. Header only, without the library's types: tarn-run and the
// test support include it and link nothing of the library.
#ifndef MA_VARIABLES_H
#define MA_VARIABLES_H

#include <string_view>

// What a variable sets.
enum class ma_var_field {
  cheap_on,      // ma_cheap.on
  cheap_exits,   // ma_cheap.exits
  cheap_verbose, // ma_cheap.verbose
  debug,         // ma_cfg.debug
  trace,         // ma_cfg.trace and ma_cfg.trace_file
  scatter,       // ma_cfg.scatter
  chkalloc,      // ma_cfg.chkalloc
  chkfree,       // ma_cfg.chkfree
  trace_start,   // ma_cfg.trace_start
  stomp,         // ma_cfg.stomp
  start_op,      // ma_cfg.start_op
  stop_op,       // ma_cfg.stop_op
  trap_line,     // ma_cfg.trap_line
  trap_file,     // ma_cfg.trap_file
};

// How MA_init reads a value. Numbers are their leading digits, saturating at
// INT_MAX (ma_parse_number).
enum class ma_var_read {
  number,   // unset leaves the setting at its default
  on_off,   // a number, on when not 0; unset is off
  presence, // set, with any value (the empty one included), is on
  text,     // the value itself, kept (MA_TRACE: a number, and a file opened)
};

struct ma_variable {
  const char *name;
  ma_var_field field;
  ma_var_read read;
  bool debug_only; // read only when the debug level is not 0
  int least;       // a smaller number is taken as this
  const char *range;
  const char *meaning;
};

inline constexpr ma_variable ma_variables[] = {
    {"MA_C_HEAP", ma_var_field::cheap_on, ma_var_read::on_off, false, 0,
     "number, 0 (default) or other",
     "the hook routines keep the C heap's contract, quiet while nothing is "
     "wrong"},
    {"MA_EXIT_ON_FAILURE", ma_var_field::cheap_exits, ma_var_read::on_off,
     false, 0, "number, 0 (default) or other",
     "with MA_C_HEAP, a request that cannot be met ends the run"},
    {"MA_VERBOSE", ma_var_field::cheap_verbose, ma_var_read::on_off, false, 0,
     "number, 0 (default) or other",
     "with MA_C_HEAP, the heap walks' success lines too"},
    {"MA_DEBUG", ma_var_field::debug, ma_var_read::number, false, 0,
     "0 (default), 1, 2", "debug level"},
    {"MA_TRACE", ma_var_field::trace, ma_var_read::text, true, 0,
     "number, 0 (default): off",
     "trace every allocation and release into $HOME/trace"},
    {"MA_SCATTER", ma_var_field::scatter, ma_var_read::number, true, 1,
     "1 (default) and up", "walk the heap at every N-th check"},
    {"MA_ACHECK", ma_var_field::chkalloc, ma_var_read::number, true, 0,
     "0 (default) and up", "check mode on allocation"},
    {"MA_FCHECK", ma_var_field::chkfree, ma_var_read::number, true, 0,
     "0 (default) and up", "check mode on release"},
    {"MA_TSTART", ma_var_field::trace_start, ma_var_read::presence, true, 0,
     "set or unset (default)", "start tracing with MA_START"},
    {"MA_STOMP", ma_var_field::stomp, ma_var_read::presence, true, 0,
     "set or unset (default)", "fill patterns and the reuse test"},
    {"MA_START", ma_var_field::start_op, ma_var_read::number, true, 0,
     "0 (default): never", "debug level 2 from operation N on"},
    {"MA_STOP", ma_var_field::stop_op, ma_var_read::number, true, 0,
     "0 (default): never", "report at operation N"},
    {"MA_LINE", ma_var_field::trap_line, ma_var_read::number, true, 0,
     "0 (default): every line", "with MA_FILE, report allocations at LINE"},
    {"MA_FILE", ma_var_field::trap_file, ma_var_read::text, true, 0,
     "file name, unset (default): none",
     "report allocations from this source file"},
};

// The entry named `name`, or null.
constexpr const ma_variable *ma_variable_named(std::string_view name) {
  for (const ma_variable &v : ma_variables)
    if (name == v.name)
      return &v;
  return nullptr;
}

// A variable's name, checked against the table when compiled: a name that
// is not in it stops the build.
consteval const char *ma_variable_name(std::string_view name) {
  return ma_variable_named(name)->name;
}

#endif
