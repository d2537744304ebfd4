// Readers for ma_sift's three outputs, written independently of the
// program's own code, so the tests can compare what each format says.
#ifndef MA_SIFT_CHECK_H
#define MA_SIFT_CHECK_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Reads the text, JSON and HTML reports back into one common sift_view, so that two reports of the
// same run can be compared with ==. The text form is checked column by column; JSON is first read
// into a tree of sift_json nodes and then looked up by key; HTML is searched for ids and tags and
// its numbers taken from data- attributes. Each of the three parse functions appends to the rows
// of the view it is given and returns false when it gives up, so pass a fresh view and ignore it
// after a failure. In JSON and HTML a missing number becomes ~0ull rather than zero.
std::string ma_temp_dir_for_test(); // test/support

// A fresh scratch folder, removed with everything in it at scope end.
struct sift_scratch {
  std::string dir = ma_temp_dir_for_test();
  sift_scratch() = default;
  // A copy would hold the same folder name, and the first of the two to go out of scope would
  // delete the folder under the other. Declaring this also keeps the compiler from supplying a
  // move.
  sift_scratch(const sift_scratch &) = delete;
  ~sift_scratch() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// The parsers build rows with braces, in the order file, line, blocks, bytes, so reordering the
// members changes what they store.
struct sift_row {
  std::string file;
  long line = 0;
  uint64_t blocks = 0, bytes = 0;
  bool operator==(const sift_row &) const = default;
};

// What every format states: the rows in order and the counts.
struct sift_view {
  std::vector<sift_row> rows;
  uint64_t blocks = 0, bytes = 0, sites = 0;
  uint64_t lines = 0, alloc = 0, free = 0, skipped = 0;
  uint64_t unmatched = 0, replaced = 0;
  // Compares member by member, rows in order, so a count left at ~0ull in one view shows up as a
  // difference.
  bool operator==(const sift_view &) const = default;
};

// Appends the code point in one to four bytes, without a range check of its own. For example 0xE9
// takes the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
inline void sift_put_utf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += (char)cp;
  } else if (cp < 0x800) {
    out += (char)(0xC0 | cp >> 6);
    out += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += (char)(0xE0 | cp >> 12);
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  } else {
    out += (char)(0xF0 | cp >> 18);
    out += (char)(0x80 | ((cp >> 12) & 0x3F));
    out += (char)(0x80 | ((cp >> 6) & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  }
}

// Is `s` well-formed UTF-8 (no overlong forms, no surrogates)?
inline bool sift_utf8_ok(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    // The leading bits of the first byte give the length of the sequence. A continuation byte, or
    // one from 0xF8 up, gets 0 and is refused below.
    size_t n = c < 0x80         ? 1
               : (c >> 5) == 6  ? 2
               : (c >> 4) == 14 ? 3
               : (c >> 3) == 30 ? 4
                                : 0;
    if (n == 0 || i + n > s.size())
      return false;
    // The mask keeps the payload bits of the lead byte: for n = 2 it is 0x1F, for 3 it is 0x0F,
    // for 4 it is 0x07.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      if (((unsigned char)s[i + k] & 0xC0) != 0x80)
        return false;
      cp = cp << 6 | ((unsigned char)s[i + k] & 0x3F);
    }
    // Smallest code point that needs each length, indexed by n. C0 AF decodes to 0x2F, below 0x80,
    // so it is overlong; ED A0 80 decodes to 0xD800, a surrogate.
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

// ---- text report ---------------------------------------------------------

inline bool sift_number(const std::string &s, size_t &i, uint64_t &v) {
  // Leading blanks are the padding of a right-aligned column. The position is left just after the
  // last digit, which lets the caller check where the column ended; without a digit the result is
  // false.
  while (i < s.size() && s[i] == ' ')
    ++i;
  size_t start = i;
  v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    v = v * 10 + (uint64_t)(s[i++] - '0');
  return i != start;
}

// Reads "%10u %12u  file:line" rows, the total row, then the three count
// lines. Returns false on any deviation from that shape.
inline bool sift_parse_text(const std::string &text, sift_view &v) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos)
      return false; // every line ends with a line break
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // Five lines are the least a report can have: the heading, the total row and three count lines,
  // with no sites at all.
  if (lines.size() < 5 || lines[0] != "    blocks        bytes  site")
    return false;
  size_t n = lines.size();
  // Stops before the three count lines, so the last row visited is the total. With n = 5 only r =
  // 1 is visited, and there r + 4 == n.
  for (size_t r = 1; r + 3 < n; ++r) {
    const std::string &l = lines[r];
    // Ten columns, a blank and twelve columns make 23; two blanks follow, and the site needs at
    // least two characters.
    if (l.size() < 27 || l.substr(23, 2) != "  ")
      return false;
    size_t i = 0;
    uint64_t blocks, bytes;
    // Both calls share i, so the second number starts where the first ended. Checking for 10 and
    // 23 pins the right edge of each column; a number wider than its column is refused.
    if (!sift_number(l, i, blocks) || i != 10 || !sift_number(l, i, bytes) ||
        i != 23)
      return false;
    std::string rest = l.substr(25);
    if (r + 4 == n) {
      v.blocks = blocks;
      v.bytes = bytes;
      // The opening and closing words take seven characters each, so 15 leaves room for at least
      // one digit. Searching with rfind from position 0 tests only for a prefix.
      if (rest.rfind("total (", 0) != 0 || rest.size() < 15 ||
          rest.substr(rest.size() - 7) != " sites)")
        return false;
      v.sites = std::strtoull(rest.c_str() + 7, nullptr, 10);
    } else {
      size_t colon = rest.rfind(':');
      if (colon == std::string::npos)
        return false;
      v.rows.push_back(sift_row{
          rest.substr(0, colon),
          std::strtol(rest.c_str() + colon + 1, nullptr, 10), blocks, bytes});
    }
  }
  // The %llu conversions need exactly unsigned long long, which uint64_t need not be, hence the
  // copies into the view.
  unsigned long long a, b, c, d;
  if (sscanf(lines[n - 3].c_str(),
             "lines read: %llu (alloc %llu, free %llu, skipped %llu)", &a, &b,
             &c, &d) != 4)
    return false;
  v.lines = a, v.alloc = b, v.free = c, v.skipped = d;
  // Reuses a and b, so the values of the first count line must already have been stored.
  if (sscanf(lines[n - 2].c_str(), "free lines without a live block: %llu",
             &a) != 1 ||
      sscanf(lines[n - 1].c_str(), "alloc lines over a live block: %llu", &b) !=
          1)
    return false;
  v.unmatched = a, v.replaced = b;
  return true;
}

// ---- JSON ----------------------------------------------------------------

struct sift_json {
  enum kind_t {
    null_v,
    bool_v,
    number_v,
    string_v,
    array_v,
    object_v
  } kind = null_v;
  std::string str;               // string value, or the number's text
  // For an object, items[i] belongs to keys[i]. For an array keys stays empty, so get() finds
  // nothing in it.
  std::vector<sift_json> items;  // array items, or object member values
  std::vector<std::string> keys; // object member names
  const sift_json *get(const std::string &key) const {
    // When a name occurs twice, the first member wins.
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key)
        return &items[i];
    return nullptr;
  }
  uint64_t u(const std::string &key) const {
    const sift_json *j = get(key);
    // A missing member or one that is not a number gives ~0ull, so it can't pass for a real zero.
    return j && j->kind == number_v ? std::strtoull(j->str.c_str(), nullptr, 10)
                                    : ~0ull;
  }
};

// A strict reader (RFC 8259): rejects what a JSON consumer would reject.
class sift_json_reader {
public:
  // Keeps a reference, so the text must outlive the reader. The position is never reset, so one
  // reader serves one read.
  explicit sift_json_reader(const std::string &s) : s_(s) {}
  bool read(sift_json &out) {
    if (!value(out, 0))
      return false;
    space();
    // Only white space may follow the value; anything else left over makes the document invalid.
    return i_ == s_.size();
  }

private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' ||
                              s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  bool lit(const char *w) {
    // Moves forward only on a full match, so callers can try one literal after another from the
    // same position. Near the end of the text compare() sees a shorter piece, which does not
    // match.
    size_t n = strlen(w);
    if (s_.compare(i_, n, w) != 0)
      return false;
    i_ += n;
    return true;
  }
  bool hex4(uint32_t &cp) {
    // Reads exactly four digits, most significant first: "00e9" gives 0xE9. After a bad digit the
    // position is not restored, because the failure ends the whole read.
    if (i_ + 4 > s_.size())
      return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= (uint32_t)(c - '0');
      else if (c >= 'a' && c <= 'f')
        cp |= (uint32_t)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        cp |= (uint32_t)(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool string(std::string &out) {
    if (i_ >= s_.size() || s_[i_] != '"')
      return false;
    // Remembers where the contents begin, so that the bytes as written can be checked at the end,
    // apart from the decoded ones.
    size_t raw_start = ++i_;
    std::string raw;
    while (true) {
      if (i_ >= s_.size())
        return false;
      unsigned char c = (unsigned char)s_[i_];
      if (c == '"')
        break;
      // Control characters must be written as escapes inside a string.
      if (c < 0x20)
        return false;
      if (c != '\\') {
        out += (char)c;
        ++i_;
        continue;
      }
      if (++i_ >= s_.size())
        return false;
      char e = s_[i_++];
      switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp;
        if (!hex4(cp))
          return false;
        // A high surrogate counts only together with an escaped low one right after it. D83D and
        // DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A low surrogate on its own is
        // refused below.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
            return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        sift_put_utf8(out, cp);
        break;
      }
      default:
        return false;
      }
    }
    // The position is still on the closing quote here, so the slice holds just the contents; only
    // then is the quote skipped.
    raw = s_.substr(raw_start, i_ - raw_start);
    ++i_;
    return sift_utf8_ok(raw);
  }
  bool number(std::string &out) {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-')
      ++i_;
    if (i_ >= s_.size() || !isdigit((unsigned char)s_[i_]))
      return false;
    // A leading zero stands alone. In "012" the number ends after the 0, and the caller then fails
    // on the 1, where it expects a separator or the end.
    if (s_[i_] == '0')
      ++i_;
    else
      while (i_ < s_.size() && isdigit((unsigned char)s_[i_]))
        ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !isdigit((unsigned char)s_[i_]))
        return false;
      while (i_ < s_.size() && isdigit((unsigned char)s_[i_]))
        ++i_;
    }
    out = s_.substr(start, i_ - start);
    return true;
  }
  bool value(sift_json &v, int depth) {
    // Bounds the recursion, and so the stack, on deeply nested input. The outermost value has
    // depth 0.
    if (depth > 64)
      return false;
    space();
    if (i_ >= s_.size())
      return false;
    char c = s_[i_];
    if (c == '{') {
      v.kind = sift_json::object_v;
      ++i_;
      space();
      // The empty object is handled ahead of the loop, which demands a member each time round.
      // That is how a comma before the closing brace gets refused.
      if (i_ < s_.size() && s_[i_] == '}')
        return ++i_, true;
      while (true) {
        space();
        std::string key;
        sift_json member;
        if (!string(key))
          return false;
        space();
        if (!lit(":") || !value(member, depth + 1))
          return false;
        // Name and value are added together, and only after the value was read, which keeps the
        // two vectors the same length.
        v.keys.push_back(std::move(key));
        v.items.push_back(std::move(member));
        space();
        if (lit("}"))
          return true;
        if (!lit(","))
          return false;
      }
    }
    if (c == '[') {
      v.kind = sift_json::array_v;
      ++i_;
      space();
      // As with objects, only an array with nothing in it may close here; after a comma another
      // item must follow.
      if (i_ < s_.size() && s_[i_] == ']')
        return ++i_, true;
      while (true) {
        sift_json item;
        if (!value(item, depth + 1))
          return false;
        v.items.push_back(std::move(item));
        space();
        if (lit("]"))
          return true;
        if (!lit(","))
          return false;
      }
    }
    if (c == '"') {
      v.kind = sift_json::string_v;
      return string(v.str);
    }
    // Only the kind is recorded, not which of the two words it was.
    if (lit("true") || lit("false")) {
      v.kind = sift_json::bool_v;
      return true;
    }
    // Leaves the kind alone: a new node already is null_v, and callers pass new nodes.
    if (lit("null"))
      return true;
    v.kind = sift_json::number_v;
    return number(v.str);
  }
  const std::string &s_;
  size_t i_ = 0;
};

inline bool sift_parse_json(const std::string &text, sift_view &v) {
  sift_json j;
  // The kind is tested before the schema lookup. A missing schema reads as ~0ull and so is refused
  // as well.
  if (!sift_json_reader(text).read(j) || j.kind != sift_json::object_v ||
      j.u("schema") != 1)
    return false;
  const sift_json *sites = j.get("sites"), *total = j.get("total");
  // The kind of total is not tested; if it is no object it has no keys, and its counts all come
  // out as ~0ull.
  if (!sites || sites->kind != sift_json::array_v || !total)
    return false;
  for (const sift_json &s : sites->items) {
    const sift_json *file = s.get("file"), *line = s.get("line");
    if (!file || file->kind != sift_json::string_v || !line ||
        line->kind != sift_json::number_v)
      return false;
    v.rows.push_back(sift_row{file->str,
                              std::strtol(line->str.c_str(), nullptr, 10),
                              s.u("blocks"), s.u("bytes")});
  }
  v.blocks = total->u("blocks");
  v.bytes = total->u("bytes");
  v.sites = total->u("sites");
  v.lines = j.u("lines");
  v.alloc = j.u("alloc");
  v.free = j.u("free");
  v.skipped = j.u("skipped");
  v.unmatched = j.u("unmatched_frees");
  v.replaced = j.u("replaced_allocs");
  return true;
}

// ---- HTML ----------------------------------------------------------------

inline std::string sift_html_unescape(const std::string &s) {
  std::string out;
  // One pass, so what an entity produced is not decoded again: "&amp;lt;" becomes "&lt;", not "<".
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string::npos) {
      out += s[i++];
      continue;
    }
    // Numeric forms start with '#', with an x for hexadecimal: "#xE9" is read from its third
    // character, "#39" from its second. An unknown name is put back as it was.
    std::string e = s.substr(i + 1, semi - i - 1);
    if (e == "amp")
      out += '&';
    else if (e == "lt")
      out += '<';
    else if (e == "gt")
      out += '>';
    else if (e == "quot")
      out += '"';
    else if (e == "apos")
      out += '\'';
    else if (e == "nbsp")
      sift_put_utf8(out, 0xA0);
    else if (e.size() > 1 && e[0] == '#')
      sift_put_utf8(out,
                    (uint32_t)(e[1] == 'x' || e[1] == 'X'
                                   ? std::strtoul(e.c_str() + 2, nullptr, 16)
                                   : std::strtoul(e.c_str() + 1, nullptr, 10)));
    else
      out += "&" + e + ";";
    i = semi + 1;
  }
  return out;
}

// The attributes of the start tag at `at` (which points at '<').
inline std::map<std::string, std::string> sift_attributes(const std::string &h,
                                                          size_t at) {
  std::map<std::string, std::string> a;
  // Skips the tag's own name by going to the first blank or the closing '>'.
  size_t i = h.find_first_of(" \t\n>", at);
  while (i < h.size() && h[i] != '>') {
    while (i < h.size() &&
           (h[i] == ' ' || h[i] == '\t' || h[i] == '\n' || h[i] == '/'))
      ++i;
    if (i >= h.size() || h[i] == '>')
      break;
    size_t eq = h.find_first_of("= \t\n>", i);
    std::string name = h.substr(i, eq - i);
    i = eq;
    // The value runs to the next double quote, so a '>' or a blank inside it does not end the tag.
    // A name without a quoted value is stored with an empty string.
    if (i < h.size() && h[i] == '=' && i + 1 < h.size() && h[i + 1] == '"') {
      size_t end = h.find('"', i + 2);
      a[name] = sift_html_unescape(h.substr(i + 2, end - i - 2));
      i = end + 1;
    } else {
      a[name] = "";
    }
  }
  return a;
}

// The start tag carrying `id="..."`, or npos.
inline size_t sift_find_id(const std::string &h, const std::string &id) {
  // A plain text search: the first match counts, and the tag start is the nearest '<' before it.
  size_t p = h.find("id=\"" + id + "\"");
  return p == std::string::npos ? p : h.rfind('<', p);
}

// Rows of class `cls` in the table with id `table`.
inline std::vector<std::map<std::string, std::string>>
sift_table_rows(const std::string &h, const std::string &table,
                const std::string &cls) {
  std::vector<std::map<std::string, std::string>> rows;
  size_t start = sift_find_id(h, table);
  if (start == std::string::npos)
    return rows;
  size_t end = h.find("</table>", start);
  // When no row is left find() returns npos, which is not below end, so the loop stops even if the
  // closing tag is absent and end is npos itself.
  for (size_t p = h.find("<tr", start); p < end; p = h.find("<tr", p + 1)) {
    auto a = sift_attributes(h, p);
    // The class attribute must equal cls as a whole; a list of several classes does not match. The
    // lookup adds an empty entry to rows that have no class.
    if (a["class"] == cls)
      rows.push_back(a);
  }
  return rows;
}

inline uint64_t sift_u(std::map<std::string, std::string> &a,
                       const std::string &k) {
  // Looks before using [], which would insert an empty string and turn a missing attribute into 0.
  // The map isn't const because [] needs it so.
  return a.count(k) ? std::strtoull(a[k].c_str(), nullptr, 10) : ~0ull;
}

inline bool sift_parse_html(const std::string &h, sift_view &v) {
  size_t s = sift_find_id(h, "summary");
  size_t t = sift_find_id(h, "leaks-total");
  if (s == std::string::npos || t == std::string::npos)
    return false;
  auto a = sift_attributes(h, s);
  v.lines = sift_u(a, "data-lines");
  v.alloc = sift_u(a, "data-alloc");
  v.free = sift_u(a, "data-free");
  v.skipped = sift_u(a, "data-skipped");
  v.unmatched = sift_u(a, "data-unmatched-frees");
  v.replaced = sift_u(a, "data-replaced-allocs");
  auto total = sift_attributes(h, t);
  v.blocks = sift_u(total, "data-blocks");
  v.bytes = sift_u(total, "data-bytes");
  v.sites = sift_u(total, "data-sites");
  // Rows arrive in document order, which the comparison of views relies on. Without a table
  // "leaks" there are simply none.
  for (auto &r : sift_table_rows(h, "leaks", "site"))
    v.rows.push_back(sift_row{
        r["data-file"], std::strtol(r["data-line"].c_str(), nullptr, 10),
        sift_u(r, "data-blocks"), sift_u(r, "data-bytes")});
  return true;
}

#endif
