#!/usr/bin/env python3
"""Writes a generated workload: OUTDIR/input.txt in natjoin's input format
and, for the comparison workloads, OUTDIR/<table>.csv (a header of bare
column names, then the rows). Deterministic: the same name gives the same
bytes. usage: gen.py WORKLOAD OUTDIR"""
import os
import sys


def table(name, columns, rows):
    """columns: list of (name, type); rows: iterable of lists of str."""
    return name, columns, rows


def write_rows(out, rows):
    """Writes rows (lists of str) as comma-separated lines, 100,000 at a time."""
    chunk = []
    for r in rows:
        chunk.append(",".join(r))
        if len(chunk) >= 100000:
            out.write("\n".join(chunk) + "\n")
            chunk = []
    if chunk:
        out.write("\n".join(chunk) + "\n")


def write(outdir, formula, tables, csv=True):
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "input.txt"), "w", newline="\n") as nat:
        nat.write(formula + "\n\n")
        for i, (name, columns, rows) in enumerate(tables):
            # rows: a list, or a function giving a fresh iterator (large tables)
            fresh = rows if callable(rows) else (lambda rows=rows: iter(rows))
            if i:
                nat.write("\n")
            nat.write(name + "(" + ", ".join(f"{c} {t}" for c, t in columns) + ")\n")
            write_rows(nat, fresh())
            if csv:
                with open(os.path.join(outdir, name + ".csv"), "w", newline="\n") as out:
                    out.write(",".join(c for c, _ in columns) + "\n")
                    write_rows(out, fresh())


def fk():
    n, d = 1_000_000, 10_000
    emp = [[f"name{i}", str(i % d), str(1000 + i % 5000)] for i in range(n)]
    dept = [[str(j), f"city{j}"] for j in range(d)]
    return "Q(Emp,Dept)", [table("Emp", [("name", "text"), ("dept", "int"), ("salary", "int")], emp),
                           table("Dept", [("dept", "int"), ("city", "text")], dept)]


def fk_rows(n, reverse=False):
    """fk with n employees of 10,000 departments; reverse: the formula Q(Dept,Emp)."""
    d = 10_000
    def emp():
        return ([f"name{i}", str(i % d), str(1000 + i % 5000)] for i in range(n))
    dept = [[str(j), f"city{j}"] for j in range(d)]
    return ("Q(Dept,Emp)" if reverse else "Q(Emp,Dept)"), [
        table("Emp", [("name", "text"), ("dept", "int"), ("salary", "int")], emp),
        table("Dept", [("dept", "int"), ("city", "text")], dept)]


def chain3():
    a = [[str(i), str(i % 100_000)] for i in range(1_000_000)]
    b = [[str(j), str(j % 10_000)] for j in range(100_000)]
    c = [[str(k), f"d{k}"] for k in range(10_000)]
    return "Q(A,B,C)", [table("A", [("a", "int"), ("b", "int")], a),
                        table("B", [("b", "int"), ("c", "int")], b),
                        table("C", [("c", "int"), ("d", "text")], c)]


def manymany():
    n = 22_400
    left = [[str(i % 50), str(i)] for i in range(n)]
    right = [[str((i * 7) % 50), f"y{i}"] for i in range(n)]
    return "Q(L,R)", [table("L", [("k", "int"), ("x", "int")], left),
                      table("R", [("k", "int"), ("y", "text")], right)]


def cross():
    n = 2_000
    xs = [[str(i), f"x{i}"] for i in range(n)]
    ys = [[str(i)] for i in range(n)]
    return "Q(X,Y)", [table("X", [("x", "int"), ("xt", "text")], xs),
                      table("Y", [("y", "int")], ys)]


def wide():
    w = [[str(i % 1000)] + [str(i * 19 + c) for c in range(1, 20)] for i in range(200_000)]
    v = [[str(j)] + [f"v{c}_{j}" for c in range(1, 5)] for j in range(1000)]
    return "Q(W,V)", [table("W", [("k", "int")] + [(f"c{c}", "int") for c in range(1, 20)], w),
                      table("V", [("k", "int")] + [(f"v{c}", "text") for c in range(1, 5)], v)]


# Large and odd inputs: natjoin's format only.
def long_line():
    big = "x" * (50 * 1024 * 1024)
    return "Q(T,U)", [table("T", [("a", "text"), ("b", "text")], [[big, "1"]]),
                      table("U", [("c", "text")], [["u"]])]


def long_row_of_commas():
    return "Q(T,U)", [table("T", [("a", "int"), ("b", "int")], [["1"] * (25 * 1024 * 1024)]),
                      table("U", [("c", "text")], [["u"]])]


def wide_schema():
    cols = [(f"c{i}", "int") for i in range(100_000)]
    rows = [[str(r * 100_000 + i) for i in range(100_000)] for r in range(3)]
    return "Q(T,T)", [table("T", cols, rows)]


def many_tables():
    return "Q(T0,T1)", [table(f"T{i}", [("k", "int"), (f"v{i}", "text")], [[str(i % 2), "v"]])
                        for i in range(200_000)]


def big_file():
    # About 200 MB: 10 million employees of 10,000 departments.
    n, d = 10_000_000, 10_000
    def emp():
        return ([f"n{i}", str(i % d), str(1000 + i % 5000)] for i in range(n))
    dept = [[str(j), f"city{j}"] for j in range(d)]
    return "Q(Emp,Dept)", [table("Emp", [("name", "text"), ("dept", "int"), ("salary", "int")], emp),
                           table("Dept", [("dept", "int"), ("city", "text")], dept)]


COMPARE = {"fk": fk, "chain3": chain3, "manymany": manymany, "cross": cross, "wide": wide}
LARGE = {"long_line": long_line, "long_row_of_commas": long_row_of_commas, "wide_schema": wide_schema,
         "many_tables": many_tables, "big_file": big_file}

if __name__ == "__main__":
    name, outdir = sys.argv[1], sys.argv[2]
    if name in COMPARE:
        formula, tables = COMPARE[name]()
        write(outdir, formula, tables, csv=True)
    elif name.startswith("fk") and name.rstrip("r")[2:].isdigit():
        # fkN (N million employees), fkNr with the formula reversed
        formula, tables = fk_rows(int(name.rstrip("r")[2:]) * 1_000_000, reverse=name.endswith("r"))
        write(outdir, formula, tables, csv=True)
    elif name in LARGE:
        formula, tables = LARGE[name]()
        write(outdir, formula, tables, csv=False)
    else:
        sys.exit(f"unknown workload {name}; one of {', '.join(list(COMPARE) + list(LARGE))}")
