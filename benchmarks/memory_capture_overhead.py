"""Cost of memory capture on PyTorch programs, beside the tools people use for the same question,
measured side by side in one run.

Workloads:
  empty  a loop of torch.empty and release, sizes from 64 bytes to 1 MiB (allocation-bound)
  train  a small PyTorch CPU training loop (examples/tiny_train.py), one thread
  gru    a GRU cell unrolled in Python over a sequence, forward and backward: many small operators,
         Python-bound

Modes:
  untraced        nothing loaded
  capture_off     the hooks in place (capture started, then stopped): the price of the redirection
  torch           capture of PyTorch's CPU allocator (pool TORCH)
  torch_heap      the same and every native heap block of 4096 bytes or more (pool HEAP)
  rows            memory only, the whole product path: tarvex.start(call_tracer=False) with the
                  default memory setting, events formatted and written as rows to tarvex.db; stop()
                  (in the timing) waits until every row is committed
  calls           the call tracer alone (memory off), rows written likewise
  calls_memory    the call tracer and memory events, as `tarvex run` records by default
  memray          memray.Tracker around the run (Python and native allocations, to its file)
  torch_profiler  torch.profiler with profile_memory=True

In the modes capture_off, torch and torch_heap capture is the engine alone: events go into the
buffers and a consumer thread takes and counts them, nothing is formatted or written; they run
through the test build of the service (`make native`), loaded by path. The mode rows runs the
installed package (the interpreter running this script must have it). memray comes from a separate environment:

    python -m venv .venv-bench && .venv-bench/bin/pip install torch==2.13.0 memray
    .venv-bench/bin/python benchmarks/memory_capture_overhead.py

Every measurement runs in a fresh interpreter, rounds interleave the modes, and times are the best of
the rounds (noise on a shared machine only ever adds time). Beside the wall time, the program thread's
own CPU time shows what the hooks cost that thread apart from what other threads take from it.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LIB_PATH = os.path.join(ROOT, "build", "dev", "liborvane_varnis.so")

MODES = ["untraced", "capture_off", "torch", "torch_heap", "rows", "calls", "calls_memory", "memray",
         "torch_profiler"]
PRODUCT_MODES = {  # mode: (settings, call tracer)
    "rows": ({"level": "2"}, False),
    "calls": ({"memory": "off"}, True),
    "calls_memory": ({}, True),
}
SIZES = [64, 4096, 65536, 1 << 20]


# ---------------------------------------------------------------- child side


def make_workload(name, size):
    import torch

    torch.set_num_threads(1)
    if name == "empty":

        def run():
            for i in range(size):
                t = torch.empty(SIZES[i % len(SIZES)], dtype=torch.uint8)
                del t

        run_warm = run
    elif name == "gru":
        torch.manual_seed(0)
        cell = torch.nn.GRUCell(32, 64)
        head = torch.nn.Linear(64, 8)
        opt = torch.optim.SGD(list(cell.parameters()) + list(head.parameters()), lr=0.01)
        inputs = torch.randn(16, 4, 32)

        def step():
            h = torch.zeros(4, 64)
            for x in inputs:  # one small operator after another, driven from Python
                h = cell(x, h)
            loss = head(h).pow(2).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()

        def run():
            for _ in range(size):
                step()

        def run_warm():
            for _ in range(5):
                step()
    else:
        sys.path.insert(0, os.path.join(ROOT, "examples"))
        import tiny_train

        def run():
            tiny_train.train(steps=size)

        def run_warm():
            tiny_train.train(steps=5)

    run_warm()  # lazy imports, kernels and first-use allocations
    return run


def child(mode, workload, size, outdir):
    import ctypes
    import time

    run = make_workload(workload, size)
    lib = None
    if mode in ("capture_off", "torch", "torch_heap"):
        lib = ctypes.CDLL(LIB_PATH)
        lib.varnis_testing_capture_count.restype = ctypes.c_longlong
        pools = {"capture_off": 1, "torch": 1, "torch_heap": 3}[mode]

        def on():
            assert lib.varnis_testing_capture_start(pools, ctypes.c_ulonglong(4096), 0, 0, 0) == 0

        off = lib.varnis_testing_capture_stop
        if mode == "capture_off":
            on()
            off()
            on = off = lambda: None  # noqa: E731
    elif mode in PRODUCT_MODES:
        import tarvex

        settings, call_tracer = PRODUCT_MODES[mode]
        tarvex.config(output=outdir, **settings)
        on = lambda: tarvex.start(call_tracer=call_tracer)  # noqa: E731
        off = tarvex.stop
    elif mode == "memray":
        import memray

        tracker = memray.Tracker(os.path.join(outdir, "memray.bin"))
        on, off = tracker.__enter__, (lambda: tracker.__exit__(None, None, None))
    elif mode == "torch_profiler":
        import torch

        prof = torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU], profile_memory=True)
        on, off = prof.__enter__, (lambda: prof.__exit__(None, None, None))
    else:
        on = off = lambda: None

    t0 = time.perf_counter()
    c0 = time.thread_time()
    on()
    run()
    off()
    c1 = time.thread_time()
    t1 = time.perf_counter()
    out = {"seconds": t1 - t0, "thread_cpu": c1 - c0}
    if mode in ("torch", "torch_heap"):
        out["events"] = lib.varnis_testing_capture_count(b"drained")
        out["lost"] = lib.varnis_testing_capture_count(b"lost")
    if mode in PRODUCT_MODES:
        import glob
        import sqlite3

        (folder,) = glob.glob(os.path.join(outdir, "tarvex_*"))
        con = sqlite3.connect(os.path.join(folder, "tarvex.db"))
        out["events"] = con.execute("SELECT COUNT(*) FROM varnis_dump WHERE Event IN ('MALLOC','FREE')").fetchone()[0]
        con.close()
    print("BENCH " + json.dumps(out), flush=True)


# ---------------------------------------------------------------- parent side


def measure(mode, workload, size):
    with tempfile.TemporaryDirectory(prefix="tarvex_bench_") as outdir:
        proc = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", mode, workload, str(size), outdir],
            capture_output=True, text=True, cwd=outdir,
        )
    for line in proc.stdout.splitlines():
        if line.startswith("BENCH "):
            return json.loads(line[6:])
    raise RuntimeError("%s/%s failed:\n%s\n%s" % (workload, mode, proc.stdout, proc.stderr[-4000:]))


def bench(workload, modes, size, rounds):
    samples = {m: [] for m in modes}
    for r in range(rounds):
        order = modes[r % len(modes):] + modes[: r % len(modes)]  # rotate so no mode always goes first
        for mode in order:
            samples[mode].append(measure(mode, workload, size))
            print("  round %d %-15s %.3fs" % (r + 1, mode, samples[mode][-1]["seconds"]), file=sys.stderr)
    # Best of the rounds, for the wall time and for the program thread's own CPU time apart.
    return {m: dict(min(s, key=lambda x: x["seconds"]), thread_cpu=min(x["thread_cpu"] for x in s))
            for m, s in samples.items()}


def report(workload, size, best):
    title = {
        "empty": "%d x torch.empty and release",
        "train": "tiny_train.py, %d steps",
        "gru": "GRU cell unrolled over 16 inputs, %d training steps",
    }[workload] % size
    base = best["untraced"]["seconds"]
    off = best.get("capture_off", best["untraced"])["seconds"]
    print("\n### %s\n" % title)
    base_cpu = best["untraced"]["thread_cpu"]
    print("| mode | best s | x untraced | x capture off | program thread CPU s | x untraced | events | "
          "thread CPU ns per event over untraced |")
    print("|---|---|---|---|---|---|---|---|")
    for mode, r in best.items():
        events = r.get("events")
        per_event = "%.0f" % ((r["thread_cpu"] - base_cpu) / events * 1e9) if events else "-"
        print("| %s | %.3f | %.3f | %.3f | %.3f | %.3f | %s | %s |" % (
            mode, r["seconds"], r["seconds"] / base, r["seconds"] / off, r["thread_cpu"], r["thread_cpu"] / base_cpu,
            events if events else "-", per_event))
    lost = [r.get("lost") for r in best.values() if r.get("lost")]
    if lost:
        print("\nevents lost: %s" % lost)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--workloads", default="empty,train,gru")
    parser.add_argument("--empties", type=int, default=400000, help="size of the empty workload")
    parser.add_argument("--steps", type=int, default=1500, help="training steps of the train workload")
    parser.add_argument("--gru-steps", type=int, default=300, help="training steps of the gru workload")
    parser.add_argument("--modes", default=None, help="comma list to run a subset")
    args = parser.parse_args()
    if not os.path.exists(LIB_PATH):
        sys.exit("build the service's test build first: make native")
    modes = [m for m in MODES if args.modes is None or m in args.modes.split(",") or m == "untraced"]
    try:
        import memray  # noqa: F401
    except ImportError:
        print("memray is not installed here: left out", file=sys.stderr)
        modes = [m for m in modes if m != "memray"]
    print("Python %s" % sys.version.split()[0])
    for workload in args.workloads.split(","):
        size = {"empty": args.empties, "gru": args.gru_steps}.get(workload, args.steps)
        report(workload, size, bench(workload, modes, size, args.rounds))


if __name__ == "__main__":
    main()
