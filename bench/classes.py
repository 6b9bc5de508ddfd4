# Class hierarchy: three levels of classes, with defaults kept as class
# attributes and methods found one, two and three levels up from the object,
# some overridden and calling the base version.
class Shape:
    scale = 3
    bias = 7
    weight = 2

    def __init__(self, w, h):
        self.w = w
        self.h = h

    def area(self):
        return self.w * self.h * self.scale

    def tag(self):
        return self.bias + self.weight

    def grow(self, d):
        self.w = self.w + d

    def cost(self):
        return self.area() + self.tag()


class Rect(Shape):
    sides = 4

    def perimeter(self):
        return (self.w + self.h) * 2 * self.scale

    def area(self):
        return Shape.area(self) + self.sides


class Square(Rect):
    corner = 5

    def __init__(self, s):
        Rect.__init__(self, s, s)

    def diag(self):
        return self.w * self.corner + self.sides

    def area(self):
        return Rect.area(self) + self.corner

    def tag(self):
        return Shape.tag(self) * 2 + self.corner


def main():
    objs = []
    for i in range(1, 31):
        k = i % 3
        if k == 0:
            objs.append(Shape(i % 7 + 1, i % 5 + 1))
        elif k == 1:
            objs.append(Rect(i % 7 + 1, i % 5 + 1))
        else:
            objs.append(Square(i % 7 + 1))
    squares = [o for o in objs if type(o) is Square]
    rects = [o for o in objs if type(o) is not Shape]

    total, fields, calls = 0, 0, 0
    for round in range(1, 100001):
        for o in objs:
            total = total + o.cost()
            fields = fields + o.scale + o.bias + o.weight
            if round % 100 == 0:
                o.grow(1)
        for r in rects:
            calls = calls + r.perimeter() + r.sides
        for s in squares:
            calls = calls + s.diag() + s.tag() + s.corner + s.sides
        total = total % 1000000007
        calls = calls % 1000000007
    print("%d %d %d" % (total, fields, calls))
    w = 0
    for o in objs:
        w = w + o.w
    print("%d" % w)


main()
