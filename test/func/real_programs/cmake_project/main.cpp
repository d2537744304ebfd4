/*
 * Counts the words and the distinct lines of standard input, leaving the word count to C.
 */
#include <iostream>
#include <map>
#include <string>

extern "C" int count_words(const char *s);

int main() {
  std::map<std::string, int> seen;
  std::string line;
  int words = 0;
  while (std::getline(std::cin, line)) {
    words += count_words(line.c_str());
    seen[line]++;
  }
  std::cout << words << " words, " << seen.size() << " distinct lines\n";
}
