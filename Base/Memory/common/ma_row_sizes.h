// The block sizes of the bucket build's rows, written once: the bucket
// build's table is these rows (bucket/ma_bucket_table.h), the system build's
// is derived from them. Constants alone, so that the tally program, which
// links nothing of the library, reads the same sizes.
#ifndef MA_ROW_SIZES_H
#define MA_ROW_SIZES_H

#include <cstdint>

inline constexpr uint32_t ma_bucket_build_sizes[] = {
    8,         16,        24,        32,        40,        56,        64,
    72,        128,       256,       392,       456,       512,       568,
    1024,      2048,      4096,      8200,      12000,     20000,     30000,
    50000,     110000,    150000,    200000,    262200,    350000,    500000,
    1400000,   2000000,   3000000,   5600000,   10000000,  16777320,  22369624,
    40000000,  67108864,  80000000,  100000000, 120000000, 140000000, 160000000,
    180000000, 200000000, 220000000, 240000000, 268435460, 280000000, 290000000,
    300000000};

// First index from `from` whose size holds `bytes`, or `count` when none
// does: the one first-fit scan over a table's sizes, for the tables built at
// compile time and, through `size_of`, the running builds' `ma_buckets`.
template <typename SizeOf>
constexpr uint32_t ma_first_fit_in(uint64_t bytes, uint32_t from,
                                   uint32_t count, SizeOf size_of) {
  uint32_t i = from;
  while (i < count && size_of(i) < bytes)
    ++i;
  return i;
}

#endif
