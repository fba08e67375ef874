import numpy as np
import pytest

from norvane_pelqa_utils.explainability.entity.constants import ProblemType
from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig
from norvane_pelqa_utils.explainability.entity.transaction import Transaction


def config(problem_type=ProblemType.BINARY):
    return ExplainConfig(problem_type=problem_type, feature_columns=["b", "a"], prediction_column="pred",
                         probability_column="prob")


def test_row_follows_the_feature_order():
    t = Transaction(config(), {"a": 1, "b": np.int64(7), "pred": "yes", "prob": [0.1, 0.9], "other": "x"})
    assert t.row.dtype == np.float64 and t.row.tolist() == [7.0, 1.0]
    assert t.prediction == "yes"


@pytest.mark.parametrize("probabilities, probability, label", [
    ([0.2, 0.8], 0.8, 1),
    ([0.4, 0.4, 0.2], 0.4, 0),              # first position on ties
    (np.array([0.7, 0.3]), 0.7, 0),
    ([0, 1], 1, 1),                          # kept as given, type included
    ((0.1, 0.6, 0.3), 0.6, 1),
])
def test_classification_probabilities(probabilities, probability, label):
    t = Transaction(config(), {"a": 0, "b": 0, "pred": 1, "prob": probabilities})
    assert t.probabilities is probabilities
    assert t.probability == probability and type(t.probability) is type(list(probabilities)[label])
    assert t.get_labels() == [label] and t.get_labels() is not t.get_labels()


def test_regression_reads_no_probability_column():
    t = Transaction(config(ProblemType.REGRESSION), {"a": 0.5, "b": 2, "pred": 3.5})
    assert (t.probabilities, t.probability, t.prediction) == (None, None, 3.5)
    assert t.get_labels() == [1]


@pytest.mark.parametrize("prediction, expected", [
    ([3.5], 3.5),                        # a row of model.predict(X).tolist() for a two-dimensional output
    ((3.5,), 3.5),
    (np.array([3.5]), 3.5),
    ([np.float32(3.5)], np.float32(3.5)),
    ([3.5, 1.0], None),                  # None: not one number, taken as it is
    ([], None),
    (np.array([[3.5]]), None),
    ("3.5", None),
])
def test_a_regression_prediction_of_one_element_is_that_element(prediction, expected):
    t = Transaction(config(ProblemType.REGRESSION), {"a": 0.5, "b": 2, "pred": prediction})
    if expected is None:
        assert t.prediction is prediction
    else:
        assert type(t.prediction) is type(expected) and t.prediction == expected


def test_a_class_prediction_is_taken_as_it_is():
    prediction = ["yes"]
    assert Transaction(config(), {"a": 0, "b": 0, "pred": prediction, "prob": [0.2, 0.8]}).prediction is prediction


def test_regression_is_an_identity_test():
    c = config()
    c.problem_type = "regression"
    with pytest.raises(KeyError):
        Transaction(c, {"a": 0, "b": 0, "pred": 1})


@pytest.mark.parametrize("row, error", [
    ({"a": 0, "pred": 1, "prob": [1.0]}, KeyError),                    # feature missing
    ({"a": 0, "b": 0, "prob": [1.0]}, KeyError),                       # prediction missing
    ({"a": "x", "b": 0, "pred": 1, "prob": [1.0]}, ValueError),        # feature not a number
    ({"a": 0, "b": 0, "pred": 1, "prob": []}, ValueError),
    ({"a": 0, "b": 0, "pred": 1, "prob": None}, ValueError),
    ({"a": 0, "b": 0, "pred": 1, "prob": [0.5, float("nan")]}, ValueError),
    ({"a": 0, "b": 0, "pred": 1, "prob": [[0.5, 0.5]]}, ValueError),
    ({"a": 0, "b": 0, "pred": 1, "prob": "0.5"}, ValueError),
    ({"a": 0, "b": 0, "pred": 1, "prob": [0.5, "high"]}, ValueError),
])
def test_bad_rows_raise(row, error):
    with pytest.raises(error):
        Transaction(config(), row)
