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
