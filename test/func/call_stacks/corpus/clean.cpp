// Control: C++ objects and containers, all released.
#include <map>
#include <string>
#include <vector>

// Mixes container storage with scalar and array new; the 50 map entries make the exit status 0.
int main() {
  std::vector<std::string> words;
  for (int i = 0; i < 100; ++i)
    words.push_back(std::string(40, (char)('a' + i % 26)));
  std::map<int, std::string> m;
  for (int i = 0; i < 50; ++i)
    m[i] = words[i];
  int *one = new int(3);
  delete one;
  int *many = new int[40];
  delete[] many;
  return (int)m.size() - 50;
}
