import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import norvane_pelqa_utils.explainability.explainers.lime.grid_teller as module
from norvane_pelqa_utils.explainability.entity.constants import (
    ExplanationType,
    FeatureSelection,
    InputDataType,
    ProblemType,
)
from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig, TrainingStats
from norvane_pelqa_utils.explainability.entity.explain_response import ExplanationFeature, Prediction
from norvane_pelqa_utils.explainability.entity.transaction import Transaction
from norvane_pelqa_utils.explainability.explainers.lime.grid_teller import LimeTabularExplainer, LimeTabularResponse
from norvane_pelqa_utils.explainability.explainers.lime.regressors.upbeat_fitter import PositiveCoefficientsRegressor
from norvane_pelqa_utils.explainability.explainers.root_teller import BaseExplainer

P = "_LimeTabularExplainer__"
R = "_LimeTabularResponse__"
ALL_ZERO = ("Local explanation could not be generated. An attempt to learn the model behavior around the "
            "transaction did not provide any meaningful insights.")


def config(problem_type=ProblemType.BINARY, features=("a", "b"), categorical=(), stats=None, **kw):
    return ExplainConfig(problem_type=problem_type, feature_columns=list(features), categorical_columns=list(categorical),
                         training_stats=stats if stats is not None else TrainingStats(), **kw)


def explainer(**kw):
    return LimeTabularExplainer(config(**kw))


# ------------------------------------------------------------------ the class


def test_class_shape():
    assert LimeTabularExplainer.__bases__ == (BaseExplainer,) and type(LimeTabularExplainer) is type
    assert LimeTabularResponse.__bases__ == (object,) and type(LimeTabularResponse) is type
    assert LimeTabularExplainer.__doc__ == "Class to compute lime explanation for structured data."
    assert LimeTabularResponse.__doc__.startswith("Class representing the lime tabular response.")
    own = [n for n, v in vars(LimeTabularExplainer).items() if callable(v)]
    assert own == ["__init__", "is_valid", "explain_data"] + [P + n for n in (
        "explain_row", "get_regression_explanation", "get_classification_explanation", "get_lime_explainer",
        "predict_proba", "prepare_data", "set_possible_predictions", "set_label_map", "get_positive_features",
        "get_explanation_features")]
    assert [n for n, v in vars(LimeTabularResponse).items() if callable(v)] == [
        "__init__", "negative_weights_dominate"] + [R + n for n in (
            "get_weighted_features", "get_predictions", "get_label", "validate_feature_weights",
            "get_explanation_from_weighted_features", "get_others_label", "get_updated_weighted_features")]
    assert LimeTabularExplainer.__init__.__annotations__ == {"explain_config": module.ExplainConfig}


def test_construction_reads_nothing_and_starts_empty():
    a, b = LimeTabularExplainer(object()), LimeTabularExplainer(explain_config=object())
    assert a.possible_predictions == [] and a.label_map == {}
    assert a.possible_predictions is not b.possible_predictions and a.label_map is not b.label_map
    assert a.is_supported() is None and a.validate() is None and a.initialize() is None


@pytest.mark.parametrize("input_type, types, valid", [
    (InputDataType.STRUCTURED, [ExplanationType.LIME], True),
    (InputDataType.STRUCTURED, [ExplanationType.CONTRASTIVE, ExplanationType.LIME], True),
    (InputDataType.STRUCTURED, [ExplanationType.CONTRASTIVE], False),
    (InputDataType.UNSTRUCTURED_TEXT, [ExplanationType.LIME], False),
    ("structured", [ExplanationType.LIME], False),  # identity, not equality
    (InputDataType.UNSTRUCTURED_TEXT, None, False),  # types then not read
])
def test_is_valid(input_type, types, valid):
    c = SimpleNamespace(input_data_type=input_type, explanation_types=types)
    assert LimeTabularExplainer(c).is_valid() is valid


# ---------------------------------------------------------------- row driver


class Answer:
    def __init__(self, predictions):
        self.predictions = predictions


def driven(e, outcome):
    """Replaces both LIME paths on the instance by one that records and answers `outcome`."""
    calls = []

    def path(name):
        def run(transaction, num_features):
            calls.append((name, transaction, num_features))
            if isinstance(outcome, BaseException):
                raise outcome
            return Answer(outcome)
        return run
    setattr(e, P + "get_regression_explanation", path("regression"))
    setattr(e, P + "get_classification_explanation", path("classification"))
    return calls


def frame(n=1, **extra):
    data = {"a": [1.0] * n, "b": [2.0] * n, "prediction": ["yes"] * n, "probability": [[0.2, 0.8]] * n}
    data.update(extra)
    return pd.DataFrame(data)


@pytest.mark.parametrize("features_count, n_columns, expected", [
    (10, 4, 4), (3, 4, 3), (4, 4, 4), (2.5, 2, 2), (np.int64(3), 4, 3),
    (2.5, 5, "'float' object cannot be interpreted as an integer"),
    (4.0, 5, "'float' object cannot be interpreted as an integer"),
    (None, 4, "'<' not supported between instances of 'int' and 'NoneType'"),
])
def test_num_features(features_count, n_columns, expected):
    names = [f"f{i}" for i in range(n_columns)]
    e = LimeTabularExplainer(config(ProblemType.REGRESSION, features=names, features_count=features_count))
    calls = driven(e, [])
    [record] = e.explain(pd.DataFrame({**{n: [0.0] for n in names}, "prediction": [1.0]}), {})
    if isinstance(expected, int):
        assert record == {"predictions": [], "error": None}
        assert calls[0][2] == expected and type(calls[0][2]) is int
    else:
        assert record["error"]["message"].endswith(expected) and calls == []


@pytest.mark.parametrize("exc, text", [
    (ValueError("bad row"), "bad row"),
    (Exception(), ""),
    (KeyError("missing"), "'missing'"),
])
def test_a_failing_row_gives_the_error_record_and_the_next_row_goes_on(exc, text):
    e = explainer()
    outcomes = iter([exc, None])

    def classification(transaction, num_features):
        out = next(outcomes)
        if out is not None:
            raise out
        return Answer([Prediction(value="yes", explanation_features=None, probability=0.8)])
    setattr(e, P + "get_classification_explanation", classification)
    bad, good = e.explain(frame(2), {})
    assert bad == {"predictions": None, "error": {
        "code": "QZTES1001E", "message": "There was an error while computing the explanation. " + text,
        "target": {"type": "field", "name": ExplanationType.LIME.value}, "vals": [text]}}
    assert good["error"] is None and good["predictions"][0]["value"] == "yes"


def test_interruption_passes_through_the_row_driver():
    e = explainer()
    driven(e, KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        e.explain(frame(), {})


def test_rows_set_prediction_and_probability_and_take_their_path():
    e = LimeTabularExplainer(config(problem_type="regression"))  # a value equal to the member's is not the member
    calls = driven(e, [])
    e.explain(frame(), {})
    assert calls[0][0] == "classification" and e.prediction == "yes" and e.probability == [0.2, 0.8]
    r = LimeTabularExplainer(config(ProblemType.REGRESSION))
    calls = driven(r, [])
    r.explain(frame(prediction=[3.5]), {})
    assert calls[0][0] == "regression" and r.prediction == 3.5 and not hasattr(r, "probability")
    assert isinstance(calls[0][1], Transaction)


@pytest.mark.parametrize("cell, probability", [
    ((0.2, 0.8), [0.2, 0.8]),
    (np.array([0.2, 0.8]), [0.2, 0.8]),
    (np.array([0, 1]), [0, 1]),
    (np.array([0.2, 0.8], dtype=object), [0.2, 0.8]),
])
def test_a_row_s_tuple_or_array_probabilities_are_read_as_a_list(cell, probability):
    e = explainer()
    driven(e, [])
    e.explain(frame(probability=[cell]), {})
    assert type(e.probability) is list and e.probability == probability
    assert [type(p) for p in e.probability] == [type(p) for p in probability]  # plain numbers, not NumPy's


@pytest.mark.parametrize("cell, message", [
    (np.array([[0.2, 0.8]]), "must be a non-empty list of numbers"),
    (np.array([]), "must be a non-empty list of numbers"),
    (np.array([0.2, np.nan]), "not a number"),
    ((0.2, "high"), "could not convert string to float"),
])
def test_other_row_probabilities_fail_as_before(cell, message):
    e = explainer()
    calls = driven(e, [])
    [record] = e.explain(frame(probability=[cell]), {})
    assert message in record["error"]["message"] and calls == []


def test_empty_data_and_failing_preparation():
    e = explainer()
    response = {"predictions": []}
    assert e.explain_data(data_rows=frame().iloc[:0], scoring_response=response) == []
    assert e.scoring_response is response
    other = {}
    with pytest.raises(KeyError):
        e.explain(frame().drop(columns=["b"]), other)
    assert e.scoring_response is other


# --------------------------------------------------------------- preparation


def prepared(e, rows):
    return getattr(e, P + "prepare_data")(data_rows=rows)


def test_selection_keeps_the_configured_columns_in_order():
    rows = pd.DataFrame({"probability": [[0.4, 0.6]], "x": [0], "b": [2.0], "prediction": [1], "a": [1.0]})
    before = rows.copy()
    assert list(prepared(explainer(), rows).columns) == ["a", "b", "prediction", "probability"]
    assert list(prepared(explainer(problem_type=ProblemType.REGRESSION), rows.drop(columns=["probability"])).columns) \
        == ["a", "b", "prediction"]
    pd.testing.assert_frame_equal(rows, before)


def test_filling_missing_and_unseen_values():
    stats = TrainingStats(maxs={1: 9.0}, categorical_counts={0: {"a": 5, "b": 2, "c": 2, "1": 4}},
                          cat_cols_encoding_map={})
    rows = pd.DataFrame({"c": ["a", "b", "x", None, 1], "n": [np.nan, 100.0, -100.0, 1.0, np.nan],
                         "prediction": [0] * 5, "probability": [[1.0]] * 5})
    before = rows.copy()
    out = prepared(explainer(features=["c", "n"], categorical=["c"], stats=stats), rows)
    # the least frequent category, the first of a tie; the number 1 is not the text "1"
    assert out["c"].tolist() == ["a", "b", "b", "b", "b"]
    assert out["n"].tolist() == [9.0, 100.0, -100.0, 1.0, 9.0]
    pd.testing.assert_frame_equal(rows, before)


def test_a_numeric_feature_without_a_training_maximum_keeps_its_missing_values():
    rows = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": [1.0] * 3, "prediction": [0] * 3, "probability": [[1.0]] * 3})
    out = prepared(explainer(stats=TrainingStats(maxs={1: 5.0})), rows)
    assert out["a"].tolist()[0] == 1.0 and math.isnan(out["a"].tolist()[1]) and out["a"].tolist()[2] == 3.0


@pytest.mark.parametrize("key", [0, "0"])
def test_encoding_gives_positions_in_the_sorted_categories(key):
    stats = TrainingStats(categorical_counts={0: {"red": 1, "blue": 1, "green": 1}},
                          cat_cols_encoding_map={key: ["red", "blue", "green"]})
    rows = pd.DataFrame({"a": ["blue", "green", "red"], "b": [0.0] * 3, "prediction": [0] * 3,
                         "probability": [[1.0]] * 3})
    e = explainer(categorical=["a"], stats=stats)
    assert prepared(e, rows)["a"].tolist() == [0, 1, 2]
    assert list(e.cat_col_encoders) == ["a"] and list(e.cat_col_encoders["a"].classes_) == ["blue", "green", "red"]


@pytest.mark.parametrize("stats, error", [
    (TrainingStats(categorical_counts={0: {"x": 1}}, cat_cols_encoding_map={}), None),
    (TrainingStats(categorical_counts={0: {"x": 1, "y": 1}}, cat_cols_encoding_map={0: ["x"]}), ValueError),
    (TrainingStats(categorical_counts={0: {}}, cat_cols_encoding_map={}), ValueError),
    (TrainingStats(categorical_counts={}, cat_cols_encoding_map={}), KeyError),
    (TrainingStats(categorical_counts={0: {"x": 1}}, cat_cols_encoding_map={"zero": ["x"]}), ValueError),
    (TrainingStats(categorical_counts={0: {"x": 1}}, cat_cols_encoding_map={7: ["x"]}), IndexError),
])
def test_encoding_map_and_counts_that_do_not_fit(stats, error):
    rows = pd.DataFrame({"a": ["x", "y"], "b": [0.0, 0.0], "prediction": [0, 0], "probability": [[1.0]] * 2})
    e = explainer(categorical=["a"], stats=stats)
    if error is None:
        assert prepared(e, rows)["a"].tolist() == ["x", "x"] and e.cat_col_encoders == {}
    else:
        with pytest.raises(error):
            prepared(e, rows)


# ------------------------------------------------------- prediction function


def scoring(e, response, prediction, probability=None):
    e.scoring_response, e.prediction = response, prediction
    if probability is not None:
        e.probability = probability
    return getattr(e, P + "predict_proba")


def test_regression_answers_with_the_uploaded_predictions():
    e = explainer(problem_type=ProblemType.REGRESSION)
    preds = [5.0, 1.0, 2.0]
    fn = scoring(e, {"predictions": preds}, 7.5)
    for data in (None, np.zeros((3, 2))):
        np.testing.assert_array_equal(fn(data), [7.5, 1.0, 2.0])
    assert preds == [7.5, 1.0, 2.0] and e.possible_predictions == [] and e.label_map == {}


@pytest.mark.parametrize("problem_type, possible", [(ProblemType.BINARY, "labels"), (ProblemType.MULTICLASS, [0])])
@pytest.mark.parametrize("uploaded", [None, []])
def test_classification_derives_missing_predictions(problem_type, possible, uploaded):
    labels = ["no", "yes"]
    e = explainer(problem_type=problem_type, stats=TrainingStats(class_labels=labels))
    probs = [[0.3, 0.7], [0.6, 0.4], [0.5, 0.5]]
    response = {"probabilities": probs} if uploaded is None else {"predictions": uploaded, "probabilities": probs}
    out = scoring(e, response, "yes", [0.8, 0.2])(None)
    np.testing.assert_array_equal(out, [[0.8, 0.2], [0.6, 0.4], [0.5, 0.5]])
    assert probs[0] == [0.8, 0.2] and response.get("predictions") == uploaded
    assert e.label_map == {0: 0}
    assert (e.possible_predictions is labels) if possible == "labels" else e.possible_predictions == possible


def test_label_map_from_uploaded_predictions_and_lengths_that_differ():
    e = explainer()
    preds = ["x", "no", "no"]
    scoring(e, {"predictions": preds, "probabilities": [[0.5, 0.5], [0.9, 0.1], [0.2, 0.8]]}, "yes", [0.1, 0.9])(None)
    assert preds == ["yes", "no", "no"] and e.label_map == {"yes": 1, "no": 1}
    assert e.possible_predictions == ["no", "yes"]
    e.label_map = {"kept": 0}
    scoring(e, {"predictions": ["a", "b", "c"], "probabilities": [[0.1, 0.9]] * 4}, "a", [0.1, 0.9])(None)
    assert e.label_map == {"kept": 0} and e.possible_predictions == ["a", "b", "c"]


PLAIN = [[0.1, 0.9], [0.7, 0.3], [0.5, 0.5], [1, 0], [0, 1.0]]


@pytest.mark.parametrize("probabilities, predictions", [
    (PLAIN, None),
    (PLAIN, ["p", "q", "r", "p", None]),
    ([[0.2, 0.8], [], [0.4, 0.6]], [1, 2, 3]),            # empty entries are skipped
    ([[0.2, 0.8], (0.9, 0.1), [0.4, 0.6]], [1, 2, 3]),    # a tuple entry
    ([[0.2, 0.8], [float("nan"), 0.1], [0.1, float("nan")]], None),
    ([[0.2, 0.8], [float("nan"), 0.1], [0.1, float("nan")]], ["a", "b", "c"]),
    ([[0.2, 0.8], [True, False], [2 ** 70, 1]], ["a", "b", "c"]),
    ([[0.2, 0.8], [np.float64(0.3), 0.7]], [(1, 2), "b"]),
    ([[0.2, 0.8], [np.float64(0.3), 0.7], [np.float64(0.9), 1], [np.float32(0.5), 0.2]], None),
    ([[0.2, 0.8], [1, 1.0], [0.5, 0.5]], None),
    ([[0.2, 0.8], [1, 0], [0, 1]], ["a", "b", "c"]),
    ([[0.2, 0.8], [0.1, 0.2, 0.7]], ["a", "b"]),          # ragged
])
@pytest.mark.filterwarnings("ignore::numpy.VisibleDeprecationWarning")  # ragged entries
def test_native_scans_equal_the_python_definition(probabilities, predictions):
    """The fused native pass gives what the three separate steps give."""
    def run(generic):
        e = explainer(problem_type=ProblemType.MULTICLASS)
        if generic:  # replacing the label-map step turns the fused pass off
            setattr(e, P + "set_label_map", getattr(LimeTabularExplainer, P + "set_label_map").__get__(e))
        probs = [list(p) if isinstance(p, list) else p for p in probabilities]
        fn = scoring(e, {"predictions": list(predictions) if predictions else None, "probabilities": probs},
                     "row", [0.35, 0.65])
        out = fn(None)
        return out.dtype.str, out.shape, out.tolist(), e.possible_predictions, e.label_map

    def reference():
        probs = [[0.35, 0.65]] + [list(p) if isinstance(p, list) else p for p in probabilities[1:]]
        preds = ["row"] + list(predictions[1:]) if predictions else [p.index(max(p)) for p in probs]
        kept = [p for p in preds if p is not None]
        labels = {}
        for entry, pred in zip(probs, preds):
            if entry and entry.count(max(entry)) == 1:
                labels[pred] = entry.index(max(entry))
        array = np.asarray(probs)
        return array.dtype.str, array.shape, array.tolist(), np.unique(np.asarray(kept)).tolist(), labels

    native, generic, expected = run(False), run(True), reference()
    for got in (native, generic):
        assert repr(got) == repr(expected)


@pytest.mark.filterwarnings("ignore::numpy.VisibleDeprecationWarning")  # the emptied entry leaves a ragged list
def test_a_float_subclass_with_numpy_s_name_is_not_scanned_natively():
    """Its comparisons are Python code that can empty the entry under the scan."""
    def run(generic):
        e = explainer(problem_type=ProblemType.MULTICLASS)
        if generic:
            setattr(e, P + "set_label_map", getattr(LimeTabularExplainer, P + "set_label_map").__get__(e))
        entry = [1, None, 2, 3, 4]

        def clearing(self, other):
            entry.clear()
            return False

        entry[1] = type("numpy.float64", (float,), {"__gt__": clearing, "__lt__": clearing})(0.5)
        fn = scoring(e, {"predictions": ["a", "b"], "probabilities": [[0.1, 0.9], entry]}, "a", [0.2, 0.8])
        try:
            out = fn(None)
        except Exception as exc:  # the outcome of the Python definition, whatever it is
            return type(exc)
        return out.tolist(), e.possible_predictions, e.label_map

    assert run(False) == run(True)


@pytest.mark.parametrize("row, probabilities", [
    ([0, 1], [[9, 9], [1, 0], [0, 1]]),
    ([0, 1], [[9, 9], [1, 0], [2 ** 63, 1]]),
    ([0.5, 0.5], [[9, 9], [1, 0], [0, 1]]),
    ([0.5, 0.5], [[9, 9], [1, 0], [0, True]]),
    ([np.float64(0.5), np.float64(0.5)], [[9, 9], [1, 0], [0, 1]]),
])
def test_the_answer_is_numpy_asarray_of_the_probabilities(row, probabilities):
    e = explainer()
    out = scoring(e, {"predictions": ["a", "b", "c"], "probabilities": probabilities}, "a", row)(None)
    expected = np.asarray([row] + probabilities[1:])
    assert (out.dtype, out.shape, out.tolist()) == (expected.dtype, expected.shape, expected.tolist())


@pytest.mark.parametrize("predictions", [
    [2, None, 1, 2], [1, 2.5], [3, "x"], ["b", "a", "b", "é", ""], [2 ** 63, 1], [True, False, True],
    [True, 2], [0.0, -0.0, 1.0], [float("nan"), 1.0, float("nan")], ["a\x00", "a"], [np.int64(2), 1],
    [None, None], [1.5, 1, 2 ** 40],
])
def test_possible_predictions_are_numpy_unique_of_the_kept_values(predictions):
    e = explainer(problem_type=ProblemType.MULTICLASS)
    getattr(e, P + "set_possible_predictions")(predictions)
    kept = [p for p in predictions if p is not None]
    assert repr(e.possible_predictions) == repr(np.unique(np.asarray(kept)).tolist())


def test_binary_falls_back_to_the_class_labels_below_two_values():
    labels = ["no", "yes"]
    e = explainer(stats=TrainingStats(class_labels=labels))
    getattr(e, P + "set_possible_predictions")([None, None])
    assert e.possible_predictions is labels
    getattr(e, P + "set_possible_predictions")(["a", "b"])
    assert e.possible_predictions == ["a", "b"]


@pytest.mark.parametrize("problem_type, response, error", [
    (ProblemType.REGRESSION, {}, TypeError),
    (ProblemType.REGRESSION, {"predictions": []}, IndexError),
    (ProblemType.BINARY, {"predictions": [1]}, TypeError),
    (ProblemType.BINARY, {"probabilities": []}, IndexError),
    (ProblemType.BINARY, {"probabilities": [[0.1, 0.9], []]}, ValueError),
    (ProblemType.BINARY, {"probabilities": [[0.1, 0.9], {0.3: 1}]}, AttributeError),
])
def test_scoring_responses_that_cannot_answer(problem_type, response, error):
    e = explainer(problem_type=problem_type)
    with pytest.raises(error):
        scoring(e, response, 1, [0.1, 0.9])(None)
    assert e.possible_predictions == [] and e.label_map == {}


def test_replaced_scans_are_called_through_the_instance():
    e = explainer()
    seen = []
    setattr(e, P + "set_possible_predictions", lambda predictions: seen.append(("possible", list(predictions))))
    setattr(e, P + "set_label_map", lambda predictions, probabilities: seen.append(("labels", len(probabilities))))
    scoring(e, {"probabilities": [[0.0, 1.0], [1.0, 0.0]]}, "yes", [0.3, 0.7])(None)
    assert seen == [("possible", [1, 0]), ("labels", 2)]


def test_uncalled_positive_features_stop_at_the_missing_scorer():
    stats = TrainingStats(stds={0: 2.0})
    e = explainer(stats=stats)
    t = SimpleNamespace(row=np.array([1.0, 3.0]), prediction=0.5)
    feats = [ExplanationFeature("a", 0.5)]
    response = SimpleNamespace(predictions=[Prediction(explanation_features=None),
                                            Prediction(explanation_features=feats)])
    assert getattr(e, P + "get_explanation_features")(response.predictions) == ["a"]
    assert getattr(e, P + "get_explanation_features")([]) == []
    with pytest.raises(NotImplementedError, match="predict_proba"):
        getattr(e, P + "get_positive_features")(t, response)
    assert t.row.tolist() == [1.0, 3.0]


# ------------------------------------------------------------------ response


class FakeLimeExplanation:
    def __init__(self, lists, scaled_row=(), available=(1,)):
        self.lists = lists
        self.calls = []
        self.available = list(available)
        self.domain_mapper = SimpleNamespace(scaled_row=np.asarray(scaled_row, dtype=float))

    def as_list(self, label=1):
        self.calls.append(label)
        return self.lists[label]

    def available_labels(self):
        return self.available


def response(pairs, problem_type=ProblemType.REGRESSION, discretize=True, features=("age", "income", "city"),
             categorical=("city",), scaled_row=(), prediction=1.0, probability=None, labels=(1,), label_map=None,
             possible=None, available=(1,)):
    c = config(problem_type, features=features, categorical=categorical, discretize_continuous=discretize)
    t = SimpleNamespace(prediction=prediction, probability=probability, get_labels=lambda: list(labels))
    lime = FakeLimeExplanation(pairs if isinstance(pairs, dict) else {1: pairs}, scaled_row, available)
    return LimeTabularResponse(lime, t, c, possible if possible is not None else [], label_map or {}), lime


def test_rescaling_and_ordering_without_discretisation():
    r, _ = response([("city=Paris", 0.2), ("age", 0.5), ("income", -0.1)], discretize=False,
                    scaled_row=[2.0, -3.0, 1.0])
    assert r.weighted_features == [("age", 1.0), ("income", pytest.approx(0.3)), ("city=Paris", 0.2)]
    r, _ = response([("x", 0.1), ("b", 0.4), ("a", -0.2)], discretize=False, features=("a", "b", "a"),
                    categorical=(), scaled_row=[2.0, 1.0, 9.0])
    assert r.weighted_features == [("b", 0.4), ("a", -0.4), ("x", 0.1)]  # first position; ties keep LIME's order


def test_discretised_weights_are_lime_s_own_list():
    pairs = [("age <= 30.00", -0.1), ("income > 2.00", 0.5)]
    r, lime = response(pairs)
    assert r.weighted_features is pairs and lime.calls == [1]


@pytest.mark.parametrize("pairs, scaled_row", [
    ([], [1.0, 1.0, 1.0]),
    ([("age", 0.5), ("income", -0.3), ("city=Paris", 0.0)], [0.0, 0.0, 1.0]),
    ([("age", -0.0), ("income", 0)], [1.0, 1.0, 1.0]),
])
def test_weights_that_are_all_zero_fail(pairs, scaled_row):
    with pytest.raises(Exception, match="^" + ALL_ZERO + "$"):
        response(pairs, discretize=False, scaled_row=scaled_row)


def test_a_label_without_explanation():
    with pytest.raises(Exception, match="^Could not find explanation for the label 3$") as raised:
        response({1: [("a", 1.0)]}, problem_type=ProblemType.BINARY, labels=[3], probability=0.5)
    assert isinstance(raised.value.__context__, KeyError)


@pytest.mark.parametrize("labels, label_map, available, used", [
    ([2], {"yes": 0}, [5], 2),
    ([0, 1], {"yes": 0}, [5], 0),
    ([0, 1], {"no": 1}, [5, 1], 5),
    ([], {"yes": None}, [4], 4),
])
def test_label_choice(labels, label_map, available, used):
    _, lime = response({used: [("a", 1.0)]}, problem_type=ProblemType.MULTICLASS, prediction="yes", probability=0.6,
                       labels=labels, label_map=label_map, available=available)
    assert lime.calls == [used]


@pytest.mark.parametrize("weights, dominate", [
    ([0.5, -0.5], False), ([0.4, -0.5], True), ([0.0, -0.1], True), ([0.3, 0.1], False),
    ([0.5, 0.25, -0.75], False), ([float("nan"), -0.1, 0.2], False),
])
def test_negative_weights_dominate(weights, dominate):
    r, _ = response([(f"f{i}", w) for i, w in enumerate(weights)])
    assert r.negative_weights_dominate() is dominate


@pytest.mark.parametrize("problem_type, possible, prediction, others", [
    (ProblemType.BINARY, ["no", "yes"], "yes", "no"),
    (ProblemType.BINARY, ["no", "yes"], "no", "yes"),
    (ProblemType.BINARY, ["no", "yes"], "maybe", "Others"),
    (ProblemType.BINARY, ["yes"], "yes", "Others"),
    (ProblemType.MULTICLASS, ["no", "yes"], "yes", "Others"),
])
def test_the_second_prediction(problem_type, possible, prediction, others):
    r, _ = response([("a", 1.0)], problem_type=problem_type, prediction=prediction, probability=0.8,
                    possible=possible, labels=[1])
    first, second = r.predictions
    assert (second.value, second.explanation_features, second.probability) == (others, None, 0.19999999999999996)
    assert first.value == prediction and first.probability == 0.8


@pytest.mark.parametrize("probability, rest", [(0.25, 0.75), (1, 0.0), (np.float32(0.5), 0.5)])
def test_the_second_probability_is_a_plain_float(probability, rest):
    r, _ = response([("a", 1.0)], problem_type=ProblemType.BINARY, probability=probability)
    assert r.predictions[0].probability is probability
    assert r.predictions[1].probability == rest and type(r.predictions[1].probability) is float


def test_regression_has_one_prediction_with_normalised_features():
    pairs = [("sex=Male", 0.3), ("color = red", -0.1), ("a=b=c", 0.2), ("income", 0.2), ("age <= 30.00", 0.2)]
    r, lime = response(pairs, categorical=("sex", "color", "a", "age"), prediction=4.2)
    [p] = r.predictions
    assert (p.value, p.probability) == (4.2, None) and lime.calls == [1]
    assert [(f.feature_name, f.weight) for f in p.explanation_features] == [
        ("sex", 0.3), ("color", -0.1), ("a", 0.2), ("income", 0.2), ("age <= 30.00", 0.2)]


# ------------------------------------------------------- LIME runs, retries


class FakeLime:
    """Stands in for lime_tabular: records every explainer and run; each run answers the next scripted outcome
    (weights of the explained label, or an exception)."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.built, self.runs = [], []
        fake = self

        class Explainer:
            def __init__(self, **kwargs):
                fake.built.append(kwargs)

            def explain_instance(self, **kwargs):
                fake.runs.append(kwargs)
                out = fake.outcomes.pop(0)
                if isinstance(out, BaseException):
                    raise out
                return FakeLimeExplanation({label: [(f"f{i}", w) for i, w in enumerate(out)]
                                            for label in (0, 1)})
        self.LimeTabularExplainer = Explainer


def transaction(c, probabilities=(0.2, 0.8)):
    row = {name: 0.0 for name in c.feature_columns}
    row.update(prediction="yes", probability=list(probabilities))
    return Transaction(c, row)


def test_lime_explainer_keywords(monkeypatch):
    fake = FakeLime()
    monkeypatch.setattr(module, "lime_tabular", fake)
    stats = TrainingStats.from_frame(pd.DataFrame({"a": [1.0, 2.0], "c": ["y", "x"], "b": [0.0, 1.0]}),
                                     ["a", "c", "b"], ["c"])
    kernel = lambda d, kernel_width: d  # noqa: E731
    c = config(features=["a", "c", "b"], categorical=["c"], stats=stats, discretize_continuous=False,
               discretizer="decile", sample_around_instance=True, kernel=kernel, kernel_width=1.5,
               feature_selection="lasso_path")
    get = getattr(LimeTabularExplainer(c), P + "get_lime_explainer")
    get("classification"), get("regression", "auto"), get("classification", ""), get("classification", None)
    first = fake.built[0]
    assert list(first) == ["training_data", "feature_names", "categorical_features", "categorical_names", "mode",
                           "random_state", "training_data_stats", "discretize_continuous", "discretizer",
                           "sample_around_instance", "kernel", "kernel_width", "feature_selection"]
    assert first["training_data"].tolist() == [[0.0, 0.0, 0.0]]
    assert first["feature_names"].tolist() == ["a", "c", "b"] and first["categorical_features"] is stats.cat_col_indexes
    assert first["categorical_names"] == {1: ["x", "y"]} and first["random_state"] == 10
    assert first["training_data_stats"] == stats.get_lime_stats()
    assert (first["discretize_continuous"], first["discretizer"], first["sample_around_instance"]) == (
        False, "decile", True)
    assert first["kernel"] is kernel and first["kernel_width"] == 1.5
    assert [b["feature_selection"] for b in fake.built] == ["lasso_path", "auto", "lasso_path", "lasso_path"]
    assert [b["mode"] for b in fake.built] == ["classification", "regression", "classification", "classification"]
    assert fake.built[0]["training_data_stats"] is not fake.built[2]["training_data_stats"]
    empty = getattr(LimeTabularExplainer(config(features=[])), P + "get_lime_explainer")("regression")
    assert fake.built[-1]["training_data"].shape == (1, 0) and empty is not None


DOMINATED = [0.5, -0.6]
RETRY = [-0.9, 0.1]
AUTO = [0.2, 0.3]


@pytest.mark.parametrize("selection, outcomes, answer, runs", [
    ("auto", [[0.5, 0.25, -0.75]], 0, 1),                                   # equal sums: no retry
    ("auto", [DOMINATED, RETRY], 1, 2),                                     # the retry's answer, whatever its weights
    ("auto", [DOMINATED, RuntimeError("solver")], 0, 2),                    # no third run unless lasso_path
    ("lasso_path", [DOMINATED, RuntimeError("solver"), AUTO], 2, 3),
    ("lasso_path", [DOMINATED, [0.0, 0.0], AUTO], 2, 3),                    # a response that fails counts as failing
    ("lasso_path", [DOMINATED, RuntimeError("solver"), ValueError("again")], 0, 3),
])
def test_classification_retries(monkeypatch, selection, outcomes, answer, runs):
    fake = FakeLime(*outcomes)
    monkeypatch.setattr(module, "lime_tabular", fake)
    c = config(feature_selection=selection, perturbations_count=77)
    e = LimeTabularExplainer(c)
    t = transaction(c)
    r = getattr(e, P + "get_classification_explanation")(transaction=t, num_features=2)
    assert [w for _, w in r.weighted_features] == outcomes[answer]
    assert len(fake.runs) == runs and len(fake.built) == runs
    for i, run in enumerate(fake.runs):
        assert run["data_row"] is t.row and run["num_features"] == 2 and run["num_samples"] == 77
        assert run["labels"] == [1] and run["predict_fn"] == getattr(e, P + "predict_proba")
        assert ("model_regressor" in run) is (i > 0)
        if i:
            assert type(run["model_regressor"]) is PositiveCoefficientsRegressor
    if runs == 3:
        assert fake.built[2]["feature_selection"] == "auto" and fake.built[1]["feature_selection"] == "lasso_path"
        assert fake.runs[1]["model_regressor"] is not fake.runs[2]["model_regressor"]


@pytest.mark.parametrize("outcomes", [
    [DOMINATED, KeyboardInterrupt()],
    [DOMINATED, RuntimeError("solver"), KeyboardInterrupt()],  # the "auto" retry catches only errors too
])
def test_interruption_in_a_retry_is_not_swallowed(monkeypatch, outcomes):
    monkeypatch.setattr(module, "lime_tabular", FakeLime(*outcomes))
    e = explainer(feature_selection="lasso_path")
    with pytest.raises(KeyboardInterrupt):
        e.explain(frame(), {})


def test_regression_and_first_runs_are_not_retried(monkeypatch):
    fake = FakeLime(DOMINATED)
    monkeypatch.setattr(module, "lime_tabular", fake)
    c = config(ProblemType.REGRESSION)
    r = getattr(LimeTabularExplainer(c), P + "get_regression_explanation")(transaction(c), 3)
    assert r.weighted_features == [("f0", 0.5), ("f1", -0.6)] and len(fake.runs) == 1
    assert "labels" not in fake.runs[0] and "model_regressor" not in fake.runs[0]
    fake = FakeLime([0.0, 0.0])
    monkeypatch.setattr(module, "lime_tabular", fake)
    [record] = explainer().explain(frame(), {})
    assert record["error"]["message"].endswith(ALL_ZERO) and len(fake.runs) == 1
