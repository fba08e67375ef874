import inspect
import json
import logging
import re

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.constraints import manager
from norvane_pelqa_utils.drift.batch.constraints.entity import DataConstraintSet
from norvane_pelqa_utils.drift.batch.constraints.manager import DataConstraintMgr
from norvane_pelqa_utils.drift.batch.constraints.schema import DriftedTransactionsSchema
from norvane_pelqa_utils.drift.batch.util.constants import ConstraintKind, ConstraintName

LABEL, SPAN = ConstraintName.LABEL_MIX_RULE, ConstraintName.VALUE_SPAN_RULE
GROUP, PAIR = ConstraintName.CAT_NUM_RANGE_CONSTRAINT, ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT
NAMES = ["label_mix_rule", "value_span_rule", "group_span_rule", "pair_mix_rule"]
LOGGER = "norvane_pelqa_utils.drift.batch.constraints.manager"
FIXED = ["rid", "constraints_generation_id", "run_id", "is_model_drift", "drift_model_confidence", "is_data_drift"]


class Counter:
    def __init__(self):
        self.calls = []

    def add(self, counts):
        self.calls.append(counts)


class Marker:
    """A constraint that marks the given row labels of its result column (None: leaves it alone)."""

    def __init__(self, id, name, columns, rows=None, calls=None, value=None):
        self.id, self.name, self.columns = id, name, list(columns)
        self.kind = ConstraintKind.SINGLE_COLUMN if len(self.columns) == 1 else ConstraintKind.TWO_COLUMN
        self.constraint_learned = True
        self.rows, self.calls, self.value = rows, calls, value

    def check_violations(self, payload, result_df):
        if self.calls is not None:
            self.calls.append((self.id, payload, result_df))
        if self.value is not None:
            result_df[self.id] = self.value
        elif self.rows is not None:
            result_df[self.id] = payload.index.isin(self.rows)


def set_of(*constraints):
    s = DataConstraintSet()
    for c in constraints:
        s.add_ctr(c)
    return s


def payload(n=6, **extra):
    frame = pd.DataFrame({"rid": ["r%d" % i for i in range(n)], "ts": pd.date_range("2026-01-01", periods=n)})
    for k, v in extra.items():
        frame[k] = v
    return frame


def check(s, frame, *args, index=0, counter=None, **kwargs):
    counter = counter or Counter()
    result = DataConstraintMgr.check_violations(index, s, frame, counter, *args, **kwargs)
    assert len(counter.calls) == 1
    return result, counter.calls[0]["data_drift"]


def test_the_class_carries_three_static_operations_with_their_parameters():
    assert DataConstraintMgr.__bases__ == (object,)
    ops = [k for k, v in vars(DataConstraintMgr).items() if isinstance(v, staticmethod)]
    assert ops == ["learn_constraints", "generate_schema", "check_violations"]
    assert "entry-point" in DataConstraintMgr.__doc__
    params = {op: list(inspect.signature(getattr(DataConstraintMgr, op)).parameters) for op in ops}
    assert params["learn_constraints"] == ["training_data", "feature_columns", "categorical_columns", "callback",
                                           "enable_two_col_learner", "categorical_unique_threshold",
                                           "max_distinct_categories", "max_ranges_modifier", "tail_discard_threshold",
                                           "user_overrides"]
    assert params["generate_schema"] == ["record_id_column", "record_timestamp_column", "model_drift_enabled",
                                         "data_drift_enabled", "max_constraints_per_column", "constraint_set"]
    assert params["check_violations"] == ["index", "constraints_set", "payload_df", "violations_counter",
                                          "record_id_column", "record_timestamp_column", "feature_columns"]
    assert DataConstraintMgr.check_violations.__defaults__ == (None, [])


# ------------------------------------------------------------------ learn_constraints


class RecordingLearner:
    made = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.learnt = args, kwargs, None
        self.result = object()
        RecordingLearner.made.append(self)

    def learn_constraints(self, *args, **kwargs):
        self.learnt = (args, kwargs)
        return self.result


@pytest.fixture
def recording_learner(monkeypatch):
    RecordingLearner.made = []
    monkeypatch.setattr(manager, "DataConstraintLearner", RecordingLearner)
    return RecordingLearner.made


def callback(*args, **kwargs):
    pass


def test_learner_gets_four_positional_arguments_then_six_keywords_in_order(recording_learner):
    result = DataConstraintMgr.learn_constraints("DF", ["a", "c"], ["c"], callback, False, 1, 7, {"a": 0.1}, 0, ["o"])
    [learner] = recording_learner
    assert learner.args == ("DF", ["a", "c"], ["c"], callback) and learner.kwargs == {}
    args, kwargs = learner.learnt
    assert args == () and list(kwargs.items()) == [
        ("enable_two_col_learner", False), ("categorical_unique_threshold", 1), ("max_distinct_categories", 7),
        ("user_overrides", ["o"]), ("max_ranges_modifier", {"a": 0.1}), ("tail_discard_threshold", 0.0)]
    assert type(kwargs["tail_discard_threshold"]) is float and type(kwargs["categorical_unique_threshold"]) is int
    assert result is learner.result


def test_learning_defaults_are_fixed_at_load_and_the_overrides_list_is_shared(recording_learner, monkeypatch):
    from norvane_pelqa_utils.drift.batch.util import constants

    monkeypatch.setattr(constants, "CATEGORICAL_UNIQUE_THRESHOLD", 0.3)
    monkeypatch.setattr(constants, "MAX_DISTINCT_CATEGORIES", 5)
    DataConstraintMgr.learn_constraints(training_data="DF", feature_columns=None, categorical_columns=None,
                                        callback=callback)
    _, kwargs = recording_learner[0].learnt
    assert kwargs == {"enable_two_col_learner": True, "categorical_unique_threshold": 0.8,
                      "max_distinct_categories": 100000, "user_overrides": [], "max_ranges_modifier": 0.01,
                      "tail_discard_threshold": 0.01}
    assert kwargs["user_overrides"] is DataConstraintMgr.learn_constraints.__defaults__[-1]


@pytest.mark.parametrize("threshold, passed", [(1, 1.0), (True, 1.0), (np.float32(0.5), 0.5), (np.int64(0), 0.0)])
def test_tail_threshold_is_made_a_float(recording_learner, threshold, passed):
    DataConstraintMgr.learn_constraints("DF", [], [], callback, tail_discard_threshold=threshold)
    value = recording_learner[0].learnt[1]["tail_discard_threshold"]
    assert type(value) is float and value == passed


@pytest.mark.parametrize("threshold", ["0.05", None, [0.05]])
def test_tail_threshold_that_is_no_number_builds_no_learner(recording_learner, threshold):
    message = f"^tail_discard_threshold must be a number from 0 .*, not {re.escape(repr(threshold))} "
    with pytest.raises(TypeError, match=message):
        DataConstraintMgr.learn_constraints("DF", [], [], callback, tail_discard_threshold=threshold)
    assert recording_learner == []


@pytest.mark.parametrize("args, kwargs", [(("DF", [], []), {}), (("DF", [], [], callback), {"nope": 1}),
                                          (("DF", [], [], callback, True, 0.8, 1, 0.01, 0.01, [], 1), {})])
def test_bad_calls_build_no_learner(recording_learner, args, kwargs):
    with pytest.raises(TypeError):
        DataConstraintMgr.learn_constraints(*args, **kwargs)
    assert recording_learner == []


def test_learner_errors_pass_unchanged(monkeypatch):
    error = ValueError("categorical_unique_threshold must be between 0 and 1")

    class Refusing(RecordingLearner):
        def learn_constraints(self, *args, **kwargs):
            raise error

    monkeypatch.setattr(manager, "DataConstraintLearner", Refusing)
    with pytest.raises(ValueError) as e:
        DataConstraintMgr.learn_constraints("DF", [], [], callback, categorical_unique_threshold=1.0)
    assert e.value is error


# ------------------------------------------------------------------ generate_schema


class RecordingSchema:
    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.generated = kwargs, None
        RecordingSchema.made.append(self)

    def generate(self, *args, **kwargs):
        self.generated = (args, kwargs)
        return "not the schema"


@pytest.fixture
def recording_schema(monkeypatch):
    RecordingSchema.made = []
    monkeypatch.setattr(manager, "DriftedTransactionsSchema", RecordingSchema)
    return RecordingSchema.made


@pytest.mark.parametrize("model, data, with_set, message", [
    (False, False, True, "Need either model drift or data drift enabled to generate schema."),
    (0, "", False, "Need either model drift or data drift enabled to generate schema."),
    (None, None, True, "Need either model drift or data drift enabled to generate schema."),
    (False, True, False, "Data Constraint Set needs to be provided if Data Drift is enabled."),
    (True, True, False, "Data Constraint Set needs to be provided if Data Drift is enabled."),
    (True, 1, False, "Data Constraint Set needs to be provided if Data Drift is enabled."),
])
def test_schema_flags_are_checked_before_any_schema_is_made(recording_schema, model, data, with_set, message):
    s = set_of() if with_set else None
    with pytest.raises(Exception) as e:
        DataConstraintMgr.generate_schema("rid", None, model, data, 10, s)
    assert type(e.value) is Exception and str(e.value) == message
    assert recording_schema == []


@pytest.mark.parametrize("args, kwargs", [
    (("rid", "ts", True, True, 7, "SET"), {}),
    (("rid",), {"record_timestamp_column": "ts", "max_constraints_per_column": 7, "constraint_set": "SET"}),
    (("rid", "ts", True, False, 7, "SET"), {}),  # without data drift a given set is still used
])
def test_schema_is_built_with_the_limit_by_keyword_and_returned_itself(recording_schema, args, kwargs):
    schema = DataConstraintMgr.generate_schema(*args, **kwargs)
    assert recording_schema == [schema]
    assert schema.kwargs == {"max_constraints_per_column": 7}
    assert schema.generated == (("rid", "ts", "SET"), {})


@pytest.mark.parametrize("args, argname", [((5,), "record_id_column"), (("rid", b"ts"), "record_timestamp_column")])
def test_schema_column_names_must_be_text(recording_schema, args, argname):
    with pytest.raises(TypeError, match=argname):
        DataConstraintMgr.generate_schema(*args, constraint_set=set_of())
    assert recording_schema == []


def test_schema_of_a_real_set():
    s = set_of(Marker("l1", LABEL, ["c"]), Marker("s1", SPAN, ["x"]), Marker("s2", SPAN, ["y"]))
    schema = DataConstraintMgr.generate_schema("rid", "ts", constraint_set=s, max_constraints_per_column=1)
    assert type(schema) is DriftedTransactionsSchema and schema.id == s.id
    assert schema.bitmap == {"label_mix_rule": ["l1"], "value_span_rule_000": ["s1"], "value_span_rule_001": ["s2"],
                             "pair_mix_rule": [], "group_span_rule": []}


def test_schema_without_data_drift_and_without_a_set_has_empty_bitmap_columns():
    schema = DataConstraintMgr.generate_schema("rid", model_drift_enabled=1, data_drift_enabled=0)
    assert [c.name for c in schema.columns] == FIXED + ["label_mix_rule", "value_span_rule", "pair_mix_rule",
                                                        "group_span_rule"]
    assert schema.bitmap == {n: [] for n in ["label_mix_rule", "value_span_rule", "pair_mix_rule", "group_span_rule"]}


# ------------------------------------------------------------------ check_violations: counts


@pytest.fixture
def planted():
    """Six rows with violations planted so that groups overlap; `calls` records the check order."""
    calls = []
    constraints = [
        Marker("g1", GROUP, ["a", "x"], {3}, calls),
        Marker("l1", LABEL, ["a"], {0, 1}, calls),
        Marker("p1", PAIR, ["b", "c"], {1, 4}, calls),
        Marker("l2", LABEL, ["b"], {1, 2}, calls),
        Marker("s1", SPAN, ["x"], {2}, calls),
        Marker("u1", SPAN, ["y"], None, calls),  # writes nothing
    ]
    return set_of(*constraints), calls


def test_counts_once_per_row_per_group(planted):
    s, _ = planted
    _, counts = check(s, payload(), "rid", feature_columns=["A", "x", "c", "zz", "b", "x", "Y"])
    assert counts == {
        "count": 5,
        "constraints": {"label_mix_rule": 3, "value_span_rule": 1, "group_span_rule": 1, "pair_mix_rule": 2},
        # "A" matches column "a"; a two-column constraint counts for both of its columns
        "features": {"A": 3, "x": 2, "c": 2, "zz": 0, "b": 3, "Y": 0},
    }
    assert list(counts["constraints"]) == NAMES and list(counts["features"]) == ["A", "x", "c", "zz", "b", "Y"]
    assert all(type(v) is int for v in [counts["count"], *counts["constraints"].values(), *counts["features"].values()])


def test_single_column_constraints_are_checked_before_two_column_ones(planted):
    s, calls = planted
    result, _ = check(s, payload(), "rid")
    assert [c[0] for c in calls] == ["l1", "l2", "s1", "u1", "g1", "p1"]
    assert all(c[2] is result for c in calls)


def test_result_frame(planted):
    s, _ = planted
    frame = payload()
    result, _ = check(s, frame, "rid", "ts")
    assert list(result.columns) == ["g1", "l1", "p1", "l2", "s1", "u1", "rid", "ts"]
    assert isinstance(result.index, pd.RangeIndex) and list(result.index) == list(range(6))
    assert result["u1"].dtype == np.int64 and (result["u1"] == 0).all()
    assert result["l1"].tolist() == [True, True, False, False, False, False]
    assert result["rid"].tolist() == frame["rid"].tolist() and result["ts"].equals(frame["ts"])
    result.loc[0, "rid"] = "changed"
    assert frame.loc[0, "rid"] == "r0"


@pytest.mark.parametrize("timestamp", [None, ""])
def test_no_timestamp_column_without_a_name(planted, timestamp):
    s, _ = planted
    result, _ = check(s, payload(), "rid", timestamp)
    assert list(result.columns)[-1] == "rid"


def test_empty_set_and_empty_payload():
    result, counts = check(set_of(), payload(3), "rid", "ts", feature_columns=["a"])
    assert list(result.columns) == ["rid", "ts"] and len(result) == 3
    assert counts == {"count": 0, "constraints": dict.fromkeys(NAMES, 0), "features": {"a": 0}}

    s = set_of(Marker("l1", LABEL, ["a"], set()), Marker("g1", GROUP, ["a", "x"], set()))
    result, counts = check(s, payload(0), "rid", feature_columns=["a"])
    assert list(result.columns) == ["l1", "g1", "rid"] and len(result) == 0
    assert counts == {"count": 0, "constraints": dict.fromkeys(NAMES, 0), "features": {"a": 0}}


def test_default_feature_list_is_shared_and_left_empty():
    default = DataConstraintMgr.check_violations.__defaults__[-1]
    _, counts = check(set_of(Marker("l1", LABEL, ["a"], {0})), payload(), "rid")
    assert counts["features"] == {} and default == [] and DataConstraintMgr.check_violations.__defaults__[-1] is default


@pytest.mark.parametrize("value", [
    np.array([0, 1, 0, 0], dtype=np.int8),
    np.array([0, 3, 0, 0], dtype=np.uint16),
    np.array([0, -2, 0, 0], dtype=np.int64),
    np.array([0.0, 0.5, np.nan, -0.0], dtype=np.float32),
    np.array([0.0, np.inf, np.nan, -0.0]),
    pd.array([None, True, False, None], dtype="boolean"),
    np.array([None, True, np.nan, 0], dtype=object),
    pd.Categorical([0, 1, 0, 0]),
    np.array([0, 1, np.nan, 0], dtype=np.float16),
    np.array([0j, 1j, 0j, 0j]),
    pd.to_datetime([None, "2026-01-01", None, None]),
    ["", "x", "", ""],
    pd.arrays.SparseArray([0, 1, 0, 0]),
    np.array([np.nan, -0.0, 0.0, 2.0], dtype=">f8"),
    np.array([np.nan, -0.0, 0.0, 2.0], dtype=">f4"),
    np.array([0, 0, 256, 0], dtype=">i2"),
], ids=["int8", "uint16", "int64", "float32", "float64", "boolean", "object", "categorical", "float16", "complex",
        "datetime", "text", "sparse", "big-endian float64", "big-endian float32", "big-endian int16"])
def test_a_cell_counts_when_true_or_non_zero(value):
    s = set_of(Marker("k", LABEL, ["a"], value=value))
    _, counts = check(s, payload(4), "rid")
    assert counts["count"] == 1


# ------------------------------------------------------------------ log line and counter


@pytest.mark.parametrize("index, label", [(7, "part_00007"), (12, "part_00012"), (-3, "part_-0003"),
                                          (123456, "part_123456"), ("ab", "part_000ab")])
def test_counts_are_logged_then_added(caplog, planted, index, label):
    s, _ = planted
    counter = Counter()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        check(s, payload(), "rid", index=index, counter=counter, feature_columns=["a"])
    [record] = [r for r in caplog.records if r.name == LOGGER]
    counts = counter.calls[0]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "\n%s %s" % (label, counts)
    assert json.loads(json.dumps(counts)) == counts


def test_a_failing_counter_fails_after_the_log_line(caplog, planted):
    class Broken:
        def add(self, counts):
            raise RuntimeError("full")

    s, _ = planted
    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(RuntimeError, match="full"):
        DataConstraintMgr.check_violations(1, s, payload(), Broken(), "rid")
    assert [r.getMessage()[:11] for r in caplog.records if r.name == LOGGER] == ["\npart_00001"]


# ------------------------------------------------------------------ failures


class Failing(Marker):
    def check_violations(self, payload, result_df):
        raise ZeroDivisionError("bad constraint")


@pytest.mark.parametrize("args, kwargs, error", [
    (("rid",), {"feature_columns": ("a",)}, TypeError),  # a tuple is not a list
    ((5,), {}, TypeError),
    (("rid", 3), {}, TypeError),
    (("nope",), {}, KeyError),  # no such record id column
    ((None,), {}, KeyError),
    (("rid", "nope"), {}, KeyError),
    (("rid",), {"feature_columns": None}, TypeError),  # fails when the features are counted
    (("rid",), {"feature_columns": [1]}, AttributeError),  # a feature name that is not text
])
def test_failures_reach_neither_log_nor_counter(caplog, planted, args, kwargs, error):
    s, _ = planted
    counter = Counter()
    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(error):
        DataConstraintMgr.check_violations(0, s, payload(), counter, *args, **kwargs)
    assert counter.calls == [] and not [r for r in caplog.records if r.name == LOGGER]


def test_a_failing_constraint_error_passes_through(planted):
    s, _ = planted
    s.add_ctr(Failing("f", PAIR, ["a", "b"]))
    counter = Counter()
    with pytest.raises(ZeroDivisionError, match="bad constraint"):
        DataConstraintMgr.check_violations(0, s, payload(), counter, "rid")
    assert counter.calls == []


# ------------------------------------------------------------------ payload row labels


DOCUMENT = {
    "id": "5b2f7e4c-0000-4000-8000-000000000001", "version": "0.02_batch", "columns": [], "user_inputs": {},
    "constraints": [
        {"name": "value_span_rule", "id": "s1", "kind": "single_column", "columns": ["age"],
         "content": {"ranges": {"20.0": 4, "30.0": 3}}},  # 20 to 40, widened by 1 at each end
        {"name": "label_mix_rule", "id": "l1", "kind": "single_column", "columns": ["city"],
         "content": {"frequency_distribution": {"Oslo": 4, "Rome": 2}}},
        {"name": "group_span_rule", "id": "g1", "kind": "two_column", "columns": ["city", "age"],
         "content": {"source_column": "city", "target_column": "age",
                     "ranges": {"Oslo": [{"min": 20.0, "max": 30.0, "count": 4}]}}},
        {"name": "pair_mix_rule", "id": "p1", "kind": "two_column", "columns": ["city", "kids"],
         "content": {"source_column": "city", "target_column": "kids",
                     "rare_combinations": [{"source_value": "Rome", "target_values": ["3"]}]}},
    ],
}
AGES = [25, 45, 35, 100, 22, 5]
CITIES = ["Oslo", "Oslo", "Rome", "Paris", "Rome", "Oslo"]
KIDS = [1, 2, 3, 3, 3, 0]
EXPECTED = {  # by payload position
    "s1": [False, True, False, True, False, True],
    "l1": [False, False, False, True, False, False],
    "g1": [False, True, False, False, False, True],
    "p1": [False, False, True, False, True, False],
}


@pytest.mark.parametrize("labels", [
    None,
    list(range(100, 106)),  # a later chunk
    [5, 3, 0, 1, 4, 2],  # shuffled
    list("uvwxyz"),  # text labels
])
def test_payload_with_any_row_labels_is_checked_by_position(labels):
    s = DataConstraintSet()
    s.from_json(DOCUMENT)
    frame = payload(age=AGES, city=CITIES, kids=KIDS)
    if labels is not None:
        frame.index = labels
    before = frame.copy()
    result, counts = check(s, frame, "rid", "ts", feature_columns=["age", "CITY", "kids"])
    for key, flags in EXPECTED.items():
        assert result[key].astype(bool).tolist() == flags, key
    assert result["rid"].tolist() == before["rid"].tolist()
    assert counts == {"count": 5, "constraints": {"label_mix_rule": 1, "value_span_rule": 3, "group_span_rule": 2,
                                                  "pair_mix_rule": 2},
                      "features": {"age": 3, "CITY": 5, "kids": 2}}
    pd.testing.assert_frame_equal(frame, before)


# ------------------------------------------------------------------ end to end on Spark


def training_frame(spark):
    """200 rows made on the JVM side: city a (even ids) / b; income 200 distinct values;
    grade x on id 0 and the odd ids below 78, else y (even) or z (odd), so that city a with grade z is rare."""
    return spark.range(200).selectExpr(
        "element_at(array('a', 'b'), int(id % 2) + 1) AS city",
        "double((id * 37) % 200) + 0.5 AS income",
        "CASE WHEN id = 0 OR (id % 2 = 1 AND id < 78) THEN 'x' "
        "ELSE element_at(array('y', 'z'), int(id % 2) + 1) END AS grade")


def test_learn_generate_and_check_end_to_end(spark):
    calls = []
    s = DataConstraintMgr.learn_constraints(training_frame(spark), ["city", "income", "grade"],
                                            ["city", "grade"], lambda *a, **k: calls.append((a, k)),
                                            max_ranges_modifier=0.5)
    assert (("Computing stats for column: income",), {}) in calls
    assert s.user_inputs["max_ranges_modifier"] == 0.5
    names = {c.name for c in s.constraints.values()}
    assert names == {LABEL, SPAN, GROUP, PAIR}

    schema = DataConstraintMgr.generate_schema("rid", "ts", constraint_set=s)
    assert sorted(i for ids in schema.bitmap.values() for i in ids) == sorted(s.constraints)

    frame = payload(6, city=["a", "zz", "a", "b", "b", "a"], grade=["y", "y", "y", "z", "z", "z"],
                    income=[50.5, 60.5, 1e6, 51.5, 99.5, 30.5])
    # row 1: unknown city; row 2: income far out; row 5: city a with grade z
    expected = {"count": 3,
                "constraints": {"label_mix_rule": 1, "value_span_rule": 1, "group_span_rule": 1, "pair_mix_rule": 1},
                "features": {"CITY": 3, "income": 1, "grade": 2}}
    result, counts = check(s, frame, "rid", "ts", feature_columns=list(expected["features"]))
    assert counts == expected
    assert list(result.columns) == list(s.constraints) + ["rid", "ts"]

    again = DataConstraintSet()
    again.from_json(json.loads(json.dumps(s.to_json())))
    reread, counts = check(again, frame.set_axis(range(50, 56)), "rid", "ts", feature_columns=list(expected["features"]))
    assert counts == expected
    pd.testing.assert_frame_equal(reread, result)


def test_numpy_learning_parameters_learn_a_set_that_json_writes(spark):
    # a pair of 2 x 3 categories is within 6; income is learnt only with its raised modifier
    s = DataConstraintMgr.learn_constraints(training_frame(spark), ["city", "income", "grade"], ["city", "grade"],
                                            lambda *a, **k: None, enable_two_col_learner=np.bool_(True),
                                            max_distinct_categories=np.int64(6),
                                            max_ranges_modifier={"income": np.float32(0.5)},
                                            tail_discard_threshold=np.float32(0.25 / 2))
    assert {c.name for c in s.constraints.values()} == {LABEL, SPAN, GROUP, PAIR}
    doc = json.loads(json.dumps(s.to_json()))
    assert doc["user_inputs"] == {"enable_two_col_learner": True, "categorical_unique_threshold": 0.8,
                                  "max_distinct_categories": 6, "max_ranges_modifier": {"income": 0.5},
                                  "tail_discard_threshold": 0.125, "user_overrides": []}


@pytest.mark.parametrize("suffix", [".x", " x", "`x"], ids=["dot", "blank", "back-quote"])
def test_any_column_name_learns_and_checks_as_a_plain_one(spark, suffix):
    def named(name):
        return name + suffix

    frame = training_frame(spark)
    # beside a column that takes the plain name a bucketized column would be given
    renamed = frame.select([frame[c].alias(named(c)) for c in frame.columns] + [frame["grade"].alias("bucket_input")])
    s = DataConstraintMgr.learn_constraints(renamed, [named(c) for c in ("city", "income", "grade")],
                                            [named("city"), named("grade")], lambda *a, **k: None,
                                            max_ranges_modifier={named("income"): 0.5})
    plain = DataConstraintMgr.learn_constraints(frame, ["city", "income", "grade"], ["city", "grade"],
                                                lambda *a, **k: None, max_ranges_modifier={"income": 0.5})

    def learnt(constraints):
        """(name, columns, content) of every constraint, with the plain column names."""
        out = []
        for c in constraints.values():
            text = json.dumps([c.columns, c.to_json()["content"]], sort_keys=True)
            for name in frame.columns:
                text = text.replace(json.dumps(named(name))[1:-1], name)
            out.append((c.name.value, text))
        return sorted(out)

    assert {c.name for c in s.constraints.values()} == {LABEL, SPAN, GROUP, PAIR}
    assert learnt(s.constraints) == learnt(plain.constraints)
    frame = payload(6, city=["a", "zz", "a", "b", "b", "a"], grade=["y", "y", "y", "z", "z", "z"],
                    income=[50.5, 60.5, 1e6, 51.5, 99.5, 30.5])
    renamed_part = frame.rename(columns={c: named(c) for c in ("city", "income", "grade")})
    _, counts = check(s, renamed_part, "rid", "ts", feature_columns=[named("city"), named("income")])
    _, expected = check(plain, frame, "rid", "ts", feature_columns=["city", "income"])
    assert counts["count"] == expected["count"] == 3 and counts["constraints"] == expected["constraints"]
    assert list(counts["features"].values()) == list(expected["features"].values())


def users_frame(n=2000, seed=0):
    rng = np.random.RandomState(seed)
    return pd.DataFrame({"age": rng.normal(40, 9, n), "score": np.nan, "member": rng.choice([True, False], n),
                         "plan": rng.choice(["basic", "plus"], n),
                         "since": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.randint(0, 30, n), unit="D"),
                         "wait": pd.to_timedelta(rng.randint(0, 3, n), unit="D"),
                         "tags": [[int(t)] for t in rng.randint(0, 2, n)]})


NOT_NUMERIC = "Column {} of type {} is not numeric; list it as categorical to learn it. Skipped learning."
NEITHER = "Column {} of type {} can be learnt neither as numeric nor as categorical. Skipped learning."


@pytest.mark.parametrize("column, categorical, reason", [
    ("score", False, "Column score has no values. Skipped learning."),  # NaN is no value
    ("score", True, "Column score has no values. Skipped learning."),
    ("member", False, NOT_NUMERIC.format("member", "boolean")),
    ("plan", False, NOT_NUMERIC.format("plan", "string")),
    ("since", False, NOT_NUMERIC.format("since", "timestamp")),
    ("wait", False, NOT_NUMERIC.format("wait", "interval day to second")),
    ("tags", False, NEITHER.format("tags", "array<bigint>")),
    ("tags", True, NEITHER.format("tags", "array<bigint>")),
    ("member", True, None),
    ("since", True, None),
    ("wait", True, None),
])
def test_columns_from_pandas_are_learnt_or_skipped_with_their_reason(spark, column, categorical, reason):
    df = users_frame()
    s = DataConstraintMgr.learn_constraints(spark.createDataFrame(df[["age", column]]), ["age", column],
                                            [column] if categorical else [], lambda *a, **k: None,
                                            max_ranges_modifier=0.05)
    record = s.columns[column].to_json()
    assert record["skip_learning"] is (reason is not None) and record.get("skip_learning_reason") == reason
    on_column = [c for c in s.constraints.values() if column in c.columns]
    assert (on_column == []) is (reason is not None)
    assert [c.name for c in s.constraints.values() if c.columns == ["age"]] == [SPAN]  # the other feature learns
    # the training records violate nothing on the column
    _, counts = check(s, df.assign(rid=range(len(df))), "rid", feature_columns=[column])
    assert counts["features"] == {column: 0}


@pytest.mark.parametrize("as_date", [False, True], ids=["timestamp", "date"])
def test_dates_as_categories_match_the_payload_dates(spark, as_date):
    df = users_frame()[["since", "age"]]
    frame = spark.createDataFrame(df)
    if as_date:
        frame = frame.selectExpr("to_date(since) AS since", "age")
    s = DataConstraintMgr.learn_constraints(frame, ["since", "age"], ["since"], lambda *a, **k: None,
                                            max_ranges_modifier=0.05)
    keys = next(c for c in s.constraints.values() if c.name is LABEL).content["frequency_distribution"]
    assert next(iter(keys)) == ("2024-01-01" if as_date else "2024-01-01 00:00:00")  # the documents are as before
    assert GROUP in {c.name for c in s.constraints.values()}
    part = df.head(5).assign(rid=range(5))
    part.loc[1, "age"] = 1e6  # a known day with an age far out of its ranges
    part.loc[2, "since"] = pd.Timestamp("2025-06-01")  # a day never seen
    result, counts = check(s, part, "rid", feature_columns=["since"])
    flagged = {c.name: result[c.id].astype(bool).tolist() for c in s.constraints.values()}
    assert flagged[LABEL] == [False, False, True, False, False]
    assert flagged[GROUP] == [False, True, False, False, False]


@pytest.mark.parametrize("zone", ["UTC", "America/New_York"])
def test_times_are_learnt_as_naive_times_of_the_session_zone(spark, zone):
    # times that carry their zone reach Spark right whatever the machine's zone
    times = pd.Series(pd.Timestamp("2024-01-01 09:30") + pd.to_timedelta(np.arange(600) % 3, unit="h"))
    times = times.dt.tz_localize("UTC")
    df = pd.DataFrame({"t": times, "x": np.random.RandomState(0).rand(600)})
    before = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", zone)
    try:
        s = DataConstraintMgr.learn_constraints(spark.createDataFrame(df), ["t", "x"], ["t"], lambda *a, **k: None,
                                                max_ranges_modifier=0.05)
    finally:
        spark.conf.set("spark.sql.session.timeZone", before)
    naive = times.dt.tz_convert(zone).dt.tz_localize(None)
    keys = next(c for c in s.constraints.values() if c.name is LABEL).content["frequency_distribution"]
    assert sorted(keys) == sorted(naive.astype(str).unique())
    # a time that carries a zone matches by its text only; the naive time of the session's zone matches
    for t, flagged in [(times, 3), (naive, 0)]:
        _, counts = check(s, df.head(3).assign(t=t.head(3), rid=range(3)), "rid", feature_columns=["t"])
        assert counts["features"] == {"t": flagged}


# ------------------------------------------------------------------ malformed payload parts


@pytest.fixture(scope="module")
def learnt(spark):
    """The set learnt once from training_frame: every constraint name, income the numeric column."""
    s = DataConstraintMgr.learn_constraints(training_frame(spark), ["city", "income", "grade"], ["city", "grade"],
                                            lambda *a, **k: None, max_ranges_modifier=0.5)
    assert {c.name for c in s.constraints.values()} == {LABEL, SPAN, GROUP, PAIR}
    return s


def part(**changes):
    """Six records: an unknown city, an income far out, city a with grade z."""
    frame = payload(6, city=["a", "zz", "a", "b", "b", "a"], grade=["y", "y", "y", "z", "z", "z"],
                    income=[50.5, 60.5, 1e6, 51.5, 99.5, 30.5])
    return frame.assign(**changes)


def repeated(frame, label):
    """The frame with a second column of `label` just after the first."""
    at = list(frame.columns).index(label)
    return pd.concat([frame.iloc[:, :at + 1], frame[[label]], frame.iloc[:, at + 1:]], axis=1)


@pytest.mark.parametrize("label", ["income", "city", "rid", "ts"])
def test_a_column_read_twice_is_refused_by_name_before_any_count(caplog, learnt, label):
    frame = repeated(part(), label)
    counter = Counter()
    with caplog.at_level(logging.WARNING, logger=LOGGER), \
            pytest.raises(ValueError, match=f"^The payload has 2 columns named '{label}'"):
        DataConstraintMgr.check_violations(0, learnt, frame, counter, "rid", "ts", feature_columns=["income"])
    assert counter.calls == [] and not [r for r in caplog.records if r.name == LOGGER]
    # each constraint that reads it refuses before marking anything
    for c in learnt.constraints.values():
        if label in c.columns:
            result = pd.DataFrame({c.id: np.zeros(6, dtype=np.int64)})
            with pytest.raises(ValueError, match=f"'{label}'"):
                c.check_violations(frame, result)
            assert (result[c.id] == 0).all()


def test_a_repeated_column_no_check_reads_is_left_alone(learnt):
    frame = part()
    expected, expected_counts = check(learnt, frame, "rid")  # no timestamp named: ts is not read
    result, counts = check(learnt, repeated(frame.assign(note="n"), "note").pipe(repeated, "ts"), "rid")
    pd.testing.assert_frame_equal(result, expected)
    assert counts == expected_counts and counts["count"] == 3


@pytest.mark.parametrize("name", [SPAN, GROUP])
@pytest.mark.parametrize("income, shown", [
    ([50.5, "x", 1e6, 51.5, 99.5, 30.5], "'x' (str)"),
    (["50.5", 60.5, 1e6, 51.5, 99.5, 30.5], "'50.5' (str)"),  # texts are not read as numbers
    ([None, 60.5, "x", 51.5, 99.5, 30.5], "'x' (str)"),      # a missing value is no culprit
    (pd.Series(["x"] * 6, dtype="string"), "'x' (str)"),
    (pd.Series(["x", "y"] * 3, dtype="category"), "'x' (str)"),
])
def test_a_numeric_column_holding_other_values_is_named_in_the_type_error(learnt, name, income, shown):
    s = set_of(*[c for c in learnt.constraints.values() if c.name is name])
    counter = Counter()
    with pytest.raises(TypeError) as e:
        DataConstraintMgr.check_violations(0, s, part(income=income), counter, "rid")
    message = str(e.value)
    assert message.startswith(f"Payload column 'income' holds {shown} where numbers are expected")
    assert f"(dtype {part(income=income)['income'].dtype}): " in message
    assert type(e.value.__context__) is TypeError and str(e.value.__context__) in message
    assert counter.calls == []


@pytest.mark.parametrize("income", [
    [50.5, 60.5, 1e6, 51.5, 99.5, 30.5],
    [50.5, np.nan, 1e6, 51.5, 99.5, 30.5],                   # a missing value lies in no range
    [50, 60, 10**6, 51, 99, 30],
    [50.5, 50.5, 1e6, 1e6, 99.5, 50.5],                      # categories repeat
])
def test_a_numeric_column_of_category_dtype_checks_as_the_column_of_its_values(learnt, income):
    values = pd.Series(income)
    expected, expected_counts = check(learnt, part(income=values), "rid", feature_columns=["income", "city"])
    result, counts = check(learnt, part(income=values.astype("category")), "rid", feature_columns=["income", "city"])
    pd.testing.assert_frame_equal(result, expected)
    assert counts == expected_counts
    assert counts["constraints"]["value_span_rule"] >= 1 and counts["constraints"]["group_span_rule"] >= 1


def test_durations_as_categories_match_the_payload_durations(spark):
    df = users_frame()[["wait", "age"]]
    s = DataConstraintMgr.learn_constraints(spark.createDataFrame(df), ["wait", "age"], ["wait"],
                                            lambda *a, **k: None, max_ranges_modifier=0.05)
    keys = next(c for c in s.constraints.values() if c.name is LABEL).content["frequency_distribution"]
    assert sorted(keys) == ["0 days 00:00:00", "1 days 00:00:00", "2 days 00:00:00"]  # the documents are as before
    assert GROUP in {c.name for c in s.constraints.values()}
    part = df.head(6).assign(rid=range(6))
    part.loc[1, "age"] = 1e6  # a known duration with an age far out of its ranges
    part.loc[2, "wait"] = pd.Timedelta(5, "D")  # a duration never seen
    again = DataConstraintSet()
    again.from_json(json.loads(json.dumps(s.to_json())))
    wait = part["wait"].tolist()
    forms = [part["wait"], pd.Series([w.to_pytimedelta() for w in wait], dtype=object),
             pd.Series([w.to_timedelta64() for w in wait], dtype=object),
             pd.Series([w.to_timedelta64().astype("m8[h]") for w in wait], dtype=object)]
    for constraints in (s, again):
        for form in forms:
            result, counts = check(constraints, part.assign(wait=form), "rid", feature_columns=["wait"])
            flagged = {c.name: result[c.id].astype(bool).tolist() for c in constraints.constraints.values()}
            assert flagged[LABEL] == [False, False, True, False, False, False], form.tolist()
            assert flagged[GROUP] == [False, True, False, False, False, False], form.tolist()
            assert counts["features"] == {"wait": 2}


# ------------------------------------------------------------------ one key per category in every kind


T0 = pd.Timestamp("2024-01-01 09:30")
# source type: (Spark type, the two categories as Spark gets them, the payload text of the first)
SOURCES = {
    "timestamp": ("timestamp", [T0.to_pydatetime(), (T0 + pd.Timedelta(hours=1)).to_pydatetime()],
                  "2024-01-01 09:30:00"),
    "date": ("date", [T0.date(), (T0 + pd.Timedelta(days=1)).date()], "2024-01-01"),
    "integer": ("bigint", [7, 9], "7"),
    "text": ("string", ["north", "south"], "north"),
    "duration": ("interval day to second", [pd.Timedelta(0).to_pytimedelta(), pd.Timedelta(hours=1).to_pytimedelta()],
                 "0 days 00:00:00"),
}


def two_category_frame(spark, kind, n=1000):
    """s: two categories, half the rows each; c: 'b' only with the second one (a rare pair); v: numbers."""
    spark_type, values, _ = SOURCES[kind]
    rng = np.random.RandomState(0)
    rows = [(values[i % 2], "b" if i % 2 and i % 5 < 2 else "a", float(x)) for i, x in enumerate(rng.normal(50, 5, n))]
    return spark.createDataFrame(rows, f"s {spark_type}, c string, v double")


@pytest.mark.parametrize("kind", list(SOURCES))
def test_a_category_has_one_key_in_every_constraint_kind(spark, kind):
    s = DataConstraintMgr.learn_constraints(two_category_frame(spark, kind), ["s", "c", "v"], ["s", "c"],
                                            lambda *a, **k: None, max_ranges_modifier=1.0)
    by_name = {}
    for c in s.constraints.values():
        by_name.setdefault(c.name, []).append(c)
    [label] = [c for c in by_name[LABEL] if c.columns == ["s"]]
    [group] = [c for c in by_name[GROUP] if c.columns == ["s", "v"]]
    keys = list(label.content["frequency_distribution"])
    assert len(keys) == 2 and keys[0] == SOURCES[kind][2]
    assert list(group.content["ranges"]) == keys
    pair_keys = set()  # the values of s in the rare pairs, either way round
    for c in by_name[PAIR]:
        for entry in c.content["rare_combinations"]:
            pair_keys |= {entry["source_value"]} if c.columns[0] == "s" else set(entry["target_values"])
    assert pair_keys == {keys[0]}

    # a payload whose categories are texts in that form is checked by every kind, the set read back too
    again = DataConstraintSet()
    again.from_json(json.loads(json.dumps(s.to_json())))
    part = pd.DataFrame({"rid": ["in", "out", "new"], "s": [keys[0], keys[0], "unseen"], "c": ["a", "a", "a"],
                         "v": [50.0, 5000.0, 50.0]})
    for constraints in (s, again):
        result, counts = check(constraints, part, "rid", feature_columns=["s"])
        assert result[label.id].tolist() == [False, False, True]
        assert result[group.id].tolist() == [False, True, False]
        assert counts["features"] == {"s": 2}


@pytest.mark.parametrize("kind", ["timestamp", "duration"])
def test_a_set_stored_with_numpy_texts_still_checks_times_and_durations(spark, kind):
    s = DataConstraintMgr.learn_constraints(two_category_frame(spark, kind), ["s", "v"], ["s"],
                                            lambda *a, **k: None, max_ranges_modifier=1.0)
    [group] = [c for c in s.constraints.values() if c.name is GROUP]
    first = pd.Series([SOURCES[kind][1][0]] * 2)
    # the key form of earlier sets: NumPy's text of the value
    old_key = str(first.to_numpy()[0])
    assert old_key in ("2024-01-01T09:30:00.000000000", "0 nanoseconds")
    group.content["ranges"] = {old_key: group.content["ranges"][SOURCES[kind][2]]}
    stored = DataConstraintSet()
    stored.from_json(json.loads(json.dumps(set_of(group).to_json())))
    part = pd.DataFrame({"rid": ["in", "out"], "s": first, "v": [50.0, 5000.0]})
    result, counts = check(stored, part, "rid", feature_columns=["s"])
    assert result[group.id].tolist() == [False, True] and counts["count"] == 1


# ------------------------------------------------------------------ a payload that is no pandas frame


@pytest.mark.parametrize("make, shown", [
    (lambda spark: spark.createDataFrame(part()[["rid", "city", "income"]]), "pyspark.sql.dataframe.DataFrame"),
    (lambda spark: part().to_dict("records"), "list"),
    (lambda spark: part()["income"], "pandas.core.series.Series"),
    (lambda spark: None, "NoneType"),
], ids=["spark frame", "records", "series", "none"])
def test_a_payload_that_is_no_pandas_frame_gets_a_type_error_naming_it(caplog, spark, learnt, make, shown):
    counter = Counter()
    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(TypeError) as e:
        DataConstraintMgr.check_violations(0, learnt, make(spark), counter, "rid")
    message = str(e.value)
    assert message.startswith(f"payload_df must be a pandas DataFrame, got {shown}")
    assert ("toPandas()" in message) is shown.startswith("pyspark")
    assert counter.calls == [] and not [r for r in caplog.records if r.name == LOGGER]
