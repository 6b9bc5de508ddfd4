#!/usr/bin/env python3
"""Times each Kor benchmark against its python3 twin and prints a table.

Usage: bench/run.py [--kor PATH] [--runs N] [name ...]

Each program NAME.kor has a twin NAME.py that does the same work and prints
the same output; both are run N times (best time counts) and their outputs
compared. The ratio is Kor's time over python3's: below 1 means Kor is faster.
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def best_time(cmd, runs):
    best, out = None, None
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run(cmd, capture_output=True, cwd=HERE)
        elapsed = time.perf_counter() - start
        if r.returncode != 0:
            return None, r.stderr.decode(errors="replace").strip()
        out = r.stdout
        best = elapsed if best is None else min(best, elapsed)
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kor", default=os.path.join(HERE, "..", "build", "kor"))
    ap.add_argument("--python", default=sys.executable or "python3")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()

    names = a.names or sorted(f[:-4] for f in os.listdir(HERE) if f.endswith(".kor"))
    kor = os.path.abspath(a.kor)
    width = max([10] + [len(n) for n in names])
    print(f"{'program':<{width}} {'kor (s)':>9} {'python3 (s)':>12} {'ratio':>7}  note")
    failed = False
    for name in names:
        kt, kout = best_time([kor, name + ".kor"], a.runs)
        if not os.path.exists(os.path.join(HERE, name + ".py")):
            if kt is None:
                print(f"{name:<{width}} {'-':>9} {'-':>12} {'-':>7}  failed: {kout}")
                failed = True
            else:
                print(f"{name:<{width}} {kt:>9.3f} {'-':>12} {'-':>7}  no python3 twin")
            continue
        pt, pout = best_time([a.python, name + ".py"], a.runs)
        if kt is None or pt is None:
            msg = kout if kt is None else pout
            print(f"{name:<{width}} {'-':>9} {'-':>12} {'-':>7}  failed: {msg}")
            failed = True
            continue
        note = "" if kout == pout else "outputs differ"
        failed = failed or bool(note)
        print(f"{name:<{width}} {kt:>9.3f} {pt:>12.3f} {kt / pt:>7.2f}  {note}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
