import numpy as np
import pytest

from norvane_pelqa_utils.explainability.utils.number_util import NumberUtil


@pytest.mark.parametrize("pairs, expected", [
    ([("a", 0.5), ("b", -1.5)], [("a", 0.25), ("b", -0.75)]),
    ([("b", -1), ("a", 3), ("c", 0)], [("b", -0.25), ("a", 0.75), ("c", 0.0)]),   # order kept
    ([("a", np.float64(2.0))], [("a", 1.0)]),
    ([("a", 0.0), ("b", -0.0)], [("a", 0.0), ("b", -0.0)]),                         # nothing to divide by
    ([], []),
])
def test_normalize(pairs, expected):
    out = NumberUtil.normalize_feature_weights(pairs)
    assert out == expected and all(type(w) is float for _, w in out)
    assert sum(abs(w) for _, w in out) in (0.0, pytest.approx(1.0))


def test_input_is_left_alone():
    pairs = [["a", 2.0]]
    NumberUtil.normalize_feature_weights(pairs)
    assert pairs == [["a", 2.0]]


@pytest.mark.parametrize("pairs, error", [
    ([("a", "0.5")], TypeError),
    ([("a", 0.5, 1)], ValueError),
    ([0.5], TypeError),
    (None, TypeError),
])
def test_bad_pairs(pairs, error):
    with pytest.raises(error):
        NumberUtil.normalize_feature_weights(pairs)
