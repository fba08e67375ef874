import json

import pytest

from service.core.constraints import constants
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName


def test_module_attributes_in_order():
    names = [n for n in vars(constants) if not n.startswith("__")]
    assert names[-4:] == ["RANGE_BUFFER_CONSTANT", "ConstraintKind", "ColumnType", "ConstraintName"]
    assert type(constants.RANGE_BUFFER_CONSTANT) is float and constants.RANGE_BUFFER_CONSTANT == 0.05


@pytest.mark.parametrize(
    "enum, members",
    [
        (ConstraintKind, [("SINGLE_COLUMN", "single_column"), ("TWO_COLUMN", "two_column")]),
        (
            ColumnType,
            [
                ("NUMERIC_DISCRETE", "numeric_discrete"),
                ("NUMERIC_CONTINUOUS", "numeric_continuous"),
                ("CATEGORICAL", "categorical"),
            ],
        ),
        (
            ConstraintName,
            [
                ("VALUE_SPREAD_RULE", "value_spread_rule"),
                ("VALUE_SPAN_RULE", "value_span_rule"),
                ("LABEL_MIX_RULE", "label_mix_rule"),
                ("CAT_CAT_DISTRIBUTION_CONSTRAINT", "pair_mix_rule"),
                ("CAT_NUM_DISTRIBUTION_CONSTRAINT", "group_spread_rule"),
                ("CAT_NUM_RANGE_CONSTRAINT", "group_span_rule"),
            ],
        ),
    ],
)
def test_members_values_and_order(enum, members):
    import enum as std_enum

    assert type(enum) is std_enum.EnumMeta and enum.__bases__ == (std_enum.Enum,)
    assert [(m.name, m.value) for m in enum] == members
    assert enum.__module__ == "service.core.constraints.constants"


@pytest.mark.parametrize("text", ["SINGLE_COLUMN", "", None, "Single_Column"])
def test_lookup_is_by_exact_value(text):
    with pytest.raises(ValueError):
        ConstraintKind(text)


def test_members_are_not_their_text():
    assert ConstraintKind("single_column") is ConstraintKind.SINGLE_COLUMN
    assert ConstraintKind.SINGLE_COLUMN != "single_column"
    assert ConstraintKind.SINGLE_COLUMN.value == "single_column"
    assert ConstraintName("pair_mix_rule") is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT


def test_values_round_trip_through_json():
    for enum in (ConstraintKind, ColumnType, ConstraintName):
        text = json.dumps([m.value for m in enum])
        assert [enum(v) for v in json.loads(text)] == list(enum)


def test_members_pickle_by_reference():
    import pickle

    assert pickle.loads(pickle.dumps(ConstraintName.VALUE_SPREAD_RULE)) is ConstraintName.VALUE_SPREAD_RULE
