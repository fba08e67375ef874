import ast
import copy
import math
import os
import pickle
import random
import subprocess
import sys

import numpy as np
import pytest

import norvane_pelqa_utils.drift.batch.constraints.span_kit as span_kit
from norvane_pelqa_utils.drift.batch.constraints.span_kit import Range, merge_ranges

NAN = float("nan")


def triples(ranges):
    return [(r.min, r.max, r.count) for r in ranges]


def typed(value):
    """Value with its type, NaN equal to NaN."""
    return type(value).__name__, repr(value)


def typed_triples(ranges):
    return [tuple(typed(v) for v in (r.min, r.max, r.count)) for r in ranges]


def make(*specs):
    return [Range((lo, hi), count) for lo, hi, count in specs]


class Generic(Range):
    """Not exactly a Range: merge_ranges takes its object-by-object path."""


class RefRange:
    """The range algorithm written out in plain Python, as a reference."""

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


def reference_merge(ranges, buffer=0.1, discard=False, is_integer=False):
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


# ---------------------------------------------------------------- Range


@pytest.mark.parametrize("args, kwargs, expected", [
    (((1, 5), 3), {}, (1, 5, 3)),
    (([2.5, 7.0, 99], 0), {}, (2.5, 7.0, 0)),
    ((), {"bounds": (np.float64(1.5), np.int64(4)), "count": np.int64(2)}, (1.5, 4, 2)),
])
def test_range_keeps_bounds_and_count_unconverted(args, kwargs, expected):
    r = Range(*args, **kwargs)
    assert (r.min, r.max, r.count) == expected
    source = args[0] if args else kwargs["bounds"]
    assert type(r.min) is type(source[0]) and type(r.max) is type(source[1])
    assert list(vars(r)) == ["min", "max", "count"]


def test_range_with_one_bound_raises_index_error():
    with pytest.raises(IndexError):
        Range((1,), 2)


@pytest.mark.parametrize("value, threshold, expected", [
    (-1, 1, True), (11, 1, True), (11.5, 1, False), (-1.5, 1, False),
    (0, 0, True), (10, 0, True), (10.1, 0, False), (12, 2, True), (NAN, 1, False),
])
def test_has_is_inclusive_within_threshold(value, threshold, expected):
    assert Range((0, 10), 1).has(value, threshold) is expected


def test_has_defaults_to_threshold_one_and_stops_before_reading_max():
    class Unreadable:
        def __add__(self, other):
            raise AssertionError("max read")

    r = Range((0, Unreadable()), 1)
    assert r.has(value=-2) is False
    assert Range((0, 10), 1).has(11) is True and Range((0, 10), 1).has(-1) is True


def test_has_returns_the_comparison_value_itself():
    assert type(Range((np.float64(0), np.float64(1)), 1).has(np.float64(0.5))) is np.bool_


@pytest.mark.parametrize("a, b, threshold, expected", [
    ((0, 5), (5, 8), 0, True),      # touching
    ((0, 5), (6, 8), 0, False),
    ((0, 5), (6, 8), 1, True),      # gap equal to the threshold
    ((6, 8), (0, 5), 1, True),      # either side
    ((0, 5), (2, 3), 0, True),      # overlapping
    ((0, 10), (11, 20), None, True),
    ((0, 10), (12, 20), None, False),
    ((12, 20), (0, 10), None, False),
    ((0, 5), (NAN, 8), 0, True),    # comparisons with NaN are false
])
def test_is_close_to(a, b, threshold, expected):
    ra, rb = Range(a, 1), Range(b, 1)
    got = ra.is_close_to(rb) if threshold is None else ra.is_close_to(another_range=rb, threshold=threshold)
    assert got is expected


@pytest.mark.parametrize("own, other, expected", [
    (((0, 6), 2), ((5, 8), 3), (0, 8, 5)),
    (((5, 8), 3), ((0, 6), 2), (0, 8, 5)),
    (((0, 8), 1), ((2, 3), 1), (0, 8, 2)),
])
def test_merge_widens_and_adds_counts(own, other, expected):
    a, b = Range(*own), Range(*other)
    assert a.merge(another_range=b) is a
    assert (a.min, a.max, a.count) == expected
    assert (b.min, b.max, b.count) == (other[0][0], other[0][1], other[1])


def test_merge_keeps_own_bound_on_ties():
    a = Range((0, 5), 1)
    a.merge(Range((0.0, 5.0), 1))
    assert type(a.min) is int and type(a.max) is int


@pytest.mark.parametrize("bounds, count, expected", [
    ((1, 2.5), 3, {"min": (int, 1), "max": (float, 2.5), "count": (int, 3)}),
    ((np.int64(1), np.float64(2.5)), np.int64(7), {"min": (int, 1), "max": (float, 2.5), "count": (np.int64, 7)}),
    ((np.float32(0.5), np.int32(-3)), 0, {"min": (float, 0.5), "max": (int, -3), "count": (int, 0)}),
])
def test_to_json_converts_only_the_bounds(bounds, count, expected):
    doc = Range(bounds, count).to_json()
    assert list(doc) == ["min", "max", "count"]
    assert {k: (type(v), v) for k, v in doc.items()} == expected


def test_text_forms_are_the_json_dictionary():
    r = Range((np.int64(1), 2.5), 4)
    assert str(r) == repr(r) == "{'min': 1, 'max': 2.5, 'count': 4}"


def test_range_copies_and_pickles():
    r = Range((1, [2]), 3)
    r.extra = "kept"
    for other in (copy.deepcopy(r), pickle.loads(pickle.dumps(r))):
        assert type(other) is Range and vars(other) == vars(r)
    assert copy.deepcopy(r).max is not r.max


# ---------------------------------------------------------------- merge_ranges


@pytest.mark.parametrize("specs, kwargs, expected", [
    # one range survives discard; a zero count does not
    ([(0, 10, 4)], {"discard": True}, [(0, 10, 4)]),
    ([(0, 10, 0)], {"discard": True}, []),
    # equal global bounds: threshold 0
    ([(5, 5, 2), (5, 5, 3)], {}, [(5, 5, 5)]),
    ([(5, 5, 2), (5, 5, 3)], {"is_integer": True}, [(5, 5, 5)]),
    # touching and overlapping ranges merge even without a buffer
    ([(0, 5, 1), (5, 8, 1), (9, 10, 1)], {"buffer": 0}, [(0, 8, 2), (9, 10, 1)]),
    ([(3, 9, 1), (0, 5, 2)], {"buffer": 0.0}, [(0, 9, 3)]),
    # a gap exactly equal to the threshold merges; one just above does not
    ([(0, 4, 1), (5, 10, 1)], {"buffer": 0.1}, [(0, 10, 2)]),
    ([(0, 4, 1), (5.5, 10, 1)], {"buffer": 0.1}, [(0, 4, 1), (5.5, 10, 1)]),
    # chains grow through the merged maximum
    ([(4, 5, 1), (0, 1, 1), (2, 3, 1)], {"buffer": 0.2}, [(0, 5, 3)]),
    # integer thresholds are the ceiling of the floating-point product:
    # 0.1 * 29 is 2.9000000000000004 -> 3, 0.1 * 30 is exactly 3.0 -> 3,
    # 0.07 * 100 is 7.000000000000001 -> 8
    ([(0, 3, 1), (6, 29, 1)], {}, [(0, 3, 1), (6, 29, 1)]),
    ([(0, 3, 1), (6, 29, 1)], {"is_integer": True}, [(0, 29, 2)]),
    ([(0, 3, 1), (7, 30, 1)], {"is_integer": True}, [(0, 3, 1), (7, 30, 1)]),
    ([(0, 3, 1), (6, 30, 1)], {"is_integer": True}, [(0, 30, 2)]),
    ([(0, 10, 1), (18, 100, 1)], {"buffer": 0.07}, [(0, 10, 1), (18, 100, 1)]),
    ([(0, 10, 1), (18, 100, 1)], {"buffer": 0.07, "is_integer": True}, [(0, 100, 2)]),
    # negative values
    ([(-5, 0, 1), (-10, -6, 1)], {}, [(-10, 0, 2)]),
    # discard keeps counts strictly above 0.5 % of the total
    ([(0, 10, 995), (100, 110, 5)], {"discard": True}, [(0, 10, 995)]),
    ([(0, 10, 994), (100, 110, 6)], {"discard": True}, [(0, 10, 994), (100, 110, 6)]),
    ([(0, 10, 0), (100, 110, 0)], {"discard": True}, []),
    # NaN bounds: sorted() leaves [3, nan, 1] as it is, and NaN never compares true
    ([(3, 4, 1), (NAN, 5, 1), (1, 2, 1)], {}, [(3, 5, 2), (1, 2, 1)]),
    # a NaN first maximum makes the threshold NaN, so every range counts as close
    ([(0, NAN, 1), (50, 60, 1), (100, 100, 1)], {}, [(0, NAN, 3)]),
    # a NaN count makes the total NaN, and nothing passes discard
    ([(0, 1, NAN), (50, 60, 3)], {"discard": True}, []),
    ([(0, 1, NAN), (50, 60, 3)], {}, [(0, 1, NAN), (50, 60, 3)]),
    # counts whose sums pass 64 bits stay exact
    ([(0, 1, 2 ** 62), (1, 2, 2 ** 62), (2, 3, 2 ** 62), (50, 60, 1)], {"discard": True}, [(0, 3, 3 * 2 ** 62)]),
    ([(0, 1, 2 ** 63 - 1), (1, 2, 1), (2, 3, -2)], {}, [(0, 3, 2 ** 63 - 2)]),
])
def test_merge_ranges_cases(specs, kwargs, expected):
    got = merge_ranges(make(*specs), **kwargs)
    assert typed_triples(got) == typed_triples(make(*expected))
    assert typed_triples(got) == typed_triples(reference_merge([RefRange((a, b), c) for a, b, c in specs], **kwargs))


@pytest.mark.parametrize("kwargs", [{}, {"discard": True}, {"is_integer": True, "buffer": "never read"}])
def test_empty_input_is_returned_itself(kwargs):
    empty = []
    assert merge_ranges(empty, **kwargs) is empty


@pytest.mark.parametrize("first, second", [
    ((0, 5, 1), (0.0, 7, 2)), ((0.0, 7, 2), (0, 5, 1)),
    ((-0.0, 5, 1), (0.0, 7, 2)), ((0.0, 5, 1), (-0.0, 7, 2)),
])
def test_equal_minima_copy_the_first_in_input_order(first, second):
    got = merge_ranges(make(first, second))
    assert typed_triples(got) == typed_triples([Range((first[0], 7), 3)])


def test_ties_on_the_maximum_keep_the_earlier_bound():
    got = merge_ranges(make((0, 5, 1), (1, 5.0, 1), (2, np.float64(5), 1)))
    assert typed_triples(got) == typed_triples([Range((0, 5), 3)])


def test_caller_list_and_ranges_are_unchanged_and_results_are_new():
    ranges = make((10, 12, 1), (0, 5, 2), (4, 6, 3), (30, 31, 0))
    ranges[1].label = ["kept"]
    before = [(id(r), r.min, r.max, r.count) for r in ranges]
    got = merge_ranges(ranges, discard=True)
    assert [(id(r), r.min, r.max, r.count) for r in ranges] == before
    assert triples(got) == [(0, 6, 5), (10, 12, 1)]
    assert all(g is not r for g in got for r in ranges)
    assert got[0].label == ["kept"] and got[0].label is not ranges[1].label
    single = make((1, 2, 3))
    assert merge_ranges(single)[0] is not single[0]


def test_any_sized_collection_is_accepted():
    assert triples(merge_ranges(tuple(make((0, 1, 1), (1, 2, 1))))) == [(0, 2, 2)]


@pytest.mark.parametrize("ranges, error", [
    ((r for r in make((0, 1, 1))), TypeError),
    ([Range((0, 1), 1), object()], AttributeError),
    ([Range((0, 1), 1), Range(("a", "b"), 1)], TypeError),
])
def test_bad_input_raises(ranges, error):
    with pytest.raises(error):
        merge_ranges(ranges)


def random_number(rng, kind):
    if kind == "int":
        return rng.randint(-60, 60)
    if kind == "float":
        return rng.choice([rng.uniform(-60, 60), float(rng.randint(-60, 60)), 0.5 * rng.randint(-120, 120)])
    if kind == "np.int64":
        return np.int64(rng.randint(-60, 60))
    if kind == "np.float64":
        return np.float64(rng.randint(-120, 120) / 2)
    if kind == "np.float32":
        return np.float32(rng.randint(-120, 120) / 4)
    if kind == "big":
        return rng.choice([2 ** 60 + rng.randint(0, 3), -(2 ** 53) - 1, 2 ** 52])
    return NAN


def random_ranges(rng):
    kinds = rng.choice([["int"], ["float"], ["int", "float", "np.int64", "np.float64"],
                        ["int", "np.float32"], ["int", "big"], ["int", "float", "nan"]])
    out = []
    for _ in range(rng.randint(1, 25)):
        lo = random_number(rng, rng.choice(kinds))
        hi = lo + rng.choice([0, 0, 1, 2, 5, 9]) if rng.random() < 0.8 else random_number(rng, rng.choice(kinds))
        count = rng.choice([rng.randint(0, 50), np.int64(rng.randint(0, 50)), 0, 1])
        out.append((lo, hi, count))
    if rng.random() < 0.3:  # equal minima
        lo, hi, count = out[0]
        out.append((lo, hi + 1, count))
    return out


def outcome(merge, cls, specs, kwargs):
    """Typed result triples, or the error raised (a NaN threshold cannot be made an integer)."""
    try:
        got = merge([cls((a, b), c) for a, b, c in specs], **kwargs)
    except (ValueError, OverflowError) as error:
        return type(error)
    assert all(type(r) is cls for r in got)
    return typed_triples(got)


@pytest.mark.parametrize("seed", range(4))
def test_native_and_generic_paths_match_the_reference(seed):
    rng = random.Random(seed)
    for _ in range(250):
        specs = random_ranges(rng)
        rng.shuffle(specs)
        kwargs = {"buffer": rng.choice([0.1, 0, 0.05, 0.3, 1, np.float64(0.1)]),
                  "discard": rng.random() < 0.5, "is_integer": rng.random() < 0.4}
        expected = outcome(reference_merge, RefRange, specs, kwargs)
        assert outcome(merge_ranges, Range, specs, kwargs) == expected, (specs, kwargs)
        assert outcome(merge_ranges, Generic, specs, kwargs) == expected, (specs, kwargs)


def test_many_shuffled_ranges_match_the_reference():
    rng = random.Random(11)
    specs = []
    for _ in range(3000):
        lo = rng.choice([rng.uniform(-1e6, 1e6), rng.randint(-10 ** 9, 10 ** 9), rng.uniform(-1, 1) * 1e-300])
        specs.append((lo, lo + rng.choice([0, 1, 2.5, 1e3]), rng.randint(0, 9)))
    specs += specs[:300]  # equal minima
    rng.shuffle(specs)
    for kwargs in ({"buffer": 1e-4}, {"buffer": 1e-5, "discard": True}, {"buffer": 1e-6, "is_integer": True}):
        expected = typed_triples(reference_merge([RefRange((a, b), c) for a, b, c in specs], **kwargs))
        assert typed_triples(merge_ranges([Range((a, b), c) for a, b, c in specs], **kwargs)) == expected


def test_infinite_bounds_match_the_reference():
    specs = [(-math.inf, 0, 1), (1, math.inf, 2), (5, 6, 3)]
    for kwargs in ({}, {"discard": True}):
        expected = reference_merge([RefRange((a, b), c) for a, b, c in specs], **kwargs)
        assert typed_triples(merge_ranges(make(*specs), **kwargs)) == typed_triples(expected)


# ---------------------------------------------------------------- hostile ranges

HOSTILE = r'''
import norvane_pelqa_utils.drift.batch.constraints.span_kit as span_kit
from norvane_pelqa_utils.drift.batch.constraints.span_kit import Range, merge_ranges


def hostile(mutate):
    """A Range whose dictionary holds, ahead of "max", a key that compares with
    "max" by running mutate(range) once."""
    r = Range((float(len("ab")) + 0.5, 10.5), 3)  # a min float that only the range holds
    armed = []

    class Key:
        def __hash__(self):
            return hash("max")

        def __eq__(self, other):
            if armed:
                armed.clear()
                mutate(r)
            return False

    d = r.__dict__
    top = d.pop("max")
    d[Key()] = None
    d["max"] = top
    armed.append(True)
    return r


def new_min(r):
    r.min = float(len("abc")) * 2


def new_dict(r):
    r.__dict__ = {"min": 1.25, "max": 2.5, "count": 7}


for mutate in (new_min, new_dict):
    got = merge_ranges([Range((0.0, 1.0), 1), hostile(mutate), Range((20.0, 21.0), 2)], buffer=0.01)
    print(mutate.__name__, [(r.min, r.max, r.count) for r in got])
'''


def test_ranges_changed_while_they_are_read_do_not_crash(tmp_path):
    """A key's __eq__ frees the bound just read, or the dictionary being read."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-X", "dev", "-c", HOSTILE], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == ["new_min", "new_dict"]
    for line in lines:
        groups = ast.literal_eval(line.split(" ", 1)[1])
        assert len(groups) == 3 and groups[0] == (0.0, 1.0, 1) and groups[2] == (20.0, 21.0, 2)


def test_object_by_object_path_reads_and_computes_in_the_interpreters_order():
    """Every attribute read, sum and comparison of the generic path, in order, as the literal algorithm makes them."""
    log = []

    class N(float):
        def _op(name, fn):
            def op(self, other):
                log.append((name, float(self), float(other)))
                result = fn(float(self), float(other))
                return N(result) if isinstance(result, float) else result
            return op

        __add__ = _op("add", float.__add__)
        __sub__ = _op("sub", float.__sub__)
        __rmul__ = _op("rmul", float.__rmul__)
        __lt__ = _op("lt", float.__lt__)
        __gt__ = _op("gt", float.__gt__)

    def logged(cls):
        class Logged(cls):
            def __getattribute__(self, name):
                value = object.__getattribute__(self, name)
                if name in ("min", "max", "count"):
                    log.append(("get", name, float(value)))
                return value
        return Logged

    class ReadOnce(RefRange):
        """Range.merge reads each bound of the other range once."""

        def merge(self, another_range):
            lo = another_range.min
            if lo < self.min:
                self.min = lo
            hi = another_range.max
            if hi > self.max:
                self.max = hi
            self.count = self.count + another_range.count
            return self

    specs = [(N(4), N(5), N(1)), (N(0), N(1), N(2)), (N(1.5), N(2), N(3)), (N(9), N(10), N(0)), (N(2.5), N(3), N(4))]
    runs = []
    for cls, merge in ((logged(Range), merge_ranges), (logged(ReadOnce), reference_merge)):
        log.clear()
        got = merge([cls((lo, hi), c) for lo, hi, c in specs], buffer=0.05, discard=True)
        runs.append(([(float(r.min), float(r.max), r.count) for r in got], list(log)))
    assert runs[0] == runs[1]
    assert any(entry[0] == "add" for entry in runs[0][1])


# ---------------------------------------------------------------- what plain-looking input runs
# Each maker(monkeypatch, log) returns (ranges, kwargs): plain Range objects and
# numbers, except for one thing the algorithm reaches (an instance or class
# attribute, a bound's or an argument's operation) that runs code or changes
# the ranges while they are merged. merge_ranges must run and see all of it as
# the algorithm does.

class Closed(Range):
    def is_close_to(self, another_range, threshold=1):
        return False


def instance_is_close_to(monkeypatch, log):
    ranges = make((0.0, 1.0, 1), (1.5, 2.0, 1), (10.0, 11.0, 1))
    for r in ranges:
        r.is_close_to = lambda other, threshold, r=r: log.append(("close", r.min)) or False
    return ranges, {}


def instance_merge(monkeypatch, log):
    ranges = make((0.0, 1.0, 1), (1.5, 2.0, 1), (10.0, 11.0, 1))
    ranges[0].merge = lambda other: log.append(("merge", other.min))
    return ranges, {}


def instance_deepcopy(monkeypatch, log):
    ranges = make((1.5, 2.0, 1), (0.0, 1.0, 1), (10.0, 11.0, 1))
    ranges[1].__deepcopy__ = lambda memo: Closed((0.0, 1.0), 1)
    return ranges, {}


def class_deepcopy(monkeypatch, log):
    monkeypatch.setattr(Range, "__deepcopy__", lambda self, memo: Closed((self.min, self.max), self.count),
                        raising=False)
    return make((0.0, 1.0, 1), (1.5, 2.0, 1), (10.0, 11.0, 1)), {}


def class_property(monkeypatch, log):
    def stored(self):
        log.append("max read")
        return self.__dict__["max"] * 10

    monkeypatch.setattr(Range, "max", property(stored, lambda self, v: self.__dict__.__setitem__("max", v)),
                        raising=False)
    return make((0.0, 1.0, 1), (1.5, 2.0, 1), (10.0, 11.0, 1)), {}


def class_getattribute(monkeypatch, log):
    def read(self, name):
        value = object.__getattribute__(self, name)
        return 1.0 if name == "min" and value == 3.0 else value

    monkeypatch.setattr(Range, "__getattribute__", read, raising=False)
    return make((0.0, 1.0, 1), (1.5, 2.0, 1), (3.0, 4.0, 1)), {}


DEEPCOPY = copy.deepcopy


def module_deepcopy(monkeypatch, log):
    def spy(x, memo=None):
        if isinstance(x, Range):
            log.append(("copy", x.min))
            ranges[1].min = 30.0  # moves a range not yet merged
        return DEEPCOPY(x, memo)

    monkeypatch.setattr(copy, "deepcopy", spy)  # the reference's
    monkeypatch.setattr(span_kit, "deepcopy", spy)
    ranges = make((0.0, 1.0, 1), (1.5, 2.0, 1), (10.0, 11.0, 1))
    return ranges, {}


def count_add(monkeypatch, log):
    class Moving(int):
        def __add__(self, other):
            ranges[2].min, ranges[2].max = 50.0, 51.0
            return int(self) + other

    ranges = make((0.0, 1.0, Moving(1)), (1.5, 2.0, 1), (2.5, 4.0, 1))
    return ranges, {"buffer": 0.2}


def moved_by_argument(keyword, hook, value):
    """An argument whose `hook` (its product or its truth value) moves the second range away."""

    def maker(monkeypatch, log):
        def moving(self, *args):
            ranges[1].min = 20.0
            return value(*args)

        ranges = make((0.0, 1.0, 1), (1.5, 2.0, 1), (30.0, 40.0, 1))
        return ranges, {keyword: type("Moving", (), {hook: moving})()}

    maker.__name__ = f"{keyword}_{hook.strip('_')}"
    return maker


def discard_bool(monkeypatch, log):
    class Counting:
        def __bool__(self):
            ranges[1].count = 1000
            return True

    ranges = make((0.0, 1.0, 1), (10.5, 12.0, 1), (30.0, 40.0, 1))
    return ranges, {"discard": Counting()}


def min_read_in_the_sort(monkeypatch, log):
    """A min that adds a range to the list while sorted() reads the keys of the items it has taken."""
    reads = []

    class Growing(Generic):
        @property
        def min(self):
            reads.append(1)
            if len(reads) == 3:
                ranges.append(Growing((2.0, 3.0), 1))
            return self.__dict__["lo"]

        @min.setter
        def min(self, value):
            self.__dict__["lo"] = value

    ranges = [Growing((0.0, 1.0), 1), Growing((5.0, 6.0), 1)]
    return ranges, {}


def count_limit(monkeypatch, log):
    """Counts whose product with the share is made once for each merged range."""

    class Count:
        def __init__(self, value):
            self.value = value

        def __add__(self, other):
            return Count(self.value + (other.value if isinstance(other, Count) else other))

        __radd__ = __add__

        def __rmul__(self, other):
            log.append("limit")
            return other * self.value

        def __gt__(self, other):
            return self.value > other

        def __repr__(self):
            return f"Count({self.value})"

    return make((0.0, 1.0, Count(5)), (50.0, 60.0, Count(5)), (100.0, 101.0, Count(5))), {"discard": True}


@pytest.mark.parametrize("maker", [
    instance_is_close_to, instance_merge, instance_deepcopy, class_deepcopy, class_property, class_getattribute,
    module_deepcopy, count_add, moved_by_argument("buffer", "__mul__", lambda other: 0.1 * other),
    moved_by_argument("is_integer", "__bool__", lambda: False), discard_bool, min_read_in_the_sort, count_limit,
], ids=lambda maker: maker.__name__)
def test_merge_ranges_runs_what_the_algorithm_runs(monkeypatch, maker):
    runs = []
    for merge in (merge_ranges, reference_merge):
        log = []
        ranges, kwargs = maker(monkeypatch, log)
        got = merge(ranges, **kwargs)
        runs.append(([(type(r).__name__,) + tuple(typed(v) for v in (r.min, r.max, r.count)) for r in got], log))
    assert runs[0] == runs[1]
