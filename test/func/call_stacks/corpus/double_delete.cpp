// Double delete of an object.
struct Node {
  int key = 1;
  Node *next = nullptr;
};

Node *volatile node;

__attribute__((noinline)) void drop(Node *n) {
  delete n; // RELEASE
}

int main() {
  node = new Node(); // ALLOC
  delete node;       // EARLIER
  drop(node);
  return 0;
}
