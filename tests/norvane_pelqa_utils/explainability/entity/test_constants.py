import enum

import pytest

from norvane_pelqa_utils.explainability.entity.constants import (
    ExplanationType,
    FeatureSelection,
    InputDataType,
    ProblemType,
)


def test_members_and_values():
    assert [m.name for m in ProblemType] == ["REGRESSION", "BINARY", "MULTICLASS"]
    assert InputDataType.STRUCTURED in InputDataType and len(InputDataType) == 2
    assert ExplanationType.LIME.value == "lime" and len(ExplanationType) == 2
    assert [m.value for m in FeatureSelection] == ["auto", "forward_selection", "highest_weights", "lasso_path", "none"]
    for e in (ProblemType, InputDataType, ExplanationType, FeatureSelection):
        assert issubclass(e, enum.Enum)
        assert e.__module__ == "norvane_pelqa_utils.explainability.entity.constants"


@pytest.mark.parametrize("text, member", [("lasso_path", FeatureSelection.LASSO_PATH), ("none", FeatureSelection.NONE)])
def test_lookup_by_lime_text(text, member):
    assert FeatureSelection(text) is member
    assert member != text  # members are not their texts
