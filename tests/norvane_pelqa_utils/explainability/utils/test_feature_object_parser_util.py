import pytest

from norvane_pelqa_utils.explainability.entity.explain_response import ExplanationFeature
from norvane_pelqa_utils.explainability.utils.feature_object_parser_util import FeatureObjectParserUtil


@pytest.mark.parametrize("description, is_categorical, name", [
    ("sex=Male", True, "sex"),
    ("color = red", True, "color"),
    ("a=b=c", True, "a"),
    ("  city  ", True, "city"),
    ("income", False, "income"),
    ("age <= 30.00", False, "age <= 30.00"),
    ("sex=Male", False, "sex=Male"),
])
@pytest.mark.parametrize("discretize", [True, False])
def test_feature_object(description, is_categorical, name, discretize):
    f = FeatureObjectParserUtil.get_feature_object(weighted_feature=(description, -0.25), is_categorical=is_categorical,
                                                   discretize_continuous=discretize)
    assert isinstance(f, ExplanationFeature) and (f.feature_name, f.weight) == (name, -0.25)


@pytest.mark.parametrize("pair, error", [((1, 0.5), AttributeError), (("a",), ValueError)])
def test_bad_pair(pair, error):
    with pytest.raises(error):
        FeatureObjectParserUtil.get_feature_object(weighted_feature=pair, is_categorical=True,
                                                   discretize_continuous=True)
