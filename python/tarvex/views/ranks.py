"""The processes of a job side by side: per rank (per process when no rank was recorded) its time
and peak memory, the time per function across ranks, and the rank that differs most: the straggler
(the most work of its own above the other ranks', or without call times the longest from its first
call to its last) and the memory outlier (the peak furthest from the median), each with a one-line
reason.

It works from what the per-run views computed (tarvex.views.summary, tarvex.views.memory), so the
numbers are the same as theirs.
"""

from __future__ import annotations

import statistics
from typing import Any, Dict, List, Optional, Sequence

from tarvex.render.units import fmt_bytes, fmt_duration
from tarvex.views.process import rank_label

__all__ = ["Rank", "across_ranks", "straggler", "memory_outlier"]


class Rank:
    """One process of the job: who it is and what the views found for it."""

    def __init__(self, run: str, pid: int, identity: Dict[str, Any]) -> None:
        self.run = run
        self.pid = pid
        # A run folder's identity is its own process's; another process in it is known by its pid.
        own = identity.get("Process Id") in (None, pid)
        self.identity = dict(identity, **{"Process Id": pid}) if own else {"Process Id": pid}
        self.calls = 0
        self.time_ns: Optional[int] = None  # first call's start to last call's end
        self.peak_bytes: Optional[int] = None
        self.functions: Dict[str, Dict[str, int]] = {}  # per function: calls, total_ns, self_ns
        self.label = ""

    def order(self) -> Any:
        rank = self.identity.get("Rank")
        return (rank is None, rank if rank is not None else 0, self.identity.get("Host") or "", self.pid, self.run)


# How far above the median a rank must be to be called the straggler: differences below it are
# the noise of ranks doing the same work.
STRAGGLER_MARGIN = 0.05


def straggler(ranks: Sequence[Rank]) -> Optional[Dict[str, str]]:
    """The rank that holds the others up, when it stands out by more than STRAGGLER_MARGIN of the
    median rank's time.

    With the calls' self times known: the rank with the most self time above each function's
    median across ranks. Ranks that wait for each other (collectives, barriers) end together, so
    their times from first call to last agree; but the waiting is done by most of them, so only
    the work that the straggler alone did stands above the medians. Otherwise: the rank that took
    the longest from its first call to its last."""
    timed = [r for r in ranks if r.time_ns is not None]
    if len(timed) < 2:
        return None
    median_time = float(statistics.median(r.time_ns for r in timed))  # type: ignore[misc]
    medians = _function_medians(timed)
    if medians:
        excess = {id(r): _excess(r, medians) for r in timed}
        slow = max(timed, key=lambda r: (excess[id(r)], -timed.index(r)))
        if excess[id(slow)] <= STRAGGLER_MARGIN * median_time:
            return None
        name, own = max(
            ((n, v["self_ns"]) for n, v in slow.functions.items()),
            key=lambda item: (item[1] - medians.get(item[0], 0), item[0] or ""),
        )
        reason = (
            "%s did %s more work of its own than the median rank, most in %s (self %s against a "
            "median of %s); %s from its first call to its last, %.2fx the median of %d ranks (%s)"
            % (
                slow.label,
                fmt_duration(int(excess[id(slow)])),
                name,
                fmt_duration(own),
                fmt_duration(int(medians.get(name, 0))),
                fmt_duration(slow.time_ns),  # type: ignore[arg-type]
                slow.time_ns / median_time if median_time else float("inf"),  # type: ignore[operator]
                len(timed),
                fmt_duration(int(median_time)),
            )
        )
        return {"label": slow.label, "run": slow.run, "reason": reason}
    slow = max(timed, key=lambda r: (r.time_ns, -timed.index(r)))
    if slow.time_ns - median_time <= STRAGGLER_MARGIN * median_time:  # type: ignore[operator]
        return None
    reason = "%s is the slowest: %s from its first call to its last, %.2fx the median of %d ranks (%s)" % (
        slow.label,
        fmt_duration(slow.time_ns),  # type: ignore[arg-type]
        slow.time_ns / median_time if median_time else float("inf"),  # type: ignore[operator]
        len(timed),
        fmt_duration(int(median_time)),
    )
    return {"label": slow.label, "run": slow.run, "reason": reason}


def _function_medians(ranks: Sequence[Rank]) -> Dict[Optional[str], float]:
    """Per function that any rank called, the median of its self time across the ranks (0 where a
    rank never called it)."""
    names = {name for r in ranks for name in r.functions}
    return {n: float(statistics.median(r.functions.get(n, {}).get("self_ns", 0) for r in ranks)) for n in names}


def _excess(rank: Rank, medians: Dict[Optional[str], float]) -> float:
    """The rank's self time above each function's median, added up."""
    return sum(max(0.0, v["self_ns"] - medians[n]) for n, v in rank.functions.items())


def memory_outlier(ranks: Sequence[Rank]) -> Optional[Dict[str, str]]:
    """The rank whose peak of live bytes is furthest from the median peak (none when all agree)."""
    measured = [r for r in ranks if r.peak_bytes is not None]
    if len(measured) < 2:
        return None
    median = float(statistics.median(r.peak_bytes for r in measured))  # type: ignore[misc]
    far = max(measured, key=lambda r: (abs(r.peak_bytes - median), -measured.index(r)))  # type: ignore[operator]
    gap = far.peak_bytes - median  # type: ignore[operator]
    if gap == 0:
        return None
    reason = "%s's peak is %s, %s %s the median of %d ranks (%s%s)" % (
        far.label,
        fmt_bytes(far.peak_bytes),  # type: ignore[arg-type]
        fmt_bytes(int(abs(gap))),
        "above" if gap > 0 else "below",
        len(measured),
        fmt_bytes(int(median)),
        ", %.2fx" % (far.peak_bytes / median) if median else "",  # type: ignore[operator]
    )
    return {"label": far.label, "run": far.run, "reason": reason}


def _labelled(ranks: List[Rank]) -> List[Rank]:
    ranks.sort(key=Rank.order)
    hosts = len({r.identity.get("Host") for r in ranks if r.identity.get("Host")})
    for r in ranks:
        r.label = rank_label(r.identity, hosts)
    # The same label twice (a rank restarted, or two jobs in one folder): the pid tells them apart.
    seen: Dict[str, int] = {}
    for r in ranks:
        seen[r.label] = seen.get(r.label, 0) + 1
    for r in ranks:
        if seen[r.label] > 1 and not r.label.startswith("pid "):
            r.label = "%s (pid %d)" % (r.label, r.pid)
    return ranks


def across_ranks(ranks: List[Rank], top: int) -> Dict[str, Any]:
    """The side-by-side view as plain data: ranks in rank order, the ``top`` functions by their
    largest total time on any rank with the total on each, the processes without a rank when
    others have one, the straggler and the memory outlier."""
    ranks = _labelled(ranks)
    # Where ranks were recorded, the processes without one (the launcher, a data loader's worker)
    # are not what the ranks are compared with: they are listed apart.
    ranked = any(r.identity.get("Rank") is not None for r in ranks)
    others = [r for r in ranks if r.identity.get("Rank") is None] if ranked else []
    ranks = [r for r in ranks if r not in others]
    names = {name for r in ranks for name in r.functions}
    largest = {n: max(r.functions.get(n, {}).get("total_ns", 0) for r in ranks) for n in names}
    chosen = sorted(names, key=lambda n: (-largest[n], n or ""))[:top]
    return {
        "ranks": [
            {
                "label": r.label,
                "run": r.run,
                "pid": r.pid,
                "rank": r.identity.get("Rank"),
                "host": r.identity.get("Host"),
                "world_size": r.identity.get("World Size"),
                "calls": r.calls,
                "time_ns": r.time_ns,
                "peak_bytes": r.peak_bytes,
            }
            for r in ranks
        ],
        "functions": [
            {"function": n, "total_ns": [r.functions.get(n, {}).get("total_ns", 0) for r in ranks]} for n in chosen
        ],
        "others": [{"label": r.label, "run": r.run, "pid": r.pid} for r in others],
        "straggler": straggler(ranks),
        "memory_outlier": memory_outlier(ranks),
    }
