/*
 * Turns small text files into numbers: test_figure() takes a path from the environment,
 * read_text() loads that file into a stack buffer, and find_number() scans the text line by line.
 */
#include "orvane_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#if defined(_WIN32)
#define O_CLOEXEC _O_NOINHERIT
#endif

namespace orvane {

bool read_text(const char *path, char *buf, size_t cap) {
  int saved = errno;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved;
    return false;
  }
  size_t n = 0;
  // A read may return fewer bytes than asked, so it repeats until end of file or until only the
  // terminator's byte is left.
  while (n + 1 < cap) {
    ssize_t got = read(fd, buf + n, cap - 1 - n);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    n += (size_t)got;
  }
  close(fd);
  buf[n] = '\0';
  errno = saved;
  return true;
}

bool find_number(const char *text, const char *key, uint64_t *out) {
  size_t klen = strlen(key);
  for (const char *line = text; *line;) {
    if (strncmp(line, key, klen) == 0 &&
        (line[klen] == ':' || line[klen] == ' ' || line[klen] == '\t')) {
      const char *p = line + klen;
      while (*p == ':' || *p == ' ' || *p == '\t')
        ++p;
      if (*p < '0' || *p > '9')
        return false;
      uint64_t v = 0;
      for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned d = (unsigned)(*p - '0');
        // Tests before multiplying, so v never wraps: at v = 1844674407370955161 a next digit 5
        // gives exactly UINT64_MAX, while 6 saturates, and further digits keep it there.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
      }
      *out = v;
      return true;
    }
    const char *nl = strchr(line, '\n');
    if (!nl)
      break;
    line = nl + 1;
  }
  return false;
}

bool test_figure(const char *name, uint64_t *out) {
  const char *path = getenv("ORVANE_FIGURES");
  if (!path || !*path)
    return false;
  char buf[4096];
  if (!read_text(path, buf, sizeof buf))
    return false;
  return find_number(buf, name, out);
}

} // namespace orvane
