# list.sort of 100,000 pseudo-random numbers, ascending and descending.
x = 42


def nextrand():
    global x
    x = (x * 16807) % 2147483647
    return x


line = []
for rnd in range(1, 6):
    t = [nextrand() for _ in range(100000)]
    if rnd % 2 == 1:
        t.sort()
    else:
        t.sort(reverse=True)
    line.append(f"{t[0]} {t[49999]} {t[99999]}")
print("\n".join(line))
