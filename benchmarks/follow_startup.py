"""What following costs a child process at start-up (and exit), side by side in one run.

A program under `tarvex run` starts children one after the other and times each from start to end:
`python -c pass` through subprocess, and a multiprocessing spawn Process running an empty function.
It is run with `--no-follow` (children untraced, as before) and by default (each child traced into its
own run folder: settings read, tarvex imported, tracing started, the run folder and its database made
and committed at exit). The difference of the medians is the cost per followed child.

    python benchmarks/follow_startup.py [--children 20] [--repeats 3]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap

PROGRAM = """
    import json, multiprocessing as mp, subprocess, sys, time

    def nothing():
        pass

    if __name__ == "__main__":
        n = int(sys.argv[1])
        out = {"subprocess": [], "spawn": []}
        for _ in range(n):
            t = time.perf_counter()
            subprocess.run([sys.executable, "-c", "pass"], check=True)
            out["subprocess"].append(time.perf_counter() - t)
        ctx = mp.get_context("spawn")
        for _ in range(n):
            t = time.perf_counter()
            p = ctx.Process(target=nothing)
            p.start()
            p.join()
            out["spawn"].append(time.perf_counter() - t)
        print(json.dumps(out))
"""


def measure(folder, children, follow):
    script = os.path.join(folder, "children.py")
    with open(script, "w") as f:
        f.write(textwrap.dedent(PROGRAM))
    output = os.path.join(folder, "out")
    options = [] if follow else ["--no-follow"]
    proc = subprocess.run(
        [sys.executable, "-m", "tarvex", "run", "-o", output] + options + [script, str(children)],
        capture_output=True,
        text=True,
        check=True,
        timeout=600,
    )
    shutil.rmtree(output)
    return json.loads(proc.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--children", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tarvex_follow_bench_")
    try:
        times = {False: {"subprocess": [], "spawn": []}, True: {"subprocess": [], "spawn": []}}
        for _ in range(args.repeats):  # interleaved, so a busy moment of the machine hits both alike
            for follow in (False, True):
                for kind, seconds in measure(folder, args.children, follow).items():
                    times[follow][kind].extend(seconds)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("median ms per child, %d children x %d repeats" % (args.children, args.repeats))
    print("%-34s %10s %10s %10s %7s" % ("child", "no-follow", "follow", "extra", "ratio"))
    for kind, name in [("subprocess", "subprocess python -c pass"), ("spawn", "multiprocessing spawn Process")]:
        plain = statistics.median(times[False][kind]) * 1000
        followed = statistics.median(times[True][kind]) * 1000
        print("%-34s %10.1f %10.1f %10.1f %6.2fx" % (name, plain, followed, followed - plain, followed / plain))


if __name__ == "__main__":
    main()
