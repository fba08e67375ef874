"""Small helpers shared by the benchmark scripts."""
import json
import numbers
import re
import time
import tracemalloc

# A target: a comparison operator and a number, held by the row's ratio.
TARGET = re.compile(r"^(>=|<=|>|<) (\d+(?:\.\d+)?)$")
HOLDS = {">=": lambda r, t: r >= t, "<=": lambda r, t: r <= t, ">": lambda r, t: r > t, "<": lambda r, t: r < t}


def timed(fn, repeat=3):
    """Best wall time of `repeat` runs, and the last result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def interleaved(ours, reference, rounds):
    """Best wall times of two forms run in turn, so that load on the machine falls on both alike,
    and their last results: (t_ours, t_reference, r_ours, r_reference)."""
    t_ours = t_ref = float("inf")
    for _ in range(rounds):
        t, r_ours = timed(ours, repeat=1)
        t_ours = min(t_ours, t)
        t, r_ref = timed(reference, repeat=1)
        t_ref = min(t_ref, t)
    return t_ours, t_ref, r_ours, r_ref


def peak_memory(fn):
    """Peak traced allocation (bytes) of one run; NumPy allocations are traced."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def holds(row):
    """Whether a row's ratio meets its target."""
    op, value = TARGET.match(row["target"]).groups()
    return HOLDS[op](row["ratio"], float(value))


def report(rows):
    """Last line of a benchmark: rows for the summary table of bench/run_all.py.

    Each row is {"benchmark", "ours", "reference", "ratio", "target"}: the ratio a
    real number, the target a text such as ">= 5" (operator, space, number) that
    the ratio must meet. A malformed row raises, so the script fails."""
    out = []
    for row in rows:
        ratio, target = row.get("ratio"), row.get("target")
        if not isinstance(ratio, numbers.Real) or isinstance(ratio, bool):
            raise TypeError(f"ratio of {row.get('benchmark')!r} is not a number: {ratio!r}")
        if not isinstance(target, str) or not TARGET.match(target):
            raise ValueError(f"target of {row.get('benchmark')!r} is not an operator and a number: {target!r}")
        out.append({**row, "ratio": float(ratio)})
    print("BENCH " + json.dumps(out))
