# hashmap.py -- the same workload as hashmap.kor, for comparison.
# Usage: python3 hashmap.py [keys]   (default 400000)
import sys


def numkey(i):
    return i * 2654435761 % 4294967296 + 0.5


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 400000
    s, m = {}, {}
    for i in range(1, n + 1):
        s["k" + str(i)] = i
        m[numkey(i)] = i

    hits = total = 0
    for rnd in (1, 2):
        for i in range(1, n + 1, rnd):
            v = s.get("k" + str(i * 3))
            if v is not None:
                hits += 1
                total += v
            v = m.get(numkey(i * 3))
            if v is not None:
                hits += 1
                total += v
            v = m.get(i)
            if v is not None:
                hits += 1
    print("lookups\t%d\t%d" % (hits, total))

    for i in range(2, n + 1, 2):
        del s["k" + str(i)]
        del m[numkey(i)]
    left = 0
    for i in range(1, n + 1):
        if "k" + str(i) in s:
            left += 1
        if numkey(i) in m:
            left += 1
    print("after delete\t%d" % left)

    for i in range(1, n + 1, 4):
        s["x" + str(i)] = i
        m[numkey(i) + 1] = i

    count = total = 0
    for v in s.values():
        count += 1
        total += v
    for v in m.values():
        count += 1
        total += v
    print("entries\t%d\t%d" % (count, total))


main()
