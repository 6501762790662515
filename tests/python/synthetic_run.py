"""Run databases shaped like a traced PyTorch training loop, made row by row for the memory views'
tests and benchmarks (any size: rows are streamed into make_run).

Each process builds a small MLP, then runs training steps:

- a loader thread allocates the batch, which the main thread frees at the end of the step (a block
  freed on another thread than the one that allocated it);
- the forward pass allocates one activation per layer under the layer's module owner
  (``@MLP.body.<i>``), freed again in reverse order by the backward pass;
- the backward pass frees the previous step's gradients and allocates new ones, each reported as
  ``<param>.grad``;
- the first optimizer step allocates the Adam state (``<param>.exp_avg``, ``.exp_avg_sq``), kept
  to the end;
- ``remember`` keeps one tensor per step: the leak;
- a native heap block (pool ``HEAP``) is taken each step and given back the next.

Parameters share one flat block per layer, the bias reported at an offset inside it. The run also
holds a FREE whose block was allocated before capture began, a step mark per step, a watched
tensor with its dumps, and calls: per step a call tree of the training step on the main thread and
the loader's calls on its own, with the outermost frames still open at stop and one return
without a recorded call.
"""

import random
import string

from result_db import make_run

ORIGIN_NS = 1_760_000_000_000_000_000
KIB = 1024
MIB = 1024 * KIB

TRAIN = "/work/job/train.py"
MODEL = "/work/job/model.py"
TORCH = "/usr/lib/python3/dist-packages/torch"

LEAK_CALLER = "remember (%s:55)" % TRAIN
ACTIVATION_CALLER = "Linear.forward (%s:20)" % MODEL
GRAD_CALLER = "torch._C._EngineBase.run_backward"
STATE_CALLER = "Adam._init_group (%s/optim/adam.py:150)" % TORCH
BATCH_CALLER = "collate (/work/job/data.py:12)"
PARAM_CALLER = "Linear.__init__ (%s:8)" % MODEL

_SAFE = set(string.printable) - set("%,:{}\t\n\r\x0b\x0c")


def encode(value):
    """An Attr value as the service writes it: %, the separators and control bytes percent-encoded."""
    out = []
    for ch in str(value):
        if ch in _SAFE or ord(ch) > 0x7F:
            out.append(ch)
        else:
            out.extend("%%%02X" % b for b in ch.encode("utf-8"))
    return "".join(out)


def attr(**values):
    """``{key:value,...}`` with the keys in the order given and the values encoded; None is left out."""
    return "{%s}" % ",".join("%s:%s" % (k, encode(v)) for k, v in values.items() if v is not None)


class _Heap:
    """Addresses for blocks: a freed address is handed out again to the next block of its size, as
    an allocator does; new ones come from a bump pointer, 4 KiB apart at least."""

    def __init__(self, base):
        self.next = base
        self.free = {}

    def take(self, size):
        spare = self.free.get(size)
        if spare:
            return spare.pop()
        addr = self.next
        self.next += (size + 4095) // 4096 * 4096 + 4096
        return addr

    def give(self, addr, size):
        self.free.setdefault(size, []).append(addr)


class TrainingProcess:
    """The rows of one traced training process. ``memory_rows()`` and ``call_rows()`` stream the
    two tables; sizes in bytes, times in ns since the epoch."""

    def __init__(
        self,
        pid,
        steps=6,
        layers=4,
        start_ns=ORIGIN_NS,
        step_ns=10_000_000,
        calls_per_step=60,
        activation=256 * KIB,
        leak=512 * KIB,
        seed=0,
    ):
        self.pid, self.loader = pid, pid + 1
        self.steps, self.layers = steps, layers
        self.start_ns, self.step_ns = start_ns, step_ns
        self.calls_per_step = calls_per_step
        self.activation, self.leak = activation, leak
        self.rng = random.Random(seed)
        self.params = [("mlp.body.%d" % i, 64 * KIB * (i + 1), 256 * (i + 1)) for i in range(layers)]

    # ---------------------------------------------------------------- varnis_dump

    def memory_rows(self):
        pid, rng = self.pid, self.rng
        heap = _Heap(0x7F3A00000000 + (pid % 97) * 0x100000000)
        native = _Heap(0x55D000000000 + (pid % 97) * 0x100000000)
        totals = {"TORCH": 0, "HEAP": 0}
        clock = [self.start_ns]

        def at(ns):
            clock[0] = max(clock[0] + 1, ns)
            return clock[0]

        def malloc(ts, size, owner, caller, tid=None, pool="TORCH"):
            addr = (native if pool == "HEAP" else heap).take(size)
            totals[pool] += size
            row = (
                "MALLOC",
                pool,
                "",
                ts,
                pid,
                tid or pid,
                "cpu",
                hex(addr),
                attr(size=size, total=totals[pool], owner=owner, caller=caller),
            )
            return addr, row

        def free(ts, addr, size, owner=None, caller=None, tid=None, pool="TORCH"):
            (native if pool == "HEAP" else heap).give(addr, size)
            totals[pool] -= size
            return (
                "FREE",
                pool,
                "",
                ts,
                pid,
                tid or pid,
                "cpu",
                hex(addr),
                attr(size=size, total=totals[pool], owner=owner, caller=caller),
            )

        def name(ts, addr, text):
            return ("ADDR_INFO", "TENSOR_NAME", text, ts, pid, pid, "cpu", hex(addr), attr())

        yield ("TRACE", "START", "", at(self.start_ns), pid, pid, "cpu", "", "{}")
        # A block from before capture began: its FREE follows no MALLOC.
        yield ("FREE", "TORCH", "", at(0), pid, pid, "cpu", "0x7f0000001000", attr(size=4096, total=0))
        params = []
        for pname, weight, bias in self.params:
            addr, row = malloc(at(0), weight + bias, "@init", PARAM_CALLER)
            yield row
            yield name(at(0), addr, pname + ".weight")
            yield name(at(0), addr + weight, pname + ".bias")  # inside the flat block
            params.append((pname, addr, weight + bias))
        grads = {}
        heap_block = None
        for step in range(self.steps):
            base = self.start_ns + (step + 1) * self.step_ns
            batch_size = 96 * KIB + rng.randrange(4) * 1024
            batch, row = malloc(at(base), batch_size, "@loader", BATCH_CALLER, tid=self.loader)
            yield row
            acts = []
            for i in range(self.layers):
                size = self.activation * (i + 1)
                addr, row = malloc(at(base + (i + 1) * self.step_ns // 20), size, "@MLP.body.%d" % i, ACTIVATION_CALLER)
                acts.append((addr, size))
                yield row
            loss, row = malloc(at(0), 16, "@MLP", "mse_loss (%s/nn/functional.py:3370)" % TORCH)
            yield row
            for addr, size in reversed(acts):
                yield free(at(base + self.step_ns // 2), addr, size, caller=GRAD_CALLER)
            for pname, _, size in params:
                old = grads.get(pname)
                if old is not None:
                    yield free(at(0), old, size, caller=GRAD_CALLER)
                grads[pname], row = malloc(at(0), size, None, GRAD_CALLER)
                yield row
                yield name(at(0), grads[pname], pname + ".grad")
            if step == 0:
                for pname, _, size in params:
                    for state in ("exp_avg", "exp_avg_sq"):
                        addr, row = malloc(at(base + 3 * self.step_ns // 4), size, "@optimizer", STATE_CALLER)
                        yield row
                        yield name(at(0), addr, "%s.%s" % (pname, state))
            _, row = malloc(at(0), self.leak, "@train", LEAK_CALLER)
            yield row
            yield free(at(0), loss, 16, caller="train_step (%s:40)" % TRAIN)
            yield free(at(0), batch, batch_size, owner="@train", caller="train_step (%s:40)" % TRAIN)
            if heap_block is not None:
                yield free(at(0), heap_block, 32 * KIB, pool="HEAP")
            heap_block, row = malloc(at(0), 32 * KIB, None, None, pool="HEAP")
            yield row
            yield ("STEP", "END", str(step), at(base + self.step_ns - 1), pid, pid, "cpu", "", "{}")
        watched = params[-1][1]
        yield ("WATCH", "ADD", "head.weight", at(0), pid, pid, "cpu", hex(watched), attr(size=4096, dump_nums=3))
        for seq in range(3):
            kind = "INITIAL" if seq == 0 else "CHANGED"
            caller = None if seq == 0 else "Adam.step (%s/optim/adam.py:210)" % TORCH
            yield (
                "DUMP",
                kind,
                "dump/head.weight_%d.bin" % seq,
                at(0),
                pid,
                pid,
                "cpu",
                hex(watched),
                attr(size=4096, seq=seq, caller=caller),
            )
        yield ("WATCH", "REMOVE", "", at(0), pid, pid, "cpu", hex(watched), attr())
        yield ("TRACE", "STOP", "", at(0), pid, pid, "cpu", "", "{}")

    # ---------------------------------------------------------------- python_trace

    def call_rows(self):
        """(FuncInfo, start, end, tid, pid) of every call, parents before their callees."""
        pid = self.pid
        yield ("<module> (%s:1)" % TRAIN, self.start_ns, 0, pid, pid)  # open at stop
        yield ("train (%s:35)" % TRAIN, self.start_ns + 10, 0, pid, pid)
        yield ("threading.Lock.release", 0, self.start_ns + 5, pid, pid)  # a return without a call
        layer_calls = 2 + 2 * self.layers
        filler = max(0, self.calls_per_step - 6 - 2 * layer_calls - self.layers)
        for step in range(self.steps):
            base = self.start_ns + (step + 1) * self.step_ns
            span = self.step_ns - 1000
            yield ("train_step (%s:40)" % TRAIN, base, base + span, pid, pid)
            fwd_s, fwd_e = base + 100, base + span // 2
            yield from self._module_call("MLP.forward (%s:30)" % MODEL, fwd_s, fwd_e, filler)
            bwd_s, bwd_e = fwd_e + 100, base + 3 * span // 4
            yield ("torch._C.TensorBase.backward", bwd_s, bwd_e, pid, pid)
            yield (GRAD_CALLER, bwd_s + 10, bwd_e - 10, pid, pid)
            opt_s, opt_e = bwd_e + 100, base + span - 100
            yield ("Adam.step (%s/optim/adam.py:210)" % TORCH, opt_s, opt_e, pid, pid)
            each = (opt_e - opt_s) // (self.layers + 1)
            for i in range(self.layers):
                yield ("torch._foreach_add_", opt_s + 10 + i * each, opt_s + (i + 1) * each, pid, pid)
            lo = base + 10
            yield (BATCH_CALLER, lo, lo + span // 3, self.loader, pid)
            yield ("torch.stack", lo + 5, lo + span // 4, self.loader, pid)

    def _module_call(self, name, start, end, filler):
        """Module._call_impl around a forward, its layers inside, then ``filler`` quick built-ins."""
        pid = self.pid
        impl = "Module._call_impl (%s/nn/modules/module.py:1750)" % TORCH
        yield (impl, start, end, pid, pid)
        yield (name, start + 10, end - 10, pid, pid)
        span = (end - start - 40) // (self.layers + 1)
        t = start + 20
        for i in range(self.layers):
            yield (impl, t, t + span - 10, pid, pid)
            yield (ACTIVATION_CALLER, t + 5, t + span - 15, pid, pid)
            yield ("torch._C._nn.linear", t + 10, t + span // 2, pid, pid)
            yield ("torch.relu", t + span // 2 + 5, t + span - 20, pid, pid)
            t += span
        for k in range(filler):
            s = t + k * 4
            if s + 3 >= end - 10:
                break
            yield ("builtins.isinstance", s, s + 3, pid, pid)


def training_run(folder, processes=(), calls=True):
    """A run folder holding the rows of the TrainingProcess objects given."""

    def dump_rows():
        for proc in processes:
            yield from proc.memory_rows()

    def trace_rows():
        if calls:
            for proc in processes:
                yield from proc.call_rows()

    return make_run(str(folder), trace_rows(), dump_rows())


class ScopedThread:
    """One thread's owner tags changing at random as the service's registry applies them (at most
    three distinct tags, a duplicate or a fourth refused, an erase of a tag not held ignored), and
    the SCOPE rows that makes: one per change, with the tags after it in ``owner``.

    ``held`` are tags the thread holds from before tracing (their entries left no row). The thread
    records a call before its first change and one after its last, which bound its time. ``truth``
    is what the thread held over time: (from, to, tags innermost last) from its first record to its
    last, kept beside the rows so a test can check what the views make of them."""

    def __init__(self, pid, tid, tags, changes=40, held=(), start_ns=ORIGIN_NS, seed=0):
        rng = random.Random(seed)
        self.pid, self.tid = pid, tid
        self.first_ns = start_ns
        state = list(held)
        self.rows, self.truth = [], []
        t = since = start_ns
        for _ in range(changes):
            t += rng.randrange(1, 5000)
            tag = rng.choice(tags)
            enter = rng.random() < 0.55
            before = list(state)
            if enter and tag not in state and len(state) < 3:
                state.append(tag)
            elif not enter and tag in state:
                state.remove(tag)
            if state == before:
                continue  # refused or not held: no row, nothing changes
            self.truth.append((since, t, tuple(before)))
            since = t
            owner = "".join("@" + s for s in state)
            self.rows.append(
                ("SCOPE", "ENTER" if enter else "EXIT", tag, t, pid, tid, "", "", attr(owner=owner or None))
            )
        self.last_ns = t + rng.randrange(1, 5000)
        self.truth.append((since, self.last_ns, tuple(state)))

    def call_rows(self):
        """(FuncInfo, start, end, tid, pid): a call around the thread's changes, to bound its time."""
        return [("work (/work/job/scoped.py:1)", self.first_ns, self.last_ns, self.tid, self.pid)]
