// The bucket build's table of block sizes. A header of constants alone, so
// that the tally program, which links nothing of the library, reads the same
// table.
#ifndef MA_BUCKET_TABLE_H
#define MA_BUCKET_TABLE_H

#include <cstdint>

constexpr uint32_t ma_bucket_count = 50;
constexpr uint32_t ma_bucket_sizes[ma_bucket_count] = {
    8,         16,        24,        32,        40,        56,        64,
    72,        128,       256,       392,       456,       512,       568,
    1024,      2048,      4096,      8200,      12000,     20000,     30000,
    50000,     110000,    150000,    200000,    262200,    350000,    500000,
    1400000,   2000000,   3000000,   5600000,   10000000,  16777320,  22369624,
    40000000,  67108864,  80000000,  100000000, 120000000, 140000000, 160000000,
    180000000, 200000000, 220000000, 240000000, 268435460, 280000000, 290000000,
    300000000};

#endif
