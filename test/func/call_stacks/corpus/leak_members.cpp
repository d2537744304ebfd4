// Leak: a member made with new that the destructor forgets, and a strdup
// result a setter keeps and nobody releases.
#include <cstdlib>
#include <cstring>

struct Part {
  int values[12];
};

class Holder {
public:
  Holder() : part_(new Part()) {} // ALLOC_NEW
  ~Holder() {}                    // forgets part_
  __attribute__((noinline)) void set_name(const char *name) {
    name_ = strdup(name); // ALLOC_STRDUP
  }

private:
  Part *part_;
  char *name_ = nullptr;
};

Holder *volatile holder;

int main() {
  holder = new Holder();
  holder->set_name("left behind");
  Holder *h = holder;
  h->~Holder();
  ::operator delete(h);
  return 0;
}
