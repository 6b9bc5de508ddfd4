# binarytrees.py -- the same workload as binarytrees.kor, for comparison.
# Usage: python3 binarytrees.py [maxdepth]   (default 15)
import sys


def bottomup(depth):
    if depth == 0:
        return []
    depth -= 1
    return [bottomup(depth), bottomup(depth)]


def check(tree):
    if tree:
        return 1 + check(tree[0]) + check(tree[1])
    return 1


def main():
    mindepth = 4
    maxdepth = max(mindepth + 2, int(sys.argv[1]) if len(sys.argv) > 1 else 15)
    stretch = maxdepth + 1
    print("stretch tree of depth %d\t check: %d" % (stretch, check(bottomup(stretch))))
    longlived = bottomup(maxdepth)
    for depth in range(mindepth, maxdepth + 1, 2):
        iterations = 2 ** (maxdepth - depth + mindepth)
        total = 0
        for _ in range(iterations):
            total += check(bottomup(depth))
        print("%d\t trees of depth %d\t check: %d" % (iterations, depth, total))
    print("long lived tree of depth %d\t check: %d" % (maxdepth, check(longlived)))


main()
