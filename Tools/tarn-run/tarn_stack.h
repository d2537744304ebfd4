// The glue's site source (tarn_stack.cpp).
#ifndef TARN_STACK_H
#define TARN_STACK_H

#include "tarn.h"

// The source for the depth that TARN_RUN_STACK asks (8 frames without it),
// its tables made; null when the depth is 0 or the tables cannot be mapped.
const MA_site_source *ma_glue_site_source();

#endif
