# String building: formatting numbers into pieces, collected and joined.
def main():
    parts = []
    for i in range(1, 300001):
        parts.append("item" + str(i) + ":" + str(i * 2) + ";")
    s = "".join(parts)
    print(len(s))


main()
