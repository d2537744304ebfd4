// A C++ program with no heap fault: strings, containers, threads,
// exceptions, a stream.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

int main() {
  std::map<std::string, int> counts;
  std::mutex m;
  std::vector<std::thread> threads;
  // Each thread copies t, which the loop goes on changing; counts and m are shared and outlive the
  // threads, as all are joined.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::unordered_map<int, std::string> local;
      for (int i = 0; i < 5000; ++i)
        local[i % 300] = std::to_string(i * t) + " some longer text";
      // Locked only after the filling, so the threads allocate in parallel; local is destroyed
      // after the unlock.
      std::lock_guard<std::mutex> g(m);
      for (auto &kv : local)
        counts[kv.second.substr(0, 3)] += kv.first;
    });
  for (auto &t : threads)
    t.join();
  int caught = 0;
  for (int i = 0; i < 100; ++i) {
    try {
      auto owner = std::make_unique<std::vector<int>>(1000, i);
      // True for 0, 3, up to 99: 34 throws, each freeing owner's vector while unwinding, so caught
      // ends at 34.
      if (i % 3 == 0)
        throw std::runtime_error("number " + std::to_string(i));
    } catch (const std::exception &e) {
      caught += e.what()[0] == 'n';
    }
  }
  std::ostringstream out;
  out << counts.size() << " " << caught;
  std::shared_ptr<std::string> shared =
      std::make_shared<std::string>(out.str());
  printf("%s\n", shared->c_str());
  return 0;
}
