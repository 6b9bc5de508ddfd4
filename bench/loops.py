# Numeric loops: nested for loops with arithmetic on locals.
def main():
    total = 0
    for i in range(1, 3001):
        for j in range(1, 3001):
            total = (total + i * j) % 1000003
    print(total)


main()
