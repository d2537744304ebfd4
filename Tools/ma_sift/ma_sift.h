// ma_sift: the tally program. It reads the library's trace records (alloc
// lines alone, as a leak report hands them over, or a whole trace file) and
// reports the live blocks per allocation site. The core is a library so the
// tests can drive it in-process; ma_sift_main.cpp only wires it to files.
#ifndef MA_SIFT_H
#define MA_SIFT_H

#include "ma_bucket_table.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a trace line is. Everything but alloc and free is skipped, but
// counted by kind.
enum class ma_kind : uint8_t {
  alloc,
  free,
  tally,        // "tally  0x0 0 0 <text>"
  check,        // "Doing MA_CHECK ..." and "MA_CHECK OK ..."
  check_failed, // "Checkit failed ..."
  kludge,       // the placeholder word the trace file starts with
  comment,      // any other line: MA_comment writes free text
  malformed,    // starts like an alloc or free line but does not parse
  overlong,     // longer than MA_SIFT_MAX_LINE; never parsed
  stack,        // "stack   #N <frame>": a frame of the alloc line before it
};
constexpr int MA_KIND_COUNT = (int)ma_kind::stack + 1;

// printf into the end of a string (the reports are built as text). The
// C99 formats are checked on Windows too, where plain "printf" means the
// system C runtime's older set.
#if defined(__MINGW32__)
#define MA_SIFT_PRINTF gnu_printf
#else
#define MA_SIFT_PRINTF printf
#endif
void ma_appendf(std::string &out, const char *format, ...)
    __attribute__((format(MA_SIFT_PRINTF, 2, 3)));
const char *ma_kind_name(ma_kind kind);

// Lines beyond this length are counted as overlong and not kept, so a
// stream without line breaks cannot make the reader grow.
constexpr size_t MA_SIFT_MAX_LINE = 65536;

struct ma_record {
  ma_kind kind = ma_kind::comment;
  uint64_t address = 0;
  uint32_t size = 0; // the requested size; %d of a 32-bit size may be < 0
  int32_t line = 0;
  std::string_view text; // alloc/free: the file; tally: its text; else line
};

// Parses one line without its line break (a trailing CR is the caller's).
ma_record ma_parse_record(std::string_view line);

// The bucket build's table (the library's own) and its choice for a size:
// rounded up to 8, the first bucket that holds it. MA_SIFT_NO_BUCKET for a
// request no bucket holds.
constexpr int MA_SIFT_BUCKETS = (int)ma_bucket_count;
constexpr int MA_SIFT_NO_BUCKET = MA_SIFT_BUCKETS;
inline constexpr const uint32_t *ma_sift_bucket_size = ma_bucket_sizes;
int ma_sift_bucket_of(uint32_t requested);

struct ma_use {
  uint64_t blocks = 0;
  uint64_t bytes = 0; // requested bytes
};

struct ma_site {
  std::string file;
  int32_t line = 0;
  ma_use use;
  std::vector<std::string> stack; // the frames, innermost first; may be empty
};

// One point of the time series: the extremes of live bytes and blocks over
// the operations ((k * width), (k + 1) * width] of the run.
struct ma_sample {
  uint64_t lo_bytes, hi_bytes, lo_blocks, hi_blocks;
};
constexpr size_t MA_SIFT_SAMPLES = 1000; // even: pairs merge when full

struct ma_mark {
  uint64_t op; // operations (alloc and free lines) before it
  ma_kind kind;
  std::string text; // cut to MA_SIFT_MARK_TEXT bytes
};
constexpr size_t MA_SIFT_MARKS = 200;
constexpr size_t MA_SIFT_MARK_TEXT = 160;

struct ma_counts {
  uint64_t lines = 0;
  uint64_t kind[MA_KIND_COUNT] = {};
  uint64_t unmatched_frees = 0; // free lines whose address has no live block
  uint64_t replaced_allocs = 0; // alloc lines at an address already live
  uint64_t of(ma_kind k) const { return kind[(int)k]; }
  uint64_t skipped() const {
    return lines - of(ma_kind::alloc) - of(ma_kind::free);
  }
};

// Live blocks by address: open addressing, so a block costs 16 bytes of
// table and no node of its own.
class ma_live_map {
public:
  struct entry {
    uint64_t address;
    uint32_t size;
    uint32_t site; // MA_EMPTY: a free slot
  };
  static constexpr uint32_t MA_EMPTY = 0xffffffffu;

  ma_live_map();
  // Stores a block; returns the block it replaced at that address, if any.
  bool put(uint64_t address, uint32_t size, uint32_t site, entry &replaced);
  bool take(uint64_t address, entry &taken);
  size_t size() const { return count_; }
  template <typename F> void each(F f) const {
    for (const entry &e : slots_)
      if (e.site != MA_EMPTY)
        f(e);
  }

private:
  size_t home(uint64_t address) const;
  void grow();
  std::vector<entry> slots_;
  size_t count_ = 0;
  int shift_;
};

class ma_tally {
public:
  // With `timeline`, also keeps what the HTML page draws: the sampled time
  // series, the marks, the peak and the tables at the peak.
  explicit ma_tally(bool timeline);

  // Feeds input in pieces of any size; lines may span pieces.
  void feed(const char *data, size_t n);
  // Ends the input: a last line without a line break counts too.
  void finish();

  const ma_counts &counts() const { return counts_; }
  const std::vector<ma_site> &sites() const { return sites_; }
  // Sites with live blocks: bytes descending, then file, then line.
  std::vector<uint32_t> ranked_sites() const;
  std::vector<uint32_t> ranked(const std::vector<ma_use> &use) const;
  ma_use live() const { return live_; }
  const ma_live_map &live_blocks() const { return blocks_; }

  // Timeline data (empty unless constructed with `timeline`).
  uint64_t ops() const { return ops_; }
  uint64_t width() const { return width_; }
  const std::vector<ma_sample> &samples() const { return samples_; }
  const std::vector<ma_mark> &marks() const { return marks_; }
  uint64_t marks_dropped() const { return marks_dropped_; }
  uint64_t peak_bytes() const { return peak_bytes_; }
  uint64_t peak_bytes_op() const { return peak_bytes_op_; }
  uint64_t peak_blocks() const { return peak_blocks_; }
  uint64_t peak_blocks_op() const { return peak_blocks_op_; }
  // Use per site and per bucket (index MA_SIFT_NO_BUCKET: no bucket) at the
  // bytes peak.
  const std::vector<ma_use> &sites_at_peak() const { return peak_sites_; }
  const std::vector<ma_use> &buckets_at_peak() const { return peak_buckets_; }
  const std::vector<ma_use> &buckets_now() const { return buckets_; }
  std::vector<ma_use> sites_now() const;

private:
  void line(std::string_view text);
  void add_mark(ma_kind kind, std::string_view text);
  uint32_t intern(std::string_view file, int32_t line,
                  const std::vector<std::string> &stack);
  void add_frame(std::string_view frame);
  void change(uint32_t site, uint32_t size, int sign);
  void after_op();
  void touch_site(uint32_t site);
  void touch_bucket(int bucket);
  // A line too long to parse: counted, never read.
  void count_overlong() {
    ++counts_.lines;
    ++counts_.kind[(int)ma_kind::overlong];
  }

  bool timeline_;
  ma_counts counts_;
  std::vector<ma_site> sites_;
  std::vector<uint32_t> site_slots_; // intern table: site index + 1, 0 free
  ma_live_map blocks_;
  ma_use live_;
  // The block of the last alloc line, which stack lines extend.
  bool stack_open_ = false;
  uint64_t stack_address_ = 0;

  std::string carry_; // a line that spans pieces
  bool discarding_ = false;

  uint64_t ops_ = 0, width_ = 1;
  std::vector<ma_sample> samples_;
  std::vector<ma_mark> marks_;
  uint64_t marks_dropped_ = 0;
  uint64_t peak_bytes_ = 0, peak_bytes_op_ = 0;
  uint64_t peak_blocks_ = 0, peak_blocks_op_ = 0;
  std::vector<ma_use> buckets_;
  // The tables at the peak are brought up to date only for the entries
  // changed since the last peak, so a rising run costs O(1) per line.
  std::vector<ma_use> peak_sites_, peak_buckets_;
  std::vector<uint32_t> dirty_sites_, dirty_buckets_;
  std::vector<uint8_t> site_dirty_, bucket_dirty_;
};

// The reports. `source` names the input in the HTML page.
std::string ma_text_report(const ma_tally &tally);
std::string ma_json_report(const ma_tally &tally);
std::string ma_html_report(const ma_tally &tally, std::string_view source);

// Escaping: bytes that are not UTF-8 stay recoverable (JSON: \u00NN, the
// byte as Latin-1) or visible (HTML: &#xNN;).
void ma_json_string(std::string &out, std::string_view s);
void ma_html_text(std::string &out, std::string_view s);

#endif
