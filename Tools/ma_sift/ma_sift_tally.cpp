// The tally: live blocks by address, their sums per site, and for the HTML
// page a time series of bounded size and the tables at the peak. Memory
// grows with the live blocks and the distinct sites, never with the input.
#include "ma_sift.h"

#include <algorithm>
#include <cstring>

// ---- live blocks ---------------------------------------------------------

ma_live_map::ma_live_map()
    : slots_(64, entry{0, 0, MA_EMPTY}), shift_(64 - 6) {}

// shift_ is 64 minus the base-2 logarithm of the table size, so the result is a valid index: 64
// slots keep the top 6 bits, 0 to 63.
size_t ma_live_map::home(uint64_t address) const {
  // Fibonacci hashing: addresses are multiples of 8 or 16, the product's
  // high bits are not.
  return (size_t)((address * 0x9E3779B97F4A7C15ull) >> shift_);
}

void ma_live_map::grow() {
  std::vector<entry> old(slots_.size() * 2, entry{0, 0, MA_EMPTY});
  old.swap(slots_);
  // A doubled table uses one more bit of the product, so this must change before home is called
  // below. The addresses are already distinct, so each entry only needs the next free slot.
  --shift_;
  size_t mask = slots_.size() - 1;
  for (const entry &e : old) {
    if (e.site == MA_EMPTY)
      continue;
    size_t i = home(e.address);
    while (slots_[i].site != MA_EMPTY)
      i = (i + 1) & mask;
    slots_[i] = e;
  }
}

// Linear probing; true means the address was already live and its earlier entry is in replaced.
// The site, not the address, marks a free slot, so address 0 can be stored too.
bool ma_live_map::put(uint64_t address, uint32_t size, uint32_t site,
                      entry &replaced) {
  size_t mask = slots_.size() - 1;
  for (size_t i = home(address);; i = (i + 1) & mask) {
    entry &e = slots_[i];
    if (e.site == MA_EMPTY) {
      e = entry{address, size, site};
      // The table stays at most half full, so every probe meets a free slot and ends; the 33rd
      // entry in 64 slots doubles it. grow leaves e dangling, so nothing may use it afterwards.
      if (++count_ * 2 > slots_.size())
        grow();
      return false;
    }
    if (e.address == address) {
      replaced = e;
      e = entry{address, size, site};
      return true;
    }
  }
}

bool ma_live_map::take(uint64_t address, entry &taken) {
  size_t mask = slots_.size() - 1;
  size_t i = home(address);
  for (;; i = (i + 1) & mask) {
    if (slots_[i].site == MA_EMPTY)
      return false;
    if (slots_[i].address == address)
      break;
  }
  taken = slots_[i];
  // Backward-shift deletion keeps probe runs unbroken without tombstones.
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (slots_[j].site == MA_EMPTY)
      break;
    size_t k = home(slots_[j].address);
    // The entry at j may fill the hole at i unless its home k lies after i and up to j, going
    // round the end, since a lookup starting there would not reach i. With i = 5 and j = 7, home 5
    // moves and home 6 stays; with i = 62 and j = 1 in 64 slots, home 63 stays.
    bool movable = i <= j ? (k <= i || k > j) : (k <= i && k > j);
    if (movable) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  // i has followed the moved entries, so it is now the last hole.
  slots_[i].site = MA_EMPTY;
  --count_;
  return true;
}

// ---- the tally -----------------------------------------------------------

namespace {
// The stack is not hashed: sites of one line with different stacks start at the same slot, and
// intern's comparison tells them apart. Callers keep the low bits, so the last step folds higher
// bits into them.
uint64_t ma_hash_site(std::string_view file, int32_t line) {
  uint64_t h = 0xcbf29ce484222325ull ^ (uint32_t)line;
  for (unsigned char c : file)
    h = (h ^ c) * 0x100000001b3ull;
  return h ^ (h >> 29);
}
} // namespace

// The extra bucket takes sizes beyond the last table entry, for which ma_sift_bucket_of returns
// MA_SIFT_BUCKETS. In site_slots_ 0 means free, so a slot holds the site id plus one.
ma_tally::ma_tally(bool timeline)
    : timeline_(timeline), site_slots_(64, 0), buckets_(MA_SIFT_BUCKETS + 1) {
  if (timeline_) {
    peak_buckets_.resize(MA_SIFT_BUCKETS + 1);
    bucket_dirty_.resize(MA_SIFT_BUCKETS + 1);
  }
}

uint32_t ma_tally::intern(std::string_view file, int32_t line,
                          const std::vector<std::string> &stack) {
  size_t mask = site_slots_.size() - 1;
  size_t i = (size_t)ma_hash_site(file, line) & mask;
  for (; site_slots_[i] != 0; i = (i + 1) & mask) {
    const ma_site &s = sites_[site_slots_[i] - 1];
    if (s.line == line && s.file == file && s.stack == stack)
      return site_slots_[i] - 1;
  }
  uint32_t id = (uint32_t)sites_.size();
  sites_.push_back(ma_site{std::string(file), line, {}, stack});
  site_slots_[i] = id + 1;
  if (timeline_) {
    peak_sites_.emplace_back();
    site_dirty_.push_back(0);
  }
  if (sites_.size() * 2 > site_slots_.size()) {
    std::vector<uint32_t> slots(site_slots_.size() * 2, 0);
    mask = slots.size() - 1;
    // Site ids stay as they are, since the live blocks refer to them; only the slots are rebuilt.
    for (uint32_t s = 0; s < sites_.size(); ++s) {
      size_t j = (size_t)ma_hash_site(sites_[s].file, sites_[s].line) & mask;
      while (slots[j] != 0)
        j = (j + 1) & mask;
      slots[j] = s + 1;
    }
    site_slots_.swap(slots);
  }
  return id;
}

void ma_tally::touch_site(uint32_t site) {
  if (!site_dirty_[site]) {
    site_dirty_[site] = 1;
    dirty_sites_.push_back(site);
  }
}

void ma_tally::touch_bucket(int bucket) {
  if (!bucket_dirty_[bucket]) {
    bucket_dirty_[bucket] = 1;
    dirty_buckets_.push_back((uint32_t)bucket);
  }
}

namespace {
// One block of `size` bytes more (sign > 0) or fewer in a use.
void ma_apply(ma_use &u, uint32_t size, int sign) {
  if (sign > 0) {
    ++u.blocks;
    u.bytes += size;
  } else {
    --u.blocks;
    u.bytes -= size;
  }
}
} // namespace

void ma_tally::change(uint32_t site, uint32_t size, int sign) {
  ma_apply(sites_[site].use, size, sign);
  ma_apply(live_, size, sign);
  if (!timeline_)
    return;
  int b = ma_sift_bucket_of(size);
  ma_apply(buckets_[b], size, sign);
  touch_site(site);
  touch_bucket(b);
}

void ma_tally::after_op() {
  ++ops_;
  if (!timeline_)
    return;
  // Strictly greater, so the first operation to reach a peak is the one kept. Only entries touched
  // since the last peak are copied; the rest still equal their peak copies.
  if (live_.bytes > peak_bytes_) {
    peak_bytes_ = live_.bytes;
    peak_bytes_op_ = ops_;
    for (uint32_t s : dirty_sites_) {
      peak_sites_[s] = sites_[s].use;
      site_dirty_[s] = 0;
    }
    for (uint32_t b : dirty_buckets_) {
      peak_buckets_[b] = buckets_[b];
      bucket_dirty_[b] = 0;
    }
    dirty_sites_.clear();
    dirty_buckets_.clear();
  }
  if (live_.blocks > peak_blocks_) {
    peak_blocks_ = live_.blocks;
    peak_blocks_op_ = ops_;
  }
  // Each sample covers width_ operations: with a width of 4, operations 1 to 4 fall in sample 0
  // and operation 5 in sample 1.
  uint64_t k = (ops_ - 1) / width_;
  if (k >= MA_SIFT_SAMPLES) {
    // Full: halve the resolution by merging neighbours.
    for (size_t i = 0; i < MA_SIFT_SAMPLES / 2; ++i) {
      const ma_sample &a = samples_[2 * i], &b = samples_[2 * i + 1];
      samples_[i] = ma_sample{std::min(a.lo_bytes, b.lo_bytes),
                              std::max(a.hi_bytes, b.hi_bytes),
                              std::min(a.lo_blocks, b.lo_blocks),
                              std::max(a.hi_blocks, b.hi_blocks)};
    }
    samples_.resize(MA_SIFT_SAMPLES / 2);
    width_ *= 2;
    k = (ops_ - 1) / width_;
  }
  // k rises by at most one per operation, so it is either the last sample or the next one. After a
  // merge it equals the halved size and opens a new sample.
  if (k == samples_.size()) {
    samples_.push_back(
        ma_sample{live_.bytes, live_.bytes, live_.blocks, live_.blocks});
  } else {
    ma_sample &s = samples_.back();
    s.lo_bytes = std::min(s.lo_bytes, live_.bytes);
    s.hi_bytes = std::max(s.hi_bytes, live_.bytes);
    s.lo_blocks = std::min(s.lo_blocks, live_.blocks);
    s.hi_blocks = std::max(s.hi_blocks, live_.blocks);
  }
}

void ma_tally::add_mark(ma_kind kind, std::string_view text) {
  if (!timeline_)
    return;
  if (marks_.size() >= MA_SIFT_MARKS) {
    ++marks_dropped_;
    return;
  }
  if (text.size() > MA_SIFT_MARK_TEXT) {
    // Cut at a character boundary so the label stays valid UTF-8.
    size_t n = MA_SIFT_MARK_TEXT;
    // text[n] is the first byte cut off; if it continues a character, n backs up to that
    // character's lead byte and the whole character goes.
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
      --n;
    text = text.substr(0, n);
  }
  marks_.push_back(ma_mark{ops_, kind, std::string(text)});
}

// A frame moves the block of the alloc line above to the site of its
// longer stack: sites are told apart by their whole stacks.
void ma_tally::add_frame(std::string_view frame) {
  ma_live_map::entry e;
  if (!blocks_.take(stack_address_, e)) {
    stack_open_ = false;
    return;
  }
  // A copy, because intern can grow sites_ and move its elements; old is not used after that call
  // either.
  std::vector<std::string> stack = sites_[e.site].stack;
  stack.emplace_back(frame);
  const ma_site &old = sites_[e.site];
  uint32_t site = intern(std::string(old.file), old.line, stack);
  // One down, one up: the live totals end unchanged, and a frame does not count as an operation.
  change(e.site, e.size, -1);
  change(site, e.size, +1);
  ma_live_map::entry none;
  blocks_.put(stack_address_, e.size, site, none);
}

void ma_tally::line(std::string_view text) {
  ++counts_.lines;
  if (!text.empty() && text.back() == '\r')
    text.remove_suffix(1); // a trace written in text mode on Windows
  ma_record r = ma_parse_record(text);
  ++counts_.kind[(int)r.kind];
  switch (r.kind) {
  case ma_kind::alloc: {
    uint32_t site = intern(r.text, r.line, {});
    ma_live_map::entry old;
    if (blocks_.put(r.address, r.size, site, old)) {
      // The earlier block went unseen (tracing was off at its release) or
      // a listing repeated it: the newer line describes the block.
      ++counts_.replaced_allocs;
      change(old.site, old.size, -1);
    }
    change(site, r.size, +1);
    // Runs after both changes, so a replaced block and its successor count as one operation and do
    // not both weigh in the peak.
    after_op();
    stack_open_ = true;
    stack_address_ = r.address;
    return;
  }
  case ma_kind::stack:
    if (stack_open_)
      add_frame(r.text);
    return;
  case ma_kind::free: {
    ma_live_map::entry old;
    if (blocks_.take(r.address, old))
      change(old.site, old.size, -1);
    else
      ++counts_.unmatched_frees;
    // A free without a live block still counts as an operation and advances the time series.
    after_op();
    break;
  }
  case ma_kind::tally:
  case ma_kind::comment:
  case ma_kind::check_failed:
    add_mark(r.kind, r.text);
    break;
  default:
    break;
  }
  // Lines other than alloc and stack end the frames, so a stray stack line after them is counted
  // but moves no block.
  stack_open_ = false;
}

void ma_tally::feed(const char *data, size_t n) {
  const char *end = data + n;
  while (data != end) {
    const char *nl =
        (const char *)std::memchr(data, '\n', (size_t)(end - data));
    if (!nl) {
      // An unfinished line: keep it for the next piece, unless too long.
      size_t rest = (size_t)(end - data);
      if (!discarding_) {
        // Bounds what carry_ can hold. The rest of the line is then dropped up to its newline,
        // where it is counted once as overlong.
        if (carry_.size() + rest > MA_SIFT_MAX_LINE) {
          discarding_ = true;
          carry_.clear();
          carry_.shrink_to_fit();
        } else {
          carry_.append(data, rest);
        }
      }
      return;
    }
    size_t len = (size_t)(nl - data);
    if (discarding_) {
      count_overlong();
      discarding_ = false;
    } else if (!carry_.empty()) {
      if (carry_.size() + len > MA_SIFT_MAX_LINE) {
        count_overlong();
      } else {
        carry_.append(data, len);
        line(carry_);
      }
      carry_.clear();
    } else if (len > MA_SIFT_MAX_LINE) {
      count_overlong();
    } else {
      line(std::string_view(data, len));
    }
    data = nl + 1;
  }
}

void ma_tally::finish() {
  if (discarding_) {
    count_overlong();
    discarding_ = false;
  } else if (!carry_.empty()) {
    std::string last;
    // Swapping empties carry_, so a second call adds nothing.
    last.swap(carry_);
    line(last);
  }
}

std::vector<uint32_t> ma_tally::ranked(const std::vector<ma_use> &use) const {
  std::vector<uint32_t> order;
  // The test is on blocks, not bytes, so a site with only zero-size blocks is still listed.
  for (uint32_t i = 0; i < use.size(); ++i)
    if (use[i].blocks != 0)
      order.push_back(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (use[a].bytes != use[b].bytes)
      return use[a].bytes > use[b].bytes;
    int c = sites_[a].file.compare(sites_[b].file);
    if (c != 0)
      return c < 0;
    if (sites_[a].line != sites_[b].line)
      return sites_[a].line < sites_[b].line;
    // intern makes no two sites alike in file, line and stack, so this last key leaves no ties and
    // the order does not depend on the sort.
    return sites_[a].stack < sites_[b].stack;
  });
  return order;
}

std::vector<ma_use> ma_tally::sites_now() const {
  std::vector<ma_use> use;
  use.reserve(sites_.size());
  for (const ma_site &s : sites_)
    use.push_back(s.use);
  return use;
}

std::vector<uint32_t> ma_tally::ranked_sites() const {
  return ranked(sites_now());
}
