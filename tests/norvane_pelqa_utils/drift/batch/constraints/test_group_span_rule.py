import json

import numpy as np
import pandas as pd
import pytest

import norvane_pelqa_utils.drift.batch.constraints.group_span_rule as module
from norvane_pelqa_utils.drift.batch.constraints.base_rule import DataConstraint
from norvane_pelqa_utils.drift.batch.constraints.column import DataColumn
from norvane_pelqa_utils.drift.batch.constraints.group_span_rule import CategoricalNumericRangeConstraint
from norvane_pelqa_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName
from norvane_pelqa_utils.drift.batch.util.constraint_utils import get_limits_with_buffer


def source_of(frame, name="c"):
    column = DataColumn(name, ColumnType.CATEGORICAL)
    column.value_counts = frame[name].value_counts().sort_index()
    column.count = int(column.value_counts.sum())
    return column


def target_of(splits, is_integer=False, tails=False, name="x"):
    column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    column.splits, column.is_integer, column.is_tails_discarded = splits, is_integer, tails
    return column


def training(spark, frame, splits, schema="c string, x double"):
    """The Spark frame with the target's bucket column, as the learner adds it."""
    from pyspark.ml.feature import Bucketizer

    rows = [tuple(None if pd.isna(v) else v for v in r) for r in frame.itertuples(index=False)]
    data = spark.createDataFrame(rows, schema)
    return Bucketizer(splits=splits, inputCol="x", outputCol="x_buckets", handleInvalid="keep").transform(data)


def rows(*groups):
    """A pandas frame from (category, target value, repeat) groups."""
    return pd.DataFrame([(c, x) for c, x, n in groups for _ in range(n)], columns=["c", "x"])


def learnt(spark, frame, splits, is_integer=False, tails=False, schema="c string, x double"):
    c = CategoricalNumericRangeConstraint()
    c.learn_constraints(source_of(frame), target_of(splits, is_integer, tails), training(spark, frame, splits, schema),
                        None)
    return c


def restored(ranges):
    c = CategoricalNumericRangeConstraint()
    c.from_json({"name": "group_span_rule", "id": "cn", "kind": "two_column", "columns": ["c", "x"],
                 "content": {"source_column": "c", "target_column": "x", "ranges": ranges}})
    return c


def literal_flags(c, payload, categories, limits=get_limits_with_buffer):
    """The check written out: each row's stored category, and one `between` per stored key and range
    (a missing target lies in no range)."""
    flags = pd.Series(False, index=payload.index)
    stored = pd.Series(categories(payload[c.columns[0]], c.content["ranges"]), index=payload.index)
    for key, ranges in c.content["ranges"].items():
        flag = stored == key
        for r in ranges:
            lo, hi = limits(r["min"], r["max"])
            flag = flag & ~payload[c.columns[1]].between(lo, hi).fillna(False)
        flags = flags | flag
    return flags


def check(c, payload, earlier=None):
    """Result column by payload label; the result frame's labels run the other way."""
    result = pd.DataFrame({c.id: 0 if earlier is None else earlier}, index=payload.index[::-1])
    c.check_violations(payload, result)
    return result[c.id].loc[payload.index]


def random_payload(n=400, seed=3):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "c": rng.choice(["a", "b", "c", "1", "z"], n).astype(object),
        "x": np.round(rng.uniform(-20, 230, n), 1),
    }, index=rng.permutation(n))
    frame.loc[frame.index[::17], "x"] = np.nan
    frame.loc[frame.index[::13], "c"] = 1
    return frame


def r(lo, hi, n):
    return {"min": lo, "max": hi, "count": n}


# ---------------------------------------------------------------- state


def test_new_constraint_is_unlearnt():
    c = CategoricalNumericRangeConstraint()
    assert CategoricalNumericRangeConstraint.__bases__ == (DataConstraint,)
    assert c.name is ConstraintName.CAT_NUM_RANGE_CONSTRAINT and c.kind is ConstraintKind.TWO_COLUMN
    assert c.source_column is None and c.target_column is None
    assert c.content == {} and not c.constraint_learned


# ---------------------------------------------------------------- learning

EQUAL = [float(v) for v in range(0, 90, 10)]  # eight buckets of width 10

LEARNING = {
    # touching buckets merge; a gap of four widths against a span of six keeps two ranges
    "two ranges": (rows(("a", 25.0, 50), ("a", 75.0, 50), ("b", 15.0, 30), ("b", 25.0, 30)), EQUAL, {}, {
        "a": [r(20.0, 30.0, 50), r(70.0, 80.0, 50)], "b": [r(10.0, 30.0, 60)]}),
    # integer target: the threshold 2.9 is raised to 3, so (0, 3) and (6, 29) merge
    "integer target": (rows(("a", 1, 10), ("a", 10, 10)), [0, 3, 6, 29],
                       {"is_integer": True, "schema": "c string, x long"}, {"a": [r(0, 29, 20)]}),
    "float target": (rows(("a", 1.0, 10), ("a", 10.0, 10)), [0.0, 3.0, 6.0, 29.0], {}, {
        "a": [r(0.0, 3.0, 10), r(6.0, 29.0, 10)]}),
    # discarded tails: tail rows never count; a category only in the tails gets no key;
    # the bucket next to an empty tail keeps its range
    "tails discarded": (rows(("a", -5.0, 4), ("a", 5.0, 4), ("a", 15.0, 4), ("a", 99.0, 4), ("b", -5.0, 4),
                             ("b", 99.0, 4), ("c", 25.0, 4)), [-5.0, 0.0, 10.0, 20.0, 30.0, 99.0],
                        {"tails": True}, {"a": [r(0.0, 20.0, 8)], "c": [r(20.0, 30.0, 4)]}),
    "tails kept": (rows(("a", -5.0, 4), ("a", 5.0, 4), ("a", 15.0, 4), ("a", 99.0, 4), ("b", -5.0, 4),
                        ("b", 99.0, 4), ("c", 25.0, 4)), [-5.0, 0.0, 10.0, 20.0, 30.0, 99.0], {}, {
        "a": [r(-5.0, 99.0, 16)], "b": [r(-5.0, 0.0, 4), r(30.0, 99.0, 4)], "c": [r(20.0, 30.0, 4)]}),
    # rows of a qualifying category whose target is missing are not counted
    "missing targets": (rows(("a", np.nan, 5), ("a", 5.0, 5), ("b", np.nan, 5)), EQUAL, {}, {
        "a": [r(0.0, 10.0, 5)]}),
    "all targets missing": (rows(("a", np.nan, 5), ("b", np.nan, 5)), EQUAL, {}, {}),
}


@pytest.mark.parametrize("case", list(LEARNING))
def test_learns_merged_ranges_per_category(spark, case):
    frame, splits, options, expected = LEARNING[case]
    c = learnt(spark, frame, splits, **options)
    assert c.constraint_learned is True
    assert c.source_column == "c" and c.target_column == "x" and c.columns == ["c", "x"] and c.id is not None
    assert c.content == {"source_column": "c", "target_column": "x", "ranges": expected}
    assert list(c.content) == ["source_column", "target_column", "ranges"]
    assert list(c.content["ranges"]) == list(expected)
    assert json.dumps(c.content["ranges"]) == json.dumps(expected)  # plain types, key order
    # the entry survives JSON text, and the reloaded constraint flags as the learnt one
    text = json.dumps(c.to_json())
    reloaded = CategoricalNumericRangeConstraint()
    reloaded.from_json(json.loads(text))
    assert reloaded.source_column == "c" and reloaded.target_column == "x"
    assert json.dumps(reloaded.to_json()) == text
    payload = random_payload(200)
    payload["x"] = payload["x"] / 2 - 10
    assert check(c, payload).tolist() == check(reloaded, payload).tolist()


def test_a_category_qualifies_from_exactly_two_percent_of_the_counted_rows(spark):
    frame = rows(("a", 5.0, 480), ("a", 15.0, 481), ("b", 35.0, 20), ("z", 35.0, 19), (None, 5.0, 300))
    c = learnt(spark, frame, [0.0, 10.0, 20.0, 30.0, 40.0])
    assert c.content["ranges"] == {"a": [r(0.0, 20.0, 961)], "b": [r(30.0, 40.0, 20)]}


def test_numeric_discrete_source_with_computed_frequencies(spark):
    frame = rows((2, 5.0, 10), (1, 15.0, 10), (3, 25.0, 1))
    data = training(spark, frame, EQUAL, "c long, x double")
    source = DataColumn("c", ColumnType.NUMERIC_DISCRETE)
    source.compute_stats(data, 21, None)
    c = CategoricalNumericRangeConstraint()
    c.learn_constraints(source_column=source, target_column=target_of(EQUAL), training_data=data, total_rows=21)
    assert c.content["ranges"] == {"1": [r(10.0, 20.0, 10)], "2": [r(0.0, 10.0, 10)], "3": [r(20.0, 30.0, 1)]}
    payload = pd.DataFrame({"c": [1, 2, 1, 4], "x": [15.0, 15.0, np.nan, 99.0]})
    assert check(c, payload).tolist() == [False, True, True, False]


class NoSpark:
    def __getattr__(self, name):
        raise AssertionError(f"Spark used: {name}")

    def __getitem__(self, name):
        raise AssertionError(f"Spark used: [{name}]")


def test_no_qualifying_category_runs_no_spark_job():
    frame = rows(*[(f"k{i}", 1.0, 1) for i in range(51)])
    c = CategoricalNumericRangeConstraint()
    assert c.learn_constraints(source_of(frame), target_of(EQUAL), NoSpark(), None) is None
    assert not c.constraint_learned and c.columns == ["c", "x"] and c.id is not None
    assert c.content == {"source_column": "c", "target_column": "x"}


# ---------------------------------------------------------------- checking

STORED = {"a": [r(0, 10, 5)], "1": [r(100, 110, 3), r(200, 210, 3)], "True": [r(0.0, 1.0, 2)], "b": []}
A_LO, A_HI = get_limits_with_buffer(0, 10)


@pytest.mark.parametrize("source, target, flagged", [
    ("a", A_LO, False),                        # limits are inclusive
    ("a", A_HI, False),
    ("a", np.nextafter(A_HI, np.inf), True),
    ("a", np.nextafter(A_LO, -np.inf), True),
    ("a", np.nan, True),                       # a missing target lies in no range
    ("zz", 1e9, False),                        # categories without a key are never flagged
    (1, 105.0, False),                         # matched by text: 1 is "1"
    (1, 150.0, True),                          # between the two ranges of "1"
    (1.0, 150.0, True),                        # 1.0 is "1.0", no key, but the number of "1"
    (1.5, 150.0, False),
    (True, 5.0, True),                         # True is "True"
    ("b", 5.0, True),                          # a key without ranges flags all of its rows
    (None, 5.0, False),                        # "None" has no key
])
def test_flags_rows_of_a_stored_category_outside_its_ranges(source, target, flagged):
    payload = pd.DataFrame({"c": ["a", source, "zz"], "x": [5.0, target, 0.0]}, index=[10, 20, 30])
    assert check(restored(STORED), payload).tolist() == [False, flagged, False]


@pytest.mark.parametrize("cases", ["same_number_cases", "same_instant_cases", "same_duration_cases"])
def test_a_number_date_or_duration_is_the_category_whose_key_is_the_same_one(request, cases):
    for key, values, same in request.getfixturevalue(cases):
        payload = pd.DataFrame({"c": values, "x": 50.0})
        assert check(restored({key: [r(0, 10, 5)]}), payload).tolist() == same, (key, values.tolist())


def test_flags_are_only_added():
    payload = pd.DataFrame({"c": ["a", "a", "a"], "x": [5.0, 50.0, 6.0]}, index=[2, 0, 1])
    column = check(restored(STORED), payload, earlier=[1, 0, 0])  # label 1 was flagged before
    assert column.dtype == bool and column.tolist() == [False, True, True]


def test_empty_ranges_leave_the_result_untouched():
    result = pd.DataFrame({"cn": [0, 1, 0]})
    restored({}).check_violations(pd.DataFrame({"c": ["a"] * 3, "x": [1e9] * 3}), result)
    assert result["cn"].dtype == np.int64 and result["cn"].tolist() == [0, 1, 0]


def test_result_rows_missing_from_the_payload_keep_their_value():
    result = pd.DataFrame({"cn": [0, 1, 0, 0]}, index=[0, 1, 2, 3])
    payload = pd.DataFrame({"c": ["a", "a"], "x": [50.0, 5.0]}, index=[3, 0])
    restored(STORED).check_violations(payload, result)
    assert result["cn"].tolist() == [False, True, False, True]


def test_missing_ranges_raise_key_error():
    c = CategoricalNumericRangeConstraint()
    c.from_json({"id": "cn", "columns": ["c", "x"], "content": {"source_column": "c", "target_column": "x"}})
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"c": ["a"], "x": [1.0]}), pd.DataFrame({"cn": [0]}))


TARGETS = {
    "float64": lambda x: x,
    "int64": lambda x: x.fillna(-7).round().astype("int64"),
    "int32": lambda x: x.fillna(-7).round().astype("int32"),
    "float32": lambda x: x.astype("float32"),
    "object": lambda x: x.astype(object),
    "nullable Int64": lambda x: x.round().astype("Int64"),
}


SOURCES = {
    "object": lambda c: c,
    "int64": lambda c: c.map({"a": 1, "b": 2, "c": 3, "1": 1, 1: 4, "z": -1}).astype("int64"),
    "uint8": lambda c: c.map({"a": 1, "b": 2, "c": 3, "1": 1, 1: 4, "z": 0}).astype("uint8"),
    "bool": lambda c: c.isin(["a", "1"]),
    "float64": lambda c: c.map({"a": 1.0, "b": 2.0, "c": np.nan, "1": 1.0, 1: 4.0, "z": -0.0}),
}


@pytest.mark.parametrize("source", list(SOURCES))
@pytest.mark.parametrize("target", list(TARGETS))
def test_matches_the_written_out_check(source, target, categories):
    payload = random_payload()
    payload["c"] = SOURCES[source](payload["c"])
    payload["x"] = TARGETS[target](payload["x"])
    c = restored(dict(STORED, **{"1.0": [r(0, 50, 2)], "2": [r(50, 100, 2)]}))
    expected = literal_flags(c, payload, categories)
    assert expected.any()
    assert check(c, payload).tolist() == expected.tolist()


def test_limits_that_are_not_floats_are_compared_as_pandas_does(monkeypatch, categories):
    def whole(lo, hi):
        return int(lo) - 1, int(hi) + 1

    monkeypatch.setattr(module, "get_limits_with_buffer", whole)
    payload = random_payload()
    c = restored(STORED)
    assert check(c, payload).tolist() == literal_flags(c, payload, categories, whole).tolist()


# ---------------------------------------------------------------- JSON entry


def test_entry():
    c = restored(STORED)
    entry = c.to_json()
    assert list(entry) == ["name", "id", "kind", "columns", "content"]
    assert entry["name"] == "group_span_rule" and entry["kind"] == "two_column" and entry["columns"] == ["c", "x"]
    assert entry["content"] is c.content
    assert c.name is ConstraintName.CAT_NUM_RANGE_CONSTRAINT and c.constraint_learned is True
    assert c.from_json(entry) is None and c.source_column == "c" and c.target_column == "x"


def test_entry_without_column_names_writes_nulls():
    c = CategoricalNumericRangeConstraint()
    c.from_json({"id": "cn", "columns": ["c", "x"], "content": {"ranges": {}}})
    assert c.source_column is None and c.to_json()["columns"] == [None, None]
