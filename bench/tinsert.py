# list.append and list.pop at the end of a list of 100,000 elements.
t = []
total = 0
for _ in range(20):
    for i in range(1, 100001):
        t.append(i)
    while len(t) > 0:
        total += t.pop()
print(total)
