// The MA_var_ accessors: store and return unchanged, no clamping, no lock.
#include "ma_common.h"

constinit ma_config ma_cfg;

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
