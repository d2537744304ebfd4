// The MA_var_ accessors: store and return unchanged, no clamping, no lock.
#include "ma_common.h"

constinit ma_config ma_cfg;

namespace {
constinit std::atomic_flag ma_settings_lock = ATOMIC_FLAG_INIT;
}

// Under a lock of its own: of two threads that store settings at once, the
// one that recomputes last reads both stores. A reader may see a setting a
// moment before `rare` follows it, as it may see any setting late.
void ma_settings_changed() {
  while (ma_settings_lock.test_and_set(std::memory_order_acquire))
    ;
  bool rare = ma_cfg.debug == 2 || ma_cfg.stomp || ma_cfg.trace != 0 ||
              ma_cfg.start_op > 0 || ma_cfg.stop_op > 0 || ma_cfg.trap_file;
  ma_cfg.rare = rare;
  ma_settings_lock.clear(std::memory_order_release);
}

void ma_settings_after_fork() {
  ma_settings_lock.clear(std::memory_order_relaxed);
  ma_settings_changed();
}

extern "C" {
int MA_var_debug_get(void) { return ma_cfg.debug; }
int MA_var_debug_set(int value) { return ma_cfg.debug = value, value; }
int MA_var_scatter_get(void) { return ma_cfg.scatter; }
int MA_var_scatter_set(int value) { return ma_cfg.scatter = value, value; }
int MA_var_chkalloc_get(void) { return ma_cfg.chkalloc; }
int MA_var_chkalloc_set(int value) { return ma_cfg.chkalloc = value, value; }
int MA_var_chkfree_get(void) { return ma_cfg.chkfree; }
int MA_var_chkfree_set(int value) { return ma_cfg.chkfree = value, value; }
int MA_var_top_get(void) { return 0; }
int MA_var_base_get(void) { return 0; }
}
