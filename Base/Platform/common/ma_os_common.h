// For the backends: what they share beyond the contract.
#ifndef MA_OS_COMMON_H
#define MA_OS_COMMON_H

#include "../ma_platform.h"

// The trailing XXXXXX of a name template, or null when it has none.
char *ma_name_tail(char *templ);

// The spinning half of a contended lock's wait: true once it was taken;
// false when the waiter should go to sleep on the lock's word.
bool ma_os_lock_spin(ma_os_lock *lock);

#endif
