# Table field access: reads and writes of attribute-like keys and list slots.
def main():
    p = {"x": 0, "y": 1, "z": 2}
    a = [i for i in range(1, 101)]
    for n in range(1, 3000001):
        p["x"] = p["x"] + p["y"]
        p["y"] = p["z"] - p["y"]
        p["z"] = a[n % 100]
    print("%d\t%d\t%d" % (p["x"], p["y"], p["z"]))


main()
