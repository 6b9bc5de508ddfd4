#!/usr/bin/env python3
"""Command-line table for korc: options, messages, exit statuses, output files
and the listing's header lines and operand formats.

Usage: run_korc_tests.py --korc PATH [--kor PATH] [-k SUBSTRING]

Each case runs in a fresh temporary folder holding the case's files, with
argv[0] = "korc" unless the case says otherwise. With --kor, the cases that
run a written chunk do so; without it they are skipped.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

USAGE = (
    "usage: {p} [options] [filenames]\n"
    "Available options are:\n"
    "  -l       list (use -l -l for full listing)\n"
    "  -o name  output to file 'name' (default is \"korc.out\")\n"
    "  -p       parse only\n"
    "  -s       strip debug information\n"
    "  -v       show version information\n"
    "  --       stop handling options\n"
    "  -        stop handling options and process stdin\n"
)

HELLO = 'local greeting = "hi"\nprint(greeting)\n'
SIGNATURE = b"\x1bKor"
ADDR = r"\S+"  # the pointer notation is the C library's

# LOADK of constant index 300: 301 distinct numbers assigned in turn.
MANY_K = "local x\n" + "".join("x = %d\n" % i for i in range(1, 302))


def usage_error(message, prog="korc"):
    return "%s: %s\n" % (prog, message) + USAGE.format(p=prog)


# Each case: name, args, and optionally
#   files   {name: text or bytes} created before the run
#   pre     list of korc argument lists run first (must succeed)
#   setup   a function(folder) run after the pre-steps
#   stdin   bytes for standard input
#   stdout_to  a file standard output goes to instead of being captured
#   argv0   the program name korc sees
#   status  expected exit status (default 0)
#   stderr  exact standard error (default empty)
#   stderr_re  regular expression the whole standard error must match
#   stdout  exact standard output
#   stdout_re  list of regular expressions, each matching some line of stdout
#   stdout_not  list of regular expressions no line may match
#   chunk   {file: True/False}: the file exists and starts with the signature / does not exist
#   same    list of files that must not change during the run
#   run     (chunk file, expected stdout of kor running it)
#   check   a function(stdout_text) returning an error string or None
CASES = [
    dict(name="no arguments is a usage error", args=[], status=1,
         stderr=usage_error("no input files given")),
    dict(name="program name comes from argv[0]", args=[], argv0="mykorc", status=1,
         stderr=usage_error("no input files given", "mykorc")),
    dict(name="an empty argv[0] keeps the default name", args=["-x"], argv0="", status=1,
         stderr="korc: unrecognized option '-x'\n" + USAGE.format(p="korc")),
    dict(name="unknown option", args=["-x"], status=1,
         stderr="korc: unrecognized option '-x'\n" + USAGE.format(p="korc")),
    dict(name="unknown long option", args=["--help", "x.kor"], files={"x.kor": HELLO}, status=1,
         stderr="korc: unrecognized option '--help'\n" + USAGE.format(p="korc"),
         chunk={"korc.out": False}),
    dict(name="options end at the first file name", args=["x.kor", "-o"], files={"x.kor": HELLO},
         status=1, stderr="korc: cannot open -o: No such file or directory\n",
         chunk={"korc.out": False}),
    dict(name="-o as the last argument", args=["-o"], status=1,
         stderr=usage_error("'-o' needs argument")),
    dict(name="-o followed by an option", args=["-o", "-x", "x.kor"], files={"x.kor": HELLO},
         status=1, stderr=usage_error("'-o' needs argument")),
    dict(name="-o followed by an empty name", args=["-o", "", "x.kor"], files={"x.kor": HELLO},
         status=1, stderr=usage_error("'-o' needs argument")),
    dict(name="default output is korc.out", args=["x.kor"], files={"x.kor": HELLO},
         chunk={"korc.out": True}, run=("korc.out", "hi\n")),
    dict(name="-o names the output", args=["-o", "out.bin", "x.kor"], files={"x.kor": HELLO},
         chunk={"out.bin": True, "korc.out": False}, run=("out.bin", "hi\n")),
    dict(name="-o - writes to standard output", args=["-o", "-", "x.kor"], files={"x.kor": HELLO},
         chunk={"korc.out": False},
         check=lambda out: None if out.startswith(SIGNATURE) else "stdout is not a chunk"),
    dict(name="-p writes nothing", args=["-p", "x.kor"], files={"x.kor": HELLO},
         chunk={"korc.out": False}, stdout=""),
    dict(name="-v alone prints the version and stops", args=["-v"],
         stdout_re=[r"^Kor 5\.2\.3  \S.*$"], chunk={"korc.out": False},
         check=lambda out: None if out.count(b"\n") == 1 else "more than the version line"),
    dict(name="-v -v alone also stops", args=["-v", "-v"],
         stdout_re=[r"^Kor 5\.2\.3  \S.*$"], chunk={"korc.out": False}),
    dict(name="-v -- counts as version requests only", args=["-v", "--"],
         stdout_re=[r"^Kor 5\.2\.3  \S.*$"], chunk={"korc.out": False}),
    dict(name="-v with a file prints and compiles", args=["-v", "x.kor"], files={"x.kor": HELLO},
         stdout_re=[r"^Kor 5\.2\.3  \S.*$"], chunk={"korc.out": True}),
    dict(name="-v without files but with -s is a usage error after the version", args=["-v", "-s"],
         status=1, stdout_re=[r"^Kor 5\.2\.3  \S.*$"], stderr=usage_error("no input files given")),
    dict(name="-- ends the options", args=["--", "-x.kor"], files={"-x.kor": HELLO},
         chunk={"korc.out": True}, run=("korc.out", "hi\n")),
    dict(name="- reads standard input", args=["-l", "-"], stdin=HELLO.encode(),
         stdout_re=[r"^main <stdin:0,0> \(\d+ instructions at " + ADDR + r"\)$"],
         chunk={"korc.out": True}),
    dict(name="-l alone lists korc.out and writes nothing", args=["-l"],
         files={"x.kor": HELLO}, pre=[["x.kor"]], same=["korc.out"],
         stdout_re=[r"^main <x\.kor:0,0> \(\d+ instructions at " + ADDR + r"\)$"]),
    dict(name="-p alone parses korc.out", args=["-p"], files={"x.kor": HELLO}, pre=[["x.kor"]],
         same=["korc.out"], stdout=""),
    dict(name="listing header lines", args=["-l", "-p", "x.kor"], files={"x.kor": HELLO},
         check=lambda out: expect_lines(out, [
             "",
             r"main <x\.kor:0,0> \(5 instructions at " + ADDR + r"\)",
             r"0\+ params, 3 slots, 1 upvalue, 1 local, 2 constants, 0 functions",
         ])),
    dict(name="listing of an empty file uses singular words", args=["-l", "-p", "e.kor"],
         files={"e.kor": ""},
         check=lambda out: expect_lines(out, [
             "",
             r"main <e\.kor:0,0> \(1 instruction at " + ADDR + r"\)",
             r"0\+ params, 2 slots, 1 upvalue, 0 locals, 0 constants, 0 functions",
             r"\t1\t\[1\]\tRETURN   \t0 1",
         ])),
    dict(name="function header and parameter counts", args=["-l", "-p", "f.kor"],
         files={"f.kor": "local function f(a)\n  return a\nend\n"},
         stdout_re=[r"^function <f\.kor:1,3> \(2 instructions at " + ADDR + r"\)$",
                    r"^1 param, 2 slots, 0 upvalues, 1 local, 0 constants, 0 functions$",
                    r"^0\+ params, 2 slots, 1 upvalue, 1 local, 0 constants, 1 function$",
                    r"^\t1\t\[3\]\tCLOSURE  \t0 0\t; " + ADDR + r"$"]),
    dict(name="constants are negative operands, strings quoted with escapes",
         args=["-l", "-p", "s.kor"], files={"s.kor": b'local s = "a\\t\\200\\"\\\\\\0z"\n'},
         stdout_re=[r'^\t1\t\[1\]\tLOADK    \t0 -1\t; "a\\t\\200\\"\\\\\\000z"$']),
    dict(name="LOADK of constant 300 shows -301", args=["-l", "-p", "k.kor"],
         files={"k.kor": MANY_K}, stdout_re=[r"^\t302\t\[302\]\tLOADK    \t0 -301\t; 301$"]),
    dict(name="jumps show their 1-based target", args=["-l", "-p", "j.kor"],
         files={"j.kor": "for i = 1, 2 do end\n"},
         stdout_re=[r"^\t4\t\[1\]\tFORPREP  \t0 0\t; to 5$",
                    r"^\t5\t\[1\]\tFORLOOP  \t0 -1\t; to 5$"]),
    dict(name="full listing shows constants, locals and upvalues", args=["-l", "-l", "-p", "x.kor"],
         files={"x.kor": HELLO},
         stdout_re=[r"^constants \(2\) for " + ADDR + r":$", r'^\t1\t"hi"$', r'^\t2\t"print"$',
                    r"^locals \(1\) for " + ADDR + r":$", r"^\t0\tgreeting\t2\t6$",
                    r"^upvalues \(1\) for " + ADDR + r":$", r"^\t0\t_ENV\t1\t0$"]),
    dict(name="two files combine under (korc)", args=["-l", "-l", "a.kor", "b.kor"],
         files={"a.kor": 'print("a")\n', "b.kor": 'print("b")\n'},
         chunk={"korc.out": True}, run=("korc.out", "a\nb\n"),
         check=lambda out: check_combined(out, ["a.kor", "b.kor"])),
    dict(name="three files run in order with shared globals", args=["a.kor", "b.kor", "c.kor"],
         files={"a.kor": "x = 1\n", "b.kor": "x = x + 1\n", "c.kor": "print(x)\n"},
         run=("korc.out", "2\n")),
    dict(name="a chunk file can be an input", args=["-o", "two.out", "korc.out", "b.kor"],
         files={"a.kor": 'print("a")\n', "b.kor": 'print("b")\n'}, pre=[["a.kor"]],
         run=("two.out", "a\nb\n")),
    dict(name="listing a stripped chunk", args=["-l", "-p", "s.out"], files={"x.kor": HELLO},
         pre=[["-s", "-o", "s.out", "x.kor"]],
         stdout_re=[r"^main <\?:0,0> \(5 instructions at " + ADDR + r"\)$",
                    r"^0\+ params, 3 slots, 1 upvalue, 0 locals, 2 constants, 0 functions$"],
         stdout_not=[r"^\t\d+\t\[\d+\]"]),
    dict(name="-s with -l lists the loaded debug information", args=["-s", "-l", "x.kor"],
         files={"x.kor": HELLO}, chunk={"korc.out": True},
         stdout_re=[r"^main <x\.kor:0,0> ", r", 1 local, ", r"^\t1\t\[1\]\t"],
         run=("korc.out", "hi\n")),
    dict(name="stripped output is smaller and still runs", args=["-s", "-o", "s.out", "x.kor"],
         files={"x.kor": HELLO}, pre=[["-o", "full.out", "x.kor"]],
         run=("s.out", "hi\n"),
         post=lambda d: None if os.path.getsize(os.path.join(d, "s.out")) <
         os.path.getsize(os.path.join(d, "full.out")) else "stripped chunk is not smaller"),
    dict(name="syntax error is fatal", args=["bad.kor"], files={"bad.kor": "x = = 1\n"}, status=1,
         stderr_re=r"korc: bad\.kor:1: .*near '='\n", chunk={"korc.out": False}),
    dict(name="missing input file", args=["nofile.kor"], status=1,
         stderr="korc: cannot open nofile.kor: No such file or directory\n"),
    dict(name="corrupted chunk input", args=["bad.out"],
         files={"bad.out": b"\x1bKor\x52\x00\x01\x04\x08\x04\x08\x00\x19\x93\r\r\n\x1a\n"},
         status=1, stderr="korc: bad.out: corrupted precompiled chunk\n"),
    dict(name="truncated chunk input", args=["cut.out"], files={"cut.out": b"\x1bKor\x52"},
         status=1, stderr="korc: cut.out: truncated precompiled chunk\n"),
    dict(name="output that cannot be opened", args=["-o", "nodir/out", "x.kor"],
         files={"x.kor": HELLO}, status=1,
         stderr="korc: cannot open nodir/out: No such file or directory\n"),
]



def abc(op, a, b, c):
    return op | (a << 6) | (c << 14) | (b << 23)


def abx(op, a, bx):
    return op | (a << 6) | (bx << 14)


def write_crafted(d):
    """A chunk whose instructions name constants, upvalues and functions that
    do not exist, and a SETLIST whose extra argument is missing; the header is
    taken from a chunk this korc wrote."""
    with open(os.path.join(d, "korc.out"), "rb") as f:
        head = f.read(18)
    code = [abx(1, 0, 5),            # LOADK of a missing constant
            abc(5, 0, 3, 0),         # GETUPVAL of a missing upvalue
            abc(6, 0, 4, 256 + 9),   # GETTABUP: missing upvalue and constant
            abc(10, 0, 256 + 7, 256 + 8),  # SETTABLE with missing constants
            abx(37, 0, 2),           # CLOSURE of a missing function
            abc(39 + 24, 0, 0, 0),   # no such opcode
            abc(36, 0, 1, 0)]        # SETLIST whose EXTRAARG is missing
    rec = struct.pack("=iiBBB", 0, 0, 0, 1, 2)
    rec += struct.pack("=i", len(code)) + b"".join(struct.pack("=I", i) for i in code)
    rec += struct.pack("=iii", 0, 0, 0)      # constants, functions, upvalues
    rec += struct.pack("=Q", 0)              # no source
    rec += struct.pack("=iii", 0, 0, 0)      # line info, locals, upvalue names
    with open(os.path.join(d, "crafted.out"), "wb") as f:
        f.write(head + rec)


# Such a chunk is refused when it is loaded, before it can be listed.
CASES.append(dict(
    name="a crafted chunk is refused, also for listing", args=["-l", "-l", "-p", "crafted.out"],
    files={"e.kor": ""}, pre=[["e.kor"]], setup=write_crafted, status=1,
    stderr="korc: crafted.out: corrupted precompiled chunk\n"))

if os.path.exists("/dev/full"):
    CASES += [
        dict(name="small output fails when closed", args=["-o", "/dev/full", "x.kor"],
             files={"x.kor": HELLO}, status=1,
             stderr="korc: cannot close /dev/full: No space left on device\n"),
        dict(name="standard output is named stdout in messages", args=["-o", "-", "x.kor"],
             files={"x.kor": HELLO}, stdout_to="/dev/full", status=1,
             stderr="korc: cannot close stdout: No space left on device\n"),
        dict(name="large output fails when written", args=["-o", "/dev/full", "big.kor"],
             files={"big.kor": 'local s = "' + "x" * 100000 + '"\n'}, status=1,
             stderr="korc: cannot write /dev/full: No space left on device\n"),
    ]


def expect_lines(out, patterns):
    lines = out.decode("latin-1").split("\n")
    for i, pat in enumerate(patterns):
        if i >= len(lines) or not re.fullmatch(pat, lines[i]):
            got = lines[i] if i < len(lines) else "<missing>"
            return "line %d: expected /%s/, got %r" % (i + 1, pat, got)
    return None


def check_combined(out, files):
    text = out.decode("latin-1")
    sections = re.split(r"\n(?=(?:main|function) <)", text)
    heads = [s.split("\n", 1)[0].strip() for s in sections if s.strip()]
    if not heads or not re.match(r"main <\(korc\):0,0> \(%d instructions at " %
                                 (2 * len(files) + 1), heads[0]):
        return "combining main header: %r" % (heads[:1],)
    main = sections[0] if sections[0].strip() else sections[1]
    params = main.split("\n")[1]
    if not params.endswith(", %d functions" % len(files)):
        return "combining main should have %d functions: %r" % (len(files), params)
    code = [l for l in main.split("\n") if re.match(r"\t\d+\t\[(?:\d+|-)\]\t", l)]
    ops = [re.split(r"\t", l)[3].strip() for l in code]
    want = ["CLOSURE", "CALL"] * len(files) + ["RETURN"]
    if ops != want:
        return "combining code: %r" % ops
    if any("\t[-]\t" not in l for l in code):
        return "combining code should have no line information"
    for f in files:
        if not any(h.startswith("main <%s:0,0>" % f) for h in heads):
            return "no nested main for %s" % f
    # Each file's _ENV now comes from the combining function's upvalue 0.
    nested_env = re.findall(r"upvalues \(1\) for \S+:\n\t0\t_ENV\t(\d)\t0", text)
    if nested_env != ["1"] + ["0"] * len(files):
        return "in_stack of _ENV (main, then files): %r" % nested_env
    return None


def run_case(case, korc, kor):
    with tempfile.TemporaryDirectory() as d:
        for name, content in case.get("files", {}).items():
            mode = "wb" if isinstance(content, bytes) else "w"
            with open(os.path.join(d, name), mode) as f:
                f.write(content)
        for pre in case.get("pre", []):
            r = subprocess.run(["korc"] + pre, executable=korc, cwd=d, capture_output=True)
            if r.returncode != 0:
                return "pre-step %r failed: %s" % (pre, r.stderr.decode(errors="replace"))
        if "setup" in case:
            case["setup"](d)
        before = {}
        for name in case.get("same", []):
            with open(os.path.join(d, name), "rb") as f:
                before[name] = (f.read(), os.stat(os.path.join(d, name)).st_mtime_ns)
        argv0 = case.get("argv0", "korc")
        if "stdout_to" in case:
            with open(case["stdout_to"], "wb") as out:
                r = subprocess.run([argv0] + case["args"], executable=korc, cwd=d,
                                   input=case.get("stdin", b""), stdout=out,
                                   stderr=subprocess.PIPE, timeout=60)
            r.stdout = b""
        else:
            r = subprocess.run([argv0] + case["args"], executable=korc, cwd=d,
                               input=case.get("stdin", b""), capture_output=True, timeout=60)
        errs = []
        if r.returncode != case.get("status", 0):
            errs.append("exit status %d, expected %d" % (r.returncode, case.get("status", 0)))
        err = r.stderr.decode("latin-1")
        if "stderr_re" in case:
            if not re.fullmatch(case["stderr_re"], err):
                errs.append("stderr %r does not match /%s/" % (err, case["stderr_re"]))
        elif err != case.get("stderr", ""):
            errs.append("stderr %r, expected %r" % (err, case.get("stderr", "")))
        out_lines = r.stdout.decode("latin-1").split("\n")
        if "stdout" in case and r.stdout.decode("latin-1") != case["stdout"]:
            errs.append("stdout %r, expected %r" % (r.stdout[:200], case["stdout"]))
        for pat in case.get("stdout_re", []):
            if not any(re.search(pat, l) for l in out_lines):
                errs.append("no stdout line matches /%s/" % pat)
        for pat in case.get("stdout_not", []):
            bad = [l for l in out_lines if re.search(pat, l)]
            if bad:
                errs.append("stdout line %r matches /%s/" % (bad[0], pat))
        for name, present in case.get("chunk", {}).items():
            path = os.path.join(d, name)
            if present:
                if not os.path.exists(path):
                    errs.append("%s was not written" % name)
                else:
                    with open(path, "rb") as f:
                        if f.read(4) != SIGNATURE:
                            errs.append("%s is not a chunk" % name)
            elif os.path.exists(path):
                errs.append("%s should not exist" % name)
        for name, (data, mtime) in before.items():
            path = os.path.join(d, name)
            with open(path, "rb") as f:
                if f.read() != data or os.stat(path).st_mtime_ns != mtime:
                    errs.append("%s was rewritten" % name)
        if "check" in case:
            e = case["check"](r.stdout)
            if e:
                errs.append(e)
        if "post" in case:
            e = case["post"](d)
            if e:
                errs.append(e)
        if "run" in case and kor and not errs:
            chunk, expected = case["run"]
            k = subprocess.run(["kor", chunk], executable=kor, cwd=d, capture_output=True,
                               timeout=60)
            if k.returncode != 0 or k.stdout.decode("latin-1") != expected:
                errs.append("kor %s: status %d, stdout %r, stderr %r" % (
                    chunk, k.returncode, k.stdout, k.stderr))
        if errs and r.stdout:
            errs.append("--- stdout ---\n" + r.stdout.decode("latin-1")[:2000])
        return "\n  ".join(errs) if errs else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korc", required=True)
    ap.add_argument("--kor")
    ap.add_argument("-k", default="")
    a = ap.parse_args()
    korc = os.path.abspath(a.korc)
    kor = os.path.abspath(a.kor) if a.kor else None
    failed = 0
    for case in CASES:
        if a.k not in case["name"]:
            continue
        e = run_case(case, korc, kor)
        if e:
            failed += 1
            print("FAIL %s\n  %s" % (case["name"], e))
        else:
            print("ok   %s" % case["name"])
    print("%d failed" % failed if failed else "all passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
