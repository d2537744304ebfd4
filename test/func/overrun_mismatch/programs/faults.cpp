// C++ release faults and refused requests, one per run: `faults_cpp CASE`.
// Built with -g -O1 like a user's program; keep() hides each block (and the
// absurd size) from the optimiser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

template <typename T> T *keep(T *p) {
  asm volatile("" : "+r"(p) : : "memory");
  return p;
}

// Above the largest bucket: a block of its own.
constexpr std::size_t BIG = 300000001;
// No system maps this much: every form of new is refused.
std::size_t huge() {
  std::size_t n = SIZE_MAX;
  asm volatile("" : "+r"(n));
  return n;
}

int handler_calls = 0;
void handler() {
  ++handler_calls;
  std::set_new_handler(nullptr); // the retry throws
}

struct alignas(64) Wide {
  char bytes[100];
};

struct Sized {
  int v[5];
  static void operator delete(void *p, std::size_t n) {
    ::operator delete(p, n); // the sized form, as a class may call it
  }
};

int main(int argc, char **argv) {
  std::string c = argc > 1 ? argv[1] : "";
  if (c == "new[]-delete") {
    int *p = keep(new int[10]);
    delete keep(p);
  } else if (c == "new[]-free") {
    int *p = keep(new int[10]);
    free(keep(p));
  } else if (c == "new-delete[]") {
    int *p = keep(new int(1));
    delete[] keep(p);
  } else if (c == "new-free") {
    int *p = keep(new int(1));
    free(keep(p));
  } else if (c == "malloc-delete") {
    int *p = keep((int *)malloc(sizeof(int)));
    delete keep(p);
  } else if (c == "large-new[]-delete") {
    char *p = keep(new char[BIG]);
    delete keep(p);
  } else if (c == "large-new-free") {
    void *p = keep(::operator new(BIG));
    free(keep(p));
  } else if (c == "large-malloc-delete[]") {
    char *p = keep((char *)malloc(BIG));
    delete[] keep(p);
  } else if (c == "large-new[]-one-past") {
    char *p = keep(new char[BIG]);
    p[BIG] = 0x55; // odd: never the low byte of the list node it hits
    delete[] keep(p);
  } else if (c == "new-refused" || c == "new[]-refused") {
    try {
      keep(c == "new-refused" ? ::operator new(huge())
                              : ::operator new[](huge()));
      printf("served\n");
    } catch (const std::bad_alloc &) {
      printf("bad_alloc\n");
    }
  } else if (c == "nothrow-refused") {
    char *p = keep(new (std::nothrow) char[huge()]);
    printf(p ? "served\n" : "null\n");
  } else if (c == "handler-refused") {
    std::set_new_handler(handler);
    try {
      keep(::operator new(huge()));
    } catch (const std::bad_alloc &) {
      printf("handler %d, bad_alloc\n", handler_calls);
    }
  } else if (c == "new-one-past") { // the slack guard for new as for malloc
    char *p = keep(new char[100]);
    p[100] = 0;
    delete[] keep(p);
  } else if (c == "clean") {
    // Every correct pairing: plain, array, sized, aligned, nothrow.
    int *a = keep(new int[10]);
    delete[] keep(a);
    int *b = keep(new int(2));
    delete keep(b);
    Sized *s = keep(new Sized);
    delete keep(s);
    ::operator delete[](keep(::operator new[](40)), 40);
    Wide *w = keep(new Wide);
    Wide *wa = keep(new Wide[3]);
    bool aligned = (reinterpret_cast<uintptr_t>(w) % 64) == 0 &&
                   (reinterpret_cast<uintptr_t>(wa) % 64) == 0;
    memset(w, 1, sizeof *w);
    memset(wa, 2, 3 * sizeof *wa);
    delete keep(w);
    delete[] keep(wa);
    void *al = ::operator new(200, std::align_val_t(128));
    aligned = aligned && reinterpret_cast<uintptr_t>(al) % 128 == 0;
    ::operator delete(keep(al), 200, std::align_val_t(128));
    int *n = keep(new (std::nothrow) int[4]);
    delete[] keep(n);
    // Above the largest bucket, every pairing too; the last byte is theirs.
    char *big = keep(new char[BIG]);
    big[BIG - 1] = 1;
    delete[] keep(big);
    auto *bo = (char *)keep(::operator new(BIG));
    bo[BIG - 1] = 1;
    ::operator delete(keep(bo), BIG);
    void *ba = ::operator new[](BIG, std::align_val_t(4096));
    aligned = aligned && reinterpret_cast<uintptr_t>(ba) % 4096 == 0;
    ::operator delete[](keep(ba), std::align_val_t(4096));
    std::vector<std::string> v;
    for (int i = 0; i < 100; ++i)
      v.push_back(std::string(i, 'x'));
    char *m = keep((char *)malloc(30));
    free(keep(m));
    printf(aligned ? "aligned\n" : "misaligned\n");
  } else {
    return 2;
  }
  return 0;
}
