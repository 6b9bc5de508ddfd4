# Loading a large compiled program: several MB of generated source, compiled
# and serialised once, then deserialised 20 times, which take most of the time.
import marshal

parts = []
for i in range(1, 40001):
    parts.append(
        "def f%d(a, b, *rest):\n"
        " t = [a, b, %d, *rest]\n s = 0\n"
        " for i in range(len(t)): s = s + t[i] * %d\n"
        " for k, v in enumerate(t): s = s - (k + 1)\n"
        " if s > b: return s, [s, a]\n"
        " return str(b) + 'x%d'\n"
        "F.append(f%d)\n" % (i, i, i % 7, i, i))
src = "F = []\n" + "".join(parts)
code = marshal.dumps(compile(src, "big", "exec"))
n = 0
for _ in range(20):
    env = {}
    exec(marshal.loads(code), env)
    n = n + len(env["F"])
print("true" if len(src) > 5000000 else "false", n, sep="\t")
