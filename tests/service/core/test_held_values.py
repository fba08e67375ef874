"""Values taken from caller data stay alive while Python code runs: a value's
own __hash__, __eq__, __str__ or arithmetic may replace or remove it where it
came from. Run in a development-mode interpreter, where a read of freed memory
crashes instead of passing by luck."""

TABLE = r'''
import sys
assert sys.flags.dev_mode

import pandas as pd


class Stop(Exception):
    pass


class Key:
    """A fresh key, held only by the dictionary it is put in."""


def replacing(payload, value):
    """A text whose hash replaces the first cell of payload["s"] by `value`."""
    class S(str):
        def __hash__(self):
            payload["s"].values[0] = value
            return hash(str(self))
    return S


def cat_cat_payload_cell_replaced():
    from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint
    c = CatCatDistributionConstraint()
    c.from_json({"id": "k", "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t",
                             "rare_combinations": [{"source_value": "a", "target_values": ["b"]}]}})
    payload = {}
    payload.update(s=pd.Series([replacing(payload, "a")("a"), "z"]), t=pd.Series(["b", "b"]),
                   scoring_id=pd.Series([1, 2]))
    res = pd.DataFrame({"scoring_id": [1, 2], "k": [0, 0]})
    assert c._check_violations(payload, res)
    assert res["k"].tolist() == [1, 0]


def cat_num_payload_cell_replaced():
    from service.core.constraints.group_spread_rule import CategoricalNumericDistributionConstraint
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"id": "k", "kind": "two_column", "columns": ["s", "x"],
                 "content": {"source_column": "s", "target_column": "x",
                             "distribution": {"a": {"name": "uniform", "parameters": {"loc": 0.0, "scale": 1.0}}}}})
    payload = {}
    payload.update(s=pd.Series([replacing(payload, "z")("a"), "a"]), x=pd.Series([5.0, 0.5]),
                   scoring_id=pd.Series([1, 2]))
    res = pd.DataFrame({"scoring_id": [1, 2], "k": [0, 0]})
    assert c._check_violations(payload, res)
    assert res["k"].tolist() == [1, 0]


def support_counts_cleared():
    from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint
    class Count:
        def __truediv__(self, total):
            counts.clear()
            return 0.25
    counts = {Key(): Count()}
    support = CatCatDistributionConstraint()._CatCatDistributionConstraint__get_support(counts, 4)
    assert [type(k).__name__ for k in support] == ["Key"] and list(support.values()) == [0.25]


def lift_supports_cleared():
    from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint
    class Share:
        def __mul__(self, other):
            src.clear()
            trgt.clear()
            return 0.5
    src, trgt = {Key(): Share()}, {Key(): 1.0}
    lift = CatCatDistributionConstraint()._CatCatDistributionConstraint__get_lift(src, trgt)
    (row,) = lift.values()
    assert [type(k).__name__ for k in lift] == ["Key"] and list(row.values()) == [0.5]


def expected_counts_lift_cleared():
    from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint
    class Lift:
        def __mul__(self, threshold):
            for row in list(lift.values()):
                row.clear()
            lift.clear()
            return 2.0
    lift = {Key(): {Key(): Lift()}}
    class C(CatCatDistributionConstraint):
        def _CatCatDistributionConstraint__get_lift(self, src, trgt):
            return lift
    expected = C()._CatCatDistributionConstraint__get_expected_joint_counts({}, {}, 10)
    (inner,) = expected.values()
    assert [type(k).__name__ for k in inner] == ["Key"] and list(inner.values()) == [20]


def learning_expected_row_cleared():
    from service.core.constraints.column import DataColumn
    from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint
    class Expected:
        def __gt__(self, other):
            row.clear()
            return True
        __lt__ = __gt__
    row = {Key(): Expected()}
    class C(CatCatDistributionConstraint):
        def _CatCatDistributionConstraint__get_expected_joint_counts(self, src, trgt, total):
            return {"a": row}
    c = C()
    frame = pd.DataFrame({"s": ["a", "a"], "t": ["x", "y"]})
    c.learn_constraints(DataColumn("s", value_counts=frame["s"].value_counts()),
                        DataColumn("t", value_counts=frame["t"].value_counts()), frame)
    (entry,) = c.rare_combinations
    assert entry["source_value"] == "a" and [type(t).__name__ for t in entry["target_values"]] == ["Key"]


def json_copy_content_cleared():
    from service.core.constraints.entity import DataConstraintSet
    class Label:
        def __str__(self):
            content.clear()
            return "label"
    content = {Label(): [1.5, "x"]}
    class Entry:
        id = "f"
        def to_json(self):
            return {"content": content}
    s = DataConstraintSet()
    s.add_constraint(Entry())
    assert s.to_json() == {"constraints": [{"content": {"label": [1.5, "x"]}}]}


def training_split_list_grown():
    import service.core.entity.shift_gauge as module
    from service.core.entity.shift_gauge import DriftDetectionModel
    reset = []
    class Part:
        def reset_index(self, drop, inplace):
            reset.append(self)
            if len(parts) == 4:
                parts.extend(Part() for _ in range(200))
    parts = [Part() for _ in range(4)]
    module.train_test_split = lambda *a, **k: parts
    def callback(stage):
        raise Stop()
    frame = pd.DataFrame({"f": [1.0, 2.0, 3.0, 4.0], "y": [0, 1, 0, 1]})
    try:
        DriftDetectionModel("y", ["f"]).generate(lambda df: None, frame, callback=callback)
    except Stop:
        pass
    assert len(reset) == 204


CASES = [(f.__name__, f) for f in [
    cat_cat_payload_cell_replaced, cat_num_payload_cell_replaced, support_counts_cleared, lift_supports_cleared,
    expected_counts_lift_cleared, learning_expected_row_cleared, json_copy_content_cleared,
    training_split_list_grown,
]]
'''


def test_values_stay_alive_while_python_code_runs(dev_outcomes):
    results = dev_outcomes(TABLE)
    assert results == {name: "ok" for name in results} and len(results) == 8, results
