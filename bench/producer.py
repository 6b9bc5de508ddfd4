# Generators as a producer -> filter -> consumer pipeline, then values sent
# into a generator and back a million times.
def producer(n):
    for i in range(1, n + 1):
        yield i


def filt(src):
    for v in src:
        if v % 3 != 0:
            yield v


total = count = 0
for v in filt(producer(1000000)):
    total += v
    count += 1
print(f"{count} {total}")


def doubler():
    a = yield
    while True:
        a = yield a * 2


g = doubler()
next(g)
s = 0
for i in range(1, 1000001):
    s += g.send(i)
print(s)
