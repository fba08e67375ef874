"""merge_ranges against the same algorithm written in plain Python.

100,000 shuffled histogram buckets of width 1 (float bounds, integer counts)
in 150 runs of adjacent buckets far apart, a few runs nearly empty, merged
with discard=True: about 150 merged ranges, a few of them discarded.
The reference is the literal algorithm: a Python Range class with
is_close_to/merge methods, sorted() with a key, deepcopy of each new group.
The second row merges the same buckets as instances of a subclass of Range,
which take merge_ranges' object-by-object path: it must not be slower than
the reference.
"""
import copy
import random

import numpy as np

from common import interleaved, report, timed
from norvane_pelqa_utils.drift.batch.constraints.span_kit import Range, merge_ranges

N, GROUPS, GAP, BUFFER = 100_000, 150, 2_000, 0.001


class PyRange:
    def __init__(self, bounds, count):
        self.min, self.max, self.count = bounds[0], bounds[1], count

    def is_close_to(self, another_range, threshold=1):
        if self.min > another_range.max + threshold:
            return False
        if self.max + threshold < another_range.min:
            return False
        return True

    def merge(self, another_range):
        if another_range.min < self.min:
            self.min = another_range.min
        if another_range.max > self.max:
            self.max = another_range.max
        self.count = self.count + another_range.count
        return self


def py_merge_ranges(ranges, buffer=0.1, discard=False, is_integer=False):
    if len(ranges) == 0:
        return ranges
    global_min = min(r.min for r in ranges)
    global_max = max(r.max for r in ranges)
    threshold = buffer * (global_max - global_min)
    if is_integer:
        threshold = int(np.ceil(threshold))
    result = []
    for interval in sorted(ranges, key=lambda r: r.min):
        if not result or not result[-1].is_close_to(interval, threshold):
            result.append(copy.deepcopy(interval))
        else:
            result[-1].merge(interval)
    if not discard:
        return result
    global_count = sum(r.count for r in ranges)
    return [r for r in result if r.count > 0.005 * global_count]


rng = random.Random(7)
specs = []
per_group = N // GROUPS
start = 0.0
for g in range(GROUPS):
    size = per_group + (N - per_group * GROUPS if g == GROUPS - 1 else 0)
    sparse = g % 37 == 5  # nearly empty runs fall under the discard limit
    for k in range(size):
        lo = start + k
        specs.append((lo, lo + 1.0, 0 if sparse else rng.randint(1, 400)))
    start += size + GAP
rng.shuffle(specs)


class SubRange(Range):
    """Not exactly a Range: merge_ranges takes its object-by-object path."""


ours_in = [Range((lo, hi), c) for lo, hi, c in specs]
sub_in = [SubRange((lo, hi), c) for lo, hi, c in specs]
ref_in = [PyRange((lo, hi), c) for lo, hi, c in specs]


def reference():
    return py_merge_ranges(ref_in, buffer=BUFFER, discard=True)


t_ours, got = timed(lambda: merge_ranges(ours_in, buffer=BUFFER, discard=True), repeat=5)
t_ref, want = timed(reference, repeat=3)
# in turn with the reference, so that load on the machine falls on both alike
t_sub, t_ref2, got_sub, _ = interleaved(lambda: merge_ranges(sub_in, buffer=BUFFER, discard=True), reference, 4)
triples = [(r.min, r.max, r.count) for r in want]
assert [(r.min, r.max, r.count) for r in got] == triples
assert [(r.min, r.max, r.count) for r in got_sub] == triples and all(type(r) is SubRange for r in got_sub)

print(f"{'buckets':>12} {N:,}  (merged ranges kept: {len(got)})")
print(f"{'form':<36}{'seconds':>12}{'reference / form':>18}")
print(f"{'merge_ranges':<36}{t_ours:>12.5f}{t_ref / t_ours:>18.1f}")
print(f"{'merge_ranges, Range subclass':<36}{t_sub:>12.5f}{t_ref2 / t_sub:>18.2f}")
print(f"{'plain Python algorithm':<36}{t_ref:>12.5f}{1.0:>18.1f}")

report([
    {"benchmark": "merge_ranges vs plain Python (100k buckets)", "ours": f"{t_ours:.5f}s",
     "reference": f"{t_ref:.5f}s", "ratio": t_ref / t_ours, "target": ">= 5"},
    {"benchmark": "merge_ranges, object-by-object path vs plain Python (100k buckets)", "ours": f"{t_sub:.5f}s",
     "reference": f"{t_ref2:.5f}s", "ratio": t_ref2 / t_sub, "target": ">= 1"},
])
