"""Cost of tarvex's call tracer beside the tracers people use, measured side by side in one run.

Workloads:
  a  call-heavy pure Python: recursion with a built-in call in every leaf
  b  a small PyTorch CPU training loop (examples/tiny_train.py)

Modes: untraced; a do-nothing C profile function (the floor any C-level tracer pays); cProfile;
VizTracer; torch.profiler with with_stack=True (workload b); tarvex.

Every measurement runs in a fresh interpreter and rounds interleave the modes. Times are the best of
the rounds (on a shared machine noise only ever adds time); RSS is the median.
"traced" is the time from switching the tracer on to switching it off; "to disk" adds what each tool
needs to make its data durable (tarvex: the flush of the writer; VizTracer: save(); torch.profiler:
export_chrome_trace(); cProfile keeps its statistics in memory and writes nothing).

    python benchmarks/bench_tracer.py                 # both workloads, 5 rounds, then the 10M-call RSS check
    python benchmarks/bench_tracer.py --rounds 3 --workloads a --skip-rss
    python benchmarks/bench_tracer.py --baseline DIR  # also "baseline": the _tarvex and service found in DIR

The floor is the do-nothing profile function of the service's test build (`make native`, loaded by
path); the installed library has no test entry points. The writer's own rate is shown when the tarvex
measured is a test build (`make pytest` installs one).

With --baseline, another build of tarvex (say, of the main branch: its _tarvex*.so and
liborvane_varnis.so copied into DIR) runs as the mode "baseline", interleaved with this one, so
that a change's cost is a ratio taken in one run.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The development build of the service, with its test entry points (make native).
TEST_BUILD_LIB = os.path.join(ROOT, "build", "dev", "liborvane_varnis.so")

MODES_A = ["untraced", "floor", "cprofile", "viztracer", "tarvex"]
MODES_B = ["untraced", "floor", "cprofile", "viztracer", "torch_profiler", "tarvex"]


# ---------------------------------------------------------------- child side


def fib(n):
    if n < 2:
        return abs(n)
    return fib(n - 1) + fib(n - 2)


FIB_DEPTH = 27
FIB_CALLS = 953434  # calls of one fib(27), built-ins included, counted by a profile function


def make_workload(name, size):
    """(function, number of calls it makes or None when unknown)."""
    if name == "a":
        reps = max(1, round(size / FIB_CALLS))

        def run():
            for _ in range(reps):
                fib(FIB_DEPTH)

        return run, reps * FIB_CALLS
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import torch
    import tiny_train

    torch.set_num_threads(1)
    tiny_train.train(steps=5)  # warm: lazy imports and kernels

    def run():
        tiny_train.train(steps=size)

    return run, None


def service_lib():
    import ctypes
    import _tarvex

    lib = ctypes.PyDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))
    lib.varnis_run_dir.restype = ctypes.c_size_t
    return lib


def child(mode, workload, size, outdir):
    import gc
    import resource
    import time

    run, calls = make_workload(workload, size)
    gc.collect()
    persist = None
    if mode == "floor":
        import ctypes

        lib = ctypes.PyDLL(TEST_BUILD_LIB)  # nothing else of it runs here
        on, off = (lambda: lib.varnis_testing_set_profile(1)), (lambda: lib.varnis_testing_set_profile(0))
    elif mode == "cprofile":
        import cProfile

        prof = cProfile.Profile()
        on, off = prof.enable, prof.disable
    elif mode == "viztracer":
        from viztracer import VizTracer

        tracer = VizTracer(tracer_entries=max(2 * (calls or 0), 4000000), verbose=0,
                           output_file=os.path.join(outdir, "viz.json"))
        on, off, persist = tracer.start, tracer.stop, tracer.save
    elif mode == "torch_profiler":
        import torch

        prof = torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU], with_stack=True)
        on, off = prof.__enter__, (lambda: prof.__exit__(None, None, None))
        persist = lambda: prof.export_chrome_trace(os.path.join(outdir, "torch.json"))  # noqa: E731
    elif mode in ("tarvex", "baseline"):
        import _tarvex

        _tarvex.config(output=outdir)
        lib = service_lib()
        on, off = _tarvex._tracer.start, _tarvex._tracer.stop
        persist = lambda: lib.varnis_flush(600000)  # noqa: E731
    else:
        on = off = lambda: None

    t0 = time.perf_counter()
    on()
    c0 = time.thread_time()
    run()
    c1 = time.thread_time()
    off()
    t1 = time.perf_counter()
    if persist is not None:
        persist()
    t2 = time.perf_counter()
    out = {"traced": t1 - t0, "to_disk": t2 - t0, "thread_cpu": c1 - c0, "calls": calls,
           "maxrss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}
    if mode in ("tarvex", "baseline"):
        import ctypes
        import sqlite3

        buf = ctypes.create_string_buffer(4096)
        lib.varnis_run_dir(buf, 4096)
        db = sqlite3.connect(os.path.join(buf.value.decode(), "tarvex.db"))
        out["rows"] = db.execute("SELECT count(*) FROM python_trace").fetchone()[0]
        if hasattr(lib, "varnis_testing_counter"):
            lib.varnis_testing_counter.restype = ctypes.c_longlong
            out["writer_busy_s"] = lib.varnis_testing_counter(b"writer_busy_ns") / 1e9
            out["writer_rows"] = lib.varnis_testing_counter(b"writer_rows")
    print("BENCH " + json.dumps(out), flush=True)


# ---------------------------------------------------------------- parent side


# The folder whose _tarvex the mode "baseline" imports first (--baseline).
BASELINE = None


def measure(mode, workload, size):
    env = dict(os.environ)
    if mode == "baseline":
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [BASELINE, env.get("PYTHONPATH")]))
    with tempfile.TemporaryDirectory(prefix="tarvex_bench_") as outdir:
        proc = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", mode, workload, str(size), outdir],
            capture_output=True, text=True, cwd=outdir, env=env,
        )
    for line in proc.stdout.splitlines():
        if line.startswith("BENCH "):
            return json.loads(line[6:])
    raise RuntimeError("%s/%s failed:\n%s\n%s" % (workload, mode, proc.stdout, proc.stderr[-4000:]))


def summarise(samples, key):
    """Best (lowest) of the rounds for times, the median for everything else."""
    values = [s[key] for s in samples if s.get(key) is not None]
    if not values:
        return None
    if key in ("traced", "to_disk", "thread_cpu", "writer_busy_s"):
        return min(values)
    return statistics.median(values)


def bench(workload, modes, size, rounds):
    samples = {m: [] for m in modes}
    for r in range(rounds):
        order = modes[r % len(modes):] + modes[: r % len(modes)]  # rotate so no mode always goes first
        for mode in order:
            samples[mode].append(measure(mode, workload, size))
            print("  round %d %-15s %.3fs" % (r + 1, mode, samples[mode][-1]["to_disk"]), file=sys.stderr)
    return {m: {k: summarise(s, k) for k in s[0]} for m, s in samples.items()}


def report(workload, size, res):
    base = res["untraced"]
    tv = res["tarvex"]
    if workload == "a":
        title = "call-heavy pure Python, %d calls" % res["untraced"]["calls"]
    else:
        title = "tiny_train.py, %d training steps" % size
    print("\n### Workload %s: %s\n" % (workload, title))
    print("| mode | traced s | x untraced | to disk s | x untraced | tarvex / this, traced | "
          "tarvex / this, to disk | traced-thread CPU ns/call | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for mode, r in res.items():
        per_call = "%.0f" % (r["thread_cpu"] / r["calls"] * 1e9) if r.get("calls") else "-"
        print("| %s | %.3f | %.2f | %.3f | %.2f | %.2f | %.2f | %s | %.0f |" % (
            mode, r["traced"], r["traced"] / base["traced"], r["to_disk"], r["to_disk"] / base["to_disk"],
            tv["traced"] / r["traced"], tv["to_disk"] / r["to_disk"], per_call, r["maxrss_mib"]))
    if tv.get("rows"):
        writer = ("writer %.2f M rows/s (rows / writer busy time)" % (
            tv["writer_rows"] / max(tv["writer_busy_s"], 1e-9) / 1e6) if tv.get("writer_rows") else
            "the writer's own rate needs a test build")
        print("\ntarvex: %d rows; %.2f M rows/s end to end (rows / to-disk time); %s" % (
            tv["rows"], tv["rows"] / tv["to_disk"] / 1e6, writer))


def rss_check(calls):
    base = measure("untraced", "a", calls)
    traced = measure("tarvex", "a", calls)
    print("\n### Peak RSS while tracing %.1fM calls\n" % (traced["calls"] / 1e6))
    print("untraced %.0f MiB, tarvex %.0f MiB: +%.0f MiB (limit 64 MiB); %d rows in %.1f s (%.2f M rows/s)" % (
        base["maxrss_mib"], traced["maxrss_mib"], traced["maxrss_mib"] - base["maxrss_mib"], traced["rows"],
        traced["to_disk"], traced["rows"] / traced["to_disk"] / 1e6))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workloads", default="ab")
    parser.add_argument("--calls", type=int, default=2 * FIB_CALLS, help="size of workload a")
    parser.add_argument("--steps", type=int, default=1500, help="training steps of workload b")
    parser.add_argument("--modes", default=None, help="comma list to run a subset")
    parser.add_argument("--skip-rss", action="store_true")
    parser.add_argument("--baseline", default=None, help="folder with another build's _tarvex to compare")
    args = parser.parse_args()
    global BASELINE
    BASELINE = os.path.abspath(args.baseline) if args.baseline else None
    print("Python %s" % sys.version.split()[0])
    for workload in args.workloads:
        modes = (MODES_A if workload == "a" else MODES_B) + (["baseline"] if BASELINE else [])
        if args.modes:
            modes = [m for m in modes if m in args.modes.split(",") or m == "untraced"]
        size = args.calls if workload == "a" else args.steps
        report(workload, size, bench(workload, modes, size, args.rounds))
    if not args.skip_rss and "a" in args.workloads:
        rss_check(10 * FIB_CALLS + 1)


if __name__ == "__main__":
    main()
