// The benchmarks' random numbers: xorshift64*, cheap enough not to be the
// thing measured, and the same sequence for every allocator under test.
#ifndef MA_BENCH_RNG_H
#define MA_BENCH_RNG_H

#include <cstddef>
#include <cstdint>

struct ma_rng {
  uint64_t s;
  explicit ma_rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull | 1) {}
  uint32_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return (uint32_t)((s * 0x2545F4914F6CDD1Dull) >> 32);
  }
  size_t size(size_t lo, size_t hi) { return lo + next() % (hi - lo + 1); }
};

#endif
