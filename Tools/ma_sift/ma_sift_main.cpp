// ma_sift [--json] [TRACE] | --html OUT.html [TRACE] | --help | --version
// The library runs it as "ma_sift <file": no arguments, alloc lines on
// standard input, the text report on standard output.
#include "ma_sift.h"
#include "tarn_version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <windows.h>
// Not inherited by programs started meanwhile, as on Linux. Input is read in
// text mode, so a trace written with CR LF line ends tallies the same.
#define O_CLOEXEC _O_NOINHERIT
#endif

namespace {

// Whether `path` names the file open as `fd`. Windows' stat gives no inode
// numbers (every file's is 0): there the volume and the file index say it.
bool ma_same_file(int fd, const char *path) {
#if defined(_WIN32)
  // Zero access rights ask only for the file's identity, and full sharing keeps the call from
  // clashing with the handle the input already holds. OPEN_EXISTING makes a missing output fail
  // here instead of being created.
  HANDLE other = CreateFileA(
      path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, 0, nullptr);
  if (other == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  // The && chain compares a and b only once both calls have filled them. The handle from
  // _get_osfhandle stays owned by fd, so only other is closed below.
  bool same = GetFileInformationByHandle((HANDLE)_get_osfhandle(fd), &a) &&
              GetFileInformationByHandle(other, &b) &&
              a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
              a.nFileIndexHigh == b.nFileIndexHigh &&
              a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(other);
  return same;
#else
  // stat follows symbolic links, so a link to the trace counts as the trace. An output that does
  // not exist yet makes stat fail, which reads as a different file.
  struct stat in_st, out_st;
  return fstat(fd, &in_st) == 0 && stat(path, &out_st) == 0 &&
         in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
#endif
}

const char ma_usage[] = "usage: ma_sift [--json] [TRACE]\n"
                        "       ma_sift --html OUT.html [TRACE]\n"
                        "       ma_sift --help | --version\n";

const char ma_help[] =
    "Tallies the blocks of a heap trace by allocation site.\n"
    "\n"
    "Input (TRACE, or standard input when absent or \"-\"): alloc lines as a\n"
    "leak report writes them, or a whole trace file. In a trace, each free\n"
    "line cancels the live alloc line of its address, so what remains are\n"
    "the blocks alive at the end. Other lines (tally directives, heap-check\n"
    "lines, comments) are skipped and counted.\n"
    "\n"
    "Output:\n"
    "  (default)       text report: live blocks and requested bytes per\n"
    "                  site (file:line), largest first, a total line, then\n"
    "                  the line counts\n"
    "  --json          the same tally as JSON (\"schema\":1)\n"
    "  --html OUT      a self-contained HTML page written to OUT: live\n"
    "                  bytes and blocks over the run with the peak and the\n"
    "                  marks, buckets and top sites at the peak and at the\n"
    "                  end, and the leaks by site\n"
    "  --help          this text\n"
    "  --version       the version of libTarn it comes with\n"
    "\n"
    "Exit status: 0 done, 1 the output could not be written, 2 bad usage or\n"
    "an input or output file that cannot be opened.\n";

bool ma_write_all(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  // write may take only part of the text, so p and left advance by what it accepted. An empty text
  // returns true without a call.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0)
      return false;
    p += n;
    left -= (size_t)n;
  }
  return true;
}

int ma_bad_usage(const char *why, const char *what) {
  fprintf(stderr, "ma_sift: %s%s\n%s", why, what, ma_usage);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  bool json = false;
  const char *html = nullptr;
  const char *input = nullptr;
  // Cleared by "--", after which a name with a leading dash is an input: "ma_sift -- --json" reads
  // a file called --json.
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && std::strcmp(a, "--help") == 0) {
      fputs(ma_usage, stdout);
      fputs("\n", stdout);
      fputs(ma_help, stdout);
      // stdout may be buffered, so a failed write can show up only when it is flushed; the flush
      // decides the exit status.
      return fflush(stdout) == 0 ? 0 : 1;
    } else if (options && std::strcmp(a, "--version") == 0) {
      fputs("ma_sift (libTarn) " TARN_VERSION "\n", stdout);
      return fflush(stdout) == 0 ? 0 : 1;
    } else if (options && std::strcmp(a, "--json") == 0) {
      json = true;
    } else if (options && std::strcmp(a, "--html") == 0) {
      if (i + 1 >= argc)
        return ma_bad_usage("--html needs a file name", "");
      // Takes the next argument whatever it looks like, and the ++i keeps the loop from reading it
      // again as an option or an input.
      html = argv[++i];
    } else if (options && a[0] == '-' && a[1] != '\0') {
      return ma_bad_usage("unknown option ", a);
    } else if (input) {
      return ma_bad_usage("more than one input: ", a);
    } else {
      input = a;
    }
  }
  if (json && html)
    return ma_bad_usage("--json and --html exclude each other", "");

  int fd = 0;
  std::string source = "standard input";
  if (input && std::strcmp(input, "-") != 0) {
    fd = open(input, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "ma_sift: cannot open %s: %s\n", input, strerror(errno));
      return 2;
    }
    source = input;
  }
  // Open the page first, so a bad name fails before a long read; but never
  // truncate the trace being read.
  int out_fd = 1;
  // This has to come before the open with O_TRUNC, which would empty the trace. Testing the
  // descriptor and not the name also catches "ma_sift --html t <t".
  if (html && ma_same_file(fd, html)) {
    fprintf(stderr, "ma_sift: %s is the input\n", html);
    return 2;
  }
  if (html) {
    out_fd = open(html, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) {
      fprintf(stderr, "ma_sift: cannot write %s: %s\n", html, strerror(errno));
      return 2;
    }
  }

  // Only the page needs the time series and the peak tables, so the other reports skip that work.
  ma_tally tally(html != nullptr);
  // Static because a megabyte is a lot to put on the stack. A read can end anywhere in a line;
  // feed joins the pieces.
  static char buf[1 << 20];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      fprintf(stderr, "ma_sift: cannot read %s: %s\n", source.c_str(),
              strerror(errno));
      return 2;
    }
    if (n == 0)
      break;
    tally.feed(buf, (size_t)n);
  }
  // A last line without a newline is still held back by feed and enters the tally here, so this
  // must precede the report.
  tally.finish();

  std::string report = html   ? ma_html_report(tally, source)
                       : json ? ma_json_report(tally)
                              : ma_text_report(tally);
  // Some file systems report a failed write only at close, so the page's close is checked as well.
  if (!ma_write_all(out_fd, report) || (html && close(out_fd) != 0)) {
    fprintf(stderr, "ma_sift: cannot write %s: %s\n",
            html ? html : "standard output", strerror(errno));
    return 1;
  }
  return 0;
}
