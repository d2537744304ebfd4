// Test support shared by every system's process runner: paths, files and
// the texts the library prints.
#include "ma_test.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

std::string ma_build_dir() {
  const char *d = getenv("TARN_BUILD_DIR");
  return d ? d : TARN_BUILD_DIR_DEFAULT;
}

std::string ma_tool(const std::string &name) {
  return ma_build_dir() + "/bin/" + name + ma_exe_suffix;
}
std::string ma_source_dir() {
  const char *d = getenv("TARN_SOURCE_DIR");
  return d ? d : TARN_SOURCE_DIR_DEFAULT;
}

// On Windows in text mode: the library's text files end their lines in CR LF
// there, and the tests compare lines.
#if defined(_WIN32)
constexpr std::ios::openmode ma_file_mode = {};
#else
constexpr std::ios::openmode ma_file_mode = std::ios::binary;
#endif

std::string ma_read_file(const std::string &path) {
  std::ifstream f(path, ma_file_mode);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void ma_write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, ma_file_mode | std::ios::trunc);
  f << text;
}

std::vector<std::string> ma_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty())
    lines.push_back(cur);
  return lines;
}

std::string ma_pointer_text(unsigned long v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%p", (void *)v);
  return buf;
}

std::string ma_check_ok_text(const std::string &file, int line) {
  return "MA_CHECK OK in '" + file + "' line " + std::to_string(line) + "\n";
}

extern "C" int ma_test_output(const char *format, va_list args) {
  char buf[4096];
  int n = vsnprintf(buf, sizeof buf, format, args);
  if (n < 0)
    return n;
  size_t len = (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1;
  ma_test_write_messages(buf, len);
  return n;
}
