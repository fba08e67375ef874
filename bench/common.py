"""Small helpers shared by the benchmark scripts."""
import json
import time
import tracemalloc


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


def report(rows):
    """Last line of a benchmark: rows for the summary table of bench/run_all.py."""
    print("BENCH " + json.dumps(rows))
