# str.join of 100,000 strings with a separator.
parts = [str(i) for i in range(1, 100001)]
n = 0
for _ in range(50):
    n += len(','.join(parts))
print(n)
