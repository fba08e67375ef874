import json
from collections import Counter
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.constraints import pair_mix_rule
from norvane_pelqa_utils.drift.batch.constraints.base_rule import DataConstraint
from norvane_pelqa_utils.drift.batch.constraints.pair_mix_rule import CatCatDistributionConstraint
from norvane_pelqa_utils.drift.batch.util.constants import ConstraintKind, ConstraintName

# ---------------------------------------------------------------- helpers


def spark_frame(spark, rows, schema="s string, t string"):
    return spark.createDataFrame(rows, schema)


def column(frame, name):
    """Column statistics as the batch learner computes them: Spark frequencies, nulls excluded."""
    counts = frame.groupBy(name).count().dropna().toPandas()
    return SimpleNamespace(name=name, value_counts=counts.set_index(name)["count"].sort_index())


def text_column(rows, i, name):
    """Column statistics of a text column of plain rows, without Spark."""
    counts = pd.Series([r[i] for r in rows if r[i] is not None]).value_counts().sort_index()
    return SimpleNamespace(name=name, value_counts=counts)


def learn(frame, total_rows, source, target):
    c = CatCatDistributionConstraint()
    c.learn_constraints(source_column=source, target_column=target, training_data=frame, total_rows=total_rows)
    return c


def learn_texts(spark, rows, total_rows=None):
    return learn(spark_frame(spark, rows), len(rows) if total_rows is None else total_rows,
                 text_column(rows, 0, "s"), text_column(rows, 1, "t"))


def reference(rows, n):
    """The rare pairs of plain Python rows (source, target), computed without Spark or pandas."""
    sc = Counter(s for s, _ in rows if s is not None)
    tc = Counter(t for _, t in rows if t is not None)
    joint = Counter((s, t) for s, t in rows if s is not None and t is not None)
    upper = int(0.02 * n)
    out = []
    for s in sorted(sc):
        rare = [str(t) for t in sorted(tc)
                if 2 < int(((sc[s] / n) * (tc[t] / n) * 0.1) * n) < upper
                and joint[(s, t)] < int(((sc[s] / n) * (tc[t] / n) * 0.1) * n)]
        if rare:
            out.append({"source_value": str(s), "target_values": rare})
    return out


def two_by_two(n, a, b, joint):
    """n rows: source A a times, target x b times, both together `joint` times."""
    src = ["A"] * a + ["B"] * (n - a)
    trg = ["x"] * joint + ["y"] * (a - joint) + ["x"] * (b - joint) + ["y"] * (n - a - b + joint)
    return list(zip(src, trg))


def restored(rare, columns=("s", "t"), cid="cc"):
    c = CatCatDistributionConstraint()
    c.from_json({"name": "pair_mix_rule", "id": cid, "kind": "two_column", "columns": list(columns),
                 "content": {"source_column": columns[0], "target_column": columns[1], "rare_combinations": rare}})
    return c


def reference_flags(c, payload, categories):
    """The check rule written out: each row's stored source and target value, one mask per pair."""
    rare = c.content["rare_combinations"]
    s = pd.Series(categories(payload[c.columns[0]], [e["source_value"] for e in rare]), index=payload.index)
    t = pd.Series(categories(payload[c.columns[1]], [v for e in rare for v in e["target_values"]]),
                  index=payload.index)
    flags = pd.Series(False, index=payload.index)
    for entry in rare:
        for target in entry["target_values"]:
            flags |= (s == entry["source_value"]) & (t == target)
    return flags


# ---------------------------------------------------------------- shape


def test_new_constraint():
    c = CatCatDistributionConstraint()
    assert isinstance(c, DataConstraint) and CatCatDistributionConstraint.__bases__ == (DataConstraint,)
    assert c.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT and c.kind is ConstraintKind.TWO_COLUMN
    assert (c.source_column, c.target_column, c.id, c.columns, c.content, c.constraint_learned) == (
        None, None, None, [], {}, False)
    assert c.to_json() == {"name": "pair_mix_rule", "id": None, "kind": "two_column", "columns": [], "content": {}}


def test_module_docstring_states_the_rule():
    for phrase in ("int(((cs / N) * (ct / N) * 0.1) * N)", "2 < e < int(0.02 * N)", "astype(str)", "total_rows"):
        assert phrase in pair_mix_rule.__doc__


# ---------------------------------------------------------------- learning


@pytest.mark.parametrize(
    "n, a, b, joint, rare",
    [
        (1000, 300, 300, 8, [{"source_value": "A", "target_values": ["x"]}]),  # expected 9
        (1000, 300, 300, 9, []),  # a joint count equal to the expected one is not rare
        (1000, 200, 150, 0, [{"source_value": "A", "target_values": ["x"]}]),  # expected 3: the least considered
        (1000, 100, 200, 0, []),  # expected 2 is never considered
        (1000, 500, 400, 0, []),  # expected 20 equals the upper threshold
        (200, 60, 100, 2, [{"source_value": "A", "target_values": ["x"]}]),  # upper threshold 4, expected 3
    ],
)
def test_learning_at_the_thresholds(spark, n, a, b, joint, rare):
    rows = two_by_two(n, a, b, joint)
    c = learn_texts(spark, rows)
    assert reference(rows, n) == rare
    assert c.constraint_learned is bool(rare)
    assert c.content == ({"source_column": "s", "target_column": "t", "rare_combinations": rare} if rare else {})
    assert (c.columns, c.source_column, c.target_column) == (["s", "t"], "s", "t") and c.id is not None


def test_learning_matches_an_independent_computation(spark):
    rng = np.random.default_rng(3)
    n = 4000
    src = rng.choice([0, 1, 2, 3, 10, 25], n, p=[0.3, 0.25, 0.2, 0.1, 0.1, 0.05])
    trg = np.array([f"t{(s + rng.integers(0, 3)) % 7}" if rng.random() < 0.95 else f"t{rng.integers(0, 7)}"
                    for s in src])
    rows = [(int(s), str(t)) for s, t in zip(src, trg)]
    rows += [(None, "t1")] * 40 + [(3, None)] * 40  # nulls count in the rows, never in a joint count
    frame = spark_frame(spark, rows, "s long, t string")
    c = learn(frame, frame.count(), column(frame, "s"), column(frame, "t"))
    expected = reference(rows, len(rows))
    assert len(expected) == 6 and c.content["rare_combinations"] == expected
    # source values in ascending order of the numbers, not of their texts
    assert [e["source_value"] for e in expected] == sorted((e["source_value"] for e in expected), key=int)
    assert json.loads(json.dumps(c.to_json()))["content"] == c.content


def test_entry_content_and_pairs_keep_their_key_orders_and_number_order(spark):
    # targets 2 and 10 are both rare with A: listed as numbers order them, not as texts
    rows = [("A", 2)] * 8 + [("A", 10)] * 8 + [("A", 99)] * 284 + [("B", 2)] * 292 + [("B", 10)] * 292 + \
        [("B", 99)] * 116
    c = learn(spark_frame(spark, rows, "s string, t long"), len(rows), text_column(rows, 0, "s"),
              text_column(rows, 1, "t"))
    entry = json.loads(json.dumps(c.to_json()))
    assert list(entry) == ["name", "id", "kind", "columns", "content"]
    assert (entry["name"], entry["kind"], entry["columns"]) == ("pair_mix_rule", "two_column", ["s", "t"])
    assert list(entry["content"]) == ["source_column", "target_column", "rare_combinations"]
    assert [list(e) for e in entry["content"]["rare_combinations"]] == [["source_value", "target_values"]]
    assert entry["content"]["rare_combinations"] == [{"source_value": "A", "target_values": ["2", "10"]}]


def test_total_rows_decides_the_shares(spark):
    rows = two_by_two(1000, 300, 300, 8)
    # with 2000 rows claimed the expected count of A and x is 4 and 8 joint rows are plenty
    assert not learn_texts(spark, rows, total_rows=2000).constraint_learned
    assert reference(rows, 2000) == []


@pytest.mark.parametrize("n_rows, total_rows", [(150, None), (199, None), (1000, 0)])
def test_no_spark_job_when_no_pair_can_be_rare(n_rows, total_rows):
    # fewer than 200 rows leave an upper threshold of at most 3; 0 rows would divide by zero
    rows = two_by_two(n_rows, n_rows // 2, n_rows // 2, 0)
    c = CatCatDistributionConstraint()
    c.learn_constraints(text_column(rows, 0, "s"), text_column(rows, 1, "t"),
                        training_data=None, total_rows=n_rows if total_rows is None else total_rows)
    assert (c.constraint_learned, c.content, c.columns) == (False, {}, ["s", "t"]) and c.id is not None


def test_learning_again_keeps_earlier_content_when_nothing_is_rare(spark):
    c = learn_texts(spark, two_by_two(1000, 300, 300, 8))
    first_id, content = c.id, dict(c.content)
    c.learn_constraints(source_column=text_column([("A", "x")], 0, "s"),
                        target_column=text_column([("A", "x")], 1, "t"), training_data=None, total_rows=1)
    assert c.constraint_learned and c.content == content and c.id != first_id


# ---------------------------------------------------------------- checking

RARE = [{"source_value": "2", "target_values": ["x", "y"]}, {"source_value": "A", "target_values": ["x"]}]


def test_check_flags_stored_pairs_by_row_label():
    c = restored(RARE)
    index = pd.Index([70, 3, 12, 99, 5, 41])
    payload = pd.DataFrame({"s": ["A", "A", 2, "2", None, "B"], "t": ["x", "y", "y", "x", "x", "x"],
                            "other": range(6)}, index=index)
    result = pd.DataFrame({"cc": [0, 0, 0, 0, 1, 0], "record_id": range(6)}, index=index)
    assert c.check_violations(payload, result) is None
    assert result["cc"].tolist() == [True, False, True, True, True, False]  # a set flag is never cleared
    assert result["record_id"].tolist() == list(range(6)) and list(result.columns) == ["cc", "record_id"]


def test_check_matches_result_rows_by_label_not_position():
    c = restored(RARE)
    payload = pd.DataFrame({"s": ["A", "B", "A"], "t": ["x", "x", "x"]}, index=[10, 20, 30])
    result = pd.DataFrame({"cc": 0}, index=[30, 20, 10])
    c.check_violations(payload, result)
    assert result["cc"].to_dict() == {30: True, 20: False, 10: True}


KEYS = ["1", "1.0", "-0.0", "0.0", "nan", "None", "True", "<NA>", "a", "2.5", "3", "NaT", "2021-01-01"]


@pytest.mark.parametrize(
    "values",
    [
        pd.Series([1, 3, -7, 1, 3]),
        pd.Series(np.array([1, 3, 200, 3], dtype=np.uint8)),
        pd.Series([1.0, -0.0, 0.0, np.nan, 2.5, 3.0]),
        pd.Series(np.array([2.5, 1.0, np.nan], dtype=np.float32)),
        pd.Series(np.array([1.0, -0.0, 2.5, np.nan], dtype=np.float16)),
        pd.Series([True, False, True]),
        pd.Series([1, "1", 1.0, True, None, np.nan, "a", "None", 3], dtype=object),
        pd.Series(["a", None, "nan", "b"], dtype="string"),
        pd.Series([1, None, 3], dtype="Int64"),
        pd.Series(["a", "3", "a", None], dtype="category"),
        pd.Series(pd.to_datetime(["2021-01-01", None, "2021-01-02"])),
    ],
    ids=["int64", "uint8", "float64", "float32", "float16", "bool", "object", "string", "Int64", "category", "datetime"],
)
def test_check_compares_texts_as_astype_str_gives_them_then_numbers(values, categories):
    n = len(values)
    payload = pd.DataFrame({"s": values.to_numpy(), "t": values.iloc[::-1].to_numpy()},
                           index=pd.RangeIndex(100, 100 + 3 * n, 3))
    payload["s"] = payload["s"].astype(values.dtype)
    payload["t"] = payload["t"].astype(values.dtype)
    c = restored([{"source_value": s, "target_values": KEYS} for s in KEYS])
    result = pd.DataFrame({"cc": 0}, index=payload.index)
    c.check_violations(payload, result)
    expected = reference_flags(c, payload, categories)
    assert result["cc"].tolist() == expected.tolist()


@pytest.mark.parametrize("cases", ["same_number_cases", "same_instant_cases", "same_duration_cases"])
def test_a_number_date_or_duration_is_the_stored_value_that_is_the_same_one(request, cases):
    for key, values, same in request.getfixturevalue(cases):
        c = restored([{"source_value": key, "target_values": ["x", key]}])
        for s, t in ((values, pd.Series(["x"] * len(values))), (pd.Series([key] * len(values)), values)):
            result = pd.DataFrame({"cc": 0}, index=values.index)
            c.check_violations(pd.DataFrame({"s": s, "t": t}), result)
            assert result["cc"].tolist() == same, (key, values.tolist())


def test_check_alike_after_a_json_round_trip(spark):
    rows = two_by_two(1000, 300, 300, 8) + two_by_two(1000, 200, 150, 0)
    learnt = learn_texts(spark, rows)
    entry = json.loads(json.dumps(learnt.to_json()))
    back = CatCatDistributionConstraint()
    back.from_json(entry)
    assert back.to_json() == learnt.to_json() and back.constraint_learned
    assert (back.source_column, back.target_column, back.columns) == ("s", "t", ["s", "t"])
    payload = pd.DataFrame({"s": ["A", "B", "A", None], "t": ["x", "x", "y", "x"]}, index=[9, 8, 7, 6])
    flags = []
    for c in (learnt, back):
        result = pd.DataFrame({c.id: 0}, index=payload.index)
        c.check_violations(payload, result)
        flags.append(result[c.id].tolist())
    assert flags[0] == flags[1] == [True, False, False, False]


def test_check_without_stored_pairs_leaves_the_result_alone():
    c = restored([])
    result = pd.DataFrame({"cc": [0, 1]})
    c.check_violations(pd.DataFrame({"s": ["A", "B"], "t": ["x", "y"]}), result)
    assert result["cc"].tolist() == [0, 1] and result["cc"].dtype == np.int64


@pytest.mark.parametrize(
    "constraint, payload, error",
    [
        (restored(RARE), pd.DataFrame({"s": ["A"]}), KeyError),
        (restored([{"source_value": ["A"], "target_values": ["x"]}]), pd.DataFrame({"s": ["A"], "t": ["x"]}),
         TypeError),
        (restored([{"source_value": "A"}]), pd.DataFrame({"s": ["A"], "t": ["x"]}), KeyError),
        (restored([{"source_value": "A", "target_values": None}]), pd.DataFrame({"s": ["A"], "t": ["x"]}),
         TypeError),
    ],
)
def test_check_errors(constraint, payload, error):
    with pytest.raises(error):
        constraint.check_violations(payload, pd.DataFrame({"cc": [0] * len(payload)}))


class Chain:
    """A stand-in whose every call and attribute gives itself, and whose collect gives `rows`; a frame of
    columns of no date or time type."""

    def __init__(self, rows):
        self.rows = rows
        self.dtypes = []

    def __getattr__(self, name):
        return (lambda *a, **k: self.rows) if name == "collect" else (lambda *a, **k: self)


@pytest.mark.parametrize(
    "counts, rows, error",
    [("ab", [], ValueError), ({"A": "many"}, [], TypeError), ({"A": 300}, [7], TypeError),
     ({"A": 300}, [("A", "x")], RuntimeError)],
)
def test_learning_from_malformed_inputs_fails_clearly(counts, rows, error):
    stats = SimpleNamespace(name="s", value_counts=SimpleNamespace(sort_index=lambda: SimpleNamespace(
        to_dict=lambda: counts)))
    target = SimpleNamespace(name="t", value_counts=pd.Series({"x": 300, "y": 700}))
    with pytest.raises(error):
        CatCatDistributionConstraint().learn_constraints(stats, target, Chain(rows), 1000)


def test_check_of_an_unlearnt_constraint_fails_clearly():
    c = CatCatDistributionConstraint()
    c.columns = ["s", "t"]
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"s": ["A"], "t": ["x"]}), pd.DataFrame({None: [0]}))


def test_source_and_target_columns_of_different_lengths_are_refused():
    payload = {"s": pd.Series(["A"] * 5), "t": pd.Series(["x"] * 2)}
    with pytest.raises(ValueError, match="Payload columns 's' and 't' differ in length: 5 and 2 values"):
        restored(RARE)._check_violations(payload, pd.DataFrame({"cc": [0] * 5}))


@pytest.mark.parametrize("targets", ["xy", b"xy"])
def test_target_values_given_as_text_are_refused(targets):
    # a text would be read as its characters: "x" and "y" would both match
    payload = pd.DataFrame({"s": ["A"], "t": ["x"]})
    with pytest.raises(TypeError, match='"target_values" must be a list of values'):
        restored([{"source_value": "A", "target_values": targets}])._check_violations(payload, pd.DataFrame({"cc": [0]}))



# Payload values whose own code replaces their cell (freeing them) while the check reads them.
CELL_REPLACING = r"""
import sys

import pandas as pd

from norvane_pelqa_utils.drift.batch.constraints.group_span_rule import CategoricalNumericRangeConstraint
from norvane_pelqa_utils.drift.batch.constraints.label_mix_rule import CategoricalDistributionConstraint
from norvane_pelqa_utils.drift.batch.constraints.pair_mix_rule import CatCatDistributionConstraint

assert sys.flags.dev_mode
frames = {}


class Hashing(str):
    def __hash__(self):
        frames["payload"]["s"].values[0] = "a"
        return hash("a")


class Texting:
    def __str__(self):
        frames["payload"]["s"].values[0] = "b"
        return "a"


class Counting(int):
    def __str__(self):
        frames["payload"]["s"].values[0] = "b"
        return "7"


def checked(constraint, make, expected):
    def run():
        # the frame holds the only reference to the first value
        frames["payload"] = pd.DataFrame({"s": [make(), "z"], "t": ["b", "b"], "x": [50.0, 50.0]})
        result = pd.DataFrame({constraint.id: [False, False]})
        constraint._check_violations(frames["payload"], result)
        assert result[constraint.id].tolist() == expected, result[constraint.id].tolist()
    return run


def pairs(source):
    c = CatCatDistributionConstraint(); c.id = "k"; c.columns = ["s", "t"]
    c.content = {"rare_combinations": [{"source_value": source, "target_values": ["b"]}]}
    return c


def labels(key):
    c = CategoricalDistributionConstraint(); c.id = "k"; c.columns = ["s"]
    c.content = {"frequency_distribution": {key: 1}}
    return c


def ranges(key):
    c = CategoricalNumericRangeConstraint(); c.id = "k"; c.columns = ["s", "x"]
    c.content = {"ranges": {key: [{"min": 0, "max": 10, "count": 1}]}}
    return c


CASES = [
    ("pairs, __hash__", checked(pairs("a"), lambda: Hashing("a"), [True, False])),
    ("pairs, __str__", checked(pairs("a"), Texting, [True, False])),
    ("pairs, number", checked(pairs("7.0"), lambda: Counting(7), [True, False])),
    ("labels, __hash__", checked(labels("a"), lambda: Hashing("a"), [False, True])),
    ("labels, number", checked(labels("7.0"), lambda: Counting(7), [False, True])),
    ("ranges, __hash__", checked(ranges("a"), lambda: Hashing("a"), [True, False])),
    ("ranges, number", checked(ranges("7.0"), lambda: Counting(7), [True, False])),
]
"""


def test_values_that_replace_their_cell_while_read_are_still_read(dev_outcomes):
    results = dev_outcomes(CELL_REPLACING)
    assert results == {name: "ok" for name in results} and len(results) == 7, results
