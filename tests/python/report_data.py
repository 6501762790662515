"""Report data shaped like a traced training run, for tests of the report page.

Each process loads a model, then runs training steps: activations build up in the forward pass and
are released in the backward pass, gradients appear, and the optimizer's state arrives with the
first step and stays. Its timeline adds up exactly, and its peak and the tables at the peak are
computed from it, as the report view computes them from the rows.
"""

ORIGIN_NS = 1_760_000_000_000_000_000
SECOND = 1_000_000_000
MIB = 1 << 20

BASE_OWNERS = ["model.encoder", "model.decoder", "optimizer.state", "autograd.grad", "data.batch"]


def owner_names(count):
    """``count`` owner tags: the usual ones of a training loop, then one per extra layer."""
    names = BASE_OWNERS[:count]
    names += ["model.layers.%d" % i for i in range(count - len(names))]
    return names


def _owner_bytes(owner, rank, step, phase):
    """Live bytes of an owner at a training step and a phase (0..1) within it."""
    size = (64 >> min(rank, 5)) * MIB + rank * 1000
    if owner == "optimizer.state":
        return 2 * size if step > 0 else 0
    if owner == "autograd.grad":
        return size if phase >= 0.5 else 0
    if owner == "data.batch":
        return size // 4
    # activations of this layer: rise through the forward pass, drop through the backward pass
    rise = min(1.0, phase * 2.0) if phase < 0.5 else max(0.0, 2.0 - phase * 2.0)
    return size + int(size * rise)


def process_memory(pid, label, points=400, owners=5, steps=10, start_s=0.25, seconds=4.0):
    """One process's memory data with a timeline of ``points`` instants and ``owners`` owners."""
    names = owner_names(owners)
    t_ns, total = [], []
    by_owner = {name: [] for name in names}
    for i in range(points):
        progress = i * steps / points
        step, phase = int(progress), progress - int(progress)
        t_ns.append(ORIGIN_NS + int((start_s + seconds * i / points) * SECOND))
        live = 0
        for rank, name in enumerate(names):
            value = _owner_bytes(name, rank, step, phase)
            by_owner[name].append(value)
            live += value
        total.append(live)
    at = max(range(points), key=lambda i: (total[i], -i))
    held = sorted(((by_owner[name][at], name) for name in names if by_owner[name][at]), reverse=True)
    at_peak = {
        "by_owner": [{"owner": name, "bytes": value, "blocks": 1 + value // (4 * MIB)} for value, name in held],
        "by_name": [
            {"name": "%s.weight" % name, "bytes": value // 2, "blocks": 1}
            for value, name in held
            if name.startswith("model")
        ]
        + [{"name": "", "bytes": sum(v for v, n in held if not n.startswith("model")), "blocks": 3}],
        "by_caller": [
            {"caller": "forward (/home/ada/train.py:%d)" % (40 + k), "bytes": value, "blocks": 2}
            for k, (value, _) in enumerate(held)
        ],
    }
    return {
        "pid": pid,
        "label": label,
        "timeline": {"t_ns": t_ns, "total": total, "by_owner": by_owner},
        "peak": {"bytes": total[at], "time_ns": t_ns[at]},
        "at_peak": at_peak,
        "leaks": [{"caller": "cache_batch (/home/ada/data.py:17)", "bytes": 3 * MIB, "blocks": 12}],
        "top_sites": [
            {"caller": "forward (/home/ada/train.py:41)", "bytes": 40 * steps * MIB, "blocks": 20 * steps},
            {"caller": "torch.optim.adam.step", "bytes": 8 * steps * MIB, "blocks": 4 * steps},
        ],
        "steps": [ORIGIN_NS + int((start_s + seconds * (s + 1) / steps) * SECOND) for s in range(steps - 1)],
    }


def no_memory_process(pid, label):
    """A process that recorded no memory event (memory capture off)."""
    return {
        "pid": pid,
        "label": label,
        "timeline": {"t_ns": [], "total": [], "by_owner": {}},
        "peak": None,
        "at_peak": {"by_owner": [], "by_name": [], "by_caller": []},
        "leaks": [],
        "top_sites": [],
        "steps": [],
    }


def call_tree(steps=10, step_ns=400_000_000):
    """A thread's call tree: the script runs train(), which runs the steps' forward and backward
    passes; totals are inclusive, so children add up to no more than their parent."""
    forward, backward = steps * step_ns * 2 // 5, steps * step_ns // 2
    nodes = [
        ("1", "", "<module> (/home/ada/train.py:1)", steps * step_ns + 300_000_000, 1),
        ("2", "1", "train (/home/ada/train.py:30)", steps * step_ns, 1),
        ("3", "2", "Model.forward (/home/ada/model.py:12)", forward, steps),
        ("4", "3", "torch._C.TensorBase.matmul", forward * 3 // 4, steps * 4),
        ("5", "3", "torch.nn.functional.relu", forward // 8, steps * 4),
        ("6", "2", "torch._C.TensorBase.backward", backward, steps),
        ("7", "2", "Adam.step (/usr/lib/torch/optim/adam.py:101)", steps * step_ns // 20, steps),
        ("8", "1", "load_data (/home/ada/data.py:5)", 250_000_000, 1),
    ]
    return [{"id": i, "parent": p, "name": n, "total_ns": t, "calls": c} for i, p, n, t, c in nodes]


def fake_report(pids=(4242, 4250), points=400, owners=5, steps=10):
    """A report of a trainer and its data-loader worker, with calls and one watched tensor."""
    labels = ["pid %d \u00b7 train.py" % pids[0]] + ["pid %d \u00b7 DataLoader worker" % pid for pid in pids[1:]]
    return {
        "title": "tarvex report \u00b7 train.py",
        "runs": ["tarvex_output/tarvex_20251009-101500_%d" % pid for pid in pids],
        "origin_ns": ORIGIN_NS,
        "processes": [
            process_memory(pid, label, points=points, owners=owners, steps=steps, start_s=0.25 + 0.5 * k)
            for k, (pid, label) in enumerate(zip(pids, labels))
        ],
        "calls": [
            {"pid": pids[0], "tid": pids[0], "label": "pid %d \u00b7 main thread" % pids[0], "nodes": call_tree(steps)},
            {
                "pid": pids[0],
                "tid": pids[0] + 3,
                "label": "pid %d \u00b7 thread %d" % (pids[0], pids[0] + 3),
                "nodes": [],
            },
        ],
        "watches": [
            {
                "pid": pids[0],
                "name": "fc1.weight",
                "ptr": "0x7f3a5c000000",
                "size": 4 * MIB,
                "dumps": [
                    {
                        "seq": 0,
                        "time_ns": ORIGIN_NS + SECOND // 2,
                        "kind": "INITIAL",
                        "caller": "",
                        "file": "dump/fc1.weight.0",
                    },
                    {
                        "seq": 1,
                        "time_ns": ORIGIN_NS + 3 * SECOND // 2,
                        "kind": "CHANGED",
                        "caller": "Adam.step (/usr/lib/torch/optim/adam.py:101)",
                        "file": "dump/fc1.weight.1",
                    },
                ],
            }
        ],
        "notes": [
            "Live memory is sampled at %d instants per process; each keeps the highest total of its time bucket."
            % points,
            "Calls are grouped by call path; a path's time includes the calls it made.",
        ],
    }


def empty_report():
    return {
        "title": "tarvex report",
        "runs": ["tarvex_output/tarvex_20251009-101500_1"],
        "origin_ns": ORIGIN_NS,
        "processes": [],
        "calls": [],
        "watches": [],
        "notes": ["The run holds no rows."],
    }
