import json
import uuid

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.constraints import base_rule
from norvane_pelqa_utils.drift.batch.constraints.base_rule import DataConstraint
from norvane_pelqa_utils.drift.batch.util.constants import ConstraintKind, ConstraintName


class Recording(DataConstraint):
    """A kind that records what the base hands it and flags every row."""

    def __init__(self):
        super().__init__(ConstraintName.VALUE_SPAN_RULE, ConstraintKind.SINGLE_COLUMN)
        self.seen = []

    def _check_violations(self, payload, result_df):
        self.seen.append((payload, result_df))
        result_df[self.id] = True
        return "ignored"


def test_new_constraint():
    a = DataConstraint(ConstraintName.LABEL_MIX_RULE, ConstraintKind.SINGLE_COLUMN)
    b = DataConstraint(ConstraintName.LABEL_MIX_RULE, ConstraintKind.SINGLE_COLUMN)
    assert a.name is ConstraintName.LABEL_MIX_RULE and a.kind is ConstraintKind.SINGLE_COLUMN
    assert (a.id, a.columns, a.content, a.constraint_learned) == (None, [], {}, False)
    assert a.columns is not b.columns and a.content is not b.content
    assert type(DataConstraint) is type and DataConstraint.__bases__ == (object,)


def test_constructor_takes_name_and_kind():
    with pytest.raises(TypeError):
        DataConstraint(ConstraintName.LABEL_MIX_RULE)


def test_generate_id_gives_a_new_uuid_text_each_time():
    c = Recording()
    assert c.generate_id() is None
    first = c.id
    c.generate_id()
    assert type(first) is str and uuid.UUID(first).version == 4 and c.id != first


def test_from_json_restores_the_common_fields():
    c = Recording()
    entry = json.loads(json.dumps({"name": "label_mix_rule", "id": "abc", "kind": "two_column",
                                   "columns": ["x"], "content": {"ranges": {"1": 2}}}))
    assert c.from_json(entry) is None
    assert (c.id, c.columns, c.content, c.constraint_learned) == ("abc", ["x"], {"ranges": {"1": 2}}, True)
    assert c.content is entry["content"] and c.columns is entry["columns"]
    # name and kind stay the kind's own members
    assert c.name is ConstraintName.VALUE_SPAN_RULE and c.kind is ConstraintKind.SINGLE_COLUMN


def test_from_json_with_missing_entries_restores_none():
    c = Recording()
    c.from_json({})
    assert (c.id, c.columns, c.content, c.constraint_learned) == (None, None, None, True)


def test_check_violations_hands_every_row_of_the_constraint_columns():
    c = Recording()
    c.from_json({"id": "k", "columns": ["b", "a"], "content": {}})
    index = pd.Index([30, 10, 20, 10])
    payload = pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0], "b": ["x", None, "z", "w"], "c": [0, 0, 0, 0]},
                           index=index)
    result = pd.DataFrame({"k": 0, "record": [1, 2, 3, 4]}, index=index)
    assert c.check_violations(payload, result) is None
    (got, res), = c.seen
    assert res is result
    assert list(got.columns) == ["b", "a"] and list(got.index) == [30, 10, 20, 10]
    pd.testing.assert_frame_equal(got, payload[["b", "a"]])
    assert result["k"].tolist() == [True] * 4


def test_check_violations_of_a_missing_column_fails_before_the_kind_runs():
    c = Recording()
    c.from_json({"id": "k", "columns": ["missing"], "content": {}})
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"a": [1]}), pd.DataFrame({"k": [0]}))
    assert c.seen == []


@pytest.mark.parametrize("operation, args", [("_check_violations", (None, None)), ("to_json", ())])
def test_abstract_operations(operation, args):
    c = DataConstraint(ConstraintName.LABEL_MIX_RULE, ConstraintKind.SINGLE_COLUMN)
    with pytest.raises(NotImplementedError):
        getattr(c, operation)(*args)
    assert getattr(DataConstraint, operation).__isabstractmethod__


def test_module_docstring_states_the_choices():
    for phrase in ("uuid4", "every row", "None"):
        assert phrase in base_rule.__doc__


# ---------------------------------------------------------------- every kind: rows by label


def _restored(kind, columns, content):
    c = kind()
    c.from_json({"id": "k", "columns": columns, "content": content})
    return c


def _kinds():
    from norvane_pelqa_utils.drift.batch.constraints.group_span_rule import CategoricalNumericRangeConstraint
    from norvane_pelqa_utils.drift.batch.constraints.label_mix_rule import CategoricalDistributionConstraint
    from norvane_pelqa_utils.drift.batch.constraints.pair_mix_rule import CatCatDistributionConstraint
    from norvane_pelqa_utils.drift.batch.constraints.value_span_rule import NumericRangeConstraint

    return {
        # result label 5 has no payload row: the replacing kinds flag it, the ORing kinds keep its 0
        "label": (_restored(CategoricalDistributionConstraint, ["s"], {"frequency_distribution": {"b": 1}}),
                  [False, True, True]),
        "span": (_restored(NumericRangeConstraint, ["v"], {"ranges": {"0": 5, "10": 7}}), [False, True, True]),
        "group": (_restored(CategoricalNumericRangeConstraint, ["s", "v"],
                            {"source_column": "s", "target_column": "v",
                             "ranges": {"a": [{"min": 0, "max": 10, "count": 5}]}}), [False, True, False]),
        "pair": (_restored(CatCatDistributionConstraint, ["s", "t"],
                           {"rare_combinations": [{"source_value": "a", "target_values": ["x"]}]}),
                 [False, True, False]),
    }


@pytest.mark.parametrize("kind", ["label", "span", "group", "pair"])
def test_every_kind_marks_the_result_rows_by_label_and_adds_none(kind):
    c, expected = _kinds()[kind]
    # payload label 9 is not in the result frame; result label 5 is not in the payload
    payload = pd.DataFrame({"s": ["a", "b", "a"], "t": ["x", "y", "x"], "v": [100.0, 5.0, 100.0]}, index=[7, 3, 9])
    result = pd.DataFrame({"k": 0, "other": 1}, index=[3, 7, 5])
    c.check_violations(payload, result)
    assert list(result.index) == [3, 7, 5] and list(result.columns) == ["k", "other"]
    assert result["k"].astype(bool).tolist() == expected
