#!/usr/bin/env python3
"""Exact rank, degrees of freedom and dependency supports of the diagnosis
test sketches.

The constraint errors are written out symbolically, differentiated by sympy
and evaluated at the sketch's exact values, so the Jacobian rank below owes
nothing to floating point or to the solver's own derivative code.  The
numbers printed here are the ones embedded in diagnosis_test.cpp; rerun this
script after changing a sketch there.

Each dependency line lists the tags of the rows that carry a left null vector
of the Jacobian (the constraints that are linearly dependent together).  When
the dependencies use disjoint sets of rows, every group the diagnosis reads off
its factorisation is one of these, whatever the pivot order.

Not run in CI: python3 with sympy.
"""
import sympy as sp


class Sketch:
    def __init__(self, name):
        self.name = name
        self.symbols = {}
        self.values = {}
        self.unknowns = []
        self.rows = []  # (tag, error expression)

    def param(self, name, value, unknown):
        s = sp.Symbol(name)
        self.symbols[name] = s
        self.values[s] = sp.nsimplify(value)
        if unknown:
            self.unknowns.append(s)
        return s

    def point(self, name, x, y, unknown=True):
        return (self.param(name + ".x", x, unknown), self.param(name + ".y", y, unknown))

    def line(self, name, x1, y1, x2, y2):
        return (self.point(name + ".p1", x1, y1), self.point(name + ".p2", x2, y2))

    def circle(self, name, cx, cy, r):
        return (self.point(name + ".c", cx, cy), self.param(name + ".r", r, True))

    def value(self, name, v):
        return self.param(name, v, False)

    # Error functions, unscaled (a constant scale changes no rank).
    def equal(self, tag, a, b, ratio=1):
        self.rows.append((tag, a - sp.nsimplify(ratio) * b))

    def coincident(self, tag, p, q):
        self.equal(tag, p[0], q[0])
        self.equal(tag, p[1], q[1])

    def distance(self, tag, p, q, d):
        self.rows.append((tag, sp.sqrt((p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2) - d))

    def point_angle(self, tag, p, q, a):
        dx, dy = q[0] - p[0], q[1] - p[1]
        self.rows.append((tag, sp.atan2(dy * sp.cos(a) - dx * sp.sin(a), dx * sp.cos(a) + dy * sp.sin(a))))

    def parallel(self, tag, l1, l2):
        (a, b), (c, d) = l1, l2
        self.rows.append((tag, (a[0] - b[0]) * (c[1] - d[1]) - (a[1] - b[1]) * (c[0] - d[0])))

    def perpendicular(self, tag, l1, l2):
        (a, b), (c, d) = l1, l2
        self.rows.append((tag, (c[0] - d[0]) * (a[0] - b[0]) + (c[1] - d[1]) * (a[1] - b[1])))

    def line_angle(self, tag, l1, l2, a):
        (a1, b1), (a2, b2) = l1, l2
        t = sp.atan2(b1[1] - a1[1], b1[0] - a1[0]) + a
        dx, dy = b2[0] - a2[0], b2[1] - a2[1]
        self.rows.append((tag, sp.atan2(dy * sp.cos(t) - dx * sp.sin(t), dx * sp.cos(t) + dy * sp.sin(t))))

    # The drawing model of the constraint analysis: start point pinned, and
    # the line's own direction pinned unless a relation gives it.
    def pinned_line(self, name, x1, y1, x2, y2, own_direction=True):
        l = self.line(name, x1, y1, x2, y2)
        self.equal(0, l[0][0], self.value(name + ".x1ref", x1))
        self.equal(0, l[0][1], self.value(name + ".y1ref", y1))
        if own_direction:
            self.point_angle(0, l[0], l[1], self.value(name + ".dir", sp.atan2(y2 - y1, x2 - x1)))
        return l

    def pinned_circle(self, name, cx, cy, r):
        c = self.circle(name, cx, cy, r)
        self.equal(0, c[0][0], self.value(name + ".cxref", cx))
        self.equal(0, c[0][1], self.value(name + ".cyref", cy))
        return c

    def report(self):
        J = sp.Matrix([[sp.diff(e, u) for u in self.unknowns] for _, e in self.rows])
        J = J.subs(self.values).applyfunc(sp.simplify)
        rank = J.rank()
        n = len(self.unknowns)
        print(f"{self.name}: unknowns {n}, rows {len(self.rows)}, rank {rank}, dof {n - rank}")
        null = J.T.nullspace()
        if null:
            # Row-reduce the basis so that disjoint dependencies show apart.
            basis = sp.Matrix.hstack(*null).T.rref()[0]
            for k in range(basis.rows):
                rows = [i for i in range(basis.cols) if sp.simplify(basis[k, i]) != 0]
                listed = ", ".join(f"row {i} tag {self.rows[i][0]}" for i in rows)
                print(f"    dependency: {listed}")


def sketches():
    s = Sketch("dimensioned line")
    l = s.pinned_line("a", 0, 0, 3, 4)
    s.distance(1, l[0], l[1], s.value("d1", 5))
    yield s

    s = Sketch("undimensioned line")
    s.pinned_line("a", 0, 0, 3, 4)
    yield s

    s = Sketch("line with two equal distances")
    l = s.pinned_line("a", 0, 0, 3, 4)
    s.distance(5, l[0], l[1], s.value("d5", 5))
    s.distance(6, l[0], l[1], s.value("d6", 5))
    yield s

    s = Sketch("line with two different distances")
    l = s.pinned_line("a", 0, 0, 3, 4)
    s.distance(5, l[0], l[1], s.value("d5", 5))
    s.distance(6, l[0], l[1], s.value("d6", 6))
    yield s

    s = Sketch("parallel pair")
    a = s.pinned_line("a", 0, 0, 4, 0)
    b = s.pinned_line("b", 0, 3, 6, 3, own_direction=False)
    s.distance(1, a[0], a[1], s.value("d1", 4))
    s.distance(2, b[0], b[1], s.value("d2", 6))
    s.parallel(3, a, b)
    yield s

    s = Sketch("parallel triangle")
    a = s.pinned_line("a", 0, 0, 4, 0)
    b = s.pinned_line("b", 0, 3, 6, 3, own_direction=False)
    c = s.pinned_line("c", 1, 7, 3, 7, own_direction=False)
    s.distance(1, a[0], a[1], s.value("d1", 4))
    s.distance(2, b[0], b[1], s.value("d2", 6))
    s.distance(3, c[0], c[1], s.value("d3", 2))
    s.parallel(4, a, b)
    s.parallel(5, b, c)
    s.parallel(6, c, a)
    yield s

    s = Sketch("circle with agreeing diameter and radius")
    c = s.pinned_circle("c", 2, 1, 5)
    s.equal(1, c[1], s.value("D1", 10), sp.Rational(1, 2))
    s.equal(2, c[1], s.value("R2", 5))
    yield s

    s = Sketch("circle with disagreeing diameter and radius")
    c = s.pinned_circle("c", 2, 1, 5)
    s.equal(1, c[1], s.value("D1", 10), sp.Rational(1, 2))
    s.equal(2, c[1], s.value("R2", 6))
    yield s

    s = Sketch("coincidence against a single distance")
    b = s.point("b", 3, 4)
    s.coincident(9, b, s.point("a", 3, 4, unknown=False))
    s.distance(8, s.point("o", 0, 0, unknown=False), b, s.value("d8", 5))
    yield s

    s = Sketch("one redundant and one conflicting pair")
    a = s.pinned_line("a", 0, 0, 3, 4)
    b = s.pinned_line("b", 10, 0, 10, 7)
    s.distance(1, a[0], a[1], s.value("d1", 5))
    s.distance(2, a[0], a[1], s.value("d2", 5))
    s.distance(3, b[0], b[1], s.value("d3", 7))
    s.distance(4, b[0], b[1], s.value("d4", 8))
    yield s

    s = Sketch("line and undimensioned circle")
    a = s.pinned_line("a", 0, 0, 3, 4)
    s.distance(1, a[0], a[1], s.value("d1", 5))
    s.pinned_circle("c", 9, 9, 2)
    yield s

    s = Sketch("undimensioned lines with a doubled parallel")
    a = s.pinned_line("a", 0, 0, 4, 0)
    b = s.pinned_line("b", 0, 3, 6, 3, own_direction=False)
    s.parallel(1, a, b)
    s.parallel(2, a, b)
    yield s

    s = Sketch("undimensioned lines with contradicting angles")
    a = s.pinned_line("a", 0, 0, 4, 0)
    b = s.pinned_line("b", 1, 1, 1, 5, own_direction=False)
    s.line_angle(1, a, b, s.value("t1", sp.pi / 2))
    s.line_angle(2, a, b, s.value("t2", sp.pi / 3))
    yield s

    s = Sketch("angle and perpendicular on one pair")
    a = s.pinned_line("a", 0, 0, 4, 0)
    b = s.pinned_line("b", 1, 1, 1, 5, own_direction=False)
    s.distance(1, a[0], a[1], s.value("d1", 4))
    s.distance(2, b[0], b[1], s.value("d2", 4))
    s.line_angle(3, a, b, s.value("t3", sp.pi / 2))
    s.perpendicular(4, a, b)
    yield s

    s = Sketch("closed rectangle")
    w, h = 8, 5
    a = s.pinned_line("a", 0, 0, w, 0)
    b = s.pinned_line("b", w, 0, w, h, own_direction=False)
    c = s.pinned_line("c", w, h, 0, h, own_direction=False)
    d = s.pinned_line("d", 0, h, 0, 0, own_direction=False)
    s.distance(1, a[0], a[1], s.value("d1", w))
    s.distance(2, b[0], b[1], s.value("d2", h))
    s.distance(3, c[0], c[1], s.value("d3", w))
    s.distance(4, d[0], d[1], s.value("d4", h))
    s.perpendicular(5, a, b)
    s.parallel(6, a, c)
    s.perpendicular(7, a, d)
    s.coincident(8, a[1], b[0])
    yield s


if __name__ == "__main__":
    for sketch in sketches():
        sketch.report()
