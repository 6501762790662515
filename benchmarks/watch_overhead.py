"""What watching costs a traced program: the time of a loop of small Python calls while ranges are
watched, over the same loop traced with nothing watched. All cases run side by side in one process,
interleaved, and the best of several rounds is kept (the machines are noisy).

    python benchmarks/watch_overhead.py [--calls N] [--rounds R]

Uses the call tracer when it is built, else the service's profile function alone (a test entry
point: on such a Python, install a test build, pip install . -C cmake.define.TARVEX_TESTS=ON), which
is what the per-return check rides on either way.
"""

import argparse
import ctypes
import os
import tempfile
import time

import _tarvex

LIB = ctypes.PyDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))


def leaf(x):
    return x + 1


def workload(calls):
    total = 0
    for i in range(calls):
        total = leaf(total)
    return total


def tracing():
    try:
        _tarvex._tracer.start()
        _tarvex._tracer.stop()
        return _tarvex._tracer.start, _tarvex._tracer.stop
    except NotImplementedError:
        if not hasattr(LIB, "varnis_testing_profile"):
            raise SystemExit("the call tracer is not built for this Python, and the service's profile function "
                             "alone is a test entry point: install a test build (-C cmake.define.TARVEX_TESTS=ON)")
        return (lambda: LIB.varnis_testing_profile(1)), (lambda: LIB.varnis_testing_profile(0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    _tarvex.config(output=tempfile.mkdtemp(prefix="tarvex_bench_"))
    _tarvex.start()
    start, stop = tracing()
    buffers = {}

    def watched(sizes):
        def setup():
            for i, size in enumerate(sizes):
                buffers[i] = ctypes.create_string_buffer(size)
                _tarvex._watcher.watch(ctypes.addressof(buffers[i]), name="b%d" % i, length=size)

        def teardown():
            for i, size in enumerate(sizes):
                _tarvex._watcher.remove(ctypes.addressof(buffers[i]), length=size)

        return setup, teardown

    cases = [
        ("untraced", None, None, False),
        ("traced, nothing watched", None, None, True),
        ("traced, 1 x 4 KiB", *watched([4096]), True),
        ("traced, 16 x 4 KiB", *watched([4096] * 16), True),
        ("traced, 1 x 1 MiB", *watched([1 << 20]), True),
    ]
    best = {name: float("inf") for name, _, _, _ in cases}
    for _ in range(args.rounds):
        for name, setup, teardown, traced in cases:
            if setup:
                setup()
            if traced:
                start()
            t0 = time.perf_counter()
            workload(args.calls)
            elapsed = time.perf_counter() - t0
            if traced:
                stop()
            if teardown:
                teardown()
            best[name] = min(best[name], elapsed)

    base = best["traced, nothing watched"]
    print("%-26s %12s %14s %10s" % ("case", "ns/call", "over traced", "over bare"))
    for name, _, _, _ in cases:
        per_call = best[name] / args.calls * 1e9
        print("%-26s %12.0f %13.2fx %9.2fx" % (name, per_call, best[name] / base, best[name] / best["untraced"]))


if __name__ == "__main__":
    main()
