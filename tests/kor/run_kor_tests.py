#!/usr/bin/env python3
"""Command-line table for kor: options, the usage text, the initialisation
chunk, the "arg" table, error reports, exit statuses, the interactive loop fed
through a pipe, interrupts and output that cannot be written.

Usage: run_kor_tests.py --kor PATH [-k SUBSTRING]

Each case runs in a fresh temporary folder holding a copy of fixtures/ and the
case's own files, with argv[0] = "kor" unless the case says otherwise, and with
every KOR_* variable removed from the environment before the case's own are
added. Failures are printed; the exit status is 1 if any case failed.

Kernels that turn an empty argument vector into one empty argv[0] run the
empty-vector cases with that instead.
"""
import argparse
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
TIMEOUT = 20

USAGE = (
    "usage: {p} [options] [script [args]]\n"
    "Available options are:\n"
    "  -e stat  execute string 'stat'\n"
    "  -i       enter interactive mode after executing 'script'\n"
    "  -l name  require library 'name'\n"
    "  -v       show version information\n"
    "  -E       ignore environment variables\n"
    "  --       stop handling options\n"
    "  -        stop handling options and execute stdin\n"
)

VERSION = r"Kor 5\.2\.3  \S[^\n]*\n"  # the ownership notice is free text


def usage_error(message, prog="kor"):
    return "%s: %s\n" % (prog, message) + USAGE.format(p=prog)


def banner(rest=""):
    """Standard output that is the version line followed by exactly rest."""
    return VERSION + re.escape(rest)


def traceback_of(message, prefix="kor: "):
    """Standard error that starts with a report of message and its traceback."""
    return re.escape(prefix + message + "\nstack traceback:\n") + r"(\t[^\n]*\n)+"


LONG_STRING = "a" * 2000
# One statement of more than 2000 characters: split into pieces, each piece
# would be compiled on its own and fail.
LONG_STATEMENT = "local t = 0 " + "t = t + 1 " * 200 + "print(t)"

# Each case: name, args, and optionally
#   stdin      text fed to standard input (default: nothing, closed at once)
#   env        {name: value} added to the cleaned environment
#   argv0      the program name kor sees (None: an empty argument vector)
#   files      {name: text} created in the folder (a name ending in "/" makes a folder)
#   stdout_to  a device standard output is opened on instead of being captured
#   status     expected exit status (default 0)
#   stdout     exact standard output      | stdout_re: regex for the whole of it
#   stderr     exact standard error (default empty) | stderr_re: regex for the whole of it
#   interrupt  (line the running chunk prints, stdin text sent after the interrupt)
CASES = [
    # -- no arguments, '-', '--'
    dict(name="no arguments: version, prompts and results, stdin a pipe", args=[],
         stdin="=1+1\nx = 10\n=x, x * 2\n",
         stdout_re=banner("> 2\n> > 10\t20\n> \n")),
    dict(name="no arguments and empty input: version, one prompt, newline", args=[],
         stdout_re=banner("> \n")),
    dict(name="an empty argument vector runs as if only the name was given", args=[],
         argv0=None, stdin="=3*3\n", stdout_re=banner("> 9\n> \n")),
    dict(name="an empty argument vector names the program kor in reports", args=[], argv0=None,
         env={"KOR_INIT": "error('from init')"}, status=1,
         stderr_re=traceback_of("KOR_INIT:1: from init")),
    dict(name="program name comes from argv[0]", args=["-x"], argv0="mykor", status=1,
         stderr=usage_error("unrecognized option '-x'", "mykor")),
    dict(name="an empty argv[0] keeps the name kor", args=["-x"], argv0="", status=1,
         stderr=usage_error("unrecognized option '-x'")),
    dict(name="'-' runs standard input as the script with arguments", args=["-", "a", "b"],
         stdin='print("stdin script", ...)\nprint(arg[0], arg[1], arg[-1])\n',
         stdout="stdin script\ta\tb\n-\ta\tkor\n"),
    dict(name="'-' script errors are reported as stdin", args=["-"], stdin="\nerror('bad')\n",
         status=1, stderr_re=traceback_of("stdin:2: bad")),
    dict(name="'--' then '-' runs the file named -", args=["--", "-", "q"],
         files={"-": 'print("the file named dash", ...)\n'},
         stdin='print("standard input")\n', stdout="the file named dash\tq\n"),
    dict(name="'--' alone: no script, version and the loop", args=["--"], stdin="=3\n",
         stdout_re=banner("> 3\n> \n")),
    dict(name="'--' then a script named like an option", args=["--", "-x"],
         files={"-x": "print('ran -x', arg[-1])\n"}, stdout="ran -x\t--\n"),

    # -- -e and the usage errors
    dict(name="-e with a separate operand", args=["-e", "print('separate')"],
         stdout="separate\n"),
    dict(name="-e with an attached operand", args=["-eprint('attached')"], stdout="attached\n"),
    dict(name="-e and -l run in command-line order, sharing globals",
         args=["-e", "x = 1", "-e", "x = x + 1", "-lstring", "-e", "print(x, string == _G.string)"],
         stdout="2\ttrue\n"),
    dict(name="-e alone: needs argument", args=["-e"], status=1,
         stderr=usage_error("'-e' needs argument")),
    dict(name="-e followed by an option: needs argument", args=["-e", "-i"], status=1,
         stderr=usage_error("'-e' needs argument")),
    dict(name="-l alone: needs argument", args=["-l"], status=1,
         stderr=usage_error("'-l' needs argument")),
    dict(name="unknown option", args=["-x"], status=1,
         stderr=usage_error("unrecognized option '-x'")),
    dict(name="-ix after '-e x=1' is the option reported", args=["-e", "x=1", "-ix"], status=1,
         stderr=usage_error("unrecognized option '-ix'")),
    dict(name="-v with more characters", args=["-vx"], status=1,
         stderr=usage_error("unrecognized option '-vx'")),
    dict(name="'--' with more characters", args=["--x"], status=1,
         stderr=usage_error("unrecognized option '--x'")),
    dict(name="a usage error runs nothing, not even earlier -e or -v",
         args=["-v", "-e", "print('ran')", "-x"], status=1,
         stdout="", stderr=usage_error("unrecognized option '-x'")),
    dict(name="options after the script belong to the script", args=["args.script", "-x", "-e"],
         stdout="varargs\t2\t-x\t-e\n-1\tkor\n0\targs.script\n1\t-x\n2\t-e\n"),

    # -- -v, -i, -E
    dict(name="-v alone prints the version and does not enter the loop", args=["-v"],
         stdin="=1\n", stdout_re=banner()),
    dict(name="-v with a script: version, script, no loop", args=["-v", "args.script", "z"],
         stdin="=1\n",
         stdout_re=banner("varargs\t1\tz\n-2\tkor\n-1\t-v\n0\targs.script\n1\tz\n")),
    dict(name="-e alone does not enter the loop", args=["-e", "x = 1"], stdin="=1\n", stdout=""),
    dict(name="-i after a script enters the loop with the script's globals",
         args=["-i", "s.script"], files={"s.script": "x = 5\nprint('script ran')\n"},
         stdin="=x\n", stdout_re=banner("script ran\n> 5\n> \n")),
    dict(name="-i with a failing script exits without the loop", args=["-i", "bad.script"],
         files={"bad.script": "error('stop here')\n"}, stdin="=1\n", status=1,
         stdout_re=banner(), stderr_re=traceback_of("bad.script:1: stop here")),
    dict(name="-E sets the registry flag KOR_NOENV",
         args=["-E", "-e", "print(debug.getregistry().KOR_NOENV)"], stdout="true\n"),
    dict(name="without -E the registry flag is absent",
         args=["-e", "print(debug.getregistry().KOR_NOENV)"], stdout="nil\n"),
    dict(name="-E skips the initialisation chunk", args=["-E", "-e", "print('e')"],
         env={"KOR_INIT": "print('init')"}, stdout="e\n"),
    dict(name="-Ex behaves as -E", args=["-Ex", "-e", "print(debug.getregistry().KOR_NOENV)"],
         env={"KOR_INIT": "print('init')"}, stdout="true\n"),
    dict(name="-Ex alone: version and the loop", args=["-Ex"], stdin="=4\n",
         env={"KOR_INIT": "print('init')"}, stdout_re=banner("> 4\n> \n")),
    dict(name="-E makes require ignore KOR_PATH", args=["-E", "-l", "greet"],
         env={"KOR_PATH": "./mods/?.script"}, status=1,
         stderr_re=re.escape("kor: module 'greet' not found:\n") + r".*"),

    # -- the arg table and varargs
    dict(name="script arguments: arg table and varargs", args=["args.script", "a", "b"],
         stdout="varargs\t2\ta\tb\n-1\tkor\n0\targs.script\n1\ta\n2\tb\n"),
    dict(name="options before the script sit at negative indices",
         args=["-e", "print(1)", "-l", "string", "args.script"],
         stdout="1\nvarargs\t0\n-5\tkor\n-4\t-e\n-3\tprint(1)\n-2\t-l\n-1\tstring\n"
                "0\targs.script\n"),
    dict(name="script without arguments", args=["args.script"],
         stdout="varargs\t0\n-1\tkor\n0\targs.script\n"),
    dict(name="empty and spaced arguments arrive unchanged", args=["args.script", "", "x y"],
         stdout="varargs\t2\t\tx y\n-1\tkor\n0\targs.script\n1\t\n2\tx y\n"),

    # -- -l
    dict(name="-l requires a module found on KOR_PATH and sets its global",
         args=["-l", "greet", "-e", "print(greet.hello)"], env={"KOR_PATH": "./mods/?.script"},
         stdout="hello from greet\n"),
    dict(name="-l with an attached name", args=["-lgreet", "-e", "print(greet.hello)"],
         env={"KOR_PATH": "./mods/?.script"}, stdout="hello from greet\n"),
    dict(name="-l of a missing module stops the run", args=["-l", "nosuch", "-e", "print(1)"],
         env={"KOR_PATH": "./mods/?.script"}, status=1,
         stderr_re=re.escape("kor: module 'nosuch' not found:\n") + r".*"),

    # -- the initialisation chunk
    dict(name="KOR_INIT runs before -e", args=["-e", "print('e', x)"],
         env={"KOR_INIT": "x = 1 print('init')"}, stdout="init\ne\t1\n"),
    dict(name="KOR_INIT_5_2 is preferred over KOR_INIT", args=["-e", "print('e')"],
         env={"KOR_INIT_5_2": "print('new')", "KOR_INIT": "print('old')"}, stdout="new\ne\n"),
    dict(name="an empty KOR_INIT_5_2 is still preferred and runs", args=["-e", "print('e')"],
         env={"KOR_INIT_5_2": "", "KOR_INIT": "print('old')"}, stdout="e\n"),
    dict(name="'@' in KOR_INIT names a file", args=["-e", "print('e')"],
         env={"KOR_INIT": "@init.script"}, stdout="init from a file\ne\n"),
    dict(name="'@' in KOR_INIT_5_2 names a file", args=["-e", "print('e')"],
         env={"KOR_INIT_5_2": "@init.script", "KOR_INIT": "print('old')"},
         stdout="init from a file\ne\n"),
    dict(name="a missing '@' file stops the run", args=["-e", "print('e')"],
         env={"KOR_INIT": "@nofile.script"}, status=1,
         stderr="kor: cannot open nofile.script: No such file or directory\n"),
    dict(name="KOR_INIT errors carry its chunk name and stop the run", args=["-e", "print('e')"],
         env={"KOR_INIT": "error('init failed')"}, status=1,
         stderr_re=traceback_of("KOR_INIT:1: init failed")),
    dict(name="KOR_INIT_5_2 errors carry its chunk name", args=["-e", "print('e')"],
         env={"KOR_INIT_5_2": "x = = 1"}, status=1,
         stderr="kor: KOR_INIT_5_2:1: unexpected symbol near '='\n"),

    # -- error reports
    dict(name="a traceback names the functions on the way", args=["t.script"],
         files={"t.script": "local function f()\n  error('deep')\nend\nf()\n"}, status=1,
         stderr="kor: t.script:2: deep\nstack traceback:\n\t[C]: in function 'error'\n"
                "\tt.script:2: in function 'f'\n\tt.script:4: in main chunk\n\t[C]: in ?\n"),
    dict(name="a failing -e stops later options", args=["-e", "error('a')", "-e", "print(2)"],
         status=1, stdout="", stderr_re=traceback_of("(command line):1: a")),
    dict(name="a number error object is reported as text", args=["-e", "error(42, 0)"],
         status=1, stderr_re=traceback_of("42")),
    dict(name="a table error object without __tostring", args=["-e", "error({})"], status=1,
         stderr="kor: (no error message)\n"),
    dict(name="a boolean error object", args=["-e", "error(false)"], status=1,
         stderr="kor: (no error message)\n"),
    dict(name="an error object with __tostring is reported through it",
         args=["-e", "error(setmetatable({}, {__tostring = function() return 'custom' end}))"],
         status=1, stderr="kor: custom\n"),
    dict(name="__tostring giving no text: error object is not a string",
         args=["-e", "error(setmetatable({}, {__tostring = function() return {} end}))"],
         status=1, stderr="kor: (error object is not a string)\n"),
    dict(name="a nil error object fails silently", args=["-e", "error()"], status=1),
    dict(name="an error inside the message handler is reported",
         args=["-e", "error(setmetatable({}, {__tostring = function() error('in handler') end}))"],
         status=1, stderr_re=traceback_of("(command line):1: in handler")),
    dict(name="a message handler failing without end still ends in a report",
         args=["-e", "local mt = {} mt.__tostring = function(o) error(o) end "
                     "error(setmetatable({}, mt))"],
         status=1, stderr_re=r"kor: [^\n]*\n.*"),
    dict(name="a missing script", args=["nofile.script"], status=1,
         stderr="kor: cannot open nofile.script: No such file or directory\n"),
    dict(name="a missing script runs nothing after it", args=["nofile.script"], stdin="=1\n",
         status=1, stdout="", stderr="kor: cannot open nofile.script: No such file or directory\n"),
    dict(name="a directory as the script", args=["adir"], files={"adir/": None}, status=1,
         stderr_re=r"kor: cannot (open|read) adir: [^\n]+\n"),
    dict(name="a syntax error in -e", args=["-e", "x ="], status=1,
         stderr="kor: (command line):1: unexpected symbol near <eof>\n"),
    dict(name="a syntax error in a script", args=["s.script"],
         files={"s.script": "local a = 1\nlocal b = = 2\n"}, status=1,
         stderr="kor: s.script:2: unexpected symbol near '='\n"),
    dict(name="a script starting with '#' runs and keeps its line numbers",
         args=["hashline.script"], status=1, stdout="after the interpreter line\n",
         stderr_re=traceback_of("hashline.script:3: on line three")),

    # -- output that cannot be written
    dict(name="print to a full device fails the run", args=["-e", "print(1)"],
         stdout_to="/dev/full", status=1),
    dict(name="the version line to a full device fails the run", args=["-v"],
         stdout_to="/dev/full", status=1),
    dict(name="much output to a full device fails the run",
         args=["-e", "for i = 1, 100000 do io.write(i, '\\n') end"],
         stdout_to="/dev/full", status=1),
    dict(name="the same output to a sink succeeds", args=["-e", "print(1)"],
         stdout_to="/dev/null", status=0),

    # -- the interactive loop through a pipe
    dict(name="loop: =1+1 prints 2", args=[], stdin="=1+1\n", stdout_re=banner("> 2\n> \n")),
    dict(name="loop: a for loop continues with >>", args=[],
         stdin="for i = 1, 2 do\nprint(i)\nend\n",
         stdout_re=banner("> >> >> 1\n2\n> \n")),
    dict(name="loop: _PROMPT and _PROMPT2 changed", args=[],
         stdin="_PROMPT = 'P: ' _PROMPT2 = 'C: '\nif true then\nend\n=1\n",
         stdout_re=banner("> P: C: P: 1\nP: \n")),
    dict(name="loop: a number prompt is shown as text", args=[], stdin="_PROMPT = 7\n",
         stdout_re=banner("> 7\n")),
    dict(name="loop: a prompt without text falls back to the default", args=[],
         stdin="_PROMPT = {}\n=1\n", stdout_re=banner("> > 1\n> \n")),
    dict(name="loop: a 2000-character string line runs whole", args=[],
         stdin='s = "%s"\n=#s\n' % LONG_STRING, stdout_re=banner("> > 2000\n> \n")),
    dict(name="loop: a 2000-character statement runs whole", args=[],
         stdin=LONG_STATEMENT + "\n", stdout_re=banner("> 200\n> \n")),
    dict(name="loop: a runtime error is reported and the loop continues", args=[],
         stdin="error('boom')\n=5\n", stdout_re=banner("> > 5\n> \n"),
         stderr_re=traceback_of("stdin:1: boom", prefix="")),
    dict(name="loop: a syntax error is reported without a prefix", args=[],
         stdin="x = = 1\n=6\n", stdout_re=banner("> > 6\n> \n"),
         stderr="stdin:1: unexpected symbol near '='\n"),
    dict(name="loop: a table error object", args=[], stdin="error({})\n=7\n",
         stdout_re=banner("> > 7\n> \n"), stderr="(no error message)\n"),
    dict(name="loop: several results, nil among them", args=[], stdin="=1, 'a', nil\n",
         stdout_re=banner("> 1\ta\tnil\n> \n")),
    dict(name="loop: return without '=' prints too; statements print nothing", args=[],
         stdin="return 4\nx = 1\n", stdout_re=banner("> 4\n> > \n")),
    dict(name="loop: '=' only rewrites a first line", args=[], stdin="x = 1 +\n=2\n",
         stdout_re=banner("> >> > \n"), stderr="stdin:2: unexpected symbol near '='\n"),
    dict(name="loop: an unfinished statement at end of input is dropped", args=[],
         stdin="for i = 1, 2 do", stdout_re=banner("> >> \n")),
    dict(name="loop: a last line without newline runs", args=[], stdin="=8",
         stdout_re=banner("> 8\n> \n")),
    dict(name="loop: a failing print is reported", args=[],
         stdin="print = function() error('nope', 0) end\n=1\n",
         stdout_re=banner("> > > \n"), stderr="error calling 'print' (nope)\n"),
    dict(name="loop: a print failing without text", args=[],
         stdin="print = function() error({}) end\n=1\n",
         stdout_re=banner("> > > \n"),
         stderr="error calling 'print' ((error object is not a string))\n"),
    dict(name="loop: many results", args=[], stdin="=table.unpack({}, 1, 300)\n",
         stdout_re=banner("> " + "\t".join(["nil"] * 300) + "\n> \n")),

    # -- interrupts
    dict(name="SIGINT stops a running script with interrupted!", args=["ready-loop.script"],
         interrupt=("ready\n", None), status=1,
         stdout="ready\n", stderr_re=r"kor: ([^\n]*: )?interrupted!\nstack traceback:\n.*"),
    dict(name="SIGINT stops a running -e chunk", args=["-e", "io.write('ready\\n') "
                                                       "io.stdout:flush() while true do end"],
         interrupt=("ready\n", None), status=1,
         stdout="ready\n", stderr_re=r"kor: ([^\n]*: )?interrupted!\nstack traceback:\n.*"),
    dict(name="SIGINT in the loop stops the chunk and the loop continues", args=[],
         stdin="io.write('ready\\n') io.stdout:flush() while true do end\n",
         interrupt=("ready\n", "=7\n"),
         stdout_re=banner("> ready\n> 7\n> \n"),
         stderr_re=r"([^\n]*: )?interrupted!\nstack traceback:\n.*"),
]


def clean_env(extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KOR_")}
    env.update(extra or {})
    return env


def empty_argv_exec(path, env):
    """A preexec function that replaces the child by kor with no arguments at
    all (argc 0), which subprocess cannot ask for."""
    libc = ctypes.CDLL(None, use_errno=True)
    argv = (ctypes.c_char_p * 1)(None)
    items = ["%s=%s" % kv for kv in env.items()]
    envp = (ctypes.c_char_p * (len(items) + 1))(*[i.encode() for i in items], None)
    cpath = os.fsencode(path)

    def pre():
        libc.execve(cpath, argv, envp)
        os._exit(127)

    return pre


def read_until(stream, mark, deadline):
    seen = b""
    while not seen.endswith(mark):
        if time.monotonic() > deadline:
            return seen, False
        c = stream.read(1)
        if not c:
            return seen, False
        seen += c
    return seen, True


def run_case(kor, case, folder):
    env = clean_env(case.get("env"))
    argv0 = case.get("argv0", "kor")
    popen = dict(cwd=folder, env=env, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    if argv0 is None:
        popen["preexec_fn"] = empty_argv_exec(kor, env)
        argv = [kor]
    else:
        argv = [argv0] + case["args"]
    sink = None
    if "stdout_to" in case:
        sink = open(case["stdout_to"], "wb")
        popen["stdout"] = sink
    else:
        popen["stdout"] = subprocess.PIPE
    stdin = case.get("stdin", "").encode("utf-8", "surrogateescape")
    try:
        proc = subprocess.Popen(argv, executable=kor, **popen)
        if "interrupt" in case:
            mark, after = case["interrupt"]
            proc.stdin.write(stdin)
            proc.stdin.flush()
            head, ok = read_until(proc.stdout, mark.encode(), time.monotonic() + TIMEOUT)
            if not ok:
                proc.kill()
                proc.communicate()
                return ["never printed %r before the interrupt; got %r" % (mark, head)]
            time.sleep(0.1)  # let it reach the endless loop
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate((after or "").encode(), timeout=TIMEOUT)
            out = head + out
        else:
            out, err = proc.communicate(stdin, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return ["timed out"]
    finally:
        if sink:
            sink.close()
    return check(case, proc.returncode, out, err)


def check(case, status, out, err):
    problems = []
    out = out.decode("utf-8", "surrogateescape") if out is not None else None
    err = err.decode("utf-8", "surrogateescape")
    want = case.get("status", 0)
    if status != want:
        problems.append("exit status %r, expected %r" % (status, want))
    if "stdout" in case and out != case["stdout"]:
        problems.append("stdout %r\n      expected %r" % (out, case["stdout"]))
    if "stdout_re" in case and not re.fullmatch(case["stdout_re"], out, re.S):
        problems.append("stdout %r\n      does not match %r" % (out, case["stdout_re"]))
    if "stderr_re" in case:
        if not re.fullmatch(case["stderr_re"], err, re.S):
            problems.append("stderr %r\n      does not match %r" % (err, case["stderr_re"]))
    elif err != case.get("stderr", ""):
        problems.append("stderr %r\n      expected %r" % (err, case.get("stderr", "")))
    return problems


def prepare(folder, case):
    shutil.copytree(FIXTURES, folder, dirs_exist_ok=True)
    for name, text in case.get("files", {}).items():
        path = os.path.join(folder, name)
        if name.endswith("/"):
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kor", required=True)
    ap.add_argument("-k", default="", help="run only cases whose name contains this")
    opts = ap.parse_args()
    kor = os.path.abspath(opts.kor)
    failed = 0
    ran = 0
    for case in CASES:
        if opts.k not in case["name"]:
            continue
        if "stdout_to" in case and not os.path.exists(case["stdout_to"]):
            print("skip: %s (no %s)" % (case["name"], case["stdout_to"]))
            continue
        ran += 1
        with tempfile.TemporaryDirectory(prefix="kor-cli-") as folder:
            prepare(folder, case)
            problems = run_case(kor, case, folder)
        if problems:
            failed += 1
            print("FAIL: %s (args %r)" % (case["name"], case["args"]))
            for p in problems:
                print("    " + p)
    print("%d of %d cases failed" % (failed, ran) if failed else "all %d cases passed" % ran)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
