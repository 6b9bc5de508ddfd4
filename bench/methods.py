# Method calls: objects whose methods come from their class.
class Counter:
    def __init__(self, step):
        self.count = 0
        self.step = step

    def add(self):
        self.count = self.count + self.step

    def get(self):
        return self.count


def main():
    c = Counter(3)
    for i in range(1, 3000001):
        c.add()
    print(c.get())


main()
