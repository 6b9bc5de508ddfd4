# cfgloops.py -- the same workload as cfgloops.kor, for comparison.
# Usage: python3 cfgloops.py [nodes] [rounds]   (default 120000 3)
import sys

seed = 1


def rand(n):
    global seed
    seed = seed * 16807 % 2147483647
    return seed % n + 1


class Node:
    __slots__ = ("id", "succ", "pred", "num", "last", "uf", "header",
                 "isloop", "depth", "mark", "parentloop")

    def __init__(self, id):
        self.id = id
        self.succ = []
        self.pred = []
        self.num = 0
        self.last = 0
        self.uf = None
        self.header = None
        self.isloop = False
        self.depth = 0
        self.mark = 0
        self.parentloop = None


MAXNEST = 6
g = []
edges = 0


def newnode():
    b = Node(len(g) + 1)
    g.append(b)
    return b


def edge(frm, to):
    global edges
    frm.succ.append(to)
    to.pred.append(frm)
    edges += 1


def region(cur, nest, length, budget):
    for _ in range(length):
        if len(g) >= budget:
            return cur
        r = rand(10)
        if nest < MAXNEST and r <= 3:
            h = newnode()
            edge(cur, h)
            bodyend = region(h, nest + 1, rand(4), budget)
            latch = newnode()
            edge(bodyend, latch)
            exit = newnode()
            if rand(2) == 1:
                edge(latch, h)
                edge(latch, exit)
            else:
                edge(latch, exit)
                edge(latch, h)
            cur = exit
        elif nest < MAXNEST and r <= 6:
            a, b = newnode(), newnode()
            edge(cur, a)
            edge(cur, b)
            ae = region(a, nest + 1, rand(2), budget)
            be = region(b, nest + 1, rand(2), budget)
            join = newnode()
            edge(ae, join)
            edge(be, join)
            cur = join
        else:
            nxt = newnode()
            edge(cur, nxt)
            if rand(20) == 1:
                edge(nxt, nxt)
            cur = nxt
        if rand(50) == 1 and len(g) > 40:
            edge(cur, g[len(g) - rand(40) - 1])
    return cur


def build(n):
    global g, edges
    g, edges = [], 0
    cur = newnode()
    while len(g) < n:
        cur = region(cur, 0, 10, n)
    return g, edges


def number(g):
    order = [g[0]]
    stack, pos = [g[0]], [0]
    count = 1
    g[0].num = 1
    while stack:
        v = stack[-1]
        k = pos[-1]
        s = v.succ
        if k < len(s):
            pos[-1] = k + 1
            w = s[k]
            if w.num == 0:
                count += 1
                w.num = count
                order.append(w)
                stack.append(w)
                pos.append(0)
        else:
            v.last = count
            stack.pop()
            pos.pop()
    return order, count


def find(x):
    root = x
    while root.uf is not root:
        root = root.uf
    while x is not root:
        nxt = x.uf
        x.uf = root
        x = nxt
    return root


def isancestor(a, b):
    return a.num <= b.num <= a.last


def findloops(g):
    order, reached = number(g)
    for v in order:
        v.uf = v
    loops = irreducible = bodysum = selfloops = 0
    for i in range(reached, 0, -1):
        w = order[i - 1]
        pool = []
        self_ = False
        for v in w.pred:
            if v.num != 0 and isancestor(w, v):
                if v is w:
                    self_ = True
                else:
                    x = find(v)
                    if x.mark != i:
                        x.mark = i
                        pool.append(x)
        work = 0
        while work < len(pool):
            x = pool[work]
            work += 1
            for y in x.pred:
                if y.num != 0 and not isancestor(x, y):
                    yd = find(y)
                    if not isancestor(w, yd):
                        irreducible += 1
                    elif yd is not w and yd.mark != i:
                        yd.mark = i
                        pool.append(yd)
        if pool or self_:
            loops += 1
            if self_ and not pool:
                selfloops += 1
            w.isloop = True
            bodysum += len(pool) + 1
            for x in pool:
                x.uf = w
                x.header = w
                if x.isloop:
                    x.parentloop = w
    maxdepth = depthsum = inloop = 0
    for v in order:
        if v.isloop:
            p = v.parentloop
            v.depth = p.depth + 1 if p is not None else 1
            if v.depth > maxdepth:
                maxdepth = v.depth
            depthsum += v.depth
        if v.header is not None or v.isloop:
            inloop += 1
    return reached, loops, selfloops, irreducible, bodysum, maxdepth, depthsum, inloop


def main():
    global seed
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 120000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for rnd in range(1, rounds + 1):
        seed = rnd * 7919
        g, edges = build(nodes)
        reached, loops, selfloops, irr, bodysum, maxdepth, depthsum, inloop = findloops(g)
        check = 0
        for v in g:
            h = v.header
            check = (check * 31 + v.num + (h.id if h is not None else 0)) % 1000000007
        print("round %d: nodes %d edges %d reached %d loops %d self %d irreducible %d"
              % (rnd, len(g), edges, reached, loops, selfloops, irr))
        print("  body sum %d in loops %d max depth %d depth sum %d check %d"
              % (bodysum, inloop, maxdepth, depthsum, check))


main()
