import collections
import json

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.pair_mix_rule as module
from service.core.constraints.base_rule import DataConstraint
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint

MESSAGE = "The values of the {} and {} features rarely occur together."


def stats(frame, name):
    return DataColumn(name, value_counts=frame[name].value_counts())


def training(n, a, b, joint):
    """n rows: source "A" a times, target "x" b times, both together `joint` times."""
    src = ["A"] * a + ["B"] * (n - a)
    trg = ["x"] * joint + ["y"] * (a - joint) + ["x"] * (b - joint) + ["y"] * (n - a - b + joint)
    return pd.DataFrame({"s": src, "t": trg})


def learnt(frame, src="s", trg="t"):
    c = CatCatDistributionConstraint()
    c.learn_constraints(stats(frame, src), stats(frame, trg), frame)
    return c


def restored(rare, columns=("s", "t")):
    c = CatCatDistributionConstraint()
    c.from_json({"id": "cc", "kind": "two_column", "columns": list(columns),
                 "content": {"source_column": columns[0], "target_column": columns[1], "rare_combinations": rare}})
    return c


def result_for(payload, cid="cc", fill=0):
    return pd.DataFrame({"scoring_id": payload["scoring_id"].to_numpy(), cid: fill})


def reference_rows(c, payload):
    """Rows matched one rare pair at a time, as pandas compares them."""
    payload = payload.dropna(subset=c.columns)
    hit = pd.Series(False, index=range(len(payload)))
    for entry in c.rare_combinations:
        for t in entry["target_values"]:
            m = (payload[c.src_col_name] == entry["source_value"]) & (payload[c.trgt_col_name] == t)
            hit |= m.to_numpy()
    return set(payload["scoring_id"].to_numpy()[hit.to_numpy()])


# ---------------------------------------------------------------- shape and state


def test_module_and_class_shape():
    assert module.CATEGORY_PROPORTION_THRESHOLD == 0.1 and type(module.CATEGORY_PROPORTION_THRESHOLD) is float
    assert CatCatDistributionConstraint.__bases__ == (DataConstraint,)
    assert CatCatDistributionConstraint.__doc__ == "Class responsible to generate categorical - categorical constraint"
    own = [n for n in vars(CatCatDistributionConstraint) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", "_CatCatDistributionConstraint__get_support", "_CatCatDistributionConstraint__get_lift",
                   "_CatCatDistributionConstraint__get_expected_joint_counts", "learn_constraints", "to_json",
                   "from_json", "_check_violations"]


def test_new_constraint():
    c = CatCatDistributionConstraint()
    assert c.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT and c.kind is ConstraintKind.TWO_COLUMN
    assert (c.src_col_name, c.trgt_col_name, c.columns, c.content, c.constraint_learned) == (None, None, [], {}, False)
    assert type(c.rare_combinations) is collections.OrderedDict and not c.rare_combinations
    assert c.to_json() == {"name": "pair_mix_rule", "id": c.id, "kind": "two_column", "columns": [], "content": {}}
    payload = pd.DataFrame({"s": ["A"], "t": ["x"], "scoring_id": [1]})
    res = result_for(payload, c.id)
    assert c.check_violations(payload, res) == {} and (res[c.id] == 0).all()


# ---------------------------------------------------------------- learning


@pytest.mark.parametrize("a, b, n, expected", [
    (300, 300, 1000, 9), (200, 150, 1000, 3), (100, 100, 1000, 1), (500, 400, 1000, 20), (100, 60, 200, 3),
])
def test_expected_joint_counts(a, b, n, expected):
    c = CatCatDistributionConstraint()
    table = c._CatCatDistributionConstraint__get_expected_joint_counts({"A": a, "B": n - a}, {"x": b, "y": n - b}, n)
    assert table["A"]["x"] == expected and type(table["A"]["x"]) is int
    assert list(table) == ["A", "B"] and list(table["A"]) == ["x", "y"]


def test_working_tables():
    c = CatCatDistributionConstraint()
    support = c._CatCatDistributionConstraint__get_support({"b": 1, "a": 3}, 4)
    assert support == {"b": 0.25, "a": 0.75} and list(support) == ["b", "a"]
    lift = c._CatCatDistributionConstraint__get_lift({"A": 0.5}, {"x": 0.2, "y": 0.8})
    assert lift == {"A": {"x": 0.1, "y": 0.4}}


@pytest.mark.parametrize("method, args, argname", [
    ("__get_support", (collections.OrderedDict(a=1), 4), "category_counts"),
    ("__get_lift", ({}, [("x", 1)]), "trgt_col_support"),
    ("__get_expected_joint_counts", ({}, collections.Counter(), 4), "trgt_unique_counts"),
])
def test_working_tables_refuse_other_types(method, args, argname):
    c = CatCatDistributionConstraint()
    with pytest.raises(TypeError, match=argname):
        getattr(c, "_CatCatDistributionConstraint" + method)(*args)


@pytest.mark.parametrize("n, a, b, joint, rare", [
    (1000, 300, 300, 8, True),    # expected 9, one fewer
    (1000, 300, 300, 9, False),   # equal to expected
    (1000, 200, 150, 0, True),    # expected 3, never together
    (1000, 200, 100, 0, False),   # expected 2 is not considered
    (1000, 500, 400, 0, False),   # expected 20 equals the upper threshold
    (200, 100, 60, 2, True),      # upper threshold 4, expected 3
    (199, 100, 60, 0, False),     # upper threshold 3: nothing can be rare
])
def test_rare_thresholds(n, a, b, joint, rare):
    c = learnt(training(n, a, b, joint))
    found = any(e["source_value"] == "A" and "x" in e["target_values"] for e in c.rare_combinations)
    assert found is rare
    assert c.columns == ["s", "t"] and (c.src_col_name, c.trgt_col_name) == ("s", "t")


def test_learnt_content_and_order():
    # 1000 rows; A 400, B 300, C 300 times; x 200, y 600, z 200 times
    rows = ([("B", "y")] * 300 + [("A", "y")] * 300 + [("A", "x")] * 100 + [("C", "x")] * 100 +
            [("C", "z")] * 200)
    frame = pd.DataFrame(rows, columns=["s", "t"])
    c = learnt(frame)
    assert c.constraint_learned is True
    assert c.rare_combinations == [{"source_value": "A", "target_values": ["z"]},
                                   {"source_value": "B", "target_values": ["x", "z"]},
                                   {"source_value": "C", "target_values": ["y"]}]
    assert list(c.content) == ["source_column", "target_column", "rare_combinations"]
    assert c.content["rare_combinations"] == c.rare_combinations
    assert c.content["rare_combinations"] is not c.rare_combinations
    assert all(a is b for a, b in zip(c.content["rare_combinations"], c.rare_combinations))
    assert list(c.rare_combinations[0]) == ["source_value", "target_values"]


def test_missing_values_count_in_rows_but_not_in_joint_counts():
    frame = training(1000, 300, 300, 9)
    # 9 joint rows; blanking one target leaves 8 joint rows in 1000
    frame.loc[0, "t"] = None
    c = CatCatDistributionConstraint()
    c.learn_constraints(DataColumn("s", value_counts=pd.Series({"A": 300, "B": 700})),
                        DataColumn("t", value_counts=pd.Series({"x": 300, "y": 700})), frame)
    assert {"source_value": "A", "target_values": ["x"]} in c.rare_combinations


def test_repeated_row_labels_pair_each_row_with_its_own_target():
    frame = training(1000, 300, 300, 8)
    frame.loc[900, "t"] = None
    frame.loc[700, "s"] = None
    unique = learnt(frame)
    frame.index = np.arange(1000) // 2
    repeated = learnt(frame)
    assert repeated.rare_combinations == unique.rare_combinations
    assert {"source_value": "A", "target_values": ["x"]} in repeated.rare_combinations


def test_nothing_rare_keeps_content():
    c = learnt(training(150, 60, 60, 0))
    assert c.rare_combinations == [] and c.content == {} and c.constraint_learned is False
    assert c.columns == ["s", "t"]


def test_source_value_missing_from_counts_raises_after_names_set():
    frame = training(1000, 300, 300, 5)
    c = CatCatDistributionConstraint()
    with pytest.raises(KeyError):
        c.learn_constraints(DataColumn("s", value_counts=pd.Series({"B": 700})), stats(frame, "t"), frame)
    assert c.columns == ["s", "t"] and c.rare_combinations == [] and c.constraint_learned is False


def test_empty_training_frame_learns_nothing():
    # counts from elsewhere, but no rows to share them over
    c = CatCatDistributionConstraint()
    c.learn_constraints(DataColumn("s", value_counts=pd.Series({"A": 3})),
                        DataColumn("t", value_counts=pd.Series({"x": 3})), pd.DataFrame({"s": [], "t": []}))
    assert c.columns == ["s", "t"] and c.rare_combinations == [] and c.content == {}
    assert c.constraint_learned is False


def test_missing_training_column_raises_key_error():
    frame = training(1000, 300, 300, 5)
    with pytest.raises(KeyError):
        CatCatDistributionConstraint().learn_constraints(DataColumn("nope", value_counts=pd.Series(dtype=int)),
                                                         stats(frame, "t"), frame)


# ---------------------------------------------------------------- JSON


def test_json_round_trip_restores_the_check():
    c = learnt(training(1000, 300, 300, 5))
    entry = json.loads(json.dumps(c.to_json()))
    assert list(entry) == ["name", "id", "kind", "columns", "content"]
    again = CatCatDistributionConstraint()
    again.from_json(entry)
    assert (again.id, again.kind, again.columns, again.content) == (c.id, c.kind, c.columns, c.content)
    assert again.rare_combinations is entry["content"]["rare_combinations"] and again.constraint_learned
    payload = pd.DataFrame({"s": ["A", "A", "B"], "t": ["x", "y", "x"], "scoring_id": [1, 2, 3]})
    res = result_for(payload, c.id)
    assert again.check_violations(payload, res) == c.get_violation_info("QZTDD9001E", ["s", "t"])
    assert res[c.id].tolist() == [1, 0, 0]


def test_from_json_refuses_other_types_and_reads_missing_entries_as_none():
    c = CatCatDistributionConstraint()
    before = dict(vars(c))
    with pytest.raises(TypeError, match="json_obj"):
        c.from_json(collections.OrderedDict(id="x", kind="two_column", columns=[], content={}))
    assert vars(c) == before
    c.from_json({"id": "x", "kind": "two_column", "columns": ["s", "t"], "content": {}, "name": "other"})
    assert (c.src_col_name, c.trgt_col_name, c.rare_combinations) == (None, None, None)
    assert c.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT and c.constraint_learned
    with pytest.raises(TypeError):
        c.check_violations(pd.DataFrame({"s": ["A"], "t": ["x"], "scoring_id": [1]}),
                           pd.DataFrame({"scoring_id": [1], "x": 0}))


# ---------------------------------------------------------------- checking


def test_marks_every_result_row_of_a_matching_record():
    c = restored([{"source_value": "A", "target_values": ["x", "z"]}])
    payload = pd.DataFrame({"s": ["A", "A", "B", None, "A", "A"], "t": ["x", "y", "x", "x", None, "z"],
                            "scoring_id": [10, 11, 12, 13, 14, 15]})
    res = pd.DataFrame({"scoring_id": [10, 11, 12, 13, 14, 15, 10], "cc": [0, 0, 0, 0, 0, 7, 0]})
    info = c.check_violations(payload, res)
    assert info == {"cc": {"name": "pair_mix_rule", "code": "QZTDD9001E", "parameters": ["s", "t"],
                           "columns": ["s", "t"], "message": MESSAGE.format("s", "t")}}
    assert info["cc"]["parameters"] is c.columns and info["cc"]["columns"] is c.columns
    assert res["cc"].tolist() == [1, 0, 0, 0, 0, 1, 1] and res["cc"].dtype == np.int64


def test_nothing_matched_leaves_result_untouched():
    c = restored([{"source_value": "A", "target_values": ["x"]}])
    payload = pd.DataFrame({"s": ["A", "B"], "t": ["y", "x"], "scoring_id": [1, 2]})
    res = result_for(payload)
    before = res.copy()
    assert c.check_violations(payload, res) == {}
    pd.testing.assert_frame_equal(res, before)


@pytest.mark.parametrize("stored_s, stored_t, s_values, t_values, expected", [
    (3, "x", [3, 3, 4], ["x", "y", "x"], [1, 0, 0]),                     # integer column
    (3, "x", [3.0, 3.5, 4.0], ["x", "x", "x"], [1, 0, 0]),               # 3 equals 3.0
    (3.0, "x", [3, 4, 3], ["x", "x", "y"], [1, 0, 0]),                   # 3.0 equals 3
    (1, "x", ["1", "1", "2"], ["x", "x", "x"], [0, 0, 0]),               # the text "1" is not 1
    ("1", "x", [1, 1, 2], ["x", "x", "x"], [0, 0, 0]),
    (1, "x", [True, False, True], ["x", "x", "y"], [1, 0, 0]),           # True equals 1
    (1, 2, [1, "1", 1.0], [2.0, 2, "2"], [1, 0, 0]),                     # mixed object columns
    (2**62 + 1, "x", [2**62 + 1, 2**62, 1], ["x", "x", "x"], [1, 0, 0]),  # exact large integers
])
def test_values_compared_by_equality(stored_s, stored_t, s_values, t_values, expected):
    c = restored([{"source_value": stored_s, "target_values": [stored_t]}])
    payload = pd.DataFrame({"s": s_values, "t": t_values, "scoring_id": [1, 2, 3]})
    res = result_for(payload)
    c.check_violations(payload, res)
    assert res["cc"].tolist() == expected


def test_missing_scoring_id_raises_key_error():
    c = restored([{"source_value": "A", "target_values": ["x"]}])
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"s": ["A"], "t": ["x"]}), pd.DataFrame({"scoring_id": [1], "cc": 0}))


def frames(seed):
    rng = np.random.default_rng(seed)
    n = 400
    letters = np.array(["a", "b", "c", "d"], dtype=object)
    mixed = np.array([1, 1.0, "1", 2, "b", True, 2.5], dtype=object)
    cols = {
        "text": letters[rng.integers(0, 4, n)],
        "ints": rng.integers(0, 4, n),
        "floats": rng.integers(0, 4, n).astype(float),
        "mixed": mixed[rng.integers(0, len(mixed), n)],
        "cat": pd.Categorical(letters[rng.integers(0, 4, n)]),
        "bools": rng.integers(0, 2, n).astype(bool),
        "small": rng.integers(0, 4, n).astype(np.int8),
        "str": pd.array(letters[rng.integers(0, 4, n)], dtype="string"),
    }
    frame = pd.DataFrame(cols)
    frame.loc[rng.random(n) < 0.1, "floats"] = np.nan
    frame["scoring_id"] = rng.integers(0, 300, n)
    frame.index = rng.integers(0, 50, n)  # repeated labels
    return frame


STORED = {
    "text": ["a", "c", 1], "ints": [0, 2.0, "3", True], "floats": [1, 3.0, "x"], "mixed": [1, "1", 2.5, "b"],
    "cat": ["a", "d", 0], "bools": [True, 0], "small": [1, 3], "str": ["b", "a"],
}


@pytest.mark.parametrize("src, trg", [("text", "ints"), ("floats", "mixed"), ("cat", "bools"), ("small", "str"),
                                      ("mixed", "text"), ("ints", "floats")])
def test_same_rows_as_one_mask_per_pair(src, trg):
    payload = frames(1)
    rare = [{"source_value": s, "target_values": STORED[trg]} for s in STORED[src]]
    c = restored(rare, (src, trg))
    res = result_for(payload)
    info = c.check_violations(payload, res)
    expected = reference_rows(c, payload)
    assert bool(info) == bool(expected)
    assert set(res.loc[res["cc"] == 1, "scoring_id"]) == expected
    assert (res.loc[~res["scoring_id"].isin(expected), "cc"] == 0).all()


def test_source_and_target_columns_of_different_lengths_are_refused(isolated):
    # read side by side, a longer source column once read past the target's buffer
    out = isolated("""
        import pandas as pd
        from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint
        c = CatCatDistributionConstraint()
        c.from_json({"id": "cc", "kind": "two_column", "columns": ["s", "t"],
                     "content": {"source_column": "s", "target_column": "t",
                                 "rare_combinations": [{"source_value": "a", "target_values": ["x"]}]}})
        n = 2_000_000
        for source, target in ((["a"] * n, ["x"]), ([object()] * 3, [[]] * 2)):  # exact and pandas comparison
            payload = {"s": pd.Series(source), "t": pd.Series(target), "scoring_id": pd.Series(range(len(source)))}
            try:
                c._check_violations(payload, pd.DataFrame({"scoring_id": range(len(source)), "cc": 0}))
            except ValueError as e:
                print(e)
    """)
    assert out.splitlines() == ["Payload columns 's' and 't' differ in length: 2000000 and 1 values",
                                "Payload columns 's' and 't' differ in length: 3 and 2 values"]


class Touchy:
    """A payload value whose hashing, or comparing after a hash shared with "A",
    raises `error` once (as an interrupt arrives once)."""

    def __init__(self, error, when):
        self.error, self.when = error, when

    def _once(self, when):
        if self.when == when:
            self.when = None
            raise self.error

    def __hash__(self):
        self._once("hash")
        return hash("A")

    def __eq__(self, other):
        self._once("eq")
        return False


class TouchyKey(int):
    def __hash__(self):
        raise MemoryError


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError, RuntimeError])
@pytest.mark.parametrize("when", ["hash", "eq"])
def test_errors_of_payload_values_other_than_unhashable_pass_through(error, when):
    c = restored([{"source_value": "A", "target_values": ["x"]}])
    payload = pd.DataFrame({"s": np.array(["A", Touchy(error, when)], dtype=object), "t": ["x", "x"],
                            "scoring_id": [1, 2]})
    with pytest.raises(error):
        c.check_violations(payload, result_for(payload))


def test_errors_of_stored_keys_other_than_unhashable_pass_through():
    c = restored([{"source_value": TouchyKey(1), "target_values": ["x"]}])
    payload = pd.DataFrame({"s": [1, 2], "t": ["x", "x"], "scoring_id": [1, 2]})
    with pytest.raises(MemoryError):
        c.check_violations(payload, result_for(payload))


def test_unhashable_payload_values_are_compared_by_pandas():
    c = restored([{"source_value": "A", "target_values": ["x"]}])
    payload = pd.DataFrame({"s": np.array([["A"], "A", {"A": 1}], dtype=object), "t": ["x"] * 3,
                            "scoring_id": [1, 2, 3]})
    res = result_for(payload)
    assert c.check_violations(payload, res)
    assert res["cc"].tolist() == [0, 1, 0]


@pytest.mark.parametrize("targets", ["xy", b"xy"])
def test_target_values_given_as_text_are_refused(targets):
    # a text would be read as its characters: "x" and "y" would both match
    c = restored([{"source_value": "A", "target_values": targets}])
    payload = pd.DataFrame({"s": ["A"], "t": ["x"], "scoring_id": [1]})
    with pytest.raises(TypeError, match='"target_values" must be a list of values'):
        c.check_violations(payload, result_for(payload))
