"""tarvex: memory and call tracing for PyTorch programs.

    import tarvex

    tarvex.config(output="runs")              # optional settings
    with tarvex.trace():                      # every call of every thread, plus watch/dump events
        tags = tarvex.tag_modules(model)      # owner tags from module paths
        names = tarvex.name_optimizer(opt, model, mark_steps=True)  # a step per optimizer.step()
        tarvex.watch(model.fc1.weight, name="fc1.weight")
        train()
    print(tarvex.run_dir())                   # where tarvex.db and tarvex.log are

Or, without changing the program: ``tarvex run train.py``.
"""

from tarvex._session import config, flush, is_tracing, run_dir, start, stop, trace
from tarvex.dumps import load_dump
from tarvex.owners import ModuleTags, describe_addr, owner, tag_modules
from tarvex.steps import schedule, step
from tarvex.tensors import OptimizerNames, name_optimizer, report_tensors, unwatch, watch

__version__ = "0.1.0"

__all__ = [
    "config",
    "start",
    "stop",
    "trace",
    "flush",
    "run_dir",
    "is_tracing",
    "owner",
    "describe_addr",
    "tag_modules",
    "ModuleTags",
    "name_optimizer",
    "OptimizerNames",
    "report_tensors",
    "watch",
    "unwatch",
    "step",
    "schedule",
    "load_dump",
]
