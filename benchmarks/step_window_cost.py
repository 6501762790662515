"""Cost of a training loop's steps outside the call window (`tarvex run --steps 100:110`), beside the
same loop untraced and under memory capture alone, measured side by side in one run.

Workload: a small PyTorch CPU MLP trained for 2,000 steps on one thread (a step ends at each
optimizer.step()); the program times steps 200 to 1,999 itself, all of them outside the window.

Modes:
  untraced  python train.py
  memory    tarvex run --no-call-tracer: memory, owner and step events, no call rows
  window    tarvex run --steps 100:110: the same, and call rows for steps 100 to 110 only
  calls     tarvex run: call rows for every step (imports left out, the default)

Every run is a fresh process, rounds interleave the modes, and each figure is the best of the
rounds (noise on a shared machine only adds time). Prints a table and, with --json, the figures.

    .venv/bin/python benchmarks/step_window_cost.py --rounds 5
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

TRAIN = """
import time
import torch
from torch import nn

torch.set_num_threads(1)
torch.manual_seed(0)
model = nn.Sequential(nn.Linear(32, 64), nn.ReLU(), nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 1))
opt = torch.optim.Adam(model.parameters(), lr=1e-3)
x, y = torch.randn(64, 32), torch.randn(64, 1)

def train_step():
    opt.zero_grad()
    loss = nn.functional.mse_loss(model(x), y)
    loss.backward()
    opt.step()
    return loss.item()

for step in range(2000):
    if step == 200:
        began = time.perf_counter()
    train_step()
print("OUTSIDE %.6f" % (time.perf_counter() - began))
"""

MODES = {
    "untraced": None,
    "memory": ["--no-call-tracer"],
    "window": ["--steps", "100:110"],
    "calls": [],
}


def run_once(mode, folder):
    bindir = os.path.dirname(sys.executable)
    out = os.path.join(folder, "out_" + mode)
    shutil.rmtree(out, ignore_errors=True)
    options = MODES[mode]
    cmd = [sys.executable, "train.py"] if options is None else [os.path.join(bindir, "tarvex"), "run", "-o", out]
    if options is not None:
        cmd += options + ["train.py"]
    began = time.perf_counter()
    proc = subprocess.run(cmd, cwd=folder, capture_output=True, text=True, check=True)
    wall = time.perf_counter() - began
    outside = float(proc.stdout.split("OUTSIDE ")[1].split()[0])
    shutil.rmtree(out, ignore_errors=True)
    return outside, wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tarvex_steps_bench_")
    try:
        with open(os.path.join(folder, "train.py"), "w") as f:
            f.write(TRAIN)
        best = {mode: [float("inf"), float("inf")] for mode in MODES}
        for _ in range(args.rounds):
            for mode in MODES:
                outside, wall = run_once(mode, folder)
                best[mode] = [min(best[mode][0], outside), min(best[mode][1], wall)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    base = best["untraced"][0]
    memory = best["memory"][0]
    print("steps 200-1999 (outside the window), best of %d rounds" % args.rounds)
    print("%-9s %10s %10s %12s %12s" % ("mode", "outside s", "wall s", "x untraced", "x memory"))
    for mode, (outside, wall) in best.items():
        print("%-9s %10.3f %10.3f %12.3f %12.3f" % (mode, outside, wall, outside / base, outside / memory))
    if args.json:
        print(json.dumps(best))


if __name__ == "__main__":
    main()
