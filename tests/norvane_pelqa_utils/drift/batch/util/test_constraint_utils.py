import inspect
import json
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.util import constraint_utils
from norvane_pelqa_utils.drift.batch.util.constants import ConstraintKind
from norvane_pelqa_utils.drift.batch.util.constraint_utils import (
    check_user_override,
    get_limits_with_buffer,
    get_max_bins_for_column,
    get_primitive_value,
    get_processed_key,
    get_tail_thresholds,
)

# ---------------------------------------------------------------- tail thresholds


@pytest.mark.parametrize(
    "threshold, names",
    [(0.01, ["1%", "99%"]), (0.05, ["5%", "95%"]), (0.07, ["7%", "93%"]), (0.025, ["2.5%", "97.5%"]),
     (0.001, ["0.1%", "99.9%"]), (0, ["0%", "100%"]), (0.1, ["10%", "90%"])],
)
def test_tail_thresholds_name_the_two_percentiles(threshold, names):
    assert get_tail_thresholds(threshold) == names
    assert get_tail_thresholds(float(threshold)) == get_tail_thresholds(threshold)


def test_tail_threshold_names_are_spark_summary_labels(spark):
    frame = spark.createDataFrame([(float(i),) for i in range(1, 201)], ["x"])
    names = get_tail_thresholds(0.025)
    rows = {r["summary"]: float(r["x"]) for r in frame.summary(*names).collect()}
    assert list(rows) == names
    assert rows["2.5%"] == pytest.approx(5.0, abs=1) and rows["97.5%"] == pytest.approx(195.0, abs=1)


@pytest.mark.parametrize("bad", [None, "0.01", [0.01]])
def test_tail_threshold_must_be_a_number(bad):
    with pytest.raises(TypeError):
        get_tail_thresholds(bad)


# ---------------------------------------------------------------- limits with buffer


@pytest.mark.parametrize(
    "lo, hi, expected",
    [(0, 30, (-1.5, 31.5)), (10.0, 20.0, (9.5, 20.5)), (5, 5, (5, 5)), (np.int64(0), np.int64(100), (-5.0, 105.0)),
     (-4.0, 4.0, (-4.4, 4.4))],
)
def test_limits_widen_by_a_twentieth_of_the_width(lo, hi, expected):
    got = get_limits_with_buffer(lo, hi)
    assert type(got) is tuple and got == pytest.approx(expected)


def test_limits_read_the_buffer_constant_at_call_time(monkeypatch):
    monkeypatch.setattr(constraint_utils, "RANGE_BUFFER_CONSTANT", 0.5)
    assert get_limits_with_buffer(0, 10) == (-5.0, 15.0)


def test_limits_of_a_non_number_fail_clearly():
    with pytest.raises(TypeError):
        get_limits_with_buffer("a", "b")


# ---------------------------------------------------------------- processed keys


@pytest.mark.parametrize(
    "column",
    [pd.Series(["a", "B b", ""]), pd.Series([1, -20, 300]), pd.Series([1.5, 2.0, 1e20]),
     pd.Series([True, False]), pd.Series(np.array([0.1, 2.5], dtype=np.float32)),
     pd.Series(np.array([7, 9], dtype=np.uint8))],
)
def test_processed_key_is_the_text_pandas_gives(column):
    # each value as a NumPy scalar (as collected) and as a plain value (as read from a dictionary)
    texts = column.astype(str).tolist()
    assert [get_processed_key(v) for v in column.to_numpy()] == texts
    if column.dtype != np.float32:
        assert [get_processed_key(v) for v in column.tolist()] == texts
    assert all(type(get_processed_key(v)) is str for v in column.to_numpy())


# ---------------------------------------------------------------- primitive values


@pytest.mark.parametrize(
    "value, expected, kind",
    [(np.int64(5), 5, int), (np.float64(2.5), 2.5, float), (np.uint8(7), 7, int), (np.float32(0.5), 0.5, float),
     (np.int32(-3), -3, int), (np.bool_(True), True, bool)],
)
def test_primitive_value_of_numpy_scalars(value, expected, kind):
    got = get_primitive_value(value)
    assert got == expected and type(got) is kind
    json.dumps(got)


@pytest.mark.parametrize("value", [5, 2.5, 10**30, True])
def test_primitive_value_returns_plain_numbers_themselves(value):
    assert get_primitive_value(value) is value


def test_primitive_value_errors():
    with pytest.raises(AttributeError):
        get_primitive_value("1")
    with pytest.raises(ValueError):
        get_primitive_value(np.array([1, 2]))
    assert [p.kind for p in inspect.signature(get_primitive_value).parameters.values()] == [
        inspect.Parameter.POSITIONAL_ONLY]


# ---------------------------------------------------------------- bin limits

COUNTS = {"a": 1000, "b": 250, "c": np.int64(99)}


@pytest.mark.parametrize(
    "name, modifier, expected",
    [("a", 0.01, 10), ("b", 0.01, 2), ("c", 0.01, 0), ("a", 0.5, 500), ("a", 1, 1000),
     ("a", {"a": 0.1}, 100), ("b", {"a": 0.1}, 2), ("b", OrderedDict(b=0.2), 50), ("a", {"a": 2}, 2000)],
)
def test_max_bins_for_column(name, modifier, expected):
    got = get_max_bins_for_column(name, COUNTS, modifier)
    assert got == expected and type(got) is int


def test_max_bins_for_an_unknown_column_fails():
    with pytest.raises(KeyError):
        get_max_bins_for_column("z", COUNTS, 0.01)


# ---------------------------------------------------------------- user overrides


def single(features, **flags):
    return {"constraint_type": "single", "features": features, **flags}


def double(features, **flags):
    return {"constraint_type": "double", "features": features, **flags}


SINGLE, TWO = ConstraintKind.SINGLE_COLUMN.value, ConstraintKind.TWO_COLUMN.value


@pytest.mark.parametrize(
    "names, kind, overrides, expected",
    [
        (None, None, None, (True, True)),
        (["a"], SINGLE, [], (True, True)),
        (["age"], SINGLE, [single(["AGE", "income"], learn_distribution_constraint=False)], (False, True)),
        # the first matching single entry decides
        (["age"], SINGLE, [single(["age"], learn_range_constraint=False), single(["age"])], (True, False)),
        # the last matching double entry decides
        (["b", "a"], TWO, [double([["A", "B"]], learn_range_constraint=False), double([["a"]])], (True, True)),
        (["a", "b"], TWO, [double([["B", "a"]], learn_distribution_constraint=False)], (False, True)),
        (["a", "b"], TWO, [double([["a", "c"]], learn_range_constraint=False)], (True, True)),
        (["a", "b"], TWO, [double([["c"], ["b"]], learn_range_constraint=False)], (True, False)),
        (["a", "b"], TWO, [single(["a", "b"], learn_range_constraint=False)], (True, True)),
        (["a"], SINGLE, [double([["a"]], learn_range_constraint=False)], (True, True)),
        (["a"], "SINGLE_COLUMN", [double([["A"]], learn_range_constraint=False)], (True, False)),
        (["a"], SINGLE, [single(["a"], learn_distribution_constraint="true", learn_range_constraint=1)],
         (False, True)),
    ],
)
def test_check_user_override(names, kind, overrides, expected):
    got = check_user_override(column_names=names, constraint_kind=kind, user_overrides=overrides)
    assert got == expected and type(got) is tuple and all(type(x) is bool for x in got)


def test_check_user_override_leaves_the_callers_lists_alone():
    names, overrides = ["b", "a"], [double([["A", "b"]], learn_range_constraint=False)]
    assert check_user_override(names, TWO, overrides) == (True, False)
    assert names == ["b", "a"] and overrides == [double([["A", "b"]], learn_range_constraint=False)]


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((("a",), SINGLE, []), TypeError, "column_names"),
        ((["a"], Text(SINGLE), []), TypeError, "constraint_kind"),
        ((["a"], SINGLE, ({"features": []},)), TypeError, "user_overrides"),
        (([1], SINGLE, [single(["a"])]), AttributeError, "upper"),
        ((["a"], SINGLE, ["not a dict"]), AttributeError, "get"),
        ((["a"], SINGLE, [{"constraint_type": "single"}]), TypeError, "not iterable"),
    ],
)
def test_check_user_override_errors(args, error, message):
    with pytest.raises(error, match=message):
        check_user_override(*args)
