import enum
import json

import pytest

from norvane_pelqa_utils.drift.batch.util import constants
from norvane_pelqa_utils.drift.batch.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
    DriftTableColumnType,
)
from service.core.constraints import constants as core_constants


@pytest.mark.parametrize(
    "enumeration, members",
    [
        (ColumnType, [("CATEGORICAL", "categorical"), ("NUMERIC_DISCRETE", "numeric_discrete"),
                      ("NUMERIC_CONTINUOUS", "numeric_continuous")]),
        (ConstraintKind, [("SINGLE_COLUMN", "single_column"), ("TWO_COLUMN", "two_column")]),
        (ConstraintName, [("LABEL_MIX_RULE", "label_mix_rule"), ("VALUE_SPAN_RULE", "value_span_rule"),
                          ("CAT_NUM_RANGE_CONSTRAINT", "group_span_rule"),
                          ("CAT_CAT_DISTRIBUTION_CONSTRAINT", "pair_mix_rule")]),
        (DriftTableColumnType, [("STRING", "string"), ("TIMESTAMP", "timestamp"), ("BOOLEAN", "boolean"),
                                ("FLOAT", "float")]),
    ],
)
def test_members_values_and_order(enumeration, members):
    assert type(enumeration) is enum.EnumMeta and enumeration.__bases__ == (enum.Enum,)
    assert enumeration.__module__ == "norvane_pelqa_utils.drift.batch.util.constants"
    assert [(m.name, m.value) for m in enumeration] == members
    for member in enumeration:
        # a stored value, also after a JSON round trip, gives the member itself back
        assert enumeration(json.loads(json.dumps(member.value))) is member
        assert member != member.value and type(member.value) is str


@pytest.mark.parametrize(
    "enumeration, value",
    [(ConstraintName, "value_spread_rule"), (ConstraintName, "PAIR_MIX_RULE"), (ConstraintKind, None),
     (ColumnType, "Categorical"), (DriftTableColumnType, "double")],
)
def test_unknown_values_are_refused(enumeration, value):
    with pytest.raises(ValueError):
        enumeration(value)


def test_batch_members_are_not_the_service_core_members():
    assert ConstraintKind is not core_constants.ConstraintKind
    assert ConstraintKind.TWO_COLUMN != core_constants.ConstraintKind.TWO_COLUMN


@pytest.mark.parametrize(
    "name, value, kind",
    [("CATEGORICAL_UNIQUE_THRESHOLD", 0.8, float), ("MAX_DISTINCT_CATEGORIES", 100000, int),
     ("RANGE_BUFFER_CONSTANT", 0.05, float)],
)
def test_module_constants(name, value, kind):
    got = getattr(constants, name)
    assert got == value and type(got) is kind


def test_module_docstring_states_the_vocabulary():
    for member in [*ConstraintName, *ColumnType, *ConstraintKind, *DriftTableColumnType]:
        assert f"'{member.value}'" in constants.__doc__
