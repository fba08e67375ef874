import builtins
import itertools
import json
import logging
import math
import re
import time
import typing

import numpy as np
import pandas as pd
import pytest

import norvane_pelqa_utils.drift.batch.constraints.learner as module
from norvane_pelqa_utils.drift.batch.constraints.column import DataColumn
from norvane_pelqa_utils.drift.batch.constraints.entity import DataConstraintSet
from norvane_pelqa_utils.drift.batch.constraints.learner import (ColStatsComputer, DataConstraintLearner,
                                                                 SingleColCtrLearner, TwoColCtrLearner)
from norvane_pelqa_utils.drift.batch.util import constraint_utils
from norvane_pelqa_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

LOGGER = "norvane_pelqa_utils.drift.batch.constraints.learner"
CAT, ND, NC = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS
SUMMARY_ROWS = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", "1%", "99%",
                "width", "iqr", "bin_width", "bins", "expected"]


class Calls:
    """A progress callback that records its calls as ('status', text) or ('text', text)."""

    def __init__(self, fail_on=None):
        self.calls, self.fail_on = [], fail_on

    def __call__(self, *args, **kwargs):
        assert (len(args), list(kwargs)) in [(1, []), (0, ["status"])]
        text = args[0] if args else kwargs["status"]
        self.calls.append(("text" if args else "status", text))
        if text == self.fail_on:
            raise RuntimeError("callback failed")


def messages(caplog):
    own = [r for r in caplog.records if r.name == LOGGER]
    assert all(r.levelno == logging.INFO for r in own)
    return [r.getMessage() for r in own]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


@pytest.fixture
def clock(monkeypatch):
    """time.time() of the module steps by 0.25 s at every call: each timing line shows 250.0 ms."""
    ticks = itertools.count()

    class Clock:
        @staticmethod
        def time():
            return next(ticks) * 0.25

    monkeypatch.setattr(module, "time", Clock)


def column(name, dtype, sparse=False, skip=False, distinct=0):
    c = DataColumn(name, dtype)
    c.sparse, c.skip_learning, c.approx_count_distinct = sparse, skip, distinct
    return c


def set_of(*columns):
    s = DataConstraintSet()
    for c in columns:
        s.add_cl(c)
    return s


_groups = itertools.count()


def jobs_of(spark, fn):
    """The Spark jobs that `fn()` starts, counted through the status tracker in a job group of its own."""
    sc = spark.sparkContext
    group = "learner-test-%d" % next(_groups)
    sc.setJobGroup(group, group)
    try:
        fn()
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)
    return len(sc.statusTracker().getJobIdsForGroup(group))


# ================================================================ module and constructors


def test_module_namespace_and_classes():
    assert module.logger is logging.getLogger(LOGGER)
    assert module.time is time and module.product is itertools.product and module.Union is typing.Union
    assert module.np is np and module.pd is pd and module.logging is logging
    assert module.check_user_override is constraint_utils.check_user_override
    assert module.get_max_bins_for_column is constraint_utils.get_max_bins_for_column
    assert module.get_tail_thresholds is constraint_utils.get_tail_thresholds
    assert module.DataColumn is DataColumn and module.DataConstraintSet is DataConstraintSet
    # imported only inside the operations that use them
    assert not {"tabulate", "Bucketizer", "approx_count_distinct"} & set(vars(module))
    for cls, doc in [(ColStatsComputer, "Class to compute column information from training data"),
                     (SingleColCtrLearner, "Class to learn single column constraints from training data"),
                     (TwoColCtrLearner, "Class to learn two column constraints from training data")]:
        assert cls.__bases__ == (DataConstraintLearner,) and cls.__doc__.strip() == doc
        assert cls.__doc__.startswith("\n")
    assert DataConstraintLearner.__bases__ == (object,)
    assert hasattr(DataConstraintLearner, "_DataConstraintLearner__compute_summary_df")
    assert hasattr(ColStatsComputer, "_ColStatsComputer__validate_params")
    assert SingleColCtrLearner.learn_constraints.__doc__ == "Learns/mines single column constraints from a dataset"


def test_user_override_defaults_are_shared_empty_lists():
    for fn in [DataConstraintLearner.learn_constraints, SingleColCtrLearner.learn_constraints,
               TwoColCtrLearner.learn_constraints]:
        assert fn.__defaults__ == ([],) and not fn.__kwdefaults__
    assert TwoColCtrLearner._learn_constraints_helper.__defaults__ == (None, False)


@pytest.mark.parametrize("features, categorical, sorted_features, numerical", [
    (["income", "age", "city"], ["city"], ["age", "city", "income"], ["age", "income"]),
    (["b", "a", "b"], [], ["a", "b", "b"], ["a", "b", "b"]),
    (["b", "a"], ["zzz", "b"], ["a", "b"], ["a"]),
    (["city"], ["city"], ["city"], []),
])
def test_constructor_sorts_and_derives_numerical_columns(log, features, categorical, sorted_features, numerical):
    given_features, given_categorical = list(features), list(categorical)
    frame, callback = object(), object()
    learner = DataConstraintLearner(frame, given_features, given_categorical, callback)
    assert vars(learner) == {"training_data": frame, "feature_columns": sorted_features,
                             "categorical_columns": sorted(categorical), "callback": callback,
                             "numerical_columns": numerical}
    assert list(vars(learner)) == ["training_data", "feature_columns", "categorical_columns", "callback",
                                   "numerical_columns"]
    assert given_features == features and given_categorical == categorical
    assert learner.feature_columns is not given_features and learner.categorical_columns is not given_categorical
    assert messages(log) == ["******** Numerical Columns [{}]: {} ********".format(len(numerical), numerical)]


class Names(list):
    pass


@pytest.mark.parametrize("features, categorical, match", [
    (("a",), [], "Argument 'feature_columns' has incorrect type"),
    (Names(["a"]), [], "Argument 'feature_columns' has incorrect type"),
    (["a"], ("a",), "Argument 'categorical_columns' has incorrect type"),
    (None, [], "not iterable"),
    (["a", 1], [], "not supported between"),
])
def test_constructor_refuses_other_than_lists(features, categorical, match):
    with pytest.raises(TypeError, match=match):
        DataConstraintLearner(object(), features, categorical, print)


@pytest.mark.parametrize("cls, arguments", [
    (ColStatsComputer, ["ctrset", "training_data", "summary_df", "feature_columns", "categorical_columns",
                        "callback"]),
    (SingleColCtrLearner, ["ctrset", "training_data", "feature_columns", "categorical_columns", "callback"]),
    (TwoColCtrLearner, ["ctrset", "training_data", "feature_columns", "categorical_columns", "callback"]),
])
def test_component_constructors_store_their_arguments_as_given(log, cls, arguments):
    values = {name: object() for name in arguments}
    values["feature_columns"], values["categorical_columns"] = ["b", "a"], None
    c = cls(**values)
    attributes = ["constraint_set" if a == "ctrset" else a for a in arguments]
    assert list(vars(c)) == attributes
    assert all(getattr(c, attr) is values[arg] for attr, arg in zip(attributes, arguments))
    assert not hasattr(c, "numerical_columns") and messages(log) == []
    for bad in [("a",), Names()]:
        with pytest.raises(TypeError, match="Argument 'feature_columns'"):
            cls(**{**values, "feature_columns": bad})
    with pytest.raises(TypeError):
        cls(*values.values(), None)


# ================================================================ summary table


class SummaryFrame:
    """A training frame whose Spark summary gives `texts` (statistic -> column -> text); its columns
    are doubles unless `types` (column -> Spark type text) says otherwise."""

    def __init__(self, texts, types=None):
        self.texts, self.types, self.requests = texts, types or {}, []

    def select(self, columns):
        self.requests.append(("select", list(columns)))
        self.selected = list(columns)
        return self

    @property
    def dtypes(self):
        # before the selection: every column the texts name
        columns = self.selected if hasattr(self, "selected") else {c for row in self.texts.values() for c in row}
        return [(c, self.types.get(c, "double")) for c in columns]

    def summary(self, statistics):
        self.requests.append(("summary", list(statistics)))
        self.statistics = list(statistics)
        return self

    def toPandas(self):
        columns = self.selected
        rows = [[s] + [self.texts.get(s, {}).get(c, "0") for c in columns] for s in self.statistics]
        return pd.DataFrame(rows, columns=["summary"] + columns)


def summary_of(texts, threshold=None, columns=None, types=None):
    frame = SummaryFrame(texts, types)
    learner = DataConstraintLearner(frame, columns or list(next(iter(texts.values()))), [], print)
    compute = learner._DataConstraintLearner__compute_summary_df
    return (compute() if threshold is None else compute(threshold)), frame


def stats(count, lo, hi, q1, q3):
    return {"count": count, "min": lo, "max": hi, "25%": q1, "75%": q3}


def column_texts(**columns):
    """statistic -> column -> text from column -> stats()."""
    out = {}
    for name, values in columns.items():
        for stat, value in values.items():
            out.setdefault(stat, {})[name] = None if value is None else str(value)
    return out


def test_summary_table_rows_and_derived_values(log):
    table, frame = summary_of(column_texts(x=stats(1000, 0, 100, 10, 30), y=stats(8, 1, 9, 3, 5)))
    assert frame.requests == [("select", ["x", "y"]),
                              ("summary", ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max",
                                           "1%", "99%"])]
    assert list(table.index) == SUMMARY_ROWS and table.index.name == "summary"
    assert list(table.columns) == ["x", "y"] and all(table.dtypes == np.float64)
    x = table["x"]
    assert (x["width"], x["iqr"]) == (100.0, 20.0)
    # a general power, not an exact cube root; bins not rounded; expected rounded
    assert x["bin_width"] == 1.3333333333333337 and x["bins"] == 74.99999999999999 and x["expected"] == 1.0
    y = table["y"]
    assert y["bin_width"] == 2 * 2 / np.power(8.0, 0.3333333333333333) / 3
    records = messages(log)[1:]
    assert len(records) == 2 and all(r.startswith("\n") for r in records)
    assert "bin_width" in records[0] and "bins" not in records[0].replace("bin_width", "")
    assert "expected" in records[1]


@pytest.mark.parametrize("values, expected", [
    # equal quartiles: no width per bin
    (stats(10, 0, 5, 2, 2), {"iqr": 0.0, "bin_width": 0.0, "bins": math.inf, "expected": 0.0}),
    (stats(10, 2, 2, 2, 2), {"iqr": 0.0, "bin_width": 0.0, "bins": math.nan, "expected": math.nan}),
    # no values: Spark leaves the statistics empty
    (stats(0, None, None, None, None), {"width": math.nan, "iqr": math.nan, "bin_width": math.nan,
                                        "bins": math.nan, "expected": math.nan}),
])
def test_summary_table_degenerate_columns_give_inf_or_nan(values, expected):
    table, _ = summary_of(column_texts(x=values))
    for row, value in expected.items():
        assert table.loc[row, "x"] == value or (math.isnan(value) and math.isnan(table.loc[row, "x"]))


def test_summary_reads_a_float_column_as_the_float32_values_spark_prints():
    # Spark prints the float 84214.9453125 as 84214.945, which read as a double falls short of it
    texts = {"count": "3", "mean": "0.1", "stddev": "0.1", "min": "0.1", "25%": "1.0E-5", "50%": "84214.945",
             "75%": "84214.945", "max": "84214.945", "1%": "-3.4028235E38", "99%": None}
    table, frame = summary_of({k: {"f": v, "d": v} for k, v in texts.items()}, types={"f": "float"})
    float32 = {k: float(np.float32(v)) for k, v in texts.items() if v is not None and k not in ("mean", "stddev")}
    assert {k: table.loc[k, "f"] for k in float32} == float32 and float32["max"] == 84214.9453125
    assert table.loc["mean", "f"] == table.loc["stddev", "f"] == 0.1  # computed as doubles
    assert math.isnan(table.loc["99%", "f"])
    assert {k: table.loc[k, "d"] for k in float32} == {k: float(texts[k]) for k in float32}


@pytest.mark.parametrize("threshold, passed", [(None, 0.01), (0, 0.0), (0.05, 0.05)])
def test_summary_hands_the_threshold_as_float(monkeypatch, threshold, passed):
    seen = []
    monkeypatch.setattr(module, "get_tail_thresholds", lambda t: seen.append(t) or ["5%", "95%"])
    table, frame = summary_of(column_texts(x=stats(10, 0, 5, 1, 3)), threshold)
    assert seen == [passed] and type(seen[0]) is float
    assert frame.requests[1][1][-2:] == ["5%", "95%"] and list(table.index[8:10]) == ["5%", "95%"]


def test_summary_without_numerical_columns_does_nothing(log, monkeypatch):
    monkeypatch.setattr(module, "get_tail_thresholds", None)  # never called
    learner = DataConstraintLearner(object(), ["a"], ["a"], print)
    log.clear()
    table = learner._DataConstraintLearner__compute_summary_df()
    assert isinstance(table, pd.DataFrame) and table.shape == (0, 0) and messages(log) == []


def test_summary_on_spark_matches_spark_statistics(spark):
    frame = spark.createDataFrame([(float(i), i % 7) for i in range(50)], "x double, k int")
    learner = DataConstraintLearner(frame, ["x", "k"], [], print)
    table = learner._DataConstraintLearner__compute_summary_df(0.1)
    spark_stats = frame.select("k", "x").summary("count", "min", "25%", "75%", "max", "10%", "90%").toPandas()
    spark_stats = spark_stats.set_index("summary").astype(float)
    for stat in spark_stats.index:
        assert table.loc[stat].tolist() == spark_stats.loc[stat].tolist()
    assert list(table.columns) == ["k", "x"] and list(table.index[8:10]) == ["10%", "90%"]


# ================================================================ column statistics


class CountFrame:
    """A training frame of integer columns whose approximate distinct counts are `counts`; never counts values
    itself."""

    def __init__(self, counts):
        self.counts, self.selects = counts, 0
        self.dtypes = [(name, "bigint") for name in counts]

    def select(self, aggregates):
        self.selects += 1
        self.aggregates = aggregates
        return self

    def toPandas(self):
        return pd.DataFrame([self.counts], columns=list(self.counts))


class RecordedColumn(DataColumn):
    """DataColumn whose statistics record their arguments instead of running Spark jobs."""
    calls = []

    def compute_stats(self, training_data, total_rows, max_bins, tail_discard_threshold=0.01):
        RecordedColumn.calls.append((self.name, training_data, total_rows, max_bins, tail_discard_threshold))


@pytest.fixture
def recorded(monkeypatch, spark):
    RecordedColumn.calls = []
    monkeypatch.setattr(module, "DataColumn", RecordedColumn)
    return RecordedColumn.calls


def computer(counts, categorical=(), total_rows=1000, threshold=0.8, max_distinct=100000, modifier=0.01,
             callback=None, summary=None):
    names = list(counts)
    if summary is None:
        summary = pd.DataFrame({n: [1.0] for n in names if n not in categorical}, index=["count"])
    s = DataConstraintSet()
    frame = CountFrame(counts)
    c = ColStatsComputer(s, frame, summary, names, list(categorical), callback or Calls())
    c.compute_stats(total_rows, threshold, max_distinct, modifier, 0.02)
    return s, frame


@pytest.mark.parametrize("total_rows, count, categorical, expected", [
    (1000, 50, False, ND),   # limit 5 * round(log2(1000)) = 50, not strict
    (1000, 51, False, NC),
    (1, 0, False, ND),       # limit 0
    (1, 1, False, NC),
    (12, 20, False, ND),
    (11, 20, False, NC),
    (1000, 999, True, CAT),  # listed as categorical: whatever its count
])
def test_column_types_from_the_discrete_limit(recorded, total_rows, count, categorical, expected):
    s, _ = computer({"c": count}, ["c"] if categorical else [], total_rows=total_rows, threshold=0.99999,
                    max_distinct=10 ** 6)
    c = s.columns["c"]
    assert c.dtype is expected and c.approx_count_distinct == count and type(c.approx_count_distinct) is int
    assert (c.summary is None) == categorical


def test_columns_are_added_in_feature_order_with_their_summary(recorded):
    summary = pd.DataFrame({"b": [3.0], "c": [4.0]}, index=["count"])
    s, frame = computer({"a": 3, "b": 2000, "c": 7}, ["a"], summary=summary, modifier={"c": 2})
    assert list(s.columns) == ["a", "b", "c"] and frame.selects == 1
    assert s.columns["b"].summary.equals(summary["b"])
    # bin limit from the distinct counts and the modifier; statistics on the frame with the row count
    assert [(n, f, rows, bins, t) for n, f, rows, bins, t in recorded] == [
        ("a", frame, 1000, 0, 0.02), ("b", frame, 1000, 20, 0.02), ("c", frame, 1000, 14, 0.02)]


def test_one_aggregation_of_approximate_distinct_counts(spark, monkeypatch):
    from pyspark.sql import functions as F

    frame = spark.createDataFrame([("a", 1, 1.5), ("b", 1, 2.5), ("b", None, 3.5)], "c string, n int, x double")
    seen = []
    monkeypatch.setattr(DataColumn, "compute_stats", lambda self, *a: seen.append(self.name))
    for names in (["c", "n", "x"], ["x"]):
        s = DataConstraintSet()
        summary = pd.DataFrame({"n": [1.0], "x": [1.0]}, index=["count"])
        ours = jobs_of(spark, lambda: ColStatsComputer(s, frame, summary, names, ["c"], Calls()).compute_stats(
            3, 0.9, 10, 0.01, 0.01))
        literal = jobs_of(spark, lambda: frame.select([F.approx_count_distinct(n).alias(n) for n in names]).toPandas())
        assert ours == literal
        counts = {n: c.approx_count_distinct for n, c in s.columns.items()}
        assert counts == {n: {"c": 2, "n": 1, "x": 3}[n] for n in names}
        assert all(type(v) is int for v in counts.values())


REASON_RATIO = ("The number of unique values[{}] is too high for total count [{}]. Try to reduce the number of "
                "unique values in the column or increase the categorical_unique_threshold [{}].")
REASON_MAX = ("The number of unique values[{}] is too high. Try to reduce the number of unique values in the "
              "column or increase the max_distinct_categories [{}].")


@pytest.mark.parametrize("count, total_rows, threshold, max_distinct, reason", [
    (950, 1000, 0.8, 100000, REASON_RATIO.format(950, 1000, 0.8)),
    (1, 1, 0.8, 100000, REASON_RATIO.format(1, 1, 0.8)),
    (800, 1000, 0.8, 100000, None),          # the ratio equal to the threshold
    (40, 1000, 0.8, 30, REASON_MAX.format(40, 30)),
    (30, 1000, 0.8, 30, None),               # equal to the limit
    (950, 1000, 0.8, 30, REASON_RATIO.format(950, 1000, 0.8)),  # the ratio check first
])
def test_too_many_distinct_values_mark_the_column(recorded, log, count, total_rows, threshold, max_distinct,
                                                  reason):
    calls = Calls()
    s, _ = computer({"c": count}, ["c"], total_rows=total_rows, threshold=threshold, max_distinct=max_distinct,
                    callback=calls)
    c = s.columns["c"]
    assert c.skip_learning is (reason is not None) and c.skip_learning_reason == reason
    assert (("c: " + reason) in messages(log)) if reason else not any(m.startswith("c: ") for m in messages(log))
    # a marked column still gets its callback, its bin limit and its statistics call
    assert ("text", "Computing stats for column: c") in calls.calls and recorded[0][0] == "c"


@pytest.mark.parametrize("categorical", [True, False])
def test_a_column_without_values_is_skipped(recorded, log, categorical):
    calls = Calls()
    # thresholds that would mark any other column as having too many values
    s, _ = computer({"c": 0, "d": 1}, ["c", "d"] if categorical else [], total_rows=1, threshold=0.5,
                    max_distinct=1, callback=calls)
    c = s.columns["c"]
    assert c.dtype is (CAT if categorical else ND) and c.approx_count_distinct == 0
    assert c.skip_learning is True and c.skip_learning_reason == "Column c has no values. Skipped learning."
    assert c.to_json()["skip_learning_reason"] == c.skip_learning_reason
    assert "Column c has no values. Skipped learning." in messages(log) and "c: " not in " ".join(messages(log))
    assert ("text", "Computing stats for column: c") in calls.calls and [r[0] for r in recorded] == ["c", "d"]
    assert s.columns["d"].skip_learning_reason != c.skip_learning_reason


@pytest.mark.parametrize("threshold, max_distinct, message", [
    (0, 10, "categorical_unique_threshold must be between 0 and 1"),
    (1, 10, "categorical_unique_threshold must be between 0 and 1"),
    (-0.5, 0, "categorical_unique_threshold must be between 0 and 1"),
    (0.5, 0, "max_distinct_categories must be greater than 0"),
])
def test_invalid_parameters_raise_at_the_first_categorical_or_discrete_column(recorded, threshold, max_distinct,
                                                                              message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        computer({"a": 900, "b": 3}, [], threshold=threshold, max_distinct=max_distinct)
    # only continuous columns: never checked
    s, _ = computer({"a": 900, "z": 950}, [], threshold=threshold, max_distinct=max_distinct)
    assert list(s.columns) == ["a", "z"]
    with pytest.raises(ValueError, match="^" + message + "$"):
        ColStatsComputer(*[None] * 3, [], [], None)._ColStatsComputer__validate_params(threshold, max_distinct)


def test_callbacks_of_the_column_statistics(recorded):
    calls = Calls()
    computer({"b": 3, "a": 5000}, ["b"], callback=calls)
    assert calls.calls == [("text", "Computing stats for column: b"), ("text", "Computing stats for column: a"),
                           ("status", "Data Drift: Column Stats calculated.")]


def test_thresholds_that_are_no_numbers_fail_before_spark_work():
    frame = CountFrame({"a": 1})
    c = ColStatsComputer(DataConstraintSet(), frame, pd.DataFrame(), ["a"], [], Calls())
    for bad in ["0.8", None]:
        with pytest.raises(TypeError):
            c.compute_stats(10, bad, 5, 0.01, 0.01)
        with pytest.raises(TypeError):
            c.compute_stats(10, 0.8, 5, 0.01, bad)
    assert frame.selects == 0


# ================================================================ single-column learner


class Recorder:
    """Stand-in constraint classes that record their learning and learn unless told otherwise."""

    def __init__(self, monkeypatch, failing=()):
        self.learnt, self.failing = [], set(failing)
        recorder = self
        for name, member, kind in [("CategoricalDistributionConstraint", ConstraintName.LABEL_MIX_RULE, "single"),
                                   ("NumericRangeConstraint", ConstraintName.VALUE_SPAN_RULE, "single"),
                                   ("CategoricalNumericRangeConstraint", ConstraintName.CAT_NUM_RANGE_CONSTRAINT,
                                    "two"),
                                   ("CatCatDistributionConstraint", ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT,
                                    "two")]:
            def init(self, member=member, kind=kind):
                self.name, self.kind = member, kind
                self.constraint_learned, self.columns, self.id = False, [], None

            def learn(self, *args, **kwargs):
                names = [c.name for c in list(args[:1]) + [kwargs.get("source_column"),
                                                           kwargs.get("target_column")] if c is not None]
                recorder.learnt.append((self.name.value, tuple(names), args[1:], kwargs.get("training_data"),
                                        kwargs.get("total_rows", "absent")))
                if tuple(names) in recorder.failing:
                    raise RuntimeError("learning failed")
                self.columns, self.id = names, "-".join([self.name.value] + names)
                self.constraint_learned = tuple(names) not in recorder.empty

            monkeypatch.setattr(module, name, type(name, (), {"__init__": init, "learn_constraints": learn}))
        self.empty = set()


@pytest.fixture
def recorder(monkeypatch):
    return Recorder(monkeypatch)


SINGLE_SET = [column("b", CAT), column("x", NC), column("a", ND), column("s", NC, sparse=True),
              column("k", CAT, skip=True), column("n", None), column("s2", ND, sparse=True)]


def test_single_column_passes(recorder, clock, log):
    s, frame, calls = set_of(*SINGLE_SET), object(), Calls()
    assert SingleColCtrLearner(s, frame, [], [], calls).learn_constraints() is None
    assert [(n, cols) for n, cols, *_ in recorder.learnt] == [
        ("label_mix_rule", ("b",)), ("label_mix_rule", ("a",)), ("value_span_rule", ("x",)),
        ("value_span_rule", ("n",))]
    assert all(rest == (frame,) for _, _, rest, *_ in recorder.learnt)
    assert list(s.constraints) == ["label_mix_rule-b", "label_mix_rule-a", "value_span_rule-x", "value_span_rule-n"]
    header = "(#/total) : Column,Constraint,Time(ms)"
    # each column: the clock is read before and after, so 250.0 ms
    assert messages(log) == [header, "(1/2) : b,label_mix_rule,250.0", "(2/2) : a,label_mix_rule,250.0",
                             header, "(1/2) : x,value_span_rule,250.0", "(2/2) : n,value_span_rule,250.0"]
    assert calls.calls == [("status", "Data Drift: (2/2) CategoricalDistributionConstraint columns processed"),
                           ("status", "Data Drift: (2/2) NumericRangeConstraint columns processed")]


def test_single_column_overrides(recorder, log, monkeypatch):
    asked = []

    def overrides(column_names, constraint_kind, user_overrides):
        asked.append((column_names, constraint_kind, user_overrides))
        # b: no distribution constraint; x: no range constraint; the other flag never counts
        return {"b": (False, True), "x": (True, False)}.get(column_names[0], (True, True))

    monkeypatch.setattr(module, "check_user_override", overrides)
    s = set_of(column("b", CAT), column("a", ND), column("x", NC), column("y", NC))
    mine = [{"anything": 1}]
    SingleColCtrLearner(s, None, [], [], Calls()).learn_constraints(mine)
    assert [cols for _, cols, *_ in recorder.learnt] == [("a",), ("y",)]
    assert asked == [(["b"], "single_column", mine), (["a"], "single_column", mine), (["x"], "single_column", mine),
                     (["y"], "single_column", mine)]
    assert all(u is mine for *_, u in asked)
    # refused constraints still get their timing line with the constraint's name
    lines = [m.rsplit(",", 1)[0] for m in messages(log) if m.startswith("(") and not m.startswith("(#")]
    assert lines == ["(1/2) : b,label_mix_rule", "(2/2) : a,label_mix_rule", "(1/2) : x,value_span_rule",
                     "(2/2) : y,value_span_rule"]
    # the default list is one shared object
    SingleColCtrLearner(s, None, [], [], Calls()).learn_constraints()
    SingleColCtrLearner(s, None, [], [], Calls()).learn_constraints()
    assert asked[-1][2] is asked[-5][2] is SingleColCtrLearner.learn_constraints.__defaults__[0]


@pytest.mark.parametrize("result, error", [((True,), ValueError), ((True, True, True), ValueError),
                                           ([], ValueError), (None, TypeError), (True, TypeError)])
@pytest.mark.parametrize("learn", [
    lambda s: SingleColCtrLearner(s, None, [], [], Calls()).learn_constraints(),
    lambda s: TwoColCtrLearner(s, None, None, None, Calls()).learn_constraints(1, 100),
], ids=["single", "two"])
def test_override_result_of_another_shape_stops_before_learning(recorder, monkeypatch, learn, result, error):
    monkeypatch.setattr(module, "check_user_override", lambda **kwargs: result)
    s = set_of(column("a", CAT, distinct=2), column("x", NC))
    with pytest.raises(error):
        learn(s)
    assert recorder.learnt == [] and len(s.constraints) == 0


def status_numbers(calls, what):
    prefix, suffix = "Data Drift: (", ") {} columns processed".format(what)
    return [t[len(prefix):-len(suffix)] for k, t in calls if k == "status" and t.endswith(suffix)]


@pytest.mark.parametrize("n, expected", [(0, ["0/0"]), (4, ["4/4"]), (5, ["5/5", "5/5"]),
                                         (12, ["5/12", "10/12", "12/12"])])
def test_single_column_progress_every_fifth_column(recorder, n, expected):
    calls = Calls()
    s = set_of(*[column("c%02d" % i, CAT) for i in range(n)])
    SingleColCtrLearner(s, None, [], [], calls).learn_constraints()
    assert status_numbers(calls.calls, "CategoricalDistributionConstraint") == expected
    assert status_numbers(calls.calls, "NumericRangeConstraint") == ["0/0"]


def test_single_column_helper(recorder):
    s = set_of(column("b", CAT))
    learner = SingleColCtrLearner(s, "frame", None, None, None)
    c = module.CategoricalDistributionConstraint()
    assert learner._learn_constraints_helper(s.columns["b"], c, 0) is c and not recorder.learnt
    assert learner._learn_constraints_helper(column=s.columns["b"], constraint=c, is_learn_constraint=1) is c
    assert recorder.learnt[0][2] == ("frame",) and list(s.constraints.values()) == [c]


def test_single_column_failure_keeps_earlier_constraints(monkeypatch):
    recorder = Recorder(monkeypatch, failing=[("x",)])
    s = set_of(column("a", CAT), column("x", NC), column("y", NC))
    calls = Calls()
    with pytest.raises(RuntimeError, match="learning failed"):
        SingleColCtrLearner(s, None, [], [], calls).learn_constraints()
    assert list(s.constraints) == ["label_mix_rule-a"] and len(recorder.learnt) == 2
    assert status_numbers(calls.calls, "NumericRangeConstraint") == []


# ================================================================ two-column learner


def two_set():
    return set_of(column("c", CAT, distinct=3), column("y", NC), column("b", ND, distinct=4),
                  column("x", NC), column("a", CAT, distinct=5), column("s", CAT, sparse=True, distinct=1),
                  column("k", NC, skip=True), column("z", None))


def test_two_column_pairs_and_distinct_count_limit(recorder, clock, log):
    s, calls = two_set(), Calls()
    # products: (a, b) 20, (a, c) 15, (b, c) 12
    assert TwoColCtrLearner(s, "frame", None, None, calls).learn_constraints(99, 15) is None
    catnum = [("a", "x"), ("a", "y"), ("a", "z"), ("b", "x"), ("b", "y"), ("b", "z"), ("c", "x"), ("c", "y"),
              ("c", "z")]
    assert [cols for n, cols, *_ in recorder.learnt] == catnum + [("a", "c"), ("b", "c")]
    assert all(n == "group_span_rule" for n, *_ in recorder.learnt[:9])
    # total_rows reaches the categorical-categorical constraints only
    assert [rows for *_, rows in recorder.learnt] == [None] * 9 + [99, 99]
    assert all(frame == "frame" for _, _, _, frame, _ in recorder.learnt)
    assert list(s.constraints)[-2:] == ["pair_mix_rule-a-c", "pair_mix_rule-b-c"]
    header = "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"
    lines = messages(log)
    assert lines[:3] == ["******** CatNum Range Columns [9]: {} ********".format(catnum), header,
                         "(1/9) : a,x,group_span_rule,250.0"]
    assert lines[11:] == [
        "******** CatCat Distribution Columns [3]: [('a', 'b'), ('a', 'c'), ('b', 'c')] ********",
        "Skipping combination '('a', 'b')' from constraint learning process as it has 20 unique values.",
        "******** CatCat Distribution Columns [2]: [('a', 'c'), ('b', 'c')] ********",
        header, "(1/2) : a,c,pair_mix_rule,250.0", "(2/2) : b,c,pair_mix_rule,250.0"]
    assert calls.calls == [
        ("status", "Data Drift: (5/9) CategoricalNumericRangeConstraint columns processed"),
        ("status", "Data Drift: (9/9) CategoricalNumericRangeConstraint columns processed"),
        ("status", "Data Drift: (2/2) CatCatDistributionConstraint columns processed")]


def test_two_column_flags_and_shared_default(recorder, monkeypatch):
    asked = []

    def overrides(column_names, constraint_kind, user_overrides):
        asked.append((list(column_names), constraint_kind, user_overrides))
        return (True, False) if column_names == ["a", "x"] else (False, True) if column_names == ["a", "c"] else (
            True, True)

    monkeypatch.setattr(module, "check_user_override", overrides)
    s = set_of(column("a", CAT, distinct=2), column("c", CAT, distinct=2), column("x", NC))
    TwoColCtrLearner(s, None, None, None, Calls()).learn_constraints(10, 100)
    # the range flag decides categorical-numeric pairs, the distribution flag categorical-categorical ones
    assert [cols for _, cols, *_ in recorder.learnt] == [("c", "x")]
    assert [a[:2] for a in asked] == [(["a", "x"], "two_column"), (["c", "x"], "two_column"),
                                      (["a", "c"], "two_column")]
    TwoColCtrLearner(s, None, None, None, Calls()).learn_constraints(10, 100)
    assert asked[0][2] is asked[-1][2] is TwoColCtrLearner.learn_constraints.__defaults__[0]


@pytest.mark.parametrize("pairs, expected", [(0, ["0/0"]), (7, ["5/7", "7/7"]), (10, ["5/10", "10/10", "10/10"])])
def test_two_column_progress_every_fifth_pair(recorder, pairs, expected):
    s = set_of(column("a", CAT), *[column("x%02d" % i, NC) for i in range(pairs)])
    calls = Calls()
    TwoColCtrLearner(s, None, None, None, calls).learn_constraints(1, 1)
    assert status_numbers(calls.calls, "CategoricalNumericRangeConstraint") == expected
    assert status_numbers(calls.calls, "CatCatDistributionConstraint") == ["0/0"]
    assert [k for k, _ in calls.calls] == ["status"] * len(calls.calls)


def test_two_column_without_learnable_categorical_columns(recorder, log):
    s = set_of(column("x", NC), column("a", CAT, skip=True))
    calls = Calls()
    TwoColCtrLearner(s, None, None, None, calls).learn_constraints(1, 1)
    assert recorder.learnt == [] and len(s.constraints) == 0
    assert messages(log)[0] == "******** CatNum Range Columns [0]: [] ********"
    assert [t for _, t in calls.calls] == [
        "Data Drift: (0/0) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (0/0) CatCatDistributionConstraint columns processed"]


def test_two_column_failure_keeps_earlier_constraints(monkeypatch):
    recorder = Recorder(monkeypatch, failing=[("a", "d")])
    s = set_of(*[column(n, CAT, distinct=2) for n in "abcd"])
    calls = Calls()
    with pytest.raises(RuntimeError, match="learning failed"):
        TwoColCtrLearner(s, None, None, None, calls).learn_constraints(1, 100)
    assert list(s.constraints) == ["pair_mix_rule-a-b", "pair_mix_rule-a-c"]
    assert status_numbers(calls.calls, "CatCatDistributionConstraint") == []


def test_two_column_constraint_that_learnt_nothing_is_left_out(recorder):
    recorder.empty.add(("a", "x"))
    s = set_of(column("a", CAT), column("x", NC), column("y", NC))
    TwoColCtrLearner(s, None, None, None, Calls()).learn_constraints(1, 1)
    assert list(s.constraints) == ["group_span_rule-a-y"] and len(recorder.learnt) == 2


def test_two_column_helper(recorder):
    s = set_of(column("a", CAT), column("x", NC))
    learner = TwoColCtrLearner(s, "frame", None, None, None)
    c = module.CategoricalNumericRangeConstraint()
    for flag in [{}, {"is_learn_constraint": False}, {"is_learn_constraint": None}]:
        # names are not looked up when nothing is learnt
        assert learner._learn_constraints_helper("nope", "nope", c, **flag) is c
    assert recorder.learnt == [] and len(s.constraints) == 0
    with pytest.raises(KeyError):
        learner._learn_constraints_helper("A", "x", c, is_learn_constraint=True)
    assert learner._learn_constraints_helper("a", "x", c, is_learn_constraint=True) is c
    assert recorder.learnt == [("group_span_rule", ("a", "x"), (), "frame", None)]
    assert list(s.constraints.values()) == [c]


# ================================================================ learning run (components patched)


class RunFrame:
    """A training frame of `rows` rows that allows nothing but counting."""

    def __init__(self, rows=10):
        self.rows, self.counted = rows, 0

    def count(self):
        self.counted += 1
        return self.rows


@pytest.fixture
def components(monkeypatch):
    """Records the component calls of a run; the column statistics add one categorical column."""
    seen = []

    def component(name, add=None):
        def init(self, *args):
            self.args = args
            seen.append((name, args))

        def work(self, *args, **kwargs):
            seen.append((name + ".learn", args, kwargs))
            if add is not None:
                self.args[0].add_cl(add)

        method = "compute_stats" if name == "stats" else "learn_constraints"
        return type(name, (), {"__init__": init, method: work})

    monkeypatch.setattr(module, "ColStatsComputer", component("stats", column("c", CAT)))
    monkeypatch.setattr(module, "SingleColCtrLearner", component("single"))
    monkeypatch.setattr(module, "TwoColCtrLearner", component("two"))
    return seen


def run_learner(frame=None, callback=None, args=(True, np.float32(0.5), 7, {"x": 1}, 0), **kwargs):
    learner = DataConstraintLearner(frame or RunFrame(), ["c"], ["c"], callback or Calls())
    return learner, learner.learn_constraints(*args, **kwargs)


def test_run_calls_the_components_in_order(components):
    calls = Calls()
    mine = [{"constraint_type": "single", "features": ["c"], "learn_range_constraint": False}]
    learner, result = run_learner(callback=calls, user_overrides=mine)
    s = learner.constraint_set
    assert result is s and s.summary_stats is learner.summary_df and learner.summary_df.shape == (0, 0)
    assert [c[0] for c in components] == ["stats", "stats.learn", "single", "single.learn", "two", "two.learn"]
    assert components[0][1] == (s, learner.training_data, learner.summary_df, ["c"], ["c"], calls)
    assert components[1][1:] == ((10, 0.5, 7, {"x": 1}, 0.0), {})
    assert type(components[1][1][1]) is float and type(components[1][1][4]) is float
    assert components[3][1:] == ((), {"user_overrides": mine})
    assert components[5][1:] == ((), {"total_rows": 10, "max_distinct_categories": 7, "user_overrides": mine})
    assert s.user_inputs == {"enable_two_col_learner": True, "categorical_unique_threshold": 0.5,
                             "max_distinct_categories": 7, "max_ranges_modifier": {"x": 1},
                             "tail_discard_threshold": 0.0, "user_overrides": mine}
    assert list(s.user_inputs) == ["enable_two_col_learner", "categorical_unique_threshold",
                                   "max_distinct_categories", "max_ranges_modifier", "tail_discard_threshold",
                                   "user_overrides"]
    assert s.user_inputs["user_overrides"] is mine and type(s.user_inputs["tail_discard_threshold"]) is float
    assert type(s.user_inputs["categorical_unique_threshold"]) is float
    assert calls.calls == [("status", "Data Drift: Summary Stats Calculated")]


@pytest.mark.parametrize("flag", [False, 0, "", None])
def test_run_without_two_column_learning(components, flag):
    learner, s = run_learner(args=(flag, 0.5, 7, 0.01, 0.01))
    assert "two" not in [c[0] for c in components] and s.user_inputs["enable_two_col_learner"] is flag


def test_runs_share_the_default_overrides(components):
    _, first = run_learner()
    _, second = run_learner()
    assert first.user_inputs["user_overrides"] is second.user_inputs["user_overrides"]
    assert first.user_inputs["user_overrides"] is DataConstraintLearner.learn_constraints.__defaults__[0]


@pytest.mark.parametrize("args", [(True, "0.8", 7, 0.01, 0.01), (True, None, 7, 0.01, 0.01),
                                  (True, 0.8, 7, 0.01, "x"), (True, 0.8, 7, 0.01), (True, 0.8, 7, 0.01, 0.01, [], 1)])
def test_run_refuses_bad_arguments_before_any_work(components, args):
    frame, calls = RunFrame(), Calls()
    with pytest.raises(TypeError):
        run_learner(frame, calls, args)
    assert frame.counted == 0 and calls.calls == [] and components == []


def test_callback_failure_stops_the_run_before_the_set(components):
    frame = RunFrame()
    learner = DataConstraintLearner(frame, ["c"], ["c"], Calls(fail_on="Data Drift: Summary Stats Calculated"))
    with pytest.raises(RuntimeError, match="callback failed"):
        learner.learn_constraints(True, 0.8, 7, 0.01, 0.01)
    assert hasattr(learner, "summary_df") and not hasattr(learner, "constraint_set") and frame.counted == 0


def test_run_does_not_import_bucketizer_without_continuous_columns(components, log, monkeypatch):
    imported = []
    real = builtins.__import__

    def spy(name, *args, **kwargs):
        imported.append(name)
        return real(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", spy)
    frame = RunFrame()
    learner, _ = run_learner(frame)
    assert "pyspark.ml.feature" not in imported and learner.training_data is frame
    assert "Adding bucketed columns to training data" in messages(log)
    assert not any(m.startswith(" - Added") for m in messages(log))


# ================================================================ mends: no rows, no feature columns


def test_training_frame_without_rows_is_refused(spark, log):
    frame = spark.createDataFrame([], "a string, x double")
    calls = Calls()
    learner = DataConstraintLearner(frame, ["a", "x"], ["a"], calls)

    def run():
        with pytest.raises(Exception, match="no rows"):
            learner.learn_constraints(True, 0.8, 100, 0.01, 0.01)

    # the summary and the row count, nothing after them
    literal = jobs_of(spark, lambda: (frame.select(["x"]).summary(["count", "mean", "stddev", "min", "25%", "50%",
                                                                   "75%", "max", "1%", "99%"]).toPandas(),
                                      frame.count()))
    assert jobs_of(spark, run) == literal
    assert list(learner.constraint_set.columns) == [] and calls.calls == [
        ("status", "Data Drift: Summary Stats Calculated")]
    assert messages(log)[-1] == "[SPARK-OP] 0 rows in training data."
    with pytest.raises(Exception, match="no rows"):
        ColStatsComputer(DataConstraintSet(), CountFrame({"a": 0}), None, ["a"], [], Calls()).compute_stats(
            0, 0.8, 10, 0.01, 0.01)


def test_run_without_feature_columns_counts_rows_only(spark, log):
    frame = spark.createDataFrame([("a", 1.0), ("b", 2.0)], "a string, x double")
    calls = Calls()
    result = []
    ours = jobs_of(spark, lambda: result.append(
        DataConstraintLearner(frame, [], ["a"], calls).learn_constraints(True, 0.8, 100, 0.01, 0.01)))
    assert ours == jobs_of(spark, frame.count)
    s = result[0]
    assert len(s.columns) == 0 and len(s.constraints) == 0 and s.summary_stats.shape == (0, 0)
    assert not any("approx distinct" in m for m in messages(log))
    assert [t for _, t in calls.calls] == [
        "Data Drift: Summary Stats Calculated", "Data Drift: Column Stats calculated.",
        "Data Drift: (0/0) CategoricalDistributionConstraint columns processed",
        "Data Drift: (0/0) NumericRangeConstraint columns processed",
        "Data Drift: (0/0) CategoricalNumericRangeConstraint columns processed",
        "Data Drift: (0/0) CatCatDistributionConstraint columns processed"]


# ================================================================ a whole run on Spark

ROWS = 300


def training_frame(spark):
    """city a/b/c by thirds; grade x on rows 0 and 100-198 (so a-x and c-x are rare), else y/z/w;
    kids 0-4; id unique; income 300 distinct floats; age 63 distinct integers; flat mostly 5.0.
    Made on the JVM side, so that no job starts Python workers."""
    return spark.range(ROWS).selectExpr(
        "element_at(array('a', 'b', 'c'), int(id div 100) + 1) AS city",
        "CASE WHEN id BETWEEN 100 AND 198 OR id = 0 THEN 'x' "
        "ELSE element_at(array('y', 'z', 'w'), int(id % 3) + 1) END AS grade",
        "int(id % 5) AS kids", "string(id) AS id", "double((id * 37) % 1000) + 0.5 AS income",
        "int(18 + (id * 8) % 63) AS age", "CASE WHEN id % 5 = 0 THEN double(id) ELSE 5.0D END AS flat")


FEATURES = ["kids", "income", "id", "grade", "flat", "city", "age"]
OVERRIDES = [{"constraint_type": "single", "features": ["age"], "learn_range_constraint": False},
             {"constraint_type": "double", "features": [["income", "city"]], "learn_range_constraint": False}]


ACTIONS = []  # Spark actions of the whole run, as (action, columns of the frame it runs on)


def spy_on_actions(patch, actions):
    """Records every outermost Spark action (toPandas, collect, count) on a DataFrame."""
    from pyspark.sql import DataFrame

    depth = [0]

    def spy(name):
        original = getattr(DataFrame, name)

        def action(self, *args, **kwargs):
            if depth[0] == 0:
                actions.append((name, tuple(self.columns)))
            depth[0] += 1
            try:
                return original(self, *args, **kwargs)
            finally:
                depth[0] -= 1
        patch.setattr(DataFrame, name, action)

    for name in ["toPandas", "collect", "count"]:
        spy(name)


@pytest.fixture(scope="module")
def whole_run(spark):
    frame = training_frame(spark)
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger(LOGGER)
    keep, level = Keep(), logger.level
    logger.addHandler(keep)
    logger.setLevel(logging.INFO)
    calls = Calls()
    ACTIONS.clear()
    try:
        with pytest.MonkeyPatch.context() as patch:
            spy_on_actions(patch, ACTIONS)
            learner = DataConstraintLearner(frame, FEATURES, ["city", "grade", "id"], calls)
            s = learner.learn_constraints(True, 0.8, 15, 0.5, 0.01, OVERRIDES)
    finally:
        logger.removeHandler(keep)
        logger.setLevel(level)
    return frame, learner, s, calls.calls, [r.getMessage() for r in records]


def test_whole_run_columns(whole_run):
    frame, learner, s, _, _ = whole_run
    assert list(s.columns) == ["age", "city", "flat", "grade", "id", "income", "kids"]
    assert {n: c.dtype for n, c in s.columns.items()} == {
        "age": NC, "city": CAT, "flat": NC, "grade": CAT, "id": CAT, "income": NC, "kids": ND}
    counts = {n: c.approx_count_distinct for n, c in s.columns.items()}
    assert {n: counts[n] for n in ["city", "grade", "kids"]} == {"city": 3, "grade": 4, "kids": 5}
    for name, exact in [("age", 63), ("flat", 60), ("id", 300), ("income", 300)]:  # approximate counts
        assert abs(counts[name] - exact) < 0.1 * exact
    assert all(type(v) is int for v in counts.values())
    assert [n for n, c in s.columns.items() if c.skip_learning] == ["flat", "id"]
    assert s.columns["flat"].sparse and not s.columns["id"].sparse
    assert s.columns["id"].skip_learning_reason == REASON_RATIO.format(counts["id"], 300, 0.8)
    assert s.columns["city"].value_counts.to_dict() == {"a": 100, "b": 100, "c": 100}
    assert s.columns["kids"].value_counts.to_dict() == {k: 60 for k in range(5)}
    assert all(type(c.count) is int and c.count == ROWS for c in s.columns.values())
    # the summary covers the columns not listed as categorical
    assert list(s.summary_stats.columns) == ["age", "flat", "income", "kids"]
    assert s.summary_stats is learner.summary_df and list(s.summary_stats.index) == SUMMARY_ROWS
    for name in ["age", "income"]:
        splits = list(s.columns[name].splits)
        assert len(splits) > 2 and splits == sorted(splits) and splits[0] <= s.summary_stats.loc["min", name]


def test_whole_run_buckets_live_on_a_derived_frame(whole_run):
    frame, learner, _, _, _ = whole_run
    assert frame.columns == ["city", "grade", "kids", "id", "income", "age", "flat"]
    assert learner.training_data.columns == frame.columns + ["age_buckets", "income_buckets"]
    assert not learner.training_data.is_cached
    buckets = learner.training_data.select("age", "age_buckets").toPandas()
    splits = learner.constraint_set.columns["age"].splits
    for age, b in buckets.drop_duplicates().itertuples(index=False):
        assert splits[int(b)] <= age <= splits[int(b) + 1]


def test_whole_run_constraints(whole_run):
    _, _, s, _, _ = whole_run
    learnt = [(c.name.value, c.columns) for c in s.constraints.values()]
    assert learnt == [
        ("label_mix_rule", ["city"]), ("label_mix_rule", ["grade"]), ("label_mix_rule", ["kids"]),
        ("value_span_rule", ["income"]),
        ("group_span_rule", ["city", "age"]), ("group_span_rule", ["grade", "age"]),
        ("group_span_rule", ["grade", "income"]), ("group_span_rule", ["kids", "age"]),
        ("group_span_rule", ["kids", "income"]),
        ("pair_mix_rule", ["city", "grade"])]
    pair = list(s.get_pair_mix_rules().values())[0]
    assert pair.content["rare_combinations"] == [{"source_value": "a", "target_values": ["x"]},
                                                 {"source_value": "c", "target_values": ["x"]}]
    labels = list(s.get_label_mix_rules().values())
    assert labels[0].content["frequency_distribution"] == {"a": 100, "b": 100, "c": 100}
    income = list(s.get_value_span_rules().values())[0]
    assert sum(income.content["ranges"].values()) == ROWS
    for c in s.get_group_span_rules().values():
        ranges = c.content["ranges"]
        assert ranges and all(r["count"] > 0 for rs in ranges.values() for r in rs)


def test_whole_run_callbacks_and_log(whole_run):
    _, _, s, calls, lines = whole_run
    counts = {n: c.approx_count_distinct for n, c in s.columns.items()}
    assert calls == [("status", "Data Drift: Summary Stats Calculated")] + [
        ("text", "Computing stats for column: " + n) for n in sorted(FEATURES)] + [
        ("status", "Data Drift: Column Stats calculated."),
        ("status", "Data Drift: (3/3) CategoricalDistributionConstraint columns processed"),
        ("status", "Data Drift: (2/2) NumericRangeConstraint columns processed"),
        ("status", "Data Drift: (5/6) CategoricalNumericRangeConstraint columns processed"),
        ("status", "Data Drift: (6/6) CategoricalNumericRangeConstraint columns processed"),
        ("status", "Data Drift: (2/2) CatCatDistributionConstraint columns processed")]
    expected = [
        "******** Numerical Columns [4]: ['age', 'flat', 'income', 'kids'] ********",
        "[SPARK-OP] Counting rows in training data.",
        "[SPARK-OP] 300 rows in training data.",
        "[SPARK-OP] Calculating approx distinct count in feature columns.",
        "[SPARK-OP] Calculated approx distinct count in feature columns. {}".format(counts),
        "id: " + REASON_RATIO.format(counts["id"], 300, 0.8),
        "Adding bucketed columns to training data",
        " - Added column age buckets transformation.",
        " - Added column income buckets transformation.",
        "******** CatNum Range Columns [6]: [('city', 'age'), ('city', 'income'), ('grade', 'age'), "
        "('grade', 'income'), ('kids', 'age'), ('kids', 'income')] ********",
        "******** CatCat Distribution Columns [3]: [('city', 'grade'), ('city', 'kids'), ('grade', 'kids')] "
        "********",
        "Skipping combination '('grade', 'kids')' from constraint learning process as it has 20 unique values.",
        "******** CatCat Distribution Columns [2]: [('city', 'grade'), ('city', 'kids')] ********",
    ]
    assert [line for line in lines if line in expected] == expected
    timing = [line.rsplit(",", 1)[0] for line in lines if line.startswith("(") and not line.startswith("(#")]
    assert timing == ["(1/3) : city,label_mix_rule", "(2/3) : grade,label_mix_rule", "(3/3) : kids,label_mix_rule",
                      "(1/2) : age,value_span_rule", "(2/2) : income,value_span_rule",
                      "(1/6) : city,age,group_span_rule", "(2/6) : city,income,group_span_rule",
                      "(3/6) : grade,age,group_span_rule", "(4/6) : grade,income,group_span_rule",
                      "(5/6) : kids,age,group_span_rule", "(6/6) : kids,income,group_span_rule",
                      "(1/2) : city,grade,pair_mix_rule", "(2/2) : city,kids,pair_mix_rule"]
    assert sum(1 for line in lines if line.startswith("\n")) == 2


def test_whole_run_round_trips_through_the_document(whole_run):
    _, _, s, _, _ = whole_run
    doc = json.loads(json.dumps(s.to_json()))
    assert doc["user_inputs"] == {"enable_two_col_learner": True, "categorical_unique_threshold": 0.8,
                                  "max_distinct_categories": 15, "max_ranges_modifier": 0.5,
                                  "tail_discard_threshold": 0.01, "user_overrides": OVERRIDES}
    for entry in doc["columns"]:
        assert type(entry["count"]) is int and type(entry["approx_count_distinct"]) is int
    back = DataConstraintSet()
    back.from_json(doc)
    again = back.to_json()
    # a column read back keeps no approximate distinct count
    assert [c.pop("approx_count_distinct") for c in again["columns"]] == [0] * len(doc["columns"])
    for c in doc["columns"]:
        c.pop("approx_count_distinct")
    assert again == doc
    assert [c.name for c in back.constraints.values()] == [c.name for c in s.constraints.values()]


def test_whole_run_spark_actions(whole_run):
    """The summary, the row count and the distinct counts; a grouped count per learnt categorical or
    discrete column (not id, skipped); one per learnt range constraint (income: age's is overridden);
    one per categorical-numeric pair with a frequent category (city-income is overridden); one for
    city-grade, whose rare combination is possible (city-kids can have none). Nothing else."""
    frame = whole_run[0]
    assert ACTIONS == [
        ("toPandas", ("summary", "age", "flat", "income", "kids")),
        ("count", tuple(frame.columns)),
        ("toPandas", ("age", "city", "flat", "grade", "id", "income", "kids")),
        ("toPandas", ("city", "frequency")), ("toPandas", ("grade", "frequency")), ("toPandas", ("kids", "frequency")),
        ("toPandas", ("income_buckets", "count")),
        ("toPandas", ("city", "age_buckets", "count")), ("toPandas", ("grade", "age_buckets", "count")),
        ("toPandas", ("grade", "income_buckets", "count")), ("toPandas", ("kids", "age_buckets", "count")),
        ("toPandas", ("kids", "income_buckets", "count")),
        ("collect", ("city", "grade", "count")),
    ]


# ================================================================ learning and checking data as users have it


def learn_all(frame, features, categorical, **kwargs):
    from norvane_pelqa_utils.drift.batch.constraints.manager import DataConstraintMgr

    return DataConstraintMgr.learn_constraints(frame, features, categorical, Calls(), **kwargs)


def flags_of(s, payload):
    """The rows each constraint of the set flags, by its name and columns."""
    out = {}
    for c in s.constraints.values():
        result = pd.DataFrame({c.id: 0}, index=payload.index)
        c.check_violations(payload, result)
        out[(c.name.value, tuple(c.columns))] = [i for i, f in zip(payload.index, result[c.id]) if f]
    return out


def category_frame(spark, k):
    """k: 3 on every fifth row, else 1 or 2 (a Spark `k` expression of `id`); c: "b" on the rows after
    those (so k 3 and c b are a rare pair), else "a"; x: 1000 distinct values."""
    return spark.range(1000).selectExpr(k + " AS k", "CASE WHEN id % 5 = 1 THEN 'b' ELSE 'a' END AS c",
                                        "double((id * 37) % 1000) + 0.5 AS x")


def category_payload(dtype):
    """The first 200 training rows as pandas has them, and a row of the rare pair last."""
    ids = np.arange(200)
    frame = pd.DataFrame({"k": np.where(ids % 5 == 0, 3, ids % 2 + 1), "c": np.where(ids % 5 == 1, "b", "a"),
                          "x": (ids * 37) % 1000 + 0.5})
    frame.loc[200] = [3, "b", 10.5]
    return frame.astype({"k": dtype})


@pytest.mark.parametrize("trained, keys, payload_missing", [
    # an integer column with a missing value becomes a Spark double: keys 1.0, 2.0, 3.0
    ("double(CASE WHEN id = 5 THEN NULL WHEN id % 5 = 0 THEN 3 ELSE id % 2 + 1 END)", ["1.0", "2.0", "3.0"], False),
    # clean integers, checked against a payload part with a missing value (a float column)
    ("bigint(CASE WHEN id % 5 = 0 THEN 3 ELSE id % 2 + 1 END)", ["1", "2", "3"], True),
], ids=["learnt with a missing value", "checked with a missing value"])
def test_integer_categories_are_the_same_whatever_the_missing_values(spark, trained, keys, payload_missing):
    s = learn_all(category_frame(spark, trained), ["k", "c", "x"], ["c"], max_ranges_modifier=1.0)
    learnt = {(c.name.value, tuple(c.columns)): c for c in s.constraints.values()}
    assert list(learnt[("label_mix_rule", ("k",))].content["frequency_distribution"]) == keys
    assert learnt[("pair_mix_rule", ("c", "k"))].content["rare_combinations"] == [
        {"source_value": "b", "target_values": [keys[2]]}]
    assert ("group_span_rule", ("k", "x")) in learnt

    as_stored = category_payload(float if keys[0] == "1.0" else "int64")  # matches by text alone
    other = category_payload("int64" if keys[0] == "1.0" else float)
    if payload_missing:
        other.loc[7, "k"] = np.nan
    expected = flags_of(s, as_stored)
    got = flags_of(s, other)
    missing = [7] if payload_missing else []
    assert got[("label_mix_rule", ("k",))] == missing  # before: every row
    assert got[("pair_mix_rule", ("c", "k"))] == expected[("pair_mix_rule", ("c", "k"))] == [200]
    assert {k: [i for i in v if i not in missing] for k, v in got.items()} == {
        k: [i for i in v if i not in missing] for k, v in expected.items()}


def test_a_column_without_values_learns_and_flags_nothing(spark):
    # e, f: nulls only; g, h: NaN only (h listed as categorical); m: nulls and NaN
    frame = spark.range(300).selectExpr("CAST(NULL AS INT) AS e", "CAST(NULL AS STRING) AS f",
                                        "double('NaN') AS g", "double('NaN') AS h",
                                        "CASE WHEN id % 2 = 0 THEN NULL ELSE double('NaN') END AS m",
                                        "CASE WHEN id % 3 = 0 THEN 'b' ELSE 'a' END AS c", "int(id % 4) AS k",
                                        "double(id) + 0.5 AS x")
    s = learn_all(frame, ["c", "e", "f", "g", "h", "k", "m", "x"], ["c", "f", "h"], max_ranges_modifier=1.0)
    doc = {c["name"]: c for c in json.loads(json.dumps(s.to_json()))["columns"]}
    empty = ("e", "f", "g", "h", "m")
    for name in empty:
        assert doc[name]["skip_learning"] is True
        assert doc[name]["skip_learning_reason"] == f"Column {name} has no values. Skipped learning."
    learnt = [tuple(c.columns) for c in s.constraints.values()]
    assert learnt and not [cs for cs in learnt if set(cs) & set(empty)]
    assert ("c", "x") in learnt and ("k", "x") in learnt  # the other columns still pair up
    payload = pd.DataFrame({"e": [None, 4, 7], "f": [None, "z", "y"], "g": [np.nan, 1.0, 2.0], "h": np.nan,
                            "m": [np.nan, None, 3.0], "c": ["a", "b", "a"], "k": [0, 1, 2], "x": [0.5, 1.5, 2.5]})
    assert not any(flags_of(s, payload).values())


def learnt_constraints(s):
    return sorted((c.name.value, tuple(c.columns), json.dumps(c.to_json()["content"], sort_keys=True))
                  for c in s.constraints.values())


def typed_frame(spark, extra=None):
    """c categorical, k discrete, x continuous, and the column v of the expression `extra`."""
    columns = ["CASE WHEN id % 3 = 0 THEN 'b' ELSE 'a' END AS c", "int(id % 4) AS k", "double(id) + 0.5 AS x"]
    return spark.range(300).selectExpr(*columns + ([extra + " AS v"] if extra else []))


@pytest.fixture(scope="module")
def without_v(spark):
    """The Spark jobs and the constraints of a run on c, k and x alone."""
    learnt = []
    jobs = jobs_of(spark, lambda: learnt.append(learn_all(typed_frame(spark), ["c", "k", "x"], ["c"],
                                                          max_ranges_modifier=1.0)))
    return jobs, learnt_constraints(learnt[0])


UNIQUE = "categorical_unique_threshold must be between 0 and 1 \\(both excluded\\), not "
DISTINCT = "max_distinct_categories must be greater than 0 \\(a finite number\\), not "
NOT_NUMERIC = "Column v of type {} is not numeric; list it as categorical to learn it. Skipped learning."
NEITHER = "Column v of type {} can be learnt neither as numeric nor as categorical. Skipped learning."


@pytest.mark.parametrize("expression, categorical, reason", [
    ("id % 2 = 0", False, NOT_NUMERIC.format("boolean")), ("string(id % 3)", False, NOT_NUMERIC.format("string")),
    ("date_add(DATE'2024-01-01', int(id % 30))", False, NOT_NUMERIC.format("date")),
    ("timestamp(date_add(DATE'2024-01-01', int(id % 30)))", False, NOT_NUMERIC.format("timestamp")),
    ("make_dt_interval(int(id % 3))", False, NOT_NUMERIC.format("interval day to second")),
    ("array(int(id % 2))", False, NEITHER.format("array<int>")),
    ("map('a', id)", False, NEITHER.format("map<string,bigint>")),
    # listed as categorical: Spark could not group them, or pandas could not count them
    ("array(int(id % 2))", True, NEITHER.format("array<int>")),
    ("named_struct('a', id % 2)", True, NEITHER.format("struct<a:bigint>")),
    ("binary(string(id % 3))", True, NEITHER.format("binary")),
    ("make_ym_interval(0, int(id % 3))", True, NEITHER.format("interval year to month")),  # pandas gets numbers
    ("NULL", False, "Column v has no values. Skipped learning."),
])
def test_a_feature_neither_numeric_nor_categorical_takes_part_in_no_spark_job(spark, without_v, expression,
                                                                               categorical, reason):
    frame = typed_frame(spark, expression)
    learnt = []
    jobs = jobs_of(spark, lambda: learnt.append(learn_all(frame, ["c", "k", "v", "x"], ["c"] + ["v"] * categorical,
                                                          max_ranges_modifier=1.0)))
    s = learnt[0]
    v = s.columns["v"]
    assert v.skip_learning is True and v.skip_learning_reason == reason
    assert v.dtype is (CAT if categorical else NC)
    assert list(s.columns) == ["c", "k", "v", "x"] and list(s.summary_stats.columns) == ["k", "x"]
    # the other features learn as they do without it, with the same Spark jobs
    assert (jobs, learnt_constraints(s)) == without_v


@pytest.mark.parametrize("names, beside", [
    ({"x": "summary"}, None),                       # the name of the summary's own label column
    ({"x": "a.b", "k": "summary_column_0"}, None),  # a plain name that a renamed column would take
    ({}, "x_buckets"),                              # not a feature, named as x's bucket column
    ({"x": "a.b"}, "a.b_buckets"),
])
def test_names_the_learner_gives_its_own_columns_learn_as_plain_ones(spark, without_v, names, beside):
    frame = typed_frame(spark)
    columns = [frame[c].alias(names.get(c, c)) for c in frame.columns]
    renamed = frame.select(columns + ([frame["k"].alias(beside)] if beside else []))
    learnt = []
    jobs = jobs_of(spark, lambda: learnt.append(learn_all(renamed, [names.get(c, c) for c in ("c", "k", "x")], ["c"],
                                                          max_ranges_modifier=1.0)))
    back = []
    for name, cs, content in learnt_constraints(learnt[0]):
        for old, new in names.items():
            content = content.replace(json.dumps(new), json.dumps(old))
        back.append((name, tuple({new: old for old, new in names.items()}.get(c, c) for c in cs), content))
    assert (jobs, sorted(back)) == without_v


def test_a_feature_named_as_the_bucket_column_of_another_is_refused(spark):
    frame = typed_frame(spark, "double(id) * 2").withColumnRenamed("v", "x_buckets")
    with pytest.raises(ValueError, match=re.escape(
            "Feature column x_buckets bears the name of the bucket column of column x; rename it to learn both.")):
        learn_all(frame, ["c", "k", "x", "x_buckets"], ["c"], max_ranges_modifier=1.0)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"tail_discard_threshold": 0.5}, ValueError, re.escape(
        "tail_discard_threshold must be a number from 0 up to, not including, 0.25 (where its tail statistics "
        "would be the summary's own 25% and 75%), not 0.5") + "$"),
    ({"tail_discard_threshold": 0.25}, ValueError, "tail_discard_threshold .* not 0.25$"),
    ({"tail_discard_threshold": 0.24999999999}, ValueError, "tail_discard_threshold .* not 0.24999999999$"),
    ({"tail_discard_threshold": -0.01}, ValueError, "tail_discard_threshold .* not -0.01$"),
    ({"tail_discard_threshold": math.nan}, ValueError, "tail_discard_threshold .* not nan$"),
    ({"tail_discard_threshold": "0.05"}, TypeError, re.escape(
        "tail_discard_threshold must be a number from 0 up to, not including, 0.25 (where its tail statistics "
        "would be the summary's own 25% and 75%), not '0.05' (str)") + "$"),
    ({"tail_discard_threshold": None}, TypeError, "tail_discard_threshold must be .*, not None \\(NoneType\\)$"),
    ({"max_ranges_modifier": "0.05"}, TypeError, "max_ranges_modifier must be a positive number or a dictionary "
     "of column names to positive numbers, not '0.05' \\(str\\)"),
    ({"max_ranges_modifier": [0.05]}, TypeError, "max_ranges_modifier must be .*, not \\[0.05\\] \\(list\\)"),
    ({"max_ranges_modifier": True}, TypeError, "max_ranges_modifier must be .*, not True \\(bool\\)"),
    ({"max_ranges_modifier": -4}, ValueError, "max_ranges_modifier must be a positive number or a dictionary of "
     "column names to positive numbers, not -4$"),
    ({"max_ranges_modifier": 0.0}, ValueError, "max_ranges_modifier must be .*, not 0.0$"),
    ({"max_ranges_modifier": math.inf}, ValueError, "max_ranges_modifier must be .*, not inf$"),
    ({"max_ranges_modifier": {"x": 0.5, "k": -1}}, ValueError,
     "max_ranges_modifier\\['k'\\] must be a positive number, not -1$"),
    ({"max_ranges_modifier": {"x": "0.5"}}, TypeError,
     "max_ranges_modifier\\['x'\\] must be a positive number, not '0.5' \\(str\\)$"),
    ({"categorical_unique_threshold": math.nan}, ValueError, UNIQUE + "nan$"),
    ({"categorical_unique_threshold": 1}, ValueError, UNIQUE + "1$"),
    ({"categorical_unique_threshold": 0.0}, ValueError, UNIQUE + "0.0$"),
    ({"categorical_unique_threshold": -0.5}, ValueError, UNIQUE + "-0.5$"),
    ({"categorical_unique_threshold": "0.8"}, TypeError, UNIQUE + "'0.8' \\(str\\)$"),
    ({"categorical_unique_threshold": None}, TypeError, UNIQUE + "None \\(NoneType\\)$"),
    ({"categorical_unique_threshold": 10 ** 400}, ValueError, UNIQUE + "1000*$"),  # too large for a float
    ({"tail_discard_threshold": -10 ** 400}, ValueError, "tail_discard_threshold .* not -1000*$"),
    ({"max_distinct_categories": "5"}, TypeError, DISTINCT + "'5' \\(str\\)$"),
    ({"max_distinct_categories": True}, TypeError, DISTINCT + "True \\(bool\\)$"),
    ({"max_distinct_categories": None}, TypeError, DISTINCT + "None \\(NoneType\\)$"),
    ({"max_distinct_categories": math.nan}, ValueError, DISTINCT + "nan$"),
    ({"max_distinct_categories": math.inf}, ValueError, DISTINCT + "inf$"),
    ({"max_distinct_categories": 0}, ValueError, DISTINCT + "0$"),
    ({"max_distinct_categories": np.int64(-3)}, ValueError, DISTINCT + "-3$"),
    ({"max_distinct_categories": np.timedelta64(5, "D")}, TypeError, DISTINCT + "numpy.timedelta64\\(5,'D'\\) "
     "\\(numpy.timedelta64\\)$"),  # an integer type to NumPy
    ({"max_ranges_modifier": np.timedelta64(5)}, TypeError, "max_ranges_modifier must be .*, not "
     "numpy.timedelta64\\(5\\) \\(numpy.timedelta64\\)$"),
    # any text but the empty one reads as true, whatever it says
    ({"enable_two_col_learner": "False"}, TypeError, "enable_two_col_learner must be True or False, not 'False' "
     "\\(str\\)$"),
    ({"enable_two_col_learner": np.array([True, False])}, TypeError, "enable_two_col_learner must be True or False, "
     "not array\\(\\[ True, False\\]\\) \\(numpy.ndarray\\)$"),
    ({"enable_two_col_learner": math.nan}, ValueError, "enable_two_col_learner must be True or False, not nan$"),
    ({"user_overrides": ({"constraint_type": "single", "features": ["c"]},)}, TypeError,
     "user_overrides must be a list of override entries, not \\(.*\\) \\(tuple\\)$"),
    ({"user_overrides": ["c"]}, TypeError,
     "user_overrides\\[0\\] must be an override entry \\(a dictionary\\), not 'c' \\(str\\)$"),
    ({"user_overrides": [{"constraint_type": "single", "features": ["c"]}, {"constraint_type": "Single"}]},
     ValueError, "user_overrides\\[1\\]\\['constraint_type'\\] must be 'single' or 'double', not 'Single'$"),
    ({"user_overrides": [{"features": ["c"]}]}, TypeError,
     "user_overrides\\[0\\]\\['constraint_type'\\] must be 'single' or 'double', not None \\(NoneType\\)$"),
    ({"user_overrides": [{"constraint_type": "single"}]}, TypeError,
     "user_overrides\\[0\\]\\['features'\\] must be a list of column names, not None \\(NoneType\\)$"),
    ({"user_overrides": [{"constraint_type": "single", "features": "c"}]}, TypeError,
     "user_overrides\\[0\\]\\['features'\\] must be a list of column names, not 'c' \\(str\\)$"),
    ({"user_overrides": [{"constraint_type": "single", "features": ["c", 3]}]}, TypeError,
     "user_overrides\\[0\\]\\['features'\\]\\[1\\] must be a column name \\(a text\\), not 3 \\(int\\)$"),
    ({"user_overrides": [{"constraint_type": "double", "features": ["c", "x"]}]}, TypeError,
     "user_overrides\\[0\\]\\['features'\\]\\[0\\] must be a list of one or two column names, not 'c' "
     "\\(str\\)$"),
    ({"user_overrides": [{"constraint_type": "double", "features": [["c", "k", "x"]]}]}, ValueError,
     "user_overrides\\[0\\]\\['features'\\]\\[0\\] must be a list of one or two column names, "
     "not \\['c', 'k', 'x'\\]$"),
    ({"user_overrides": [{"constraint_type": "double", "features": [["c", None]]}]}, TypeError,
     "user_overrides\\[0\\]\\['features'\\]\\[0\\]\\[1\\] must be a column name \\(a text\\), not None"),
    # the text "false" would read as no, and so would "true"
    ({"user_overrides": [{"constraint_type": "single", "features": ["c"], "learn_range_constraint": "true"}]},
     TypeError, "user_overrides\\[0\\]\\['learn_range_constraint'\\] must be True, False or None, not 'true' "
     "\\(str\\)$"),
    ({"user_overrides": [{"constraint_type": "double", "features": [["c"]], "learn_distribution_constraint": 2}]},
     ValueError, "user_overrides\\[0\\]\\['learn_distribution_constraint'\\] must be True, False or None, not 2$"),
    ({"user_overrides": [{"constraint_type": "single", "features": ["c"],
                          "learn_range_constraint": np.timedelta64(1)}]}, TypeError,
     "user_overrides\\[0\\]\\['learn_range_constraint'\\] must be True, False or None, not "
     "numpy.timedelta64\\(1\\) \\(numpy.timedelta64\\)$"),
])
def test_bad_learning_parameters_are_refused_before_any_spark_job(spark, kwargs, error, message):
    calls = Calls()
    learner = DataConstraintLearner(typed_frame(spark), ["c", "k", "x"], ["c"], calls)
    params = dict(enable_two_col_learner=True, categorical_unique_threshold=0.8, max_distinct_categories=100,
                  max_ranges_modifier=0.01, tail_discard_threshold=0.01)

    def run():
        with pytest.raises(error, match="^" + message):
            learner.learn_constraints(**{**params, **kwargs})

    assert jobs_of(spark, run) == 0 and calls.calls == [] and not hasattr(learner, "summary_df")


@pytest.mark.parametrize("modifier, threshold", [(np.int64(1), 0.0), ({"x": np.float32(0.5), "nope": 2}, 0.2),
                                                 (1, 0.0), ({"x": 0.5, "nope": 2}, 0.2)])
def test_learning_parameters_within_their_ranges_are_taken(components, modifier, threshold):
    learner, s = run_learner(args=(True, 0.5, 7, modifier, threshold))
    assert s.user_inputs["max_ranges_modifier"] == modifier and s.user_inputs["tail_discard_threshold"] == threshold
    # a value without NumPy numbers is kept as the very object given
    numpy = any(isinstance(v, np.generic) for v in (modifier.values() if isinstance(modifier, dict) else [modifier]))
    assert (s.user_inputs["max_ranges_modifier"] is modifier) is not numpy


@pytest.mark.parametrize("features, categorical, message", [
    (["c", "k", "x", "k"], ["c"], "Column 'k' is listed more than once in feature_columns; list each column once."),
    (["c", "k", "x"], ["c", "v", "c"], "Column 'c' is listed more than once in categorical_columns; list each "
     "column once."),
])
def test_a_column_listed_twice_is_refused_before_any_spark_job(spark, features, categorical, message):
    calls = Calls()
    learner = DataConstraintLearner(typed_frame(spark), features, categorical, calls)

    def run():
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            learner.learn_constraints(True, 0.8, 100, 0.01, 0.01)

    assert jobs_of(spark, run) == 0 and calls.calls == [] and not hasattr(learner, "summary_df")


@pytest.mark.parametrize("flag, distinct, overrides", [
    (np.bool_(False), np.int64(5), None),
    (1, 2.5, [{"constraint_type": "single", "features": ("c", "K"), "learn_distribution_constraint": np.bool_(True),
               "learn_range_constraint": 0},
              {"constraint_type": "double", "features": [["c"], ("k", "x")], "learn_range_constraint": None,
               "learn_distribution_constraint": 1.0, "note": "kept as it is"}]),
])
def test_flags_limits_and_overrides_of_every_allowed_form_are_taken(components, flag, distinct, overrides):
    learner, s = run_learner(args=(flag, 0.5, distinct, 0.01, 0.01), user_overrides=overrides)
    inputs = s.user_inputs
    assert inputs["enable_two_col_learner"] == flag and inputs["max_distinct_categories"] == distinct
    assert inputs["user_overrides"] == overrides and ("two" in [c[0] for c in components]) is bool(flag)


def typed(value):
    """The value with every number shown with its exact type, through dictionaries and lists."""
    if isinstance(value, dict):
        return {k: typed(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [typed(v) for v in value]
    return (type(value), value) if isinstance(value, (bool, int, float, np.generic)) else value


PLAIN_PARAMS = dict(enable_two_col_learner=True, categorical_unique_threshold=0.5, max_distinct_categories=7,
                    max_ranges_modifier=0.01, tail_discard_threshold=0.01, user_overrides=[])


def override(**flags):
    return {"constraint_type": "single", "features": ["c"], **flags}


@pytest.mark.parametrize("given, stored", [
    ({"max_ranges_modifier": np.int64(1)}, {"max_ranges_modifier": 1}),
    ({"max_ranges_modifier": np.float32(0.5)}, {"max_ranges_modifier": 0.5}),
    ({"max_ranges_modifier": np.float64(0.25)}, {"max_ranges_modifier": 0.25}),
    ({"max_ranges_modifier": {"age": np.float32(0.5), "c": np.uint8(2), "x": 0.05}},
     {"max_ranges_modifier": {"age": 0.5, "c": 2, "x": 0.05}}),
    ({"max_distinct_categories": np.int64(50)}, {"max_distinct_categories": 50}),
    ({"max_distinct_categories": np.float16(2.5)}, {"max_distinct_categories": 2.5}),
    ({"enable_two_col_learner": np.bool_(False)}, {"enable_two_col_learner": False}),
    ({"enable_two_col_learner": np.int8(1)}, {"enable_two_col_learner": 1}),
    ({"categorical_unique_threshold": np.float32(0.5), "tail_discard_threshold": np.int64(0)},
     {"categorical_unique_threshold": 0.5, "tail_discard_threshold": 0.0}),
    ({"user_overrides": [override(learn_range_constraint=np.bool_(False)), override(learn_range_constraint=True),
                         override(learn_distribution_constraint=np.int64(1), learn_range_constraint=np.float64(0))]},
     {"user_overrides": [override(learn_range_constraint=False), override(learn_range_constraint=True),
                         override(learn_distribution_constraint=1, learn_range_constraint=0.0)]}),
    # deeper in an entry, and as keys
    ({"user_overrides": [override(note=[np.int64(1), (np.float32(0.5),), {"k": np.bool_(True)}])]},
     {"user_overrides": [override(note=[1, [0.5], {"k": True}])]}),
    ({"max_ranges_modifier": {np.int64(3): np.float64(0.5)}}, {"max_ranges_modifier": {3: 0.5}}),
])
def test_numpy_numbers_are_recorded_as_python_numbers(components, given, stored):
    caller = typed(given)
    learner, s = run_learner(args=(), **{**PLAIN_PARAMS, **given})
    assert typed(s.user_inputs) == typed({**PLAIN_PARAMS, **stored})
    assert json.loads(json.dumps(s.to_json()))["user_inputs"] == json.loads(json.dumps({**PLAIN_PARAMS, **stored}))
    assert typed(given) == caller  # the caller's dictionaries and lists keep their values
    # the components are handed the numbers the set records
    stats_args, single_kwargs = components[1][1], components[3][2]
    assert typed(stats_args[2:4]) == typed([s.user_inputs["max_distinct_categories"],
                                            s.user_inputs["max_ranges_modifier"]])
    assert typed(single_kwargs["user_overrides"]) == typed(s.user_inputs["user_overrides"])


def test_a_parameter_that_holds_itself_is_refused(components):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        run_learner(args=(), **{**PLAIN_PARAMS, "user_overrides": [override(note=loop)]})


def test_a_float_column_learns_like_a_double_one(spark):
    # Spark prints the statistics of a float column as float32 texts (84214.945 for 84214.9453125)
    pdf = pd.DataFrame({"income": np.random.RandomState(0).normal(5e4, 9e3, 4000)})
    floats = spark.createDataFrame(pdf).selectExpr("CAST(income AS FLOAT) AS income")
    doubles = floats.selectExpr("CAST(income AS DOUBLE) AS income")
    sets = [learn_all(frame, ["income"], [], max_ranges_modifier=0.1) for frame in (floats, doubles)]
    docs = [json.loads(json.dumps(s.to_json())) for s in sets]
    for doc in docs:
        for column in doc["columns"]:
            column.pop("approx_count_distinct")  # Spark hashes floats and doubles apart
        for constraint in doc["constraints"]:
            constraint.pop("id")
        doc.pop("id")
    assert docs[0] == docs[1]
    column = docs[0]["columns"][0]
    assert column["skip_learning"] is False and column["max"] == float(np.float32(pdf["income"].max()))
    # every training value lies in the learnt ranges, in float32 as in float64
    payload = floats.toPandas()
    assert payload["income"].dtype == np.float32
    for s, part in zip(sets, (payload, payload.astype(float))):
        assert flags_of(s, part) == {("value_span_rule", ("income",)): []}
