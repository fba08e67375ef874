import datetime
import decimal
import json
import uuid

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.entity import DataConstraintSet


class Recorded:
    def __init__(self, record):
        self.record = record
        self.id = str(uuid.uuid4())

    def to_json(self):
        return self.record


def test_empty_set():
    s = DataConstraintSet()
    assert not s and len(s) == 0 and list(s) == []
    assert s.to_json() == {"constraints": []}
    assert len(DataConstraintSet.from_json({"constraints": []})) == 0


def test_document_is_json_ready():
    record = {
        "name": "pair_mix_rule",
        "content": {
            "keys": {np.int64(3): {"p-value": np.float64(0.5)}, (1, 2): "pair"},
            "rare_combinations": [{"source_value": np.int32(1), "target_values": (np.str_("a"), np.bool_(True))}],
        },
    }
    s = DataConstraintSet()
    s.add_constraint(Recorded(record))
    assert s and len(s) == 1
    doc = s.to_json()
    assert json.loads(json.dumps(doc)) == {"constraints": [{
        "name": "pair_mix_rule",
        "content": {"keys": {"3": {"p-value": 0.5}, "(1, 2)": "pair"},
                    "rare_combinations": [{"source_value": 1, "target_values": ["a", True]}]}}]}
    keys = doc["constraints"][0]["content"]["keys"]
    assert [type(k) for k in keys] == [int, str] and type(keys[3]["p-value"]) is float
    assert type(record["content"]["keys"]) is dict and np.int64(3) in record["content"]["keys"]


def test_unknown_constraint_name():
    with pytest.raises(ValueError, match="Unknown constraint name 'value_span_rule'"):
        DataConstraintSet.from_json({"constraints": [{"name": "value_span_rule"}]})


@pytest.mark.parametrize(
    "value, text",
    [(pd.Timestamp("2020-01-03"), "2020-01-03 00:00:00"), (datetime.date(2020, 1, 3), "2020-01-03"),
     (decimal.Decimal("3.5"), "3.5")],
)
def test_category_values_the_encoder_cannot_write_become_text(value, text):
    s = DataConstraintSet()
    s.add_constraint(Recorded({"content": {"rare_combinations": [{"source_value": value, "target_values": [value]}],
                                           "distribution": {value: {"loc": 1.0}}}}))
    doc = json.loads(json.dumps(s.to_json()))
    assert doc == {"constraints": [{"content": {"rare_combinations": [{"source_value": text, "target_values": [text]}],
                                                "distribution": {text: {"loc": 1.0}}}}]}


def test_learnt_set_over_date_categories_is_json_ready():
    from service.core.constraints.manager import DataConstraintMgr

    rng = np.random.RandomState(1)
    rows = 1000
    day = rng.choice(["n", "s", "e"], rows, p=[0.5, 0.3, 0.2])
    plan = np.where(day == "e", rng.choice(["x", "y"], rows, p=[0.99, 0.01]), rng.choice(["x", "y"], rows))
    frame = pd.DataFrame({"amount": rng.normal(0, 1, rows), "plan": plan,
                          "day": pd.to_datetime(pd.Series(day).map({"n": "2020-01-01", "s": "2020-01-02",
                                                                    "e": "2020-01-03"}))})
    learnt = DataConstraintMgr().learn_constraints(frame, ["amount", "day", "plan"], ["day", "plan"], False)
    assert {c.name.value for c in learnt} >= {"group_spread_rule", "pair_mix_rule"}
    document = json.loads(json.dumps(learnt.to_json()))
    assert len(DataConstraintSet.from_json(document)) == len(learnt)


def test_content_that_holds_itself_or_nests_too_deep_is_refused_as_json_refuses_it(isolated):
    out = isolated("""
        from service.core.constraints.entity import DataConstraintSet
        from service.core.constraints.value_spread_rule import NumericDistributionConstraint

        def attempt(fill):
            c = NumericDistributionConstraint()
            fill(c.content)
            s = DataConstraintSet()
            s.add_constraint(c)
            try:
                s.to_json()
            except Exception as e:
                print(type(e).__name__, e)

        def nest(content):
            x = []
            for _ in range(50000):
                x = [x]
            content["deep"] = x

        def loop_through_a_tuple(content):
            inner = []
            inner.append((inner,))
            content["loop"] = inner

        attempt(lambda content: content.update(self=content))
        attempt(nest)
        attempt(loop_through_a_tuple)
    """)
    assert out.splitlines() == [
        "ValueError Circular reference detected",
        "RecursionError maximum recursion depth exceeded while encoding a JSON object",
        "ValueError Circular reference detected",
    ]


def test_a_value_held_twice_is_no_cycle():
    shared = {"loc": [1.0, (2, 3)]}
    s = DataConstraintSet()
    s.add_constraint(Recorded({"content": {"a": shared, "b": [shared, shared]}}))
    assert s.to_json() == {"constraints": [{"content": {"a": {"loc": [1.0, [2, 3]]},
                                                        "b": [{"loc": [1.0, [2, 3]]}] * 2}}]}


def entry(cid="c1", name="value_spread_rule", kind="single_column", columns=("x",), content=None):
    return {"name": name, "id": cid, "kind": kind, "columns": list(columns),
            "content": {"distribution": {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}}}
            if content is None else content}


def pair_entry(cid="p1", targets=None):
    targets = ["x"] if targets is None else targets
    return entry(cid, "pair_mix_rule", "two_column", ("s", "t"),
                 {"source_column": "s", "target_column": "t",
                  "rare_combinations": [{"source_value": "a", "target_values": targets}]})


@pytest.mark.parametrize("entries, message", [
    ([entry("scoring_id")], "Constraint id 'scoring_id' is reserved: the result frame holds the record ids under it"),
    ([entry("c1"), pair_entry("c1")], "Duplicate constraint id 'c1'"),
    ([entry(7)], "Constraint id must be text, got 7"),
    ([entry(None)], "Constraint id must be text, got None"),
])
def test_ids_that_would_overwrite_record_ids_or_merge_flags_are_refused(entries, message):
    with pytest.raises(ValueError) as e:
        DataConstraintSet.from_json({"constraints": entries})
    assert str(e.value) == message


def test_adding_a_constraint_checks_its_id_against_the_set():
    from service.core.constraints.value_spread_rule import NumericDistributionConstraint

    s = DataConstraintSet.from_json({"constraints": [entry("c1")]})
    twin = NumericDistributionConstraint()
    twin.id = "c1"
    with pytest.raises(ValueError, match="Duplicate constraint id 'c1'"):
        s.add_constraint(twin)
    s.constraints = []  # the list replaced: ids are read again
    s.add_constraint(twin)
    reserved = NumericDistributionConstraint()
    reserved.id = "scoring_id"
    with pytest.raises(ValueError, match="reserved"):
        s.add_constraint(reserved)
    assert [c.id for c in s] == ["c1"]


@pytest.mark.parametrize("bad, message", [
    (entry(content=None) | {"content": None}, "Constraint 'c1': \"content\" must be a dictionary, not NoneType"),
    (entry(columns=()), "Constraint 'c1': \"columns\" must be a non-empty list"),
    (entry() | {"columns": None}, "Constraint 'c1': \"columns\" must be a non-empty list"),
    (entry(columns=("x", "y")), "Constraint 'c1': a single_column constraint names 1 columns, got 2"),
    (pair_entry("p1") | {"columns": ["s"]}, "Constraint 'p1': a two_column constraint names 2 columns, got 1"),
    (pair_entry("p1", targets="xy"), "Constraint 'p1': \"target_values\" must be a list, not str"),
])
def test_malformed_entries_are_refused_when_read(bad, message):
    with pytest.raises(ValueError) as e:
        DataConstraintSet.from_json({"constraints": [bad]})
    assert str(e.value) == message
