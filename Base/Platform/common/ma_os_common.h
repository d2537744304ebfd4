// For the backends: what they share beyond the contract.
#ifndef MA_OS_COMMON_H
#define MA_OS_COMMON_H

#include "../ma_platform.h"

// The trailing XXXXXX of a name template, or null when it has none.
char *ma_name_tail(char *templ);

#endif
