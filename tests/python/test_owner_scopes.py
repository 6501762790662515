"""Owner scopes: the SCOPE rows that owner tags leave in varnis_dump while tracing, read back from
the run's tarvex.db."""

import json
import urllib.parse

import pytest

from conftest import parse_attr, query
from test_describer import run_child


def scope_rows(db):
    return query(
        db,
        'SELECT "Event Type", "Name", "Thread Id", "Device Id", "Ptr", "Attr", "Timestamp(ns)", "Process Id" '
        "FROM varnis_dump WHERE \"Event\" = 'SCOPE' ORDER BY \"ID\"",
    )


# how conftest.parse_attr reads the percent-encoded bytes of a lone surrogate
SURROGATE = urllib.parse.unquote("%ED%A0%80")

# (body run after tracing started, the settings, the SCOPE rows expected as (type, name, owner after)).
# Only a change of the thread's tags makes a row: a duplicate, a fourth tag and an erase of a tag the
# thread does not hold make none.
CASES = {
    "nested": (
        'D.describe("a"); D.describe("b"); D.undescribe("b"); D.undescribe("a")',
        {},
        [("ENTER", "a", "@a"), ("ENTER", "b", "@a@b"), ("EXIT", "b", "@a"), ("EXIT", "a", None)],
    ),
    "refusals": (
        'D.undescribe("early"); D.describe("a"); D.describe("a"); D.describe("b"); D.describe("c"); '
        'D.describe("d"); D.undescribe("zz"); D.undescribe("d"); D.undescribe("b")',
        {},
        [
            ("EXIT", "early", None),
            ("ENTER", "a", "@a"),
            ("ENTER", "b", "@a@b"),
            ("ENTER", "c", "@a@b@c"),
            ("EXIT", "b", "@a@c"),
        ],
    ),
    "out of order": (
        'D.describe("a"); D.describe("b"); D.undescribe("a"); D.describe("a"); D.undescribe("b")',
        {},
        [
            ("ENTER", "a", "@a"),
            ("ENTER", "b", "@a@b"),
            ("EXIT", "a", "@b"),
            ("ENTER", "a", "@b@a"),
            ("EXIT", "b", "@a"),
        ],
    ),
    "sanitised and awkward": (
        'D.describe("x\\ny"); D.describe("job,1}:%"); D.undescribe("x\\ny")',
        {},
        [("ENTER", "x\\ny", "@x\\ny"), ("ENTER", "job,1}:%", "@x\\ny@job,1}:%"), ("EXIT", "x\\ny", "@job,1}:%")],
    ),
    # a lone surrogate's bytes are not UTF-8: the Name column says them as escapes, Attr percent-encodes them
    "not UTF-8": (
        'D.describe("\\ud800"); D.undescribe("\\ud800")',
        {},
        [("ENTER", "\\xed\\xa0\\x80", "@" + SURROGATE), ("EXIT", "\\xed\\xa0\\x80", None)],
    ),
    # held from before tracing started: its exit is a row, its entry is not
    "entered before tracing": ('D.undescribe("early")', {}, [("EXIT", "early", None)]),
    "while stopped": ('_tarvex.stop(); D.describe("late"); D.undescribe("late"); _tarvex.start()', {}, []),
    "level without 0": ('D.describe("a"); D.undescribe("a")', {"level": "1,2"}, []),
}


@pytest.mark.parametrize("body, settings, expected", list(CASES.values()), ids=list(CASES))
def test_rows_follow_changes_of_the_threads_tags(tmp_path, body, settings, expected):
    code = r"""
D.describe("early")
t0 = time.time_ns()
_tarvex.start()
%s
_tarvex.stop()
t1 = time.time_ns()
flush()
print(json.dumps([os.getpid(), threading.get_native_id(), t0, t1]))
""" % body
    proc, _, db = run_child(tmp_path, code, **settings)
    pid, tid, t0, t1 = json.loads(proc.stdout.splitlines()[-1])
    rows = scope_rows(db)
    # The thread holds "early" throughout unless the case takes it off itself.
    if "early" not in body:
        expected = [(kind, name, "@early" + (owner or "")) for kind, name, owner in expected]
    assert [(r[0], r[1], parse_attr(r[5]).get("owner")) for r in rows] == expected
    stamps = [r[6] for r in rows]
    assert stamps == sorted(stamps) and all(t0 <= s <= t1 for s in stamps)
    for r in rows:
        assert (r[2], r[3], r[4], r[7]) == (tid, "", "", pid)


def test_threads_record_their_own_scopes(tmp_path):
    code = r"""
N, ROUNDS = 4, 3
go = threading.Barrier(N)
tids = {}
def work(i):
    tids[i] = threading.get_native_id()
    go.wait()  # the threads change their tags at the same time
    for _ in range(ROUNDS):
        D.describe("worker%d" % i)
        D.describe("inner")  # the same tag on every thread: each thread holds its own
        D.undescribe("inner")
        D.undescribe("worker%d" % (i + 1))  # another thread's tag: no row
        D.undescribe("worker%d" % i)
_tarvex.start()
threads = [threading.Thread(target=work, args=(i,)) for i in range(N)]
for t in threads:
    t.start()
for t in threads:
    t.join()
_tarvex.stop()
flush()
print(json.dumps(tids))
"""
    proc, _, db = run_child(tmp_path, code)
    tids = {int(k): v for k, v in json.loads(proc.stdout.splitlines()[-1]).items()}
    assert len(set(tids.values())) == 4
    rows = scope_rows(db)
    for i, tid in tids.items():
        mine = [(r[0], r[1], parse_attr(r[5]).get("owner")) for r in rows if r[2] == tid]
        me = "worker%d" % i
        one_round = [
            ("ENTER", me, "@" + me),
            ("ENTER", "inner", "@%s@inner" % me),
            ("EXIT", "inner", "@" + me),
            ("EXIT", me, None),
        ]
        assert mine == one_round * 3
    assert len(rows) == 4 * 3 * 4
