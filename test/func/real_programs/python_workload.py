# A workload of our own for when Python's test package is not installed:
# dictionaries, sets, strings, regular expressions, JSON, sorting, big
# integers and objects made and dropped in large numbers. The output is the
# same on every run.
import collections
import heapq
import json
import re

seed = 12345


def rnd():
    global seed
    seed = (seed * 1103515245 + 12345) % 2147483648
    return seed


syllables = "ka lo mi nu re sa ti vo xe zu bra cle dri fo gu".split()


def word():
    return "".join(syllables[rnd() % len(syllables)] for _ in range(1 + rnd() % 4))


counts = collections.Counter()
by_length = collections.defaultdict(list)
lines = []
for i in range(20000):
    words = [word() for _ in range(3 + rnd() % 6)]
    counts.update(words)
    for w in words:
        by_length[len(w)].append(w)
    lines.append(" ".join(words))
print("lines", len(lines), "distinct words", len(counts))
for w, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:8]:
    print(f"{w:14} {n}")
for length in sorted(by_length):
    print(f"length {length:2}: {len(by_length[length]):6} words, "
          f"{len(set(by_length[length])):5} distinct")

pattern = re.compile(r"\b(dri\w*)\b.*\b(zu\w*)\b")
matches = [m.groups() for m in map(pattern.search, lines) if m]
swapped = sum(len(re.sub(r"(\w+) (\w+)", r"\2 \1", line)) for line in lines)
print("dri..zu lines", len(matches), "swapped length", swapped)

records = [{"id": i, "name": word(), "tags": [word() for _ in range(rnd() % 5)],
            "score": (rnd() % 100000) / 100} for i in range(15000)]
text = json.dumps(records, sort_keys=True)
back = json.loads(text)
print("json length", len(text), "round trip", back == records)
best = heapq.nlargest(5, back, key=lambda r: (r["score"], -r["id"]))
print("best", [(r["id"], r["score"]) for r in best])


class Node:
    __slots__ = ("value", "children")

    def __init__(self, value):
        self.value = value
        self.children = []


def build(depth, value):
    node = Node(value)
    if depth:
        node.children = [build(depth - 1, value * 3 + k) for k in range(3)]
    return node


def total(node):
    return node.value + sum(total(c) for c in node.children)


for round_ in range(4):
    tree = build(8, round_)
    print("tree", round_, total(tree))
    del tree

n = 1
for k in range(1, 1500):
    n *= k
print("factorial digits", len(str(n)), "digit sum", sum(map(int, str(n))))
s = set()
for i in range(100000):
    s.add((i * 7919) % 100003)
    if i % 3 == 0:
        s.discard((i * 104729) % 100003)
print("set size", len(s), "min", min(s), "max", max(s))
