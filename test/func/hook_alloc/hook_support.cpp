/*
 * Both runners assemble an argument list and hand it to ma_run_program with the caller's input and
 * time limit; one puts the preload in the environment, the other leaves it to tarn-run.
 */
#include "hook_support.h"

#include <regex>

std::string hook_library() { return ma_build_dir() + "/lib/libkyMSVCRTMem.so"; }
std::string hook_probe() { return ma_build_dir() + "/test/hook/hook_probe"; }

ma_child_result run_hooked(const std::vector<std::string> &probe_args,
                           const std::string &stdin_text, const ma_env &env,
                           int timeout_s) {
  std::vector<std::string> argv{hook_probe()};
  argv.insert(argv.end(), probe_args.begin(), probe_args.end());
  ma_env e{{"LD_PRELOAD", hook_library()}};
  // Appended after LD_PRELOAD, so a caller's own LD_PRELOAD would be a second entry.
  e.insert(e.end(), env.begin(), env.end());
  return ma_run_program(argv, e, stdin_text, timeout_s);
}

ma_child_result run_tarn(const std::vector<std::string> &options,
                         const std::vector<std::string> &probe_args,
                         const std::string &stdin_text, const ma_env &env,
                         int timeout_s) {
  std::vector<std::string> argv{ma_tool("tarn-run")};
  argv.insert(argv.end(), options.begin(), options.end());
  // Ends tarn-run's options, so probe arguments starting with a dash stay the probe's.
  argv.push_back("--");
  argv.push_back(hook_probe());
  argv.insert(argv.end(), probe_args.begin(), probe_args.end());
  return ma_run_program(argv, env, stdin_text, timeout_s);
}
