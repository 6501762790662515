"""What watching costs a training loop, per check mode: the example model (examples/train_mlp.py's MLP
with Adam) trained on made-up batches, traced by tarvex, with 1 x 4 KiB, 16 x 4 KiB or 1 x 1 MiB
tensors watched (each changed once per step), every parameter of the model (Adam changes each one
every step), or copies of them that nothing changes (the checks without the dumps), checked after every
traced return, every 64th return, at each step, or around the modules' forward and backward. Each
case is timed against the loop traced with nothing watched and against the loop untraced; all run
side by side in one process, interleaved, best of several rounds (the machines are noisy).

    python benchmarks/watch_modes.py [--steps N] [--rounds R] [--hidden H]
"""

import argparse
import importlib.util
import os
import shutil
import tempfile
import time
import warnings

warnings.filterwarnings("ignore", message="Failed to initialize NumPy")

import torch  # noqa: E402

import tarvex  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MODES = {
    "return": {},
    "every 64": {"check": 64},
    "step": {"check": "step"},
    "module": {"check": "module"},
}


def load_example():
    example = importlib.util.spec_from_file_location("train_mlp", os.path.join(HERE, "..", "examples", "train_mlp.py"))
    module = importlib.util.module_from_spec(example)
    example.loader.exec_module(module)
    return module


def touch(extra):
    for t in extra:
        t.add_(1)


def train(model, optimizer, batches, extra):
    loss_fn = torch.nn.CrossEntropyLoss()
    for x, y in batches:
        loss = loss_fn(model(x), y)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        touch(extra)
        tarvex.steps.step()


def drop_dumps():
    """Dump files are not kept between cases: the disk is shared."""
    folder = tarvex.run_dir()
    if folder and os.path.isdir(os.path.join(folder, "dump")):
        for name in os.listdir(os.path.join(folder, "dump")):
            os.unlink(os.path.join(folder, "dump", name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--hidden", type=int, default=32)
    args = parser.parse_args()
    torch.set_num_threads(1)
    example = load_example()
    torch.manual_seed(0)
    model = example.MLP(args.hidden)
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    batches = [(torch.randn(64, 2), torch.randint(0, 2, (64,))) for _ in range(args.steps)]
    modules = [("body", model.body), ("head", model.head)]
    root = tempfile.mkdtemp(prefix="tarvex_watch_modes_")

    sets = {
        "1 x 4 KiB": [torch.zeros(1024)],
        "16 x 4 KiB": [torch.zeros(1024) for _ in range(16)],
        "1 x 1 MiB": [torch.zeros(1 << 18)],
        "model parameters": None,
        # Copies nothing changes: what the checks cost without the dumps.
        "parameters, unchanged": [p.detach().clone() for p in model.parameters()],
    }
    changing = ("1 x 4 KiB", "16 x 4 KiB", "1 x 1 MiB")
    cases = [("untraced", None), ("traced, nothing watched", None)]
    cases += [(what, mode) for what in sets for mode in MODES]
    best = {case: float("inf") for case in cases}
    tarvex.config(output=root)
    for round_no in range(args.rounds + 1):  # the first round warms up and is not counted
        for what, mode in cases:
            extra = [t for name in changing for t in sets[name]]  # the same work in every case
            watched = []
            if mode is not None:
                watched = list(model.parameters()) if sets[what] is None else sets[what]
            # Only the steps are timed: watching and unwatching happen once in a run.
            if what == "untraced":
                t0 = time.perf_counter()
                train(model, optimizer, batches, extra)
                elapsed = time.perf_counter() - t0
            else:
                with tarvex.trace():
                    options = dict(MODES[mode]) if mode else {}
                    if mode == "module":
                        options["modules"] = modules
                    for i, t in enumerate(watched):
                        tarvex.watch(t, name="w%d" % i, **options)
                    t0 = time.perf_counter()
                    train(model, optimizer, batches, extra)
                    elapsed = time.perf_counter() - t0
                    for t in watched:
                        tarvex.unwatch(t)
            if round_no > 0:
                best[(what, mode)] = min(best[(what, mode)], elapsed)
            drop_dumps()
    shutil.rmtree(root, ignore_errors=True)

    base = best[("traced, nothing watched", None)]
    bare = best[("untraced", None)]
    print("%d steps of the example MLP (hidden %d), best of %d rounds" % (args.steps, args.hidden, args.rounds))
    print("untraced %.1f ms/step, traced with nothing watched %.1f ms/step (%.2fx)" % (
        bare / args.steps * 1e3, base / args.steps * 1e3, base / bare))
    print("%-18s" % "watched" + "".join("%16s" % m for m in MODES) + "   (time over traced, nothing watched)")
    for what in sets:
        print("%-18s" % what + "".join("%15.3fx" % (best[(what, m)] / base) for m in MODES))


if __name__ == "__main__":
    main()
