#!/usr/bin/env python3
"""The interactive loop of kor on a terminal: line editing, history and its
file, completion, Ctrl-C at the prompt and while code runs, Ctrl-D, lines that
are expressions and the continuation prompt.

Usage: run_kor_terminal_tests.py --kor PATH --line-editing ON|OFF [-k SUBSTRING]

Each session runs kor on a pseudo-terminal in a fresh temporary folder that is
also its HOME (so no start-up file of the editing library applies), with
TERM=dumb and no KOR_* variable (sanitizer options pass through). Every step types some keys and reads the
terminal until the text it expects appears; output is compared with "\\r\\n"
read as "\\n". A kor built without line editing has nothing to test here: the
run then exits with status 77, which CTest reports as skipped.
"""
import argparse
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time

TIMEOUT = 10  # seconds for each expected piece of output
SKIPPED = 77

UP, DOWN, LEFT = "\x1b[A", "\x1b[B", "\x1b[D"
CTRL_A, CTRL_C, CTRL_D, CTRL_E = "\x01", "\x03", "\x04", "\x05"
ENTER, TAB = "\r", "\t"
PROMPT = "\n> "
RUNNING = True  # third element of a step: typed while code runs, not at a prompt


class Failure(Exception):
    pass


class Session:
    """kor on a pseudo-terminal; HOME is None for a session without HOME."""

    def __init__(self, kor, folder, home):
        env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
        env.update(TERM="dumb", PATH=os.environ.get("PATH", "/usr/bin:/bin"), LC_ALL="C")
        if home is not None:
            env["HOME"] = home
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(folder)
                os.execve(kor, ["kor"], env)
            finally:
                os._exit(127)
        # A wide terminal, so that no line of a case wraps.
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 200, 0, 0))
        self.raw = b""
        self.pos = 0
        self.eof = False

    def text(self):
        return self.raw.replace(b"\r\n", b"\n").decode("utf-8", "replace")

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or self.eof:
            return False
        ready, _, _ = select.select([self.fd], [], [], left)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:  # the other side is closed: kor has ended
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.raw += chunk
        return True

    def expect(self, mark, keys):
        deadline = time.monotonic() + TIMEOUT
        while True:
            found = self.text().find(mark, self.pos)
            if found >= 0:
                self.pos = found + len(mark)
                return
            if not self._read(deadline):
                raise Failure("after typing %r, never saw %r; the terminal showed %r"
                              % (keys, mark, self.text()[self.pos:]))

    def wait_editing(self, keys):
        """Waits until the line editor has the terminal (canonical mode off).
        Keys typed before that reach the terminal's own line discipline, which
        may drop them or take Ctrl-D as the end of a cooked line."""
        deadline = time.monotonic() + TIMEOUT
        while termios.tcgetattr(self.fd)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                raise Failure("before typing %r, the line editor never took the terminal" % keys)
            self._read(min(deadline, time.monotonic() + 0.01))

    def type(self, keys, mark, running=False):
        # Keys for a prompt wait for the editor; keys for running code do not.
        if not running:
            self.wait_editing(keys)
        os.write(self.fd, keys.encode())
        self.expect(mark, keys)

    def finish(self):
        """Ctrl-D at the prompt; returns the exit status once kor has ended."""
        self.wait_editing(CTRL_D)
        os.write(self.fd, CTRL_D.encode())
        deadline = time.monotonic() + TIMEOUT
        while self._read(deadline):
            pass
        if not self.eof:
            self.close()
            raise Failure("Ctrl-D at the prompt did not end kor")
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        self.pid = None
        return os.waitstatus_to_exitcode(status)

    def close(self):
        if self.pid is not None:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
            os.close(self.fd)
            self.pid = None


def pipe_error(kor, line):
    """What kor prints on standard error for line when it reads a pipe."""
    run = subprocess.run([kor], input=(line + "\n").encode(), capture_output=True,
                         env={"PATH": os.environ.get("PATH", "")}, timeout=TIMEOUT)
    return run.stderr.decode()


SYNTAX_ERRORS = ["1 +* 2", "x = = 1", "local 1 = 2", "=1 +* 2", "return return", "f(1) 2"]

# Each case: name, and either "sessions", a list of sessions each a list of
# (keys typed, output expected next[, RUNNING]) run one after the other in the same
# HOME, or "steps" for a single session. Optional:
#   no_home   the sessions run without HOME
#   absent    text that must never appear in the output of any session
#   check     a function of the folder, returning a list of problems
CASES = [
    dict(name="up arrow recalls a line, left arrow edits it, down arrow goes back", steps=[
        ("=10 + 1" + ENTER, "\n11" + PROMPT),
        (UP + LEFT + "2" + ENTER, "\n31" + PROMPT),
        ("=1" + ENTER, "\n1" + PROMPT),
        ("=2" + ENTER, "\n2" + PROMPT),
        (UP + UP + DOWN + ENTER, "\n2" + PROMPT),
        ("1 + 1)" + CTRL_A + "=(" + CTRL_E + " * 3" + ENTER, "\n6" + PROMPT),
    ]),
    dict(name="history survives a restart, without repeats, in a private file", sessions=[
        [("=1" + ENTER, "\n1" + PROMPT), ("=2" + ENTER, "\n2" + PROMPT),
         ("=2" + ENTER, "\n2" + PROMPT)],
        [(UP + UP + ENTER, "\n1" + PROMPT)],
    ], check=lambda folder: history_file_problems(folder)),
    dict(name="without HOME the history stays in memory", no_home=True, steps=[
        ("=5" + ENTER, "\n5" + PROMPT),
        (UP + ENTER, "\n5" + PROMPT),
    ], check=lambda folder: (["a history file was written without HOME"]
                             if os.path.exists(os.path.join(folder, ".kor_history")) else [])),
    dict(name="Tab completes globals, fields, methods and __index tables", steps=[
        ("longname_value = 5" + ENTER, PROMPT),
        ("=longname_v" + TAB + ENTER, "\n5" + PROMPT),
        ("prin" + TAB + "('ok')" + ENTER, "\nok" + PROMPT),
        ("=string.upp" + TAB + "('a')" + ENTER, "\nA" + PROMPT),
        ("t = {inner = {deep = 8}}" + ENTER, PROMPT),
        ("=t.inner.de" + TAB + ENTER, "\n8" + PROMPT),
        ("s = 'abc'" + ENTER, PROMPT),
        ("=s:upp" + TAB + "()" + ENTER, "\nABC" + PROMPT),
        ("o = setmetatable({}, {__index = {greeting = 'hi'}})" + ENTER, PROMPT),
        ("=o.gree" + TAB + ENTER, "\nhi" + PROMPT),
        # An __index function is never called to complete a name.
        ("called = false p = setmetatable({}, {__index = function() called = true end})"
         + ENTER, PROMPT),
        ("p.zz" + TAB + CTRL_A + "-- " + ENTER, PROMPT),
        ("=called" + ENTER, "\nfalse" + PROMPT),
    ]),
    dict(name="Ctrl-C at the prompt discards the line and keeps the session", absent="\nlost\n",
         steps=[
             ("keep = 42" + ENTER, PROMPT),
             ("print('lost')" + CTRL_C, PROMPT),
             ("=keep" + ENTER, "\n42" + PROMPT),
             ("for i = 1, 2 do" + ENTER, "\n>> "),
             ("print('lost')" + ENTER, "\n>> "),
             (CTRL_C, PROMPT),
             ("=keep" + ENTER, "\n42" + PROMPT),
         ]),
    dict(name="Ctrl-C while code runs stops it with interrupted! and the session goes on",
         steps=[
             ("keep = 42" + ENTER, PROMPT),
             ("io.write('ready', '\\n') io.stdout:flush() while true do end" + ENTER,
              "\nready\n"),
             (CTRL_C, "interrupted!\nstack traceback:\n", RUNNING),
             ("", PROMPT, RUNNING),
             ("=keep" + ENTER, "\n42" + PROMPT),
         ]),
    dict(name="a line that is only an expression prints its values", steps=[
        ("1 + 2" + ENTER, "\n3" + PROMPT),
        ("t = {4, 5}" + ENTER, PROMPT),
        ("t[1], #t" + ENTER, "\n4\t2" + PROMPT),
        ("y = 3" + ENTER, "y = 3" + PROMPT),
        ("y" + ENTER, "\n3" + PROMPT),
        ("(1 +" + ENTER, "\n>> "),
        ("2) * 2" + ENTER, "\n6" + PROMPT),
    ]),
    dict(name="continuation lines use _PROMPT2, and both prompts can be set", steps=[
        ("for i = 1, 2 do" + ENTER, "\n>> "),
        ("print(i)" + ENTER, "\n>> "),
        ("end" + ENTER, "\n1\n2" + PROMPT),
        ("_PROMPT = 'kor$ ' _PROMPT2 = 'more$ '" + ENTER, "\nkor$ "),
        ("function f()" + ENTER, "\nmore$ "),
        ("return 7 end" + ENTER, "\nkor$ "),
        ("=f()" + ENTER, "\n7\nkor$ "),
    ]),
]


def history_file_problems(folder):
    path = os.path.join(folder, ".kor_history")
    if not os.path.isfile(path):
        return ["no history file in HOME"]
    mode = os.stat(path).st_mode & 0o777
    return [] if mode == 0o600 else ["history file mode %o, expected 600" % mode]


def syntax_error_case(kor):
    """Every syntax error is reported exactly as through a pipe."""
    steps = [(line + ENTER, "\n" + pipe_error(kor, line).replace("\r\n", "\n") + "> ")
             for line in SYNTAX_ERRORS]
    return dict(name="syntax errors are reported as through a pipe", steps=steps)


def run_case(kor, case, folder):
    home = None if case.get("no_home") else folder
    problems = []
    for steps in case.get("sessions", [case.get("steps")]):
        session = Session(kor, folder, home)
        try:
            session.expect(PROMPT, "(start)")
            for keys, mark, *running in steps:
                session.type(keys, mark, bool(running))
            status = session.finish()
        except Failure as failure:
            session.close()
            return [str(failure)]
        if status != 0:
            problems.append("Ctrl-D ended kor with status %r" % status)
        if not session.text().endswith("\n"):
            problems.append("output does not end with a newline: %r" % session.text()[-40:])
        if "absent" in case and case["absent"] in session.text():
            problems.append("%r appeared: %r" % (case["absent"], session.text()))
    if "check" in case:
        problems += case["check"](folder)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kor", required=True)
    ap.add_argument("--line-editing", required=True, choices=["ON", "OFF"])
    ap.add_argument("-k", default="", help="run only cases whose name contains this")
    opts = ap.parse_args()
    if opts.line_editing == "OFF":
        print("skip: kor was built without line editing")
        return SKIPPED
    try:  # a machine without pseudo-terminals has nothing to run this on
        for fd in os.openpty():
            os.close(fd)
    except OSError as e:
        print("skip: no pseudo-terminal here (%s)" % e)
        return SKIPPED
    kor = os.path.abspath(opts.kor)
    failed = ran = 0
    for case in CASES + [syntax_error_case(kor)]:
        if opts.k not in case["name"]:
            continue
        ran += 1
        with tempfile.TemporaryDirectory(prefix="kor-tty-") as folder:
            problems = run_case(kor, case, folder)
        if problems:
            failed += 1
            print("FAIL: %s" % case["name"])
            for p in problems:
                print("    " + p)
    print("%d of %d cases failed" % (failed, ran) if failed else "all %d cases passed" % ran)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
