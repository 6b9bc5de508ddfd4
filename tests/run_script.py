#!/usr/bin/env python3
"""Runs one Kor script test and checks it against the expectations it carries.

Expectations are comments in the script, anywhere on a line:
  -- expect: <line>          the next line of standard output
  -- expect error: <text>    the first line of standard error, after "kor: "
  -- expect stderr: <line>   the next line of standard error, exactly
  -- expect status: <n>      the exit status (default 0, or 1 with an error)
  -- args: <a> <b> ...       arguments passed to the script
  -- stdin: <line>           a line fed to standard input
  -- env: NAME=value         an environment variable for the run
  -- skip-compiled           do not run this script from its korc output

The script runs with its own folder as the working directory and its bare file
name as the script argument, so messages read "name.kor:4: ...". With --korc
it is first compiled by korc and the chunk file is run instead.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

EXPECT = re.compile(r"--\s*expect(?: (error|stderr|status))?:\s?(.*)$")


def parse(path):
    want = {"out": [], "err": None, "stderr": [], "status": None, "args": [],
            "stdin": [], "env": {}, "skip_compiled": False}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            m = EXPECT.search(line)
            if m:
                kind, text = m.group(1), m.group(2)
                if kind is None:
                    want["out"].append(text)
                elif kind == "error":
                    want["err"] = text
                elif kind == "stderr":
                    want["stderr"].append(text)
                else:
                    want["status"] = int(text)
                continue
            m = re.search(r"--\s*args:\s?(.*)$", line)
            if m:
                want["args"] = m.group(1).split()
                continue
            m = re.search(r"--\s*stdin:\s?(.*)$", line)
            if m:
                want["stdin"].append(m.group(1))
                continue
            m = re.search(r"--\s*env:\s?([A-Za-z_0-9]+)=(.*)$", line)
            if m:
                want["env"][m.group(1)] = m.group(2)
                continue
            if re.search(r"--\s*skip-compiled\b", line):
                want["skip_compiled"] = True
    if want["status"] is None:
        want["status"] = 1 if want["err"] is not None else 0
    return want


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kor", required=True)
    ap.add_argument("--korc")
    ap.add_argument("--strip", action="store_true")
    ap.add_argument("script")
    a = ap.parse_args()

    script = os.path.abspath(a.script)
    folder, name = os.path.split(script)
    want = parse(script)
    env = dict(os.environ)
    for k in ("KOR_INIT", "KOR_INIT_5_2", "KOR_PATH", "KOR_PATH_5_2", "KOR_CPATH", "KOR_CPATH_5_2"):
        env.pop(k, None)
    env["TZ"] = "UTC"
    env.update(want["env"])

    target = name
    tmp = None
    if a.korc:
        if want["skip_compiled"]:
            print("skipped in compiled mode")
            return 0
        tmp = tempfile.NamedTemporaryFile(suffix=".korc.out", delete=False)
        tmp.close()
        cmd = [a.korc, "-o", tmp.name] + (["-s"] if a.strip else []) + [name]
        r = subprocess.run(cmd, cwd=folder, capture_output=True)
        if r.returncode != 0:
            print("korc failed:", r.stderr.decode(errors="replace"))
            os.unlink(tmp.name)
            return 1
        target = tmp.name

    stdin = "".join(l + "\n" for l in want["stdin"]).encode()
    try:
        r = subprocess.run(["kor", target] + want["args"], executable=a.kor, cwd=folder,
                           input=stdin, capture_output=True, env=env, timeout=300)
    finally:
        if tmp:
            os.unlink(tmp.name)
    out = r.stdout.decode("utf-8", errors="surrogateescape").split("\n")
    if out and out[-1] == "":
        out.pop()
    err = r.stderr.decode("utf-8", errors="surrogateescape").split("\n")
    if err and err[-1] == "":
        err.pop()

    failures = []
    if out != want["out"]:
        failures.append("standard output differs")
        for i in range(max(len(out), len(want["out"]))):
            got = out[i] if i < len(out) else "<missing>"
            line = want["out"][i] if i < len(want["out"]) else "<none expected>"
            if got != line:
                failures.append(f"  line {i + 1}: expected {line!r}, got {got!r}")
                break
    # Stripped chunks carry no positions or names: only standard output counts.
    strip_only = a.strip
    if not strip_only:
        if want["err"] is not None:
            first = err[0] if err else ""
            got = first[len("kor: "):] if first.startswith("kor: ") else first
            if got != want["err"]:
                failures.append(f"error: expected {want['err']!r}, got {first!r}")
        elif want["stderr"]:
            if err[: len(want["stderr"])] != want["stderr"]:
                failures.append(f"stderr: expected {want['stderr']!r}, got {err!r}")
        elif err and want["status"] == 0:
            failures.append("unexpected standard error: " + "\n".join(err[:10]))
        if r.returncode != want["status"]:
            failures.append(f"exit status: expected {want['status']}, got {r.returncode}")
    if failures:
        print("\n".join(failures))
        if err:
            print("--- stderr ---\n" + "\n".join(err[:20]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
