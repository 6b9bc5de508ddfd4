#!/usr/bin/env python3
"""Times each Kor benchmark against its python3 twin and prints a table.

Usage: bench/run.py [--kor PATH] [--base PATH] [--runs N] [name ...]

Each program NAME.kor has a twin NAME.py that does the same work and prints
the same output; both are run N times (best time counts) and their outputs
compared. The ratio is Kor's time over python3's: below 1 means Kor is faster.
The MB columns give each program's peak resident set size (the largest over
its runs) and the RSS ratio is Kor's over python3's.

With --base, a second kor binary (say, a build from before a change) runs
the same programs too, and its time and peak RSS get columns of their own,
so a before/after comparison comes from one run under the same load.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# A child forked from this runner starts with the runner's own resident pages
# (about 14 MB), and its peak RSS counts them. GNU time forks from a process
# of its own size, so its figure is the program's alone: use it when present.
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_once(cmd):
    """Runs cmd once; returns (seconds, peak RSS in MB, returncode, out, err)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(mode="r") as rss:
        wrapped = [GNU_TIME, "-f", "%M", "-o", rss.name] + cmd if GNU_TIME else cmd
        start = time.perf_counter()
        p = subprocess.Popen(wrapped, stdout=out, stderr=err, cwd=HERE)
        # wait4 reaps the child itself, so the usage is this child's alone.
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        # Both figures are in kilobytes on Linux.
        kb = usage.ru_maxrss
        if GNU_TIME:
            lines = rss.read().split()
            kb = int(lines[-1]) if lines and lines[-1].isdigit() else kb
        return elapsed, kb / 1024.0, p.returncode, out.read(), err.read()


def measure(cmd, runs):
    """Best time and largest peak RSS over runs, and the output, or
    (None, None, error message) when a run fails."""
    best, peak, out = None, 0.0, None
    for _ in range(runs):
        elapsed, rss, rc, out, err = run_once(cmd)
        if rc != 0:
            return None, None, err.decode(errors="replace").strip() or f"exit status {rc}"
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, rss)
    return best, peak, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kor", default=os.path.join(HERE, "..", "build", "kor"))
    ap.add_argument("--base", help="a second kor binary to time alongside")
    ap.add_argument("--python", default=sys.executable or "python3")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()

    names = a.names or sorted(f[:-4] for f in os.listdir(HERE) if f.endswith(".kor"))
    kor = os.path.abspath(a.kor)
    base = os.path.abspath(a.base) if a.base else None
    for path in [kor] + ([base] if base else []):
        if not os.access(path, os.X_OK):
            ap.error(f"not an executable: {path}")
    width = max([10] + [len(n) for n in names])

    # Column headers and widths; the base columns only with --base.
    cols = [("kor (s)", 9)]
    if base:
        cols.append(("base (s)", 9))
    cols += [("python3 (s)", 12), ("ratio", 7), ("kor MB", 8)]
    if base:
        cols.append(("base MB", 8))
    cols += [("py MB", 8), ("rss ratio", 9)]

    def row(name, cells, note=""):
        text = " ".join(f"{c:>{w}}" for c, (_, w) in zip(cells, cols))
        print(f"{name:<{width}} {text}  {note}".rstrip())

    print(f"{'program':<{width}} " + " ".join(f"{h:>{w}}" for h, w in cols) + "  note")
    failed = False
    for name in names:
        kt, km, kout = measure([kor, name + ".kor"], a.runs)
        bt = bm = bout = None
        if base:
            bt, bm, bout = measure([base, name + ".kor"], a.runs)
        has_twin = os.path.exists(os.path.join(HERE, name + ".py"))
        pt = pm = pout = None
        if has_twin:
            pt, pm, pout = measure([a.python, name + ".py"], a.runs)

        notes = []
        if kt is None:
            notes.append(f"failed: {kout}")
        if base and bt is None:
            notes.append(f"base failed: {bout}")
        if has_twin and pt is None:
            notes.append(f"python3 failed: {pout}")
        if not has_twin:
            notes.append("no python3 twin")
        elif kt is not None and pt is not None and kout != pout:
            notes.append("outputs differ")
        if base and bt is not None and kt is not None and bout != kout:
            notes.append("base output differs")
        failed = failed or any(n != "no python3 twin" for n in notes)

        def num(v, fmt):
            return "-" if v is None else format(v, fmt)

        both = kt is not None and pt is not None
        cells = [num(kt, ".3f")]
        if base:
            cells.append(num(bt, ".3f"))
        cells += [num(pt, ".3f"), num(kt / pt if both else None, ".2f"), num(km, ".1f")]
        if base:
            cells.append(num(bm, ".1f"))
        cells += [num(pm, ".1f"), num(km / pm if both else None, ".2f")]
        row(name, cells, "; ".join(notes))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
