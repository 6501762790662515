"""Tensor names and watched memory: optimizer naming, report_tensors, watch and unwatch."""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Optional, Tuple

from tarvex import steps
from tarvex._native import _tarvex

__all__ = ["report_tensors", "name_optimizer", "OptimizerNames", "watch", "unwatch"]


def report_tensors(pairs: Iterable[Tuple[int, str]]) -> None:
    """Reports (address, name) pairs in one batch (``ADDR_INFO`` / ``TENSOR_NAME`` events)."""
    _tarvex._report_tensor.report_tensor([(int(addr), str(name)) for addr, name in pairs])


def _address(tensor: Any) -> int:
    """The tensor's data address, or 0 when it has no addressable storage (empty, sparse, meta)."""
    try:
        if tensor.numel() == 0:
            return 0
        return int(tensor.data_ptr())
    except (RuntimeError, NotImplementedError, AttributeError):
        return 0


class OptimizerNames:
    """The step hook that :func:`name_optimizer` installed; ``remove()`` takes it off."""

    def __init__(self, optimizer: Any, names: Dict[int, str], always: bool, mark_steps: bool = False) -> None:
        self._optimizer = optimizer
        self._names = names
        self._always = always
        self._mark_steps = mark_steps
        self._reported: Dict[str, int] = {}
        self._handle: Any = None

    def tensors(self) -> List[Tuple[str, Any]]:
        """The (name, tensor) pairs the optimizer holds now: parameters, their grads and state."""
        out: List[Tuple[str, Any]] = []
        opt = self._optimizer
        for g, group in enumerate(opt.param_groups):
            for i, param in enumerate(group["params"]):
                name = self._names.get(id(param)) or "param_groups.%d.%d" % (g, i)
                out.append((name, param))
                if param.grad is not None:
                    out.append((name + ".grad", param.grad))
                state = opt.state.get(param)
                for key, value in (state or {}).items():
                    if _is_tensor(value):
                        out.append(("%s.%s" % (name, key), value))
        return out

    def report(self) -> int:
        """Reports the names whose address is new or changed (all of them with ``always``); returns how many."""
        pairs = []
        for name, tensor in self.tensors():
            addr = _address(tensor)
            if addr == 0:
                continue
            if self._always or self._reported.get(name) != addr:
                self._reported[name] = addr
                pairs.append((addr, name))
        if pairs:
            _tarvex._report_tensor.report_tensor(pairs)
        return len(pairs)

    def _after_step(self, *_: Any) -> None:
        self.report()
        if self._mark_steps:
            steps.step()

    def remove(self) -> None:
        if self._handle is not None:
            self._handle.remove()
            self._handle = None


def _is_tensor(value: Any) -> bool:
    return hasattr(value, "data_ptr") and hasattr(value, "numel")


def name_optimizer(
    optimizer: Any, model: Any = None, *, prefix: str = "", always: bool = False, mark_steps: bool = False
) -> OptimizerNames:
    """After each ``optimizer.step()``, reports the addresses of what it updates, with names.

    Parameters are named after ``model.named_parameters()`` when a model is given (else
    ``param_groups.G.I``); their gradients get ``.grad`` and state tensors the state key, such as
    ``fc1.weight.exp_avg``. Only names whose address is new or has changed since the last report
    are sent, unless ``always`` is set. With ``mark_steps``, each ``optimizer.step()`` also ends a
    training step (:func:`tarvex.step`). Returns an :class:`OptimizerNames` whose ``remove()``
    takes the hook off.
    """
    names: Dict[int, str] = {}
    if model is not None:
        for pname, param in model.named_parameters():
            names.setdefault(id(param), prefix + pname)
    elif prefix:
        for g, group in enumerate(optimizer.param_groups):
            for i, param in enumerate(group["params"]):
                names[id(param)] = "%sparam_groups.%d.%d" % (prefix, g, i)
    hook = OptimizerNames(optimizer, names, always, mark_steps)
    hook._handle = optimizer.register_step_post_hook(hook._after_step)
    return hook


def _watchable(target: Any) -> Any:
    """A plain torch.Tensor for a tensor subclass (nn.Parameter), sharing its memory."""
    cls = type(target)
    if cls.__module__ == "torch" and cls.__name__ == "Tensor":
        return target
    detach = getattr(target, "detach", None)
    if callable(detach) and hasattr(target, "data_ptr"):
        plain = detach()
        pcls = type(plain)
        if pcls.__module__ == "torch" and pcls.__name__ == "Tensor":
            return plain
    return target


def watch(target: Any, name: str, *, length: Optional[int] = None, dump_nums: Optional[int] = None) -> None:
    """Watches a tensor (or ``length`` bytes at the integer address ``target``) and dumps its content.

    The content is dumped once now, and again whenever a traced call returns after it changed,
    at most ``dump_nums`` times (default: no limit). ``name`` (at most 64 bytes) names the dumps.
    Parameters and other tensor subclasses are watched through a plain view of the same memory.
    """
    kwargs: Dict[str, Any] = {"name": name}
    if dump_nums is not None:
        kwargs["dump_nums"] = dump_nums
    if length is not None:
        _tarvex._watcher.watch(target, length=length, **kwargs)
    else:
        _tarvex._watcher.watch(_watchable(target), **kwargs)


def unwatch(target: Any, *, length: Optional[int] = None) -> None:
    """Stops watching a tensor or an address range given as for :func:`watch`."""
    if length is not None:
        _tarvex._watcher.remove(target, length=length)
    else:
        _tarvex._watcher.remove(_watchable(target))
