import datetime
import json

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.constraints.base_rule import DataConstraint
from norvane_pelqa_utils.drift.batch.constraints.column import DataColumn
from norvane_pelqa_utils.drift.batch.constraints.label_mix_rule import CategoricalDistributionConstraint
from norvane_pelqa_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName


def stats_column(name, categories, counts, dtype=ColumnType.CATEGORICAL):
    """A column whose statistics hold these categories (as the statistics computer leaves them)."""
    column = DataColumn(name, dtype)
    column.value_counts = pd.Series(counts, index=pd.Index(categories, dtype=object if not categories else None),
                                    dtype="int64")
    return column


def learnt(categories, counts=None, name="x"):
    c = CategoricalDistributionConstraint()
    counts = list(range(1, len(categories) + 1)) if counts is None else counts
    c.learn_constraints(stats_column(name, categories, counts), None)
    return c


def reloaded(constraint):
    again = CategoricalDistributionConstraint()
    again.from_json(json.loads(json.dumps(constraint.to_json())))
    return again


def flags(constraint, values, index=None, result_index=None):
    payload = pd.DataFrame({"x": values, "other": range(len(values))}, index=index)
    result = pd.DataFrame({constraint.id: 0}, index=payload.index if result_index is None else result_index)
    assert constraint.check_violations(payload, result) is None
    return result[constraint.id].tolist()


# ---------------------------------------------------------------- state


def test_new_constraint_is_unlearnt():
    c = CategoricalDistributionConstraint()
    assert CategoricalDistributionConstraint.__bases__ == (DataConstraint,)
    assert c.name is ConstraintName.LABEL_MIX_RULE and c.kind is ConstraintKind.SINGLE_COLUMN
    assert c.content == {} and c.constraint_learned is False
    assert c.content is not CategoricalDistributionConstraint().content


# ---------------------------------------------------------------- learning


@pytest.mark.parametrize("categories, counts, expected", [
    (["blue", "red"], [12, 30], {"blue": 12, "red": 30}),
    ([1, 2, 10], [5, 6, 7], {"1": 5, "2": 6, "10": 7}),
    ([0.5, 2.0], [3, 4], {"0.5": 3, "2.0": 4}),
    ([False, True], [8, 9], {"False": 8, "True": 9}),
    ([1, "1"], [3, 4], {"1": 4}),  # one key: the later count replaces the earlier
    ([], [], {}),                   # no category: stays unlearnt, it could only flag every record
])
def test_learns_the_counts_under_text_keys(categories, counts, expected):
    c = learnt(categories, counts, name="color")
    distribution = c.content["frequency_distribution"]
    assert distribution == expected and list(distribution) == list(expected)
    assert c.columns == ["color"] and isinstance(c.id, str) and c.constraint_learned is (expected != {})
    assert list(c.content) == ["frequency_distribution"]


def test_learning_never_reads_the_training_data_and_keeps_other_content():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("training data read")

    c = CategoricalDistributionConstraint()
    c.content["note"] = "kept"
    c.learn_constraints(column=stats_column("x", ["a"], [2]), training_data=Untouchable())
    assert c.content == {"note": "kept", "frequency_distribution": {"a": 2}}


def test_learning_again_replaces_columns_distribution_and_id():
    c = learnt(["a", "b"], name="x")
    first_id = c.id
    c.learn_constraints(stats_column("y", ["c"], [4]), None)
    assert c.columns == ["y"] and c.content == {"frequency_distribution": {"c": 4}} and c.id != first_id


def test_column_without_counts_stops_after_flagging_learnt():
    c = CategoricalDistributionConstraint()
    with pytest.raises(AttributeError):
        c.learn_constraints(DataColumn("x", ColumnType.CATEGORICAL), None)
    assert c.columns == ["x"] and c.id is not None and c.constraint_learned is True and c.content == {}


# ---------------------------------------------------------------- checking


@pytest.mark.parametrize("categories, values, expected", [
    (["blue", "red"], ["blue", "green", "red", "Blue"], [False, True, False, True]),
    ([1, 2], [1, 3], [False, True]),
    ([1, 2], [1.0, 2.0], [False, False]),          # texts 1.0 and 2.0, the same numbers
    ([1, 2], [1, None], [False, True]),            # floats once a value is missing
    ([0.5, 2.0], [2.0, 0.5, 1.5], [False, False, True]),
    ([False, True], [True, False], [False, False]),
    ([True], [False, True], [True, False]),
    (["a"], ["a", None, np.nan], [False, True, True]),
    (["a", "nan"], [np.nan], [False]),             # a stored key with the missing value's text
    ([], ["a", "b"], [True, True]),
])
def test_flags_values_whose_text_is_not_a_stored_key(categories, values, expected):
    c = learnt(categories)
    assert flags(c, values) == expected
    assert flags(reloaded(c), values) == expected


def test_date_categories_match_payload_dates():
    dates = pd.to_datetime(["2020-01-01", "2020-01-02"])
    column = DataColumn("x", ColumnType.CATEGORICAL)
    column.value_counts = pd.Series([3, 4], index=dates)  # as Spark's frequencies of a timestamp column give it
    c = CategoricalDistributionConstraint()
    c.learn_constraints(column, None)
    assert flags(c, pd.Series(dates[::-1])) == [False, False]


@pytest.mark.parametrize("payload_dtype", ["float32", "float64"])
def test_float32_categories_match_their_payload_values(payload_dtype):
    column = DataColumn("x", ColumnType.NUMERIC_DISCRETE)
    column.value_counts = pd.Series([3, 4], index=pd.Index(np.array([0.1, 4.5], dtype="float32")))  # Spark float
    c = CategoricalDistributionConstraint()
    c.learn_constraints(column, None)
    assert flags(c, np.array([0.1, 4.5], dtype=payload_dtype)) == [False, False]


@pytest.mark.parametrize("cases", ["same_number_cases", "same_instant_cases", "same_duration_cases"])
def test_a_number_date_or_duration_is_the_category_whose_key_is_the_same_one(request, cases):
    for key, values, same in request.getfixturevalue(cases):
        c = CategoricalDistributionConstraint()
        c.from_json({"id": "cd", "columns": ["x"], "content": {"frequency_distribution": {key: 3}}})
        assert flags(c, values) == [not s for s in same], (key, values.tolist())


class Moment(datetime.datetime):
    """A datetime whose `nanosecond` is whatever the class says."""
    nanosecond = property(lambda self: type(self).ns())


@pytest.mark.parametrize("ns, flagged", [
    (lambda: 0, False),
    (lambda: 1, True),           # one nanosecond past the key's instant
    (lambda: "0", False),        # no number of nanoseconds: none
    (lambda: 10 ** 30, False),
    (lambda: object().nanosecond, False),  # no such attribute: none
    (lambda: {}["nanosecond"], KeyError),
    (lambda: (_ for _ in ()).throw(KeyboardInterrupt), KeyboardInterrupt),
])
def test_what_a_time_says_of_its_nanoseconds_is_read_with_care(monkeypatch, ns, flagged):
    monkeypatch.setattr(Moment, "ns", staticmethod(ns), raising=False)
    # the key of a date: a time's text "2024-01-01 00:00:00" is no key, its instant is
    c = learnt([datetime.date(2024, 1, 1)])
    moments = pd.Series([Moment(2024, 1, 1)], dtype=object)
    if isinstance(flagged, bool):
        assert flags(c, moments) == [flagged]
    else:
        with pytest.raises(flagged):
            flags(c, moments)


def test_rows_missing_from_the_payload_are_flagged():
    c = learnt(["a", "b"])
    got = flags(c, ["a", "z", "b"], index=[10, 11, 12], result_index=[12, 99, 10, 11])
    assert got == [False, True, False, True]


def test_check_replaces_the_result_column_and_changes_nothing_else():
    c = learnt(["a"])
    payload = pd.DataFrame({"x": ["a", "b"]})
    result = pd.DataFrame({c.id: [1, 1], "keep": [7, 8]})
    before = c.to_json()
    c._check_violations(payload=payload, result_df=result)
    assert result[c.id].tolist() == [False, True] and result["keep"].tolist() == [7, 8]
    assert payload["x"].tolist() == ["a", "b"] and c.to_json() == before


@pytest.mark.parametrize("content, payload", [
    ({}, pd.DataFrame({"x": ["a"]})),
    ({"frequency_distribution": {"a": 1}}, pd.DataFrame({"y": ["a"]})),
])
def test_missing_distribution_or_column_raises_key_error(content, payload):
    c = CategoricalDistributionConstraint()
    c.from_json({"id": "cd", "kind": "single_column", "columns": ["x"], "content": content})
    result = pd.DataFrame({"cd": [0]})
    with pytest.raises(KeyError):
        c._check_violations(payload, result)
    assert result["cd"].tolist() == [0]


# ---------------------------------------------------------------- document


def test_entry_holds_the_constraint_own_list_and_dictionary():
    c = learnt(["blue", "red"], [12, 30], name="color")
    entry = c.to_json()
    assert list(entry) == ["name", "id", "kind", "columns", "content"]
    assert entry["name"] == ConstraintName.LABEL_MIX_RULE.value and entry["kind"] == ConstraintKind.SINGLE_COLUMN.value
    assert entry["id"] == c.id and entry["columns"] is c.columns and entry["content"] is c.content


def test_reading_an_entry_restores_a_learnt_constraint():
    c = learnt([3, 4], [1, 2], name="n")
    entry = json.loads(json.dumps(c.to_json()))
    entry["name"] = "not read"
    again = CategoricalDistributionConstraint()
    assert again.from_json(json_obj=entry) is None
    assert again.name is ConstraintName.LABEL_MIX_RULE and again.kind is ConstraintKind.SINGLE_COLUMN
    assert (again.id, again.columns, again.content) == (c.id, ["n"], {"frequency_distribution": {"3": 1, "4": 2}})
    assert again.constraint_learned is True


# ---------------------------------------------------------------- with Spark statistics


def test_statistics_computed_on_spark_learn_and_check(spark):
    frame = spark.createDataFrame(
        [("red", 1, True), ("blue", 2, False), ("red", 2, True), (None, None, None)],
        "color string, level int, flag boolean")
    payload = pd.DataFrame({"color": ["red", "green", None], "level": [2, 3, 1], "flag": [False, True, True]})
    expected = {"color": [False, True, True], "level": [False, True, False], "flag": [False, False, False]}
    for name, dtype in (("color", ColumnType.CATEGORICAL), ("level", ColumnType.NUMERIC_DISCRETE),
                        ("flag", ColumnType.CATEGORICAL)):
        column = DataColumn(name, dtype)
        column.compute_stats(frame, 4, 10)
        c = CategoricalDistributionConstraint()
        c.learn_constraints(column, frame)
        for constraint in (c, reloaded(c)):
            result = pd.DataFrame({c.id: [0, 0, 0]})
            constraint.check_violations(payload, result)
            assert result[c.id].tolist() == expected[name], name
