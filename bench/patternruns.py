# Pattern searches over long letter runs: a greedy first item that fails at the
# end of each run, and literal or class first items in sparse text.
import re


def main():
    parts = []
    for i in range(1, 3001):
        word = chr(97 + i % 26) * (40 + i % 160)
        if i % 10 == 0:
            word += "=" + str(i)
        parts.append(word)
    text = " ".join(parts)
    keys, total = 0, 0
    for m in re.finditer(r"([A-Za-z]+)=(\d+)", text):
        keys, total = keys + 1, total + len(m.group(1)) + int(m.group(2))
    semis = re.subn(r"[A-Za-z]+;", "", text)[1]
    values = sum(1 for _ in re.finditer(r"=\d+", text))
    digits = re.subn(r"\d+", "#", text)[1]
    m = re.search(r"q+=", text)
    print(" ".join(str(x) for x in [keys, total, semis, values, digits, m.start() + 1, m.end()]))


main()
