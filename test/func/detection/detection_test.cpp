// The detection matrix. Every fault the debug layer claims to catch, made
// RUNS times, each time in a fresh process (its own address-space layout):
// caught every time, with exactly its messages and exit status 1. The fault
// it does not claim to catch (a write past the requested size that stays
// inside the bucket) is never reported.
#include "ma_test.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <tuple>

namespace {

#if defined(_WIN32)
// Each process under Wine starts in about a quarter of a second, a hundred
// times Linux's cost, and its layout varies less: fewer runs catch as much.
constexpr int RUNS = 5;
#else
constexpr int RUNS = 100;
#endif

struct Fault {
  const char *name;
  int status;
  // The expected messages; "%P" stands for the payload the probe names and
  // "%Q" for the damaged word, 100 bytes into it.
  const char *messages;
};

// Operation counts: 39 reserve allocations and the probe's two, then its
// releases up to the one that is stopped.
const Fault faults[] = {
    {"twice-empty", 1,
     "Freeing memory twice in rel.c line 21\n"
     "Memory allocated from probe.c line 10\n"
     "Total memory operations 42\n"},
    {"twice-nonempty", 1,
     "Freeing damaged memory in rel.c line 22\n"
     "Memory allocated from probe.c line 10\n"
     "Total memory operations 43\n"},
    {"header-magic", 1,
     "Magic number in freed memory is incorect. rel.c line 21\n"
     "Memory allocated from unknown line 0\n"
     "Total memory operations 41\n"},
    {"header-user", 1,
     "Header damage\n"
     "Memory allocated from unknown line 0\n"
     "Total memory operations 42\n"},
    {"past-bucket", 1,
     "Trailer damage\n"
     "Memory allocated from probe.c line 10\n"
     "Total memory operations 42\n"},
    {"freed-write", 1,
     "payload %P\n"
     "base %P: offset=100\n"
     "Free block reused at\n"
     "%Q: '0x12345678 0xdeadbeef 0xdeadbeef 0xdeadbeef '\n"
     "Memory check failed in 'chk.c' line 30\n"
     "Memory allocated from probe.c line 10\n"
     "Total memory operations 42\n"},
    {"link", 1,
     "Freeing damaged memory in rel.c line 21\n"
     "Memory allocated from probe.c line 10\n"
     "Total memory operations 41\n"},
    {"msize-magic", 1,
     "Magic number in msize memory is incorect!\n"
     "Memory allocated from unknown line 0\n"
     "Total memory operations 41\n"},
    {"msize-link", 1,
     "Requested msize of damaged memoryl\n"
     "Memory allocated from probe.c line 10\n"
     "Total memory operations 41\n"},
    {"past-requested", 0,
     "MA_CHECK OK in 'chk.c' line 29\n"
     "MA_CHECK OK in 'chk.c' line 30\n"},
};

// Two configurations that verify every release: level 1, and level 2 with
// the released-block check chosen explicitly; both with the fill patterns.
const ma_env configs[] = {
    {{"MA_DEBUG", "1"}, {"MA_STOMP", ""}},
    {{"MA_DEBUG", "2"},
     {"MA_FCHECK", "1"},
     {"MA_ACHECK", "0"},
     {"MA_STOMP", ""}},
};

std::string replace_all(std::string s, const std::string &from,
                        const std::string &to) {
  for (size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Fills in the addresses the probe named in its first line.
std::string expected_for(const Fault &f, const std::string &out) {
  std::string e = f.messages;
  if (e.find("%P") == std::string::npos)
    return e;
  unsigned long payload = 0;
  if (sscanf(out.c_str(), "payload 0x%lx", &payload) != 1)
    return "(the probe named no payload)";
  char p[32], q[32];
  snprintf(p, sizeof p, "0x%08lx", payload);
  snprintf(q, sizeof q, "0x%08lx", payload + 100);
  return replace_all(replace_all(e, "%P", p), "%Q", q);
}

// One test per fault and configuration, so that they run side by side.
class DetectionMatrix
    : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(DetectionMatrix, CaughtEveryTimeExactlyOrNeverReported) {
  const size_t c = std::get<0>(GetParam());
  const Fault &f = faults[std::get<1>(GetParam())];
  int exact = 0;
  std::string first_miss;
  for (int run = 0; run < RUNS; ++run) {
    auto r = ma_run_program({DETECTION_PROBE, f.name}, configs[c]);
    bool ok = r.exited && r.status == f.status &&
              r.out == expected_for(f, r.out) && r.err.empty();
    exact += ok;
    if (!ok && first_miss.empty())
      first_miss = "status " + std::to_string(r.status) + "\n" + r.out +
                   "--- stderr\n" + r.err;
  }
  EXPECT_EQ(exact, RUNS) << first_miss;
  printf("detection %-15s config %zu: %d of %d exact\n", f.name, c, exact,
         RUNS);
}

std::string
case_name(const testing::TestParamInfo<DetectionMatrix::ParamType> &info) {
  std::string name = faults[std::get<1>(info.param)].name;
  for (char &ch : name)
    if (ch == '-')
      ch = '_';
  return name + "_config" + std::to_string(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DetectionMatrix,
    testing::Combine(testing::Range<size_t>(0, std::size(configs)),
                     testing::Range<size_t>(0, std::size(faults))),
    case_name);

} // namespace
