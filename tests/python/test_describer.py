"""Owner tags, owner reports and tensor-name reports, from Python to the run folder."""

import ctypes
import json
import os
import re
import urllib.parse

import pytest

import _tarvex
from conftest import LIB_PATH, log_lines, only_run_dir, parse_attr, query, run_python

D = _tarvex._describer
R = _tarvex._report_tensor

TOO_LONG = "Input owner exceeds maximum allowed length 64."
NOT_STR = "Expected a string argument"
BAD_ADDR = "Parse tensor length failed!"
NOT_LIST = "Argument must be a list"
NOT_PAIR = "Each item must be a tuple of (int, str)"
BAD_PAIR = "Tuple elements must be (int, str)"
PARSER = None  # the argument parser's own exception

ALL_ONES = "0xffffffffffffffff"


def owner_seen_by_service(service):
    buf = ctypes.create_string_buffer(4096)
    n = service.varnis_testing_owner_text(buf, len(buf))
    assert n < len(buf)
    return buf.raw[:n].decode("utf-8")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: D.describe(1), TypeError, NOT_STR),
        (lambda: D.describe(b"owner"), TypeError, NOT_STR),
        (lambda: D.undescribe(None), TypeError, NOT_STR),
        (lambda: D.describe("a" * 65), ValueError, TOO_LONG),
        (lambda: D.undescribe("a" * 65), ValueError, TOO_LONG),
        (lambda: D.describe("\u00e9" * 33), ValueError, TOO_LONG),  # 66 bytes in 33 characters
        (lambda: D.describe_addr(0, "a" * 65), ValueError, TOO_LONG),
        (lambda: D.describe_addr(0, "\u20ac" * 22), ValueError, TOO_LONG),  # 66 bytes in 22 characters
        (lambda: D.describe_addr(-1, "a" * 65), ValueError, TOO_LONG),  # the owner is tested first
        (lambda: D.describe_addr(-1, "x"), TypeError, BAD_ADDR),
        (lambda: D.describe_addr(2**64, "x"), TypeError, BAD_ADDR),
        (lambda: D.describe_addr("0x10", "x"), TypeError, BAD_ADDR),
        (lambda: D.describe_addr(1.0, "x"), TypeError, BAD_ADDR),
        (lambda: D.describe_addr(1), TypeError, PARSER),
        (lambda: D.describe_addr(1, "x", 2), TypeError, PARSER),
        (lambda: D.describe_addr(1, 2), TypeError, PARSER),
        (lambda: D.describe_addr(1, "a\0b"), ValueError, PARSER),
        (lambda: R.report_tensor((1, "a")), TypeError, NOT_LIST),
        (lambda: R.report_tensor({1: "a"}), TypeError, NOT_LIST),
        (lambda: R.report_tensor([[1, "a"]]), TypeError, NOT_PAIR),
        (lambda: R.report_tensor([(1, "a", 2)]), TypeError, NOT_PAIR),
        (lambda: R.report_tensor([(1,)]), TypeError, NOT_PAIR),
        (lambda: R.report_tensor([None]), TypeError, NOT_PAIR),
        (lambda: R.report_tensor([("1", "a")]), TypeError, BAD_PAIR),
        (lambda: R.report_tensor([(1.0, "a")]), TypeError, BAD_PAIR),
        (lambda: R.report_tensor([(1, 2)]), TypeError, BAD_PAIR),
        (lambda: R.report_tensor([(2**63, "a")]), TypeError, BAD_PAIR),
        (lambda: R.report_tensor([(-(2**63) - 1, "a")]), TypeError, BAD_PAIR),
        (lambda: R.report_tensor([(1, "a\0")]), TypeError, BAD_PAIR),
        (lambda: R.report_tensor([(1, b"a")]), TypeError, BAD_PAIR),
    ],
)
def test_bad_arguments_raise_and_touch_nothing(service, call, exc, message):
    before_owner = owner_seen_by_service(service)
    before_reports = service.varnis_testing_counter(b"report")
    with pytest.raises(exc) as info:
        call()
    if message is PARSER:
        assert str(info.value) not in (BAD_ADDR, TOO_LONG, NOT_STR)
    else:
        assert str(info.value) == message
    assert service.varnis_testing_counter(b"report") == before_reports
    assert owner_seen_by_service(service) == before_owner


def test_module_and_service_share_one_registry(service):
    """The service reads tags through its own copy of the inline accessor: it must see the module's."""
    assert owner_seen_by_service(service) == ""
    try:
        assert D.describe("x") is None
        assert owner_seen_by_service(service) == "@x"
        D.describe("y")
        assert owner_seen_by_service(service) == "@x@y"
        D.undescribe("x")
        assert owner_seen_by_service(service) == "@y"
    finally:
        D.undescribe("x")
        D.undescribe("y")
    assert owner_seen_by_service(service) == ""


@pytest.mark.parametrize(
    "owner, stored",
    [
        ("a" * 64, "a" * 64),
        ("\u00e9" * 32, "\u00e9" * 32),  # 64 bytes
        ("\n" * 64, "\\n" * 64),  # passes the limit raw, stored escaped (128 bytes)
        ("", ""),
        ("tab\there", "tab\\there"),
    ],
)
def test_owner_limit_counts_raw_utf8_bytes(service, owner, stored):
    class Text(str):
        pass

    try:
        assert D.describe(Text(owner)) is None
        assert owner_seen_by_service(service) == "@" + stored
    finally:
        D.undescribe(owner)
    assert owner_seen_by_service(service) == ""


CHILD_PRELUDE = """
import ctypes, json, os, sys, threading, time
import _tarvex
D = _tarvex._describer
R = _tarvex._report_tensor
lib = ctypes.CDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))
lib.varnis_testing_set_fault.argtypes = [ctypes.c_char_p, ctypes.c_longlong]
lib.varnis_testing_counter.restype = ctypes.c_longlong
_tarvex.config(output=sys.argv[1] if len(sys.argv) > 1 else OUTPUT)
def flush():
    assert lib.varnis_flush(10000) == 0
"""


def run_child(tmp_path, body, **config):
    out = tmp_path / "out"
    code = "OUTPUT = %r\n" % str(out) + CHILD_PRELUDE
    if config:
        code += "_tarvex.config(**%r)\n" % config
    proc = run_python(code + body, tmp_path)
    run_dir = only_run_dir(out)
    return proc, run_dir, os.path.join(run_dir, "tarvex.db")


def addr_rows(db):
    return query(
        db,
        'SELECT "Event Type", "Name", "Timestamp(ns)", "Process Id", "Thread Id", "Device Id", "Ptr", "Attr" '
        "FROM varnis_dump WHERE \"Event\" = 'ADDR_INFO' ORDER BY \"ID\"",
    )


def test_reports_reach_the_database(tmp_path):
    body = r"""
from collections import namedtuple
Pair = namedtuple("Pair", "addr name")
class Text(str):
    pass
t0 = time.time_ns()
assert D.describe_addr(0x1000, "gpu0") is None
D.describe_addr(2**64 - 1, "a\nb")
D.describe_addr(True, "x" * 64)
D.describe_addr(7, Text("own,er}{:%"))
D.describe_addr(8, "\u20ac" * 21)
assert R.report_tensor([]) is None
assert R.report_tensor([(0x2000, "layer.weight"), Pair(-1, "w\tx"), (3, "a,b}{:%"), (4, "")]) is None
t1 = time.time_ns()
flush()
print(json.dumps([os.getpid(), threading.get_native_id(), t0, t1, lib.varnis_testing_counter(b"report")]))
"""
    proc, _, db = run_child(tmp_path, body)
    pid, tid, t0, t1, reports = json.loads(proc.stdout.splitlines()[-1])
    assert reports == 9  # the empty list reports nothing
    rows = addr_rows(db)
    assert [(r[0], r[1], r[6]) for r in rows] == [
        ("OWNER", "@gpu0", "0x1000"),
        ("OWNER", "@a\\nb", ALL_ONES),
        ("OWNER", "@" + "x" * 64, "0x1"),
        ("OWNER", "@own,er}{:%", "0x7"),
        ("OWNER", "@" + "\u20ac" * 21, "0x8"),
        ("TENSOR_NAME", "layer.weight", "0x2000"),
        ("TENSOR_NAME", "w\tx", ALL_ONES),
        ("TENSOR_NAME", "a,b}{:%", "0x3"),
        ("TENSOR_NAME", "", "0x4"),
    ]
    stamps = [r[2] for r in rows]
    assert stamps == sorted(stamps) and t0 <= stamps[0] and stamps[-1] <= t1
    for row in rows:
        assert row[3:6] == (pid, tid, "cpu")
        assert row[7] == "{}"  # no tags, no stacks configured


def test_owner_tags_ride_on_every_event_of_their_thread(tmp_path):
    body = r"""
D.describe("job,1}")
D.describe("stage:2")
_tarvex.start()
D.describe_addr(0x10, "model")
R.report_tensor([(0x20, "bias")])
D.undescribe("job,1}")
D.undescribe("stage:2")
D.describe_addr(0x30, "after")
_tarvex.stop()
flush()
"""
    _, _, db = run_child(tmp_path, body)
    rows = query(db, 'SELECT "Event", "Event Type", "Name", "Attr" FROM varnis_dump ORDER BY "ID"')
    owner = "@job,1}@stage:2"
    assert [(r[0], r[1], r[2], parse_attr(r[3])) for r in rows] == [
        ("TRACE", "START", "", {"owner": owner}),
        ("ADDR_INFO", "OWNER", "@model", {"owner": owner}),
        ("ADDR_INFO", "TENSOR_NAME", "bias", {"owner": owner}),
        ("SCOPE", "EXIT", "job,1}", {"owner": "@stage:2"}),
        ("SCOPE", "EXIT", "stage:2", {}),
        ("ADDR_INFO", "OWNER", "@after", {}),
        ("TRACE", "STOP", "", {}),
    ]
    # Escaped, so neither ',' nor '}' nor ':' of the owner text breaks the {key:value} form.
    assert rows[1][3] == "{owner:@job%2C1%7D@stage%3A2}"


# Tags held at once on one thread. The Attr text must stay UTF-8 (Python's sqlite3 refuses anything
# else) and keep different tags apart, so each is read back exactly.
AWKWARD_TAGS = [
    ["a\0b"],
    ["\x01\x1b\x1f"],
    ["\ud800", "\\ud800"],  # a lone surrogate, and the six characters of its escape
    ["\ud83d\ude00", "\U0001f600"],  # a surrogate pair as two code points, and the character
    ["\udcff.bin"],  # how Python holds a file name byte that is not UTF-8
]


def test_awkward_owner_tags_stay_apart_and_readable(tmp_path):
    body = r"""
TAGS = %r
for i, tags in enumerate(TAGS):
    for tag in tags:
        D.describe(tag)
    D.describe_addr(i, "x")
    D.describe(tags[0])  # refused as a duplicate: the log line carries the tag
    for tag in tags:
        D.undescribe(tag)
flush()
""" % (AWKWARD_TAGS,)
    _, run_dir, db = run_child(tmp_path, body)
    rows = query(db, 'SELECT "Ptr", "Attr" FROM varnis_dump WHERE "Event" = \'ADDR_INFO\' ORDER BY "ID"')
    assert [ptr for ptr, _ in rows] == [hex(i) for i in range(len(AWKWARD_TAGS))]
    for (_, attr), tags in zip(rows, AWKWARD_TAGS):
        assert re.fullmatch(r"\{owner:[\x20-\x7e\u0080-\U0010ffff]*\}", attr), attr
        value = attr[len("{owner:") : -1]
        assert urllib.parse.unquote(value, errors="surrogatepass") == "".join("@" + t for t in tags)
    with open(os.path.join(run_dir, "tarvex.log"), "rb") as f:
        log = f.read().decode("utf-8")  # strict
    assert log.count("Cannot add duplicate tags ") == len(AWKWARD_TAGS)
    assert "Tag " not in log  # every undescribe found its tag


def test_threads_keep_their_own_tags(tmp_path):
    body = r"""
N = 4
ready = threading.Barrier(N)
seen = {}
def work(i):
    D.describe("worker%d" % i)
    if i % 2:
        D.describe("odd")
    ready.wait()  # every thread holds its tags before any of them reports
    D.describe_addr(0x1000 + i, "t%d" % i)
    R.report_tensor([(0x2000 + i, "n%d" % i)])
    D.undescribe("worker%d" % (i + 1))  # another thread's tag: not found here
    seen[i] = threading.get_native_id()
threads = [threading.Thread(target=work, args=(i,)) for i in range(N)]
for t in threads:
    t.start()
for t in threads:
    t.join()
D.describe_addr(0x9999, "main")
flush()
print(json.dumps(seen))
"""
    proc, run_dir, db = run_child(tmp_path, body)
    tids = {int(k): v for k, v in json.loads(proc.stdout.splitlines()[-1]).items()}
    assert len(set(tids.values())) == 4
    by_ptr = {r[6]: r for r in addr_rows(db)}
    for i, tid in tids.items():
        want = "@worker%d" % i + ("@odd" if i % 2 else "")
        for ptr in ("0x%x" % (0x1000 + i), "0x%x" % (0x2000 + i)):
            assert by_ptr[ptr][4] == tid
            assert parse_attr(by_ptr[ptr][7]) == {"owner": want}
    assert parse_attr(by_ptr["0x9999"][7]) == {}
    not_found = [l for l in log_lines(run_dir) if "describe_trace.cpp:75 " in l]
    assert sorted(re.search(r" tid=(\d+) ", l).group(1) for l in not_found) == sorted(str(t) for t in tids.values())


def test_many_threads_reporting_at_once_lose_nothing_and_keep_their_order(tmp_path):
    # Each thread's reports fill its event buffer many times over while the others report too.
    body = r"""
N, EACH = 8, 6000
go = threading.Barrier(N)
def work(i):
    go.wait()
    for k in range(EACH):
        R.report_tensor([((i << 32) | k, "t%d" % i)])
threads = [threading.Thread(target=work, args=(i,)) for i in range(N)]
for t in threads:
    t.start()
for t in threads:
    t.join()
flush()
"""
    proc, _, db = run_child(tmp_path, body)
    assert "[tarvex]" not in proc.stderr, proc.stderr
    per_thread = {}
    for _, name, stamp, _, tid, _, ptr, _ in addr_rows(db):
        per_thread.setdefault(name, []).append((int(ptr, 16) & 0xFFFFFFFF, stamp, tid))
    assert sorted(per_thread) == ["t%d" % i for i in range(8)]
    for name, rows in per_thread.items():
        # Every report once, in the order made, by one thread, with times that never go back.
        assert [k for k, _, _ in rows] == list(range(6000)), name
        assert len({tid for _, _, tid in rows}) == 1
        stamps = [stamp for _, stamp, _ in rows]
        assert stamps == sorted(stamps), name


def test_refusals_are_logged_with_file_and_line(tmp_path):
    body = r"""
D.describe("a")
D.describe("a")          # duplicate
D.describe("b")
D.describe("c")
D.describe("d")          # over the limit
D.describe("b")          # duplicate on a full list
D.undescribe("zz")       # not there
D.describe("x\ny")       # over the limit as well
lib.varnis_testing_set_fault(b"refuse_reports", 2)
before = lib.varnis_testing_counter(b"report")
assert R.report_tensor([(1, "r1"), (2, "r2"), (3, "kept")]) is None
assert lib.varnis_testing_counter(b"report") - before == 3
lib.varnis_testing_set_fault(b"refuse_reports", -1)
assert D.describe_addr(4, "silent") is None  # a refused owner report is not logged
assert R.report_tensor([(5, "r5")]) is None
lib.varnis_testing_set_fault(b"refuse_reports", 0)
flush()
print(threading.get_native_id())
"""
    proc, run_dir, db = run_child(tmp_path, body)
    tid = proc.stdout.split()[-1]
    records = []
    for line in log_lines(run_dir):
        m = re.match(r"\S+ (\w+) pid=(\d+) tid=(\d+) (\S+?):(\d+) (.*)$", line)
        assert m, line
        records.append((m.group(1), m.group(3), m.group(4), int(m.group(5)), m.group(6)))
    assert records == [
        ("error", tid, "describe_trace.cpp", 52, "Cannot add duplicate tags a"),
        ("error", tid, "describe_trace.cpp", 56, "The current thread label exceeds 3"),
        ("error", tid, "describe_trace.cpp", 52, "Cannot add duplicate tags b"),
        ("error", tid, "describe_trace.cpp", 75, "Tag zz not found"),
        ("error", tid, "describe_trace.cpp", 56, "The current thread label exceeds 3"),
        ("error", tid, "report_tensor.cpp", 71, "Report optimizer step hook info failed."),
        ("error", tid, "report_tensor.cpp", 71, "Report optimizer step hook info failed."),
        ("error", tid, "report_tensor.cpp", 71, "Report optimizer step hook info failed."),
    ]
    assert [(r[0], r[1]) for r in addr_rows(db)] == [("TENSOR_NAME", "kept")]


def test_level_without_0_stores_no_address_rows(tmp_path):
    body = r"""
D.describe_addr(1, "x")
R.report_tensor([(2, "y")])
D.describe("t")
_tarvex.start()
flush()
"""
    _, run_dir, db = run_child(tmp_path, body, level="1")
    assert addr_rows(db) == []
    assert query(db, 'SELECT "Event", "Attr" FROM varnis_dump') == [("TRACE", "{owner:@t}")]
    assert not any("report_tensor.cpp" in l for l in log_lines(run_dir))


def test_report_tensor_survives_a_list_changed_while_converting(tmp_path):
    body = r"""
class Shrinks:
    def __index__(self):
        items.clear()  # drops the tuple being parsed and every later item
        return 5
class Grows:
    def __index__(self):
        items.append((99, "late"))
        return 6
items = [(Shrinks(), "first"), (1, "gone"), (2, "gone")]
before = lib.varnis_testing_counter(b"report")
assert R.report_tensor(items) is None and items == []
items = [(Grows(), "second"), (3, "third")]
assert R.report_tensor(items) is None and len(items) == 3
print(lib.varnis_testing_counter(b"report") - before)
flush()
"""
    proc, _, db = run_child(tmp_path, body)
    assert proc.stdout.split()[-1] == "3"
    assert [(r[1], r[6]) for r in addr_rows(db)] == [("first", "0x5"), ("second", "0x6"), ("third", "0x3")]


def test_error_mid_list_keeps_earlier_reports(tmp_path):
    body = r"""
try:
    R.report_tensor([(1, "ok"), [2, "list"], (3, "never")])
except TypeError as e:
    assert str(e) == "Each item must be a tuple of (int, str)", e
else:
    raise AssertionError("no error")
flush()
"""
    _, _, db = run_child(tmp_path, body)
    assert [(r[1], r[6]) for r in addr_rows(db)] == [("ok", "0x1")]


def test_call_stacks_in_attr(tmp_path):
    body = r"""
def inner():
    R.report_tensor([(0x40, "t")])  # INNER_LINE
def outer():
    inner()  # OUTER_LINE
outer()
flush()
"""
    code_lines = (CHILD_PRELUDE + "_tarvex.config(**{'call_stack': 'c:3,python:2'})\n" + body).splitlines()
    inner_line = next(i for i, l in enumerate(code_lines, 1) if "INNER_LINE" in l) + 1  # OUTPUT line first
    outer_line = next(i for i, l in enumerate(code_lines, 1) if "OUTER_LINE" in l) + 1
    _, _, db = run_child(tmp_path, body, call_stack="c:3,python:2")
    (row,) = addr_rows(db)
    attr = parse_attr(row[7])
    assert set(attr) == {"py_stack", "c_stack"}
    assert attr["py_stack"].split(";") == ["<string>:%d inner" % inner_line, "<string>:%d outer" % outer_line]
    frames = attr["c_stack"].split(";")
    assert len(frames) == 3
    # The innermost native frame outside the service is the module's report of the name.
    assert frames[0].startswith("Varnis::ReportTensorName(") and frames[0].endswith(")"), frames
    assert "_tarvex" in frames[0]
    assert "PyReportTensor_ReportTensor" in frames[1]
    assert all(re.search(r"\+0x[0-9a-f]+ \(|^0x[0-9a-f]+ \(", f) for f in frames), frames
