# Pattern matching over a large generated text: sub, find, finditer and format.
import re


def main():
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    lines = []
    for i in range(1, 40001):
        lines.append("%05d %s=%d; %s" % (i, words[i % 8], i * 7, words[(i * 3) % 8]))
    text = "\n".join(lines)
    count = 0
    for m in re.finditer(r"([A-Za-z]+)=(\d+)", text):
        count += len(m.group(1)) + int(m.group(2)) % 3
    replaced, n = re.subn(r"\d+", lambda m: str(len(m.group(0))), text)
    found, pos = 0, 0
    while True:
        s = text.find("eta", pos)
        if s < 0:
            break
        found, pos = found + 1, s + 3
    upper = re.sub(r"([A-Za-z]+);", r"\1!", text)
    print(count, n, found, len(replaced), len(upper))


main()
