import json
import logging

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.constraints.base_rule import DataConstraint
from norvane_pelqa_utils.drift.batch.constraints.column import DataColumn
from norvane_pelqa_utils.drift.batch.constraints.value_span_rule import NumericRangeConstraint
from norvane_pelqa_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName
from norvane_pelqa_utils.drift.batch.util.constraint_utils import get_limits_with_buffer


def continuous(name, splits):
    column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    column.splits = splits
    return column


def bucketized(spark, values, splits, sql_type="double"):
    """Column "x" of a Spark frame with the bucket column the learner adds."""
    from pyspark.ml.feature import Bucketizer

    frame = spark.createDataFrame([(v,) for v in values], f"x {sql_type}")
    return Bucketizer(splits=splits, inputCol="x", outputCol="x_buckets", handleInvalid="keep").transform(frame)


def restored(ranges):
    c = NumericRangeConstraint()
    c.from_json({"name": "value_span_rule", "id": "nr", "kind": "single_column", "columns": ["x"],
                 "content": {"ranges": ranges}})
    return c


def flags(c, values):
    """Flags by row label; the payload's labels run backwards against the result frame's."""
    n = len(values)
    payload = pd.DataFrame({"x": values}, index=list(range(n))[::-1])
    result = pd.DataFrame({c.id: 0}, index=range(n))
    c.check_violations(payload, result)
    assert result[c.id].dtype == bool
    return result[c.id][payload.index].tolist()


# ---------------------------------------------------------------- state


def test_new_constraint_is_unlearnt():
    c = NumericRangeConstraint()
    assert NumericRangeConstraint.__bases__ == (DataConstraint,)
    assert c.name is ConstraintName.VALUE_SPAN_RULE and c.kind is ConstraintKind.SINGLE_COLUMN
    assert c.content == {} and not c.constraint_learned


# ---------------------------------------------------------------- learning


@pytest.mark.parametrize("values, splits, sql_type, expected", [
    # float splits: float keys; the last split belongs to the last bucket; nulls are not counted
    ([0.1, 1.0, 5.0, 5.5, 9.9, 10.0, None], np.linspace(0, 10, 5), "double", {0.0: 2, 5.0: 2, 7.5: 2}),
    # integer splits: integer keys
    ([0, 5, 10, 39, 40], np.arange(0, 50, 10), "long", {0: 2, 10: 1, 30: 2}),
    # discarded tails: the narrower outer buckets are kept like the others
    ([-7.0, -1.0, 0.0, 5.0, 19.0, 20.0, 55.0], [-7.0, 0.0, 10.0, 20.0, 55.0], "double",
     {-7.0: 2, 0.0: 2, 10.0: 1, 20.0: 2}),
], ids=["float", "integer", "tails"])
def test_learns_occupied_buckets_by_lower_edge(spark, values, splits, sql_type, expected):
    c = NumericRangeConstraint()
    c.learn_constraints(continuous("x", splits), bucketized(spark, values, splits, sql_type))
    assert c.constraint_learned is True and c.columns == ["x"] and c.id is not None
    assert c.content == {"ranges": expected}
    assert list(c.content["ranges"]) == list(expected)
    assert [type(k) for k in c.content["ranges"]] == [type(k) for k in expected]
    # the entry survives JSON text, and the reloaded constraint flags as the learnt one
    text = json.dumps(c.to_json())
    reloaded = NumericRangeConstraint()
    reloaded.from_json(json.loads(text))
    assert json.dumps(reloaded.to_json()) == text
    probes = list(np.linspace(splits[0] - 3, splits[-1] + 3, 97)) + [np.nan]
    assert flags(c, probes) == flags(reloaded, probes)


def test_learnt_from_an_integer_column_with_discarded_tails_flags_as_reloaded(spark):
    # the column's outer splits are its float minimum and maximum, the regular ones integers:
    # the learnt keys mix both, and the check reads them as the JSON text would be read
    column = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    column.summary = pd.Series({"count": 9.0, "mean": 11000.0, "stddev": 33000.0, "min": -1000.0, "max": 100000.0,
                                "25%": 5.0, "50%": 45.0, "75%": 85.0, "1%": 0.0, "99%": 100.0,
                                "bin_width": 20.0, "bins": 5050.0})
    values = [-1000, 5, 25, 25, 45, 65, 85, 100, 100000]
    frame = spark.createDataFrame([(v,) for v in values], "x long")
    column.compute_stats(frame, 9, 50)
    assert column.is_tails_discarded and column.splits == [-1000.0, 0, 20, 40, 60, 80, 100, 100000.0]
    c = NumericRangeConstraint()
    c.learn_constraints(column, bucketized(spark, values, column.splits, "long"))
    assert c.content["ranges"] == {-1000.0: 1, 0: 1, 20: 2, 40: 1, 60: 1, 80: 1, 100: 2}
    reloaded = NumericRangeConstraint()
    reloaded.from_json(json.loads(json.dumps(c.to_json())))
    probes = list(np.arange(-1100.0, 300.0, 2.5)) + [np.nan]
    assert flags(c, probes) == flags(reloaded, probes)
    assert 0 < sum(flags(c, probes)) < len(probes)


def test_learning_again_replaces_id_and_ranges_and_logs_its_job(spark, caplog):
    splits = [0.0, 1.0, 2.0]
    c = NumericRangeConstraint()
    c.learn_constraints(continuous("x", splits), bucketized(spark, [0.5], splits))
    first = c.id
    with caplog.at_level(logging.INFO, logger="norvane_pelqa_utils.drift.batch.constraints.value_span_rule"):
        c.learn_constraints(continuous("x", splits), bucketized(spark, [1.5, 1.6], splits))
    assert c.id != first and c.content == {"ranges": {1.0: 2}}
    assert [r.message for r in caplog.records] == ["[SPARK-OP] Counting rows per bucket of column x."]


def test_no_occupied_bucket_stores_empty_ranges_and_stays_unlearnt(spark):
    c = NumericRangeConstraint()
    c.learn_constraints(continuous("x", [0.0, 1.0, 2.0]), bucketized(spark, [None, None], [0.0, 1.0, 2.0]))
    assert c.content == {"ranges": {}} and not c.constraint_learned
    assert c.columns == ["x"] and c.id is not None


def test_bucket_beyond_the_splits_fails_before_anything_is_stored(spark):
    c = NumericRangeConstraint()
    frame = bucketized(spark, [0.5, 3.5], [0.0, 1.0, 2.0, 3.0, 4.0])
    with pytest.raises(IndexError):
        c.learn_constraints(continuous("x", [0.0, 1.0, 2.0]), frame)
    assert c.columns == ["x"] and c.id is not None
    assert c.content == {} and not c.constraint_learned


# ---------------------------------------------------------------- checking


# stored ranges -> the merged ranges that remain (before widening)
CHECKS = [
    ({"0": 5, "10": 7, "20": 9}, [(0, 30)]),                        # integer keys, step 10, all touch
    ({"0.0": 1, "2.5": 1, "5.0": 1}, [(0.0, 7.5)]),                  # float keys
    ({"0": 1, "2.5": 1}, [(0.0, 5.0)]),                              # one float text makes all floats
    ({"0": 100, "10": 100, "50": 100}, [(0, 20), (50, 60)]),         # gap above a tenth of the span
    ({"0": 1000, "10": 1000, "100": 5}, [(0, 20)]),                  # 5 is not above 0.5 % of 2005
    ({"0": 1, "1": 1, "3": 1}, [(0, 2), (3, 4)]),                    # step 1: the key 3 spans 3 to 4
    ({"1e1": 1, "2e1": 1}, [(10.0, 30.0)]),                          # float notation
    ({"5": 3}, [(5, 5)]),                                            # one key: step 0
    ({"0": 0, "10": 0}, []),                                         # nothing survives the discard
    ({}, []),                                                        # no key: every row flagged
    ({0: 5, 10: 7, 20: 9}, [(0, 30)]),                               # numbers as learnt, integers
    ({0: 1, 2.5: 1}, [(0.0, 5.0)]),                                  # a float number: never int(2.5)
]


@pytest.mark.parametrize("ranges, kept", CHECKS)
def test_flags_values_outside_every_widened_merged_range(ranges, kept):
    limits = [get_limits_with_buffer(lo, hi) for lo, hi in kept]
    probes = [np.nan, -1e9, 1e9, 2.5, 25.0, 30.0, 105.0]
    for lo, hi in limits:
        probes += [lo, hi, (lo + hi) / 2, np.nextafter(lo, -np.inf), np.nextafter(hi, np.inf)]
    expected = [not any(lo <= v <= hi for lo, hi in limits) for v in probes]
    assert flags(restored(ranges), probes) == expected


def test_learnt_numbers_and_their_json_text_flag_alike():
    learnt = restored({0.0: 4, 2.5: 4, 10.0: 1, 30.0: 9})
    reloaded = NumericRangeConstraint()
    reloaded.from_json(json.loads(json.dumps(learnt.to_json())))
    assert list(reloaded.content["ranges"]) == ["0.0", "2.5", "10.0", "30.0"]
    probes = list(np.linspace(-5, 40, 181)) + [np.nan]
    assert flags(learnt, probes) == flags(reloaded, probes)


def test_integer_payload_column():
    c = restored({"0": 5, "10": 7, "20": 9})
    assert flags(c, pd.array([-2, -1, 0, 31, 32], dtype="int64")) == [True, False, False, False, True]


@pytest.mark.parametrize("dtype", ["float64", "Int64", "Float64"])
def test_a_missing_value_is_flagged_whatever_the_dtype(dtype):
    # nullable columns give <NA> from `between`; a missing value still lies in no range
    c = restored({"0": 5, "10": 7, "20": 9})
    assert flags(c, pd.array([5, None, 40], dtype=dtype)) == [False, True, True]


def test_result_rows_missing_from_the_payload_lie_in_no_range():
    c = restored({"0": 5, "10": 7, "20": 9})
    result = pd.DataFrame({"nr": [1, 0, 0]}, index=[0, 1, 2])
    c.check_violations(pd.DataFrame({"x": [40.0, 5.0]}, index=[2, 1]), result)
    assert result["nr"].tolist() == [True, False, True]


@pytest.mark.parametrize("content, payload, result, error", [
    ({}, {"x": [1.0]}, {"nr": [0]}, KeyError),                        # no "ranges"
    ({"ranges": {"0": 1, "x1": 1}}, {"x": [1.0]}, {"nr": [0]}, ValueError),
    ({"ranges": {10 ** 5000: 1}}, {"x": [1.0]}, {"nr": [0]}, ValueError),  # key too long for a text
    ({"ranges": {"0": 1}}, {"y": [1.0]}, {"nr": [0]}, KeyError),      # payload without the column
    ({"ranges": {"0": 1}}, {"x": [1.0]}, {"other": [0]}, KeyError),   # result without the id column
])
def test_check_errors_leave_the_result_unchanged(content, payload, result, error):
    c = NumericRangeConstraint()
    c.from_json({"id": "nr", "columns": ["x"], "content": content})
    result = pd.DataFrame(result)
    before = result.copy()
    with pytest.raises(error):
        c._check_violations(pd.DataFrame(payload), result)
    pd.testing.assert_frame_equal(result, before)


# ---------------------------------------------------------------- JSON entry


def test_entry():
    c = restored({"0": 1})
    entry = c.to_json()
    assert entry == {"name": "value_span_rule", "id": "nr", "kind": "single_column", "columns": ["x"],
                     "content": {"ranges": {"0": 1}}}
    assert list(entry) == ["name", "id", "kind", "columns", "content"]
    assert c.name is ConstraintName.VALUE_SPAN_RULE and c.constraint_learned is True
    assert c.from_json(entry) is None
