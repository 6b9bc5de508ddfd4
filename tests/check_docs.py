#!/usr/bin/env python3
"""Keeps the documentation true to the code.

Checks, and names everything missing when one fails:
  1. every exported declaration of the three public headers carries a contract
     comment right above it with a stack effect in the notation defined at
     the top of kor.h, e.g. [-1, +0, e];
  2. every function of every standard library, as the running kor lists them,
     has a heading in docs/stdlib.md, and every function heading there names
     a function that exists;
  3. every ```c block of docs/embedding.md compiles as C99 against the public
     headers, warnings as errors.

The headers are the C API reference: check 1 is what keeps it complete.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HEADERS = ("kor.h", "korauxlib.h", "korlib.h")

# [-pops, +pushes, raises]: counts are digits, names (n, nargs), sums in
# parentheses or '?', alternatives joined by '|'; raises is one of - m e v.
COUNT = r"[0-9a-z?()+|]+"
EFFECT = re.compile(r"\[-" + COUNT + r", \+" + COUNT + r", [-mev]\]")
# A declaration of the public interface: it starts with an export macro
# (KOR_API, or another KOR..._API one a header may add for some functions).
DECL = re.compile(r"^KOR\w*_API\b[^(]*?\b((?:kor|korL|koropen)_\w+)\s*\(")

# Lists every function of the standard libraries: the globals (base and
# require), each library table, and the methods and metamethods of files.
LISTER = r"""
local libs = {"package", "coroutine", "string", "table", "math", "bit32", "io", "os", "debug"}
local names = {}
for k, v in pairs(_G) do
  if type(v) == "function" then names[#names + 1] = k end
end
for _, lib in ipairs(libs) do
  for k, v in pairs(_G[lib]) do
    if type(v) == "function" then names[#names + 1] = lib .. "." .. k end
  end
end
for k, v in pairs(getmetatable(io.stdout)) do
  if type(v) == "function" then
    names[#names + 1] = (k:sub(1, 2) == "__" and "file." or "file:") .. k
  end
end
table.sort(names)
for _, n in ipairs(names) do print(n) end
"""

# A function heading of stdlib.md: "### string.format (fmt, ...)".
HEADING = re.compile(r"^#{2,4} +`?([A-Za-z_][\w.:]*)`? *\(")


def check_headers(include):
    missing = []
    for h in HEADERS:
        path = os.path.join(include, h)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for i, line in enumerate(lines):
            m = DECL.match(line)
            if not m:
                continue
            # The contract is the comment that ends on the line above.
            j = i - 1
            comment = []
            if j >= 0 and lines[j].rstrip().endswith("*/"):
                while j >= 0:
                    comment.insert(0, lines[j])
                    if "/*" in lines[j]:
                        break
                    j -= 1
            if not EFFECT.search(" ".join(comment)):
                missing.append("%s:%d: %s" % (h, i + 1, m.group(1)))
    return missing


def library_functions(kor):
    with tempfile.NamedTemporaryFile("w", suffix=".kor", delete=False) as f:
        f.write(LISTER)
        script = f.name
    try:
        out = subprocess.run([kor, "-E", script], capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(script)
    if out.returncode != 0:
        sys.exit("check_docs: kor failed listing the libraries:\n" + out.stderr)
    return set(out.stdout.split())


def check_stdlib(doc, functions):
    with open(doc, encoding="utf-8") as f:
        documented = set()
        for line in f:
            m = HEADING.match(line)
            if m:
                documented.add(m.group(1))
    return sorted(functions - documented), sorted(documented - functions)


def check_snippets(doc, cc, include):
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    failures = []
    prelude = ("#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n"
               "#include \"kor.h\"\n#include \"korauxlib.h\"\n#include \"korlib.h\"\n")
    for m in re.finditer(r"^```c\n(.*?)^```", text, re.S | re.M):
        line = text.count("\n", 0, m.start()) + 1
        with tempfile.NamedTemporaryFile("w", suffix=".c", delete=False) as f:
            f.write(prelude + "#line %d \"embedding.md\"\n" % (line + 1) + m.group(1))
            src = f.name
        try:
            r = subprocess.run([cc, "-x", "c", "-std=c99", "-Wall", "-Wextra", "-Werror",
                                "-fsyntax-only", "-I" + include, src],
                               capture_output=True, text=True, timeout=60)
        finally:
            os.unlink(src)
        if r.returncode != 0:
            failures.append("block at embedding.md:%d:\n%s" % (line, r.stderr))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True, help="top of the source tree")
    ap.add_argument("--kor", required=True)
    ap.add_argument("--cc", required=True)
    a = ap.parse_args()
    include = os.path.join(a.root, "include")
    docs = os.path.join(a.root, "docs")
    ok = True

    missing = check_headers(include)
    if missing:
        ok = False
        print("public functions without a contract comment and stack effect:")
        for m in missing:
            print("  " + m)

    undocumented, unknown = check_stdlib(os.path.join(docs, "stdlib.md"),
                                         library_functions(a.kor))
    if undocumented:
        ok = False
        print("library functions without a heading in docs/stdlib.md:")
        for n in undocumented:
            print("  " + n)
    if unknown:
        ok = False
        print("docs/stdlib.md documents functions that kor does not have:")
        for n in unknown:
            print("  " + n)

    failures = check_snippets(os.path.join(docs, "embedding.md"), a.cc, include)
    if failures:
        ok = False
        print("C snippets of docs/embedding.md that do not compile:")
        for f in failures:
            print(f)

    if ok:
        print("docs: every public function and library function is documented")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
