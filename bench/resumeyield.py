# Resume/yield pairs: one value sent into a generator and one back, three
# million times, through send and through a bound send.
def incr():
    a = yield
    while True:
        a = yield a + 1


g = incr()
next(g)
send = g.send
total = 0
for i in range(1, 3000001):
    total += send(i)
print(total)


def double():
    a = yield
    while True:
        a = yield a * 2


h = double()
next(h)
step = h.send
total = 0
for i in range(1, 3000001):
    total += step(i)
print(total)
