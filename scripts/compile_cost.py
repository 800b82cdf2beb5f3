#!/usr/bin/env python3
"""Compile cost without a cold build: compiles one translation unit of each named target (chosen by a fixed
seed from build/compile_commands.json) with ccache off, one at a time, into a scratch object, and prints the
CPU seconds (user + sys) and wall seconds each took, then the number of objects of every target. Multiply
per-object cost by object counts to estimate a cold build on N cores. Pin it to one processor so it takes
only that one: taskset -c 7 python3 scripts/compile_cost.py vorlactl_tests core_tests vorla_sim"""
import collections, json, os, random, re, resource, shlex, subprocess, sys, tempfile, time

os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
commands = json.load(open("build/compile_commands.json"))
by_target = collections.defaultdict(list)
for e in commands:
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", e["command"])
    by_target[m.group(1) if m else "?"].append(e)
random.seed(1)
scratch = os.path.join(tempfile.gettempdir(), "compile_cost_%d.o" % os.getpid())
for target in sys.argv[1:]:
    e = random.choice(by_target[target])
    args = shlex.split(e["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    args[args.index("-o") + 1] = scratch
    # No dependency file: the build's own stays as the build wrote it.
    for flag in ("-MT", "-MF"):
        if flag in args:
            i = args.index(flag)
            del args[i:i + 2]
    args = [a for a in args if a != "-MD"]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.time()
    subprocess.run(args, cwd=e["directory"], env=dict(os.environ, CCACHE_DISABLE="1"), check=True,
                   stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    print("%-20s %-35s cpu %6.1fs wall %6.1fs" % (target, os.path.basename(e["file"]), cpu, time.time() - t0),
          flush=True)
if os.path.exists(scratch):
    os.remove(scratch)
print("objects per target:")
for target, entries in sorted(by_target.items(), key=lambda kv: -len(kv[1])):
    print("%5d %s" % (len(entries), target))
