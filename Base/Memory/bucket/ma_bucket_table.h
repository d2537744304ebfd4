// The bucket build's table of block sizes. A header of constants alone, so
// that the tally program, which links nothing of the library, reads the same
// table.
#ifndef MA_BUCKET_TABLE_H
#define MA_BUCKET_TABLE_H

#include "../common/ma_row_sizes.h"

constexpr uint32_t ma_bucket_count =
    sizeof ma_bucket_build_sizes / sizeof ma_bucket_build_sizes[0];
static_assert(ma_bucket_count == 50);
inline constexpr const uint32_t (&ma_bucket_sizes)[ma_bucket_count] =
    ma_bucket_build_sizes;

#endif
