"""The watcher: argument checks of watch/remove, and the service's dumps of watched ranges."""

import json
import os
import stat

import pytest

import _tarvex
from conftest import UNDER_SANITIZER, log_lines, parse_attr, query, run_python

W = _tarvex._watcher


class Tensor:
    """Passes the tensor test (module "torch", name "Tensor") without being one."""

    __module__ = "torch"

    def __init__(self, ptr=4096, nbytes=64):
        self._ptr = ptr
        self.nbytes = nbytes

    def data_ptr(self):
        return self._ptr


def _make_class(module, name, **body):
    return type(name, (), dict(body, __module__=module))


NoDataPtr = _make_class("torch", "Tensor", nbytes=8)
NoNbytes = _make_class("torch", "Tensor", data_ptr=lambda self: 4096)
DataPtrRaises = _make_class("torch", "Tensor", data_ptr=lambda self: 1 // 0, nbytes=8)
DataPtrText = _make_class("torch", "Tensor", data_ptr=lambda self: "4096", nbytes=8)
DataPtrNegative = _make_class("torch", "Tensor", data_ptr=lambda self: -1, nbytes=8)
NbytesHuge = _make_class("torch", "Tensor", data_ptr=lambda self: 4096, nbytes=2**64)
WrongCase = _make_class("torch", "tensor", data_ptr=lambda self: 4096, nbytes=8)
OtherModule = _make_class("torchx", "Tensor", data_ptr=lambda self: 4096, nbytes=8)


class _RaisingMeta(type):
    @property
    def __module__(cls):
        raise RuntimeError("no module")


ModuleLookupRaises = _RaisingMeta("Tensor", (), {"data_ptr": lambda self: 4096, "nbytes": 8})

T = Tensor()
LONG = "a" * 65
TE = TypeError
VE = ValueError

# (call, exception type, message). Every call here is refused before it reaches the service.
ARGUMENT_ERRORS = [
    (lambda: W.watch(T), TE, "At least one name keyword parameter must be entered."),
    (lambda: W.watch(T, dump_nums=1), TE, "The name parameter must be set."),
    (lambda: W.watch(T, length=4), TE, "The name parameter must be set."),
    (lambda: W.watch(T, name=5), TE, "Parse name failed!"),
    (lambda: W.watch(T, name=b"w"), TE, "Parse name failed!"),
    (lambda: W.watch(T, name="\ud800"), TE, "Parse name failed!"),
    (lambda: W.watch(T, name=LONG), VE, "Input name exceeds maximum allowed length 64."),
    (lambda: W.watch(T, name="\u20ac" * 22), VE, "Input name exceeds maximum allowed length 64."),
    (lambda: W.watch(T, name="w", dump_nums=2**63), TE, "Parse dump_nums failed!"),
    (lambda: W.watch(T, name="w", dump_nums=-(2**63) - 1), TE, "Parse dump_nums failed!"),
    (lambda: W.watch(T, name="w", dump_nums="3"), TE, "Parse dump_nums failed!"),
    (lambda: W.watch(T, name="w", dump_nums=None), TE, "Parse dump_nums failed!"),
    # The keyword checks come before the positional ones.
    (lambda: W.watch(T, T, name=LONG), VE, "Input name exceeds maximum allowed length 64."),
    (lambda: W.watch(name=5), TE, "Parse name failed!"),
    (lambda: W.watch(512, name="w", dump_nums="x"), TE, "Parse dump_nums failed!"),
    (lambda: W.watch(T, T, name="w"), TE, "Only one parameter without keywords can be input."),
    (lambda: W.watch(name="w"), TE, "Only one parameter without keywords can be input."),
    (lambda: W.watch(1, 2, 3, name="w", length=4), TE, "Only one parameter without keywords can be input."),
    (lambda: W.remove(), TE, "Only one parameter without keywords can be input."),
    (lambda: W.remove(T, T), TE, "Only one parameter without keywords can be input."),
    (lambda: W.watch(512, name="w"), TE, "Expected a tensor as args."),
    (lambda: W.remove(512), TE, "Expected a tensor as args."),
    (lambda: W.watch(WrongCase(), name="w"), TE, "Expected a tensor as args."),
    (lambda: W.watch(OtherModule(), name="w"), TE, "Expected a tensor as args."),
    (lambda: W.remove(ModuleLookupRaises()), TE, "Expected a tensor as args."),
    (lambda: W.watch(DataPtrText(), name="w"), TE, "Parse tensor addr failed!"),
    (lambda: W.remove(DataPtrNegative()), TE, "Parse tensor addr failed!"),
    (lambda: W.watch(NbytesHuge(), name="w"), TE, "Parse tensor length failed!"),
    (lambda: W.watch(T, name="w", length=16), TE, "Expected addr:int as args when length is set."),
    (lambda: W.watch(1.5, name="w", length=4), TE, "Expected addr:int as args when length is set."),
    (lambda: W.remove("512", length=4), TE, "Expected addr:int as args when length is set."),
    (lambda: W.watch(-1, name="w", length=1), TE, "The addr parameter is invalid."),
    (lambda: W.remove(2**64, length=1), TE, "The addr parameter is invalid."),
    (lambda: W.watch(512, name="w", length=0), TE, "The length parameter is invalid."),
    (lambda: W.watch(512, name="w", length=-1), TE, "The length parameter is invalid."),
    (lambda: W.watch(512, name="w", length=None), TE, "The length parameter is invalid."),
    (lambda: W.watch(512, name="w", length=2**64), TE, "The length parameter is invalid."),
    (lambda: W.remove(512, length="4"), TE, "The length parameter is invalid."),
]


@pytest.mark.parametrize("call, exc_type, message", ARGUMENT_ERRORS)
def test_argument_errors_are_exact_and_reach_no_host(service, call, exc_type, message):
    before = service.varnis_testing_counter(b"watcher_calls")
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert service.varnis_testing_counter(b"watcher_calls") == before


@pytest.mark.parametrize(
    "obj, expected",
    [
        (NoDataPtr(), lambda o: o.data_ptr),
        (NoNbytes(), lambda o: o.nbytes),
        (DataPtrRaises(), lambda o: o.data_ptr()),
    ],
)
def test_failures_inside_the_tensor_protocol_keep_the_interpreters_exception(service, obj, expected):
    with pytest.raises(Exception) as own:
        expected(obj)
    before = service.varnis_testing_counter(b"watcher_calls")
    for call in (lambda: W.watch(obj, name="w"), lambda: W.remove(obj)):
        with pytest.raises(Exception) as info:
            call()
        assert type(info.value) is type(own.value)
        assert str(info.value) == str(own.value)
    assert service.varnis_testing_counter(b"watcher_calls") == before


def test_tensor_subclasses_are_refused_and_length_with_a_tensor_is_refused(service):
    torch = pytest.importorskip("torch")
    before = service.varnis_testing_counter(b"watcher_calls")
    param = torch.nn.Parameter(torch.zeros(2))
    with pytest.raises(TypeError, match=r"^Expected a tensor as args\.$"):
        W.watch(param, name="w")
    with pytest.raises(TypeError, match=r"^Expected addr:int as args when length is set\.$"):
        W.watch(torch.zeros(2), name="w", length=16)
    assert service.varnis_testing_counter(b"watcher_calls") == before


# A fresh interpreter with the service's test hooks, writing its run folder under ./out.
PRELUDE = r"""
import ctypes, json, os, sys
import _tarvex
LIB = ctypes.PyDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))
LIB.varnis_testing_check_watched.argtypes = [ctypes.c_char_p]
LIB.varnis_testing_watched_count.restype = ctypes.c_uint
LIB.varnis_testing_counter.argtypes = [ctypes.c_char_p]
LIB.varnis_testing_counter.restype = ctypes.c_longlong
LIB.varnis_run_dir.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
LIB.varnis_run_dir.restype = ctypes.c_size_t
LIB.varnis_testing_watch_calls.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
LIB.varnis_testing_watch_calls.restype = ctypes.c_size_t
W = _tarvex._watcher

def check(caller):
    LIB.varnis_testing_check_watched(caller.encode())

def snap(addr, size):
    return ctypes.string_at(addr, size).hex()

def watch_calls():
    buf = ctypes.create_string_buffer(1 << 16)
    n = LIB.varnis_testing_watch_calls(buf, len(buf))
    return buf.raw[:n].decode("utf-8", "backslashreplace").splitlines()

def run_dir():
    buf = ctypes.create_string_buffer(4096)
    LIB.varnis_run_dir(buf, len(buf))
    return buf.value.decode()

def finish(**result):
    assert LIB.varnis_flush(5000) == 0
    result["run_dir"] = run_dir()
    print("RESULT " + json.dumps(result))

_tarvex.config(output="out")
"""


def run_child(tmp_path, body, **kwargs):
    proc = run_python(PRELUDE + body, tmp_path, **kwargs)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(lines) == 1, proc.stdout + proc.stderr
    return json.loads(lines[0][len("RESULT ") :])


def watch_rows(run_dir):
    rows = query(
        os.path.join(run_dir, "tarvex.db"),
        'SELECT "Event", "Event Type", "Name", "Ptr", "Attr", "Process Id" FROM varnis_dump '
        "WHERE \"Event\" IN ('WATCH', 'DUMP') ORDER BY \"ID\"",
    )
    return [(e, t, n, p, parse_attr(a), pid) for e, t, n, p, a, pid in rows]


def dump_rows(run_dir):
    return [r for r in watch_rows(run_dir) if r[0] == "DUMP"]


def read_dump(run_dir, name):
    with open(os.path.join(run_dir, name), "rb") as f:
        return f.read().hex()


def test_host_calls_in_order_with_the_parsed_values(tmp_path):
    pytest.importorskip("torch")
    result = run_child(
        tmp_path,
        r"""
import torch
t = torch.arange(6, dtype=torch.float64)
empty = torch.zeros(0)
fake = type("Tensor", (), {"__module__": "torch", "data_ptr": lambda self: 4096, "nbytes": 24})()
LIB.varnis_testing_record_watch_calls(1)
W.watch(t, name="w")
W.watch(t, name="w", dump_nums=3)
W.watch(t, name="w", dump_nums=2**32 + 3)
W.watch(t, name="w", dump_nums=2**31)
W.watch(t, name="a" * 64, dump_nums=-2, unused="ignored")
W.watch(t, name="ab\0" + "c" * 100)
W.watch(512, name="w", length=256)
W.watch(True, name="b", length=4)
W.watch(0, name="z", length=1)
W.watch(empty, name="e")
W.watch(fake, name="f")
W.remove(t)
W.remove(t, name="ignored")
W.remove(512, length=256)
finish(calls=watch_calls(), ptr=t.data_ptr(), nbytes=t.nbytes, empty=empty.data_ptr())
""",
    )
    p, n, e = result["ptr"], result["nbytes"], result["empty"]

    def watch(ptr, nums, name, size):
        return ["SetDumpNums %d %d" % (ptr, nums), "SetDumpName %d %s" % (ptr, name), "AddWatchTensor %d %d" % (ptr, size)]

    def remove(ptr, size):
        return ["DeleteDumpNums %d " % ptr, "DeleteDumpName %d " % ptr, "DeleteWatchTensor %d %d" % (ptr, size)]

    expected = (
        watch(p, -1, "w", n)
        + watch(p, 3, "w", n)
        + watch(p, 3, "w", n)
        + watch(p, -(2**31), "w", n)
        + watch(p, -2, "a" * 64, n)
        + watch(p, -1, "ab", n)
        + watch(512, -1, "w", 256)
        + watch(1, -1, "b", 4)
        + watch(0, -1, "z", 1)
        + watch(e, -1, "e", 0)
        + watch(4096, -1, "f", 24)
        + remove(p, n)
        + remove(p, n)
        + remove(512, 256)
    )
    assert result["calls"] == expected


def test_refused_calls_build_no_host_state(tmp_path):
    result = run_child(
        tmp_path,
        r"""
refused = 0
for call in (lambda: W.watch(4096), lambda: W.watch(4096, name="w"), lambda: W.remove(-1, length=1),
             lambda: W.watch(4096, name="w", length=0), lambda: W.remove()):
    try:
        call()
    except TypeError:
        refused += 1
built = LIB.varnis_testing_counter(b"dumper_built")
calls = LIB.varnis_testing_counter(b"watcher_calls")
W.watch(4096, name="w", length=4)
finish(refused=refused, built=built, calls=calls, built_after=LIB.varnis_testing_counter(b"dumper_built"))
""",
    )
    assert (result["refused"], result["built"], result["calls"]) == (5, 0, 0)
    assert result["built_after"] == 1


# Python code that watch() runs after it has read the name: it swaps the keyword dict's name for
# another string, which frees the one read (the dict held its only reference), and allocates strings
# of the same size so the freed memory is reused at once.
SWAPS_NAME = r"""
import gc

def swap_name(marker):
    for holder in gc.get_referrers(marker):
        if isinstance(holder, dict) and "name" in holder:
            size = len(holder["name"])
            holder["name"] = "other"
            reuse.extend("Z" * size for _ in range(16))

reuse = []
marker = []  # a container, so the dicts that hold it are tracked and found

class Count:
    def __index__(self):
        swap_name(marker)
        return 2

def _data_ptr(self):
    swap_name(marker)
    return 4096

SwapsInDataPtr = type("Tensor", (), {"__module__": "torch", "nbytes": 8, "data_ptr": _data_ptr})

class SwapsInClassLookup:
    @property
    def __class__(self):
        swap_name(marker)
        return type("Tensor", (), {"__module__": "torch"})
    nbytes = 8
    def data_ptr(self):
        return 4096

def fresh_name(tag):
    return "n" * 40 + tag  # made at run time, so the keyword dict holds its only reference
"""


@pytest.mark.parametrize(
    "call",
    [
        'W.watch(4096, **{"name": fresh_name("i"), "dump_nums": Count(), "length": 8, "m": marker})',
        'W.watch(SwapsInDataPtr(), **{"name": fresh_name("d"), "m": marker})',
        'W.watch(SwapsInClassLookup(), **{"name": fresh_name("c"), "m": marker})',
    ],
    ids=["dump_nums.__index__", "data_ptr()", "__class__"],
)
def test_name_is_kept_while_python_code_runs_inside_watch(tmp_path, call):
    # Under AddressSanitizer the interpreter's own allocator would hide the free.
    env = {"PYTHONMALLOC": "malloc"} if UNDER_SANITIZER else {}
    body = SWAPS_NAME + "LIB.varnis_testing_record_watch_calls(1)\n%s\nfinish(calls=watch_calls())\n" % call
    result = run_child(tmp_path, body, env=env)
    names = [line.split(" ", 2)[2] for line in result["calls"] if line.startswith("SetDumpName ")]
    assert names == ["n" * 40 + call.split('fresh_name("')[1][0]]


CHANGE_DETECTION = r"""
import torch
_tarvex.start()
t = torch.arange(6, dtype=torch.float32)
view = lambda: snap(t.data_ptr(), t.nbytes)
initial = view()
W.watch(t, name="w", dump_nums=DUMP_NUMS)
steps = []
for caller, op in [("add_", lambda: t.add_(1)), ("mul_", lambda: t.mul_(2)), ("idle", lambda: None),
                   ("add_", lambda: t.add_(3)), ("neg_", lambda: t.neg_()), ("sub_", lambda: t.sub_(1))]:
    op()
    check(caller)
    steps.append([caller, view()])
count_before_remove = LIB.varnis_testing_watched_count()
W.remove(t)
t.add_(100)
check("after_remove")
finish(initial=initial, steps=steps, ptr=t.data_ptr(), nbytes=t.nbytes, count=count_before_remove,
       count_after=LIB.varnis_testing_watched_count())
"""


@pytest.mark.parametrize("dump_nums", [-1, 3, 1, 0])
def test_changes_of_a_tensor_are_dumped_in_order_up_to_dump_nums(tmp_path, dump_nums):
    pytest.importorskip("torch")
    result = run_child(tmp_path, CHANGE_DETECTION.replace("DUMP_NUMS", str(dump_nums)))
    run_dir = result["run_dir"]

    expected = [("INITIAL", None, result["initial"])]
    previous = result["initial"]
    for caller, content in result["steps"]:
        if content != previous:
            expected.append(("CHANGED", caller, content))
        previous = content
    assert len(expected) == 6  # the idle step changed nothing
    if dump_nums >= 0:
        expected = expected[:dump_nums]

    dumps = dump_rows(run_dir)
    got = [(t, a.get("caller"), read_dump(run_dir, n)) for _, t, n, _, a, _ in dumps]
    assert got == expected
    names = ["dump/w_%06d.bin" % i for i in range(len(expected))]
    assert [n for _, _, n, _, _, _ in dumps] == names
    assert [a["seq"] for _, _, _, _, a, _ in dumps] == [str(i) for i in range(len(expected))]
    assert all(p == hex(result["ptr"]) and a["size"] == str(result["nbytes"]) for _, _, _, p, a, _ in dumps)
    dump_dir = os.path.join(run_dir, "dump")
    files = sorted(os.listdir(dump_dir)) if os.path.isdir(dump_dir) else []
    assert files == sorted(os.path.basename(n) for n in names)

    watches = [(e, t, n, a) for e, t, n, _, a, _ in watch_rows(run_dir) if e == "WATCH"]
    assert watches == [
        ("WATCH", "ADD", "w", {"size": str(result["nbytes"]), "dump_nums": str(dump_nums)}),
        ("WATCH", "REMOVE", "", {"size": str(result["nbytes"])}),
    ]
    # A range whose dumps are used up is no longer compared: the traced path is back to one load.
    assert result["count"] == (1 if dump_nums < 0 or dump_nums > 6 else 0)
    assert result["count_after"] == 0


def test_address_form_with_known_bytes_and_file_modes(tmp_path):
    result = run_child(
        tmp_path,
        r"""
_tarvex.start()
buf = ctypes.create_string_buffer(b"ABCDEFGH", 8)
addr = ctypes.addressof(buf)
W.watch(addr, name="raw", length=8)
check("nothing")
ctypes.memmove(addr + 2, b"xy", 2)
check("poke")
finish(addr=addr)
""",
    )
    run_dir = result["run_dir"]
    dumps = dump_rows(run_dir)
    assert [(t, n, a.get("caller")) for _, t, n, _, a, _ in dumps] == [
        ("INITIAL", "dump/raw_000000.bin", None),
        ("CHANGED", "dump/raw_000001.bin", "poke"),
    ]
    assert read_dump(run_dir, "dump/raw_000000.bin") == b"ABCDEFGH".hex()
    assert read_dump(run_dir, "dump/raw_000001.bin") == b"ABxyEFGH".hex()
    assert stat.S_IMODE(os.stat(os.path.join(run_dir, "dump")).st_mode) == 0o700
    for name in ("raw_000000.bin", "raw_000001.bin"):
        assert stat.S_IMODE(os.stat(os.path.join(run_dir, "dump", name)).st_mode) == 0o600


def test_unreadable_ranges_give_one_error_row_and_the_process_lives(tmp_path):
    result = run_child(
        tmp_path,
        r"""
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_tarvex.start()
W.watch(0, name="null", length=1)
count_null = LIB.varnis_testing_watched_count()
page = libc.mmap(None, 8192, 3, 0x22, -1, 0)  # PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS
W.watch(page, name="page", length=8192)
# The second page becomes inaccessible (as freed memory would): the read fails as a whole, never
# as a partial dump. It stays mapped so nothing else can land there.
assert libc.mprotect(page + 4096, 4096, 0) == 0
for i in range(50):
    check("after_protect")
count_failed = LIB.varnis_testing_watched_count()
# Watching again starts over; a readable range is compared again.
ctypes.memset(page, 7, 16)
W.watch(page, name="page", length=16)
ctypes.memset(page, 9, 1)
check("poke")
W.remove(0, length=1)
W.remove(page, length=16)
W.remove(page, length=16)
finish(count_null=count_null, count_failed=count_failed, page=page, alive=True)
""",
    )
    run_dir = result["run_dir"]
    page = hex(result["page"])
    rows = [(e, t, n, p, a) for e, t, n, p, a, _ in watch_rows(run_dir)]
    assert rows[0][:4] == ("WATCH", "ADD", "null", "0x0")
    assert rows[0][4]["error"].startswith("process_vm_readv: ")
    assert rows[1][:4] == ("WATCH", "ADD", "page", page) and "error" not in rows[1][4]
    assert rows[2][:2] == ("DUMP", "INITIAL")
    assert rows[3][:4] == ("WATCH", "ERROR", "page", page) and rows[3][4]["error"].startswith("process_vm_readv")
    assert [r[:2] for r in rows[4:]] == [
        ("WATCH", "ADD"),
        ("DUMP", "INITIAL"),
        ("DUMP", "CHANGED"),
        ("WATCH", "REMOVE"),
        ("WATCH", "REMOVE"),
    ]
    assert read_dump(run_dir, rows[6][2]) == ("09" + "07" * 15)
    assert (result["count_null"], result["count_failed"]) == (0, 0)

    errors = [line for line in log_lines(run_dir) if " error " in line]
    assert len(errors) == 2, errors  # one for the null range, one for the page: no flood over 50 checks
    assert "0x0 (1 bytes)" in errors[0] and page in errors[1]
    warnings = [line for line in log_lines(run_dir) if " warn " in line]
    assert len(warnings) == 1 and "not watched" in warnings[0]


def test_dump_file_names_are_made_safe(tmp_path):
    names = ["../evil", "a/b", "..", ".hidden", "x\ny", "", "\u540d\u524d", "a..b", "sp ace", "conv1.weight"]
    result = run_child(
        tmp_path,
        r"""
_tarvex.start()
bufs = []
for name in NAMES:
    bufs.append(ctypes.create_string_buffer(4))
    W.watch(ctypes.addressof(bufs[-1]), name=name, length=4)
finish(addrs=[ctypes.addressof(b) for b in bufs])
""".replace("NAMES", repr(names)),
    )
    run_dir = result["run_dir"]
    bases = ["_._evil", "a_b", "_.", "_hidden", "x_y", "addr_%s" % hex(result["addrs"][5]), "\u540d\u524d", "a._b"]
    bases += ["sp_ace", "conv1.weight"]
    dumps = dump_rows(run_dir)
    assert [n for _, _, n, _, _, _ in dumps] == ["dump/%s_000000.bin" % b for b in bases]
    assert set(os.listdir(run_dir)) - {"tarvex.db", "tarvex.db-shm", "tarvex.db-wal", "tarvex.log"} == {"dump"}
    assert sorted(os.listdir(os.path.join(run_dir, "dump"))) == sorted("%s_000000.bin" % b for b in bases)


def test_repeated_watch_replaces_settings_and_dumps_wait_for_tracing(tmp_path):
    result = run_child(
        tmp_path,
        r"""
buf = ctypes.create_string_buffer(b"0000", 4)
addr = ctypes.addressof(buf)
W.watch(addr, name="first", length=4, dump_nums=1)
W.watch(addr, name="second", length=4)       # replaces name and count; tracing is still off
ctypes.memmove(addr, b"1", 1)
check("while_off")                           # no dump while event tracing is off
_tarvex.start()
check("on")                                  # the watch-time content, then the change
_tarvex.stop()
ctypes.memmove(addr, b"2", 1)
check("stopped")
_tarvex.start()
check("again")
finish()
""",
    )
    run_dir = result["run_dir"]
    rows = [(e, t, n, a.get("caller"), a.get("dump_nums")) for e, t, n, _, a, _ in watch_rows(run_dir)]
    assert rows == [
        ("WATCH", "ADD", "first", None, "1"),
        ("WATCH", "ADD", "second", None, "-1"),
        ("DUMP", "INITIAL", "dump/second_000000.bin", None, None),
        ("DUMP", "CHANGED", "dump/second_000001.bin", "on", None),
        ("DUMP", "CHANGED", "dump/second_000002.bin", "again", None),
    ]
    assert [read_dump(run_dir, r[2]) for r in rows[2:]] == [b"0000".hex(), b"1000".hex(), b"2000".hex()]


@pytest.mark.fork
def test_forked_child_dumps_into_its_own_run_folder(tmp_path):
    result = run_child(
        tmp_path,
        r"""
_tarvex.start()
buf = ctypes.create_string_buffer(b"parent", 6)
addr = ctypes.addressof(buf)
W.watch(addr, name="f", length=6)
pid = os.fork()
if pid == 0:
    ctypes.memmove(addr, b"child!", 6)
    check("in_child")
    LIB.varnis_flush(5000)
    out = ctypes.create_string_buffer(4096)
    LIB.varnis_run_dir(out, len(out))
    with open("child_dir", "w") as f:
        f.write(out.value.decode())
    os._exit(0)
_, status = os.waitpid(pid, 0)
check("in_parent")
finish(status=status, pid=pid)
""",
    )
    assert result["status"] == 0
    parent_dir = result["run_dir"]
    child_dir = (tmp_path / "child_dir").read_text()
    assert child_dir != parent_dir
    assert [(t, n) for _, t, n, _, _, _ in dump_rows(parent_dir)] == [("INITIAL", "dump/f_000000.bin")]
    # The child's folder is complete on its own: the baseline it inherited, then its change.
    child = dump_rows(child_dir)
    assert [(t, n, a.get("caller"), pid) for _, t, n, _, a, pid in child] == [
        ("INITIAL", "dump/f_000000.bin", None, result["pid"]),
        ("CHANGED", "dump/f_000001.bin", "in_child", result["pid"]),
    ]
    assert read_dump(child_dir, "dump/f_000000.bin") == b"parent".hex()
    assert read_dump(child_dir, "dump/f_000001.bin") == b"child!".hex()
    assert os.listdir(os.path.join(parent_dir, "dump")) == ["f_000000.bin"]


def test_a_new_output_folder_starts_from_each_ranges_baseline(tmp_path):
    result = run_child(
        tmp_path,
        r"""
_tarvex.start()
buf = ctypes.create_string_buffer(b"aaaa", 4)
addr = ctypes.addressof(buf)
W.watch(addr, name="w", length=4, dump_nums=5)
ctypes.memmove(addr, b"b", 1)
check("first")
first = run_dir()
_tarvex.config(output="out2")
ctypes.memmove(addr, b"c", 1)
check("second")
finish(first_dir=first)
""",
    )
    first_dir = result["first_dir"]
    second_dir = result["run_dir"]
    assert os.path.dirname(second_dir).endswith("out2")
    names = lambda d: [(t, n, a.get("caller"), a["seq"]) for _, t, n, _, a, _ in dump_rows(d)]
    assert names(first_dir) == [
        ("INITIAL", "dump/w_000000.bin", None, "0"),
        ("CHANGED", "dump/w_000001.bin", "first", "1"),
    ]
    # Sequence numbers start again, from the content last dumped, so the new folder has a baseline.
    assert names(second_dir) == [
        ("INITIAL", "dump/w_000000.bin", None, "0"),
        ("CHANGED", "dump/w_000001.bin", "second", "1"),
    ]
    assert [read_dump(second_dir, n) for _, _, n, _, _, _ in dump_rows(second_dir)] == [
        b"baaa".hex(),
        b"caaa".hex(),
    ]


TRAINING_LOOP = r"""
import torch
torch.manual_seed(0)
model = torch.nn.Linear(4, 3)
opt = torch.optim.SGD(model.parameters(), lr=0.1)
x, y = torch.randn(8, 4), torch.randn(8, 3)
w = model.weight.data
view = lambda: snap(w.data_ptr(), w.nbytes)
_tarvex.start()
W.watch(w, name="linear.weight", dump_nums=STEPS + 1)
initial = view()
BEGIN
snaps = []
for _ in range(STEPS + 2):   # the last two steps go beyond dump_nums
    opt.zero_grad()
    loss = ((model(x) - y) ** 2).mean()
    loss.backward()
    opt.step()
    snaps.append(view())
END
finish(initial=initial, snaps=snaps)
"""


def _check_training_loop(result, steps):
    run_dir = result["run_dir"]
    dumps = dump_rows(run_dir)
    assert [t for _, t, _, _, _, _ in dumps] == ["INITIAL"] + ["CHANGED"] * steps
    assert [n for _, _, n, _, _, _ in dumps] == ["dump/linear.weight_%06d.bin" % i for i in range(steps + 1)]
    contents = [read_dump(run_dir, n) for _, _, n, _, _, _ in dumps]
    assert contents == [result["initial"]] + result["snaps"][:steps]
    assert len(set(contents)) == steps + 1
    # The optimiser's in-place update is the first traced return after each change.
    assert all("add_" in a["caller"] for _, _, _, _, a, _ in dumps[1:]), dumps


def test_training_loop_through_the_services_profile_function(tmp_path):
    pytest.importorskip("torch")
    code = TRAINING_LOOP.replace("STEPS", "3")
    code = code.replace("BEGIN", "LIB.varnis_testing_profile(1)").replace("END", "LIB.varnis_testing_profile(0)")
    _check_training_loop(run_child(tmp_path, code), 3)


def test_training_loop_with_the_call_tracer(tmp_path):
    pytest.importorskip("torch")
    start = """
try:
    _tarvex._tracer.start()
except NotImplementedError:
    finish(not_built=True)
    sys.exit(0)
"""
    code = TRAINING_LOOP.replace("STEPS", "3")
    code = code.replace("BEGIN", start).replace("END", "_tarvex._tracer.stop()")
    result = run_child(tmp_path, code)
    if result.get("not_built"):
        pytest.skip("the call tracer is not built yet")
    _check_training_loop(result, 3)


def test_profile_function_names_the_python_function_whose_return_revealed_the_change(tmp_path):
    result = run_child(
        tmp_path,
        r"""
_tarvex.start()
buf = ctypes.create_string_buffer(b"0000", 4)
addr = ctypes.addressof(buf)
W.watch(addr, name="b", length=4)

def poke_twice():
    ctypes.memmove(addr, b"1", 1)   # a ctypes call is no built-in: the change shows at our return
    return 1

def idle():
    return 2

LIB.varnis_testing_profile(1)
idle()
poke_twice()
idle()
LIB.varnis_testing_profile(0)
finish()
""",
    )
    dumps = dump_rows(result["run_dir"])
    assert [t for _, t, _, _, _, _ in dumps] == ["INITIAL", "CHANGED"]
    assert "poke_twice" in dumps[1][4]["caller"]
