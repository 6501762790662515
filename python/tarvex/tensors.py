"""Tensor names and watched memory: optimizer naming, report_tensors, watch and unwatch."""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

from tarvex import _native, steps as _steps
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
            _steps.step()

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


# The float formats the NaN watch reads, as the service numbers them.
_FLOAT_KINDS = {"float32": 1, "float64": 2, "float16": 3, "bfloat16": 4}
_CHECKS = ("return", "step", "module")


class _Layout:
    """Where a strided tensor's elements lie: the watched range and what rebuilds the tensor from it."""

    def __init__(self, tensor: Any) -> None:
        self.dtype = str(tensor.dtype).replace("torch.", "")
        self.itemsize = int(tensor.element_size())
        self.shape = tuple(int(n) for n in tensor.shape)
        self.stride = tuple(int(n) for n in tensor.stride())
        # torch strides are never negative, so the first element is the lowest one and the range
        # ends after the element furthest from it.
        extent = 1 + sum((n - 1) * st for n, st in zip(self.shape, self.stride))
        self.ptr = int(tensor.data_ptr())
        self.size = extent * self.itemsize

    def attrs(self) -> Dict[str, str]:
        return {
            "dtype": self.dtype,
            "shape": "x".join(str(n) for n in self.shape),
            "stride": "x".join(str(n) for n in self.stride),
            "offset": "0",
            "itemsize": str(self.itemsize),
        }


def _layout(target: Any) -> Optional[_Layout]:
    """The layout of a CPU strided tensor with elements; None for anything the module must judge."""
    try:
        if target.layout != _torch_strided() or target.device.type != "cpu" or target.numel() == 0:
            return None
        return _Layout(target)
    except (AttributeError, RuntimeError, NotImplementedError, TypeError):
        return None


def _torch_strided() -> Any:
    import torch

    return torch.strided


class _Hooks:
    """Hooks on one module or optimizer that check the ranges watched there, one native call for all of
    them. Shared by every watch that names the same module (under the same name) or optimizer; it
    keeps that object alive, so its id names it until the last of those watches ends."""

    def __init__(self, owner: Any) -> None:
        self.owner = owner
        self.ptrs: Dict[int, None] = {}  # ordered, and membership is cheap
        self.handles: List[Any] = []

    def run(self, label: str) -> None:
        if self.ptrs:
            _native.watch_check(label, list(self.ptrs))

    def remove(self) -> None:
        for handle in self.handles:
            handle.remove()
        self.handles = []


# The check mode of each range checked only at chosen points (by start address), and the shared hooks.
_boundary: Dict[int, str] = {}
_hooks: Dict[Tuple[Any, ...], _Hooks] = {}


def _join(key: Tuple[Any, ...], owner: Any, ptr: int, install: Callable[[_Hooks], None]) -> None:
    hooks = _hooks.get(key)
    if hooks is None:
        hooks = _Hooks(owner)
        install(hooks)
        _hooks[key] = hooks
    hooks.ptrs[ptr] = None


def _forget_boundary(ptr: int) -> None:
    _boundary.pop(ptr, None)
    for key in [k for k, hooks in _hooks.items() if ptr in hooks.ptrs]:
        hooks = _hooks[key]
        del hooks.ptrs[ptr]
        if not hooks.ptrs:
            hooks.remove()
            del _hooks[key]


def _on_step(number: int) -> None:
    # Changes found at the mark belong to the step it ends; later ones to the next.
    _native.watch_step(number)
    step_ranges = [ptr for ptr, check in _boundary.items() if check == "step"]
    if step_ranges:
        _native.watch_check("step %d" % number, step_ranges)
    _native.watch_step(number + 1)


_steps.add_step_listener(_on_step)


def _optimizer_hooks(optimizer: Any) -> Callable[[_Hooks], None]:
    def install(hooks: _Hooks) -> None:
        count = [0]

        def after_step(*_: Any) -> None:
            count[0] += 1
            hooks.run("optimizer.step %d" % count[0])

        hooks.handles.append(optimizer.register_step_post_hook(after_step))

    return install


def _named_modules(modules: Any) -> List[Tuple[str, Any]]:
    if modules is None:
        raise ValueError("check='module' needs modules=[...]")
    items = modules.items() if hasattr(modules, "items") else modules
    named = []
    for item in items:
        if isinstance(item, tuple):
            named.append((str(item[0]), item[1]))
        else:
            named.append((type(item).__name__, item))
    return named


def _module_hooks(name: str, module: Any) -> Callable[[_Hooks], None]:
    """Checks before and after the module's forward, when the gradient of its output arrives (its
    backward begins) and after each of its parameters' gradients is accumulated (its backward ends).
    Tensor hooks leave the module's outputs as they are, which module backward hooks would not."""

    def install(hooks: _Hooks) -> None:
        def before(_m: Any, _inputs: Any) -> None:
            hooks.run("before module %s forward" % name)

        def backward_begins(_grad: Any) -> None:
            hooks.run("before module %s backward" % name)

        def after(_m: Any, _inputs: Any, output: Any) -> None:
            hooks.run("module %s forward" % name)
            if getattr(output, "requires_grad", False) and hasattr(output, "register_hook"):
                output.register_hook(backward_begins)

        def backward_done(_param: Any) -> None:
            hooks.run("module %s backward" % name)

        hooks.handles.append(module.register_forward_pre_hook(before))
        hooks.handles.append(module.register_forward_hook(after))
        for param in module.parameters():
            if param.requires_grad:
                hooks.handles.append(param.register_post_accumulate_grad_hook(backward_done))

    return install


def _check_every(check: Any) -> int:
    if isinstance(check, bool) or not isinstance(check, (int, str)):
        raise ValueError("check must be 'return', 'step', 'module' or a whole number of returns")
    if isinstance(check, int):
        if check < 1:
            raise ValueError("check=N needs N >= 1")
        return check
    if check not in _CHECKS:
        raise ValueError("check must be 'return', 'step', 'module' or a whole number of returns")
    return 1 if check == "return" else 0


def watch(
    target: Any,
    name: str,
    *,
    length: Optional[int] = None,
    dump_nums: Optional[int] = None,
    check: Any = "return",
    until: Optional[str] = None,
    modules: Any = None,
    optimizer: Any = None,
) -> None:
    """Watches a tensor (or ``length`` bytes at the integer address ``target``) and dumps its content.

    The content is dumped once now, and again whenever a check finds it changed, at most
    ``dump_nums`` times (default: no limit). ``name`` (at most 64 bytes) names the dumps.

    A tensor is watched over the memory its elements use: from its first element (``data_ptr()``;
    torch strides are never negative, so it is the lowest) to the end of the element furthest from
    it, ``1 + sum((size - 1) * stride)`` elements. For a non-contiguous view that is less than
    its storage and may hold bytes between its elements. The ``WATCH`` ``ADD`` row records
    ``dtype``, ``shape``, ``stride``, ``offset`` and ``itemsize``, so :func:`tarvex.load_dump`
    rebuilds the tensor from any dump.

    ``check`` says where changes are looked for: ``"return"`` after every traced return (exact: the
    DUMP names the function that returned); ``N`` after every N-th traced return (names "N returns up
    to f"); ``"step"`` at each :func:`tarvex.step` (names "step 12") and, with ``optimizer``, after
    each ``optimizer.step()``; ``"module"`` around the forward and backward of ``modules`` (module
    objects, ``(name, module)`` pairs or a dict; names "module fc1 forward"). Coarser checks cost
    less and name an interval instead of a function.

    ``until="nan"`` dumps nothing until the content first holds a NaN or an infinity, dumps that
    content once (``nan:1``, naming the function or interval that produced it) and stops watching.
    """
    every = _check_every(check)
    named = _named_modules(modules) if check == "module" else []
    if modules is not None and check != "module":
        raise ValueError("modules=... needs check='module'")
    if optimizer is not None and check != "step":
        raise ValueError("optimizer=... needs check='step'")
    if until not in (None, "nan"):
        raise ValueError("until must be None or 'nan'")
    kwargs: Dict[str, Any] = {"name": name}
    if dump_nums is not None:
        kwargs["dump_nums"] = dump_nums
    layout = None if length is not None else _layout(_watchable(target))
    if until == "nan" and (layout is None or layout.dtype not in _FLOAT_KINDS):
        raise ValueError("until='nan' needs a CPU tensor of float32, float64, float16 or bfloat16")
    if layout is None and length is None:
        # What only the module can judge (sparse, meta, empty tensors): its own checks and errors.
        _tarvex._watcher.watch(_watchable(target), **kwargs)
        return
    ptr, size = (layout.ptr, layout.size) if layout is not None else (int(target), int(length))
    attrs = layout.attrs() if layout is not None else {}
    if every != 1:
        attrs["check"] = str(check)
    if until:
        attrs["until"] = until
    _forget_boundary(ptr)
    float_kind = _FLOAT_KINDS.get(layout.dtype, 0) if layout is not None else 0
    _native.watch_options(ptr, attrs, every, until == "nan", float_kind)
    _tarvex._watcher.watch(ptr, length=size, **kwargs)
    if every == 0:
        _boundary[ptr] = str(check)
        if check == "module":
            for module_name, module in named:
                _join(("module", id(module), module_name), module, ptr, _module_hooks(module_name, module))
        elif optimizer is not None:
            _join(("optimizer", id(optimizer)), optimizer, ptr, _optimizer_hooks(optimizer))


def unwatch(target: Any, *, length: Optional[int] = None) -> None:
    """Stops watching a tensor or an address range given as for :func:`watch`."""
    if length is not None:
        _forget_boundary(int(target))
        _tarvex._watcher.remove(target, length=length)
        return
    layout = _layout(_watchable(target))
    if layout is None:
        _tarvex._watcher.remove(_watchable(target))
        return
    _forget_boundary(layout.ptr)
    _tarvex._watcher.remove(layout.ptr, length=layout.size)
