// Running the probe program with the hook library preloaded alone, or under
// tarn-run (shared by the hook_* and tarn_run tests).
#ifndef HOOK_SUPPORT_H
#define HOOK_SUPPORT_H

#include "ma_test.h"

#include <string>
#include <vector>

std::string hook_library(); // lib/libkyMSVCRTMem.so
std::string hook_probe();   // the probe program

// The probe with only the hook library preloaded.
ma_child_result run_hooked(const std::vector<std::string> &probe_args,
                           const std::string &stdin_text = "",
                           const ma_env &env = {}, int timeout_s = 300);

// The probe under tarn-run with its options.
ma_child_result run_tarn(const std::vector<std::string> &options,
                         const std::vector<std::string> &probe_args,
                         const std::string &stdin_text = "",
                         const ma_env &env = {}, int timeout_s = 300);

#endif
