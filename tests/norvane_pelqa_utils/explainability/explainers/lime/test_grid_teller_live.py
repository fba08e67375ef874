"""Explanations from an upload against real LIME with the model itself as prediction function."""
import numpy as np
import pandas as pd
import pytest

import norvane_pelqa_utils.explainability.explainers.lime.grid_teller as module
from norvane_pelqa_utils.explainability.entity.constants import ProblemType
from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig, TrainingStats
from norvane_pelqa_utils.explainability.entity.transaction import Transaction
from norvane_pelqa_utils.explainability.explainers.lime.grid_teller import LimeTabularExplainer, LimeTabularResponse
from norvane_pelqa_utils.explainability.explainers.lime.regressors.upbeat_fitter import PositiveCoefficientsRegressor

P = "_LimeTabularExplainer__"
FEATURES = ["age", "income", "color"]
COLORS = ["blue", "green", "red"]  # codes 0, 1, 2
SAMPLES = 300
CLASSES = {ProblemType.BINARY: ["no", "yes"], ProblemType.MULTICLASS: ["low", "mid", "high"]}


def model(problem_type, intercept=0.0):
    """An element-wise model of the encoded rows (no matrix products, so a row scores the same alone or in a batch)."""
    def scores(X):
        X = np.asarray(X, dtype=float)
        base = X[:, 0] * 1.5 - X[:, 1] * 2.0 + np.array([0.3, -0.8, 1.2])[X[:, 2].astype(int)]
        if problem_type is ProblemType.REGRESSION:
            return base + intercept
        if problem_type is ProblemType.BINARY:
            z = intercept - 1.5 * X[:, 0] - 1.5 * X[:, 1] if intercept else base
            p = 1 / (1 + np.exp(-z))
            return np.stack([1 - p, p], axis=1)
        z = np.stack([base, -base, X[:, 1] - X[:, 0]], axis=1)
        e = np.exp(z)
        return e / e.sum(axis=1, keepdims=True)
    return scores


@pytest.fixture(scope="module")
def train():
    rng = np.random.RandomState(1)
    return pd.DataFrame({"age": rng.normal(size=150), "income": rng.normal(size=150),
                         "color": rng.choice(["red", "blue", "green"], 150)})


def make_config(train, problem_type, discretize, **kw):
    stats = TrainingStats.from_frame(train, FEATURES, ["color"], class_labels=CLASSES.get(problem_type))
    return ExplainConfig(problem_type=problem_type, feature_columns=FEATURES, categorical_columns=["color"],
                         training_stats=stats, perturbations_count=SAMPLES, features_count=3,
                         discretize_continuous=discretize, **kw)


def encoded(rows):
    return rows[FEATURES].assign(color=rows["color"].map({c: i for i, c in enumerate(COLORS)})).to_numpy(float)


def data_rows(rows, problem_type, score):
    out = rows.copy()
    s = score(encoded(rows))
    if problem_type is ProblemType.REGRESSION:
        out["prediction"] = s
    else:
        out["probability"] = [list(p) for p in s]
        out["prediction"] = [CLASSES[problem_type][i] for i in s.argmax(axis=1)]
    return out


def perturbations(config, rows, problem_type):
    """The caller's side: one LIME run with the same arguments and a recording prediction function."""
    recorded = []
    mode = "regression" if problem_type is ProblemType.REGRESSION else "classification"
    width = 1 if problem_type is ProblemType.REGRESSION else len(CLASSES[problem_type])

    def record(d):
        recorded.append(d.copy())
        return np.full(len(d), 0.5) if width == 1 else np.full((len(d), width), 1 / width)
    lime = getattr(LimeTabularExplainer(config), P + "get_lime_explainer")(mode)
    lime.explain_instance(encoded(rows)[0], record, num_features=3, num_samples=SAMPLES)
    return recorded[0]


def upload(config, rows, problem_type, score):
    """The recorded rows scored by the model."""
    s = score(perturbations(config, rows, problem_type))
    if problem_type is ProblemType.REGRESSION:
        return {"predictions": s.tolist()}
    return {"predictions": [CLASSES[problem_type][i] for i in s.argmax(axis=1)], "probabilities": s.tolist()}


def live(config, score):
    e = LimeTabularExplainer(config)
    setattr(e, P + "predict_proba", score)  # LIME is handed the model itself
    return e


def first_predictions(records):
    return [None if r["predictions"] is None else r["predictions"][0] for r in records]


@pytest.fixture
def fits(monkeypatch):
    """Counts the fits of the positive-coefficients regressor."""
    count = []

    class Counting(PositiveCoefficientsRegressor):
        def fit(self, X, y, sample_weight=None):
            count.append(len(y))
            return super().fit(X, y, sample_weight=sample_weight)
    monkeypatch.setattr(module, "PositiveCoefficientsRegressor", Counting)
    return count


@pytest.mark.parametrize("discretize", [True, False])
@pytest.mark.parametrize("problem_type", [ProblemType.REGRESSION, ProblemType.BINARY, ProblemType.MULTICLASS])
def test_explanations_from_one_upload_equal_live_lime(train, problem_type, discretize):
    config = make_config(train, problem_type, discretize)
    score = model(problem_type)
    rows = data_rows(train.iloc[:2], problem_type, score)
    response = upload(config, rows, problem_type, score)
    ours = LimeTabularExplainer(config).explain(rows, response)
    assert all(r["error"] is None for r in ours)
    assert first_predictions(ours) == first_predictions(live(config, score).explain(rows, {}))
    # the same inputs give bit-identical records, and the caller's lists hold the last row's values
    assert LimeTabularExplainer(config).explain(rows, response) == ours
    key = "predictions" if problem_type is ProblemType.REGRESSION else "probabilities"
    assert response[key][0] == rows.iloc[-1]["prediction" if key == "predictions" else "probability"]
    if problem_type is not ProblemType.REGRESSION:
        classes = CLASSES[problem_type]
        others = [r["predictions"][1]["value"] for r in ours]
        if problem_type is ProblemType.BINARY:
            assert others == [classes[1 - classes.index(v)] for v in rows["prediction"]]
        else:
            assert others == ["Others"] * len(rows)


@pytest.mark.parametrize("discretize", [True, False])
def test_dominating_negative_weights_are_explained_again_alike(train, fits, discretize):
    config = make_config(train, ProblemType.BINARY, discretize)
    score = model(ProblemType.BINARY, intercept=3.0)
    rows = data_rows(pd.DataFrame({"age": [0.9, 1.0], "income": [0.9, 0.8], "color": ["red", "blue"]}),
                     ProblemType.BINARY, score)
    assert list(rows["prediction"]) == ["yes", "yes"]  # though high age and income speak against it
    ours = LimeTabularExplainer(config).explain(rows, upload(config, rows, ProblemType.BINARY, score))
    assert fits == [SAMPLES, SAMPLES]  # one retry per row
    assert first_predictions(ours) == first_predictions(live(config, score).explain(rows, {}))
    assert all(r["error"] is None for r in ours)


class Failing(PositiveCoefficientsRegressor):
    calls = []

    def fit(self, X, y, sample_weight=None):
        Failing.calls.append(self)
        raise RuntimeError("no solution")


@pytest.mark.parametrize("selection, fits", [("lasso_path", 2), ("auto", 1)])
def test_retries_that_fail_keep_the_first_explanation(train, monkeypatch, selection, fits):
    monkeypatch.setattr(module, "PositiveCoefficientsRegressor", Failing)
    monkeypatch.setattr(Failing, "calls", [])
    config = make_config(train, ProblemType.BINARY, discretize=True, feature_selection=selection)
    score = model(ProblemType.BINARY, intercept=3.0)
    rows = data_rows(pd.DataFrame({"age": [0.9], "income": [0.9], "color": ["red"]}), ProblemType.BINARY, score)
    [record] = live(config, score).explain(rows, {})
    assert len(Failing.calls) == fits and len(set(map(id, Failing.calls))) == fits
    # the first run alone
    t = Transaction(config, getattr(LimeTabularExplainer(config), P + "prepare_data")(data_rows=rows)
                    .to_dict(orient="records")[0])
    lime = getattr(LimeTabularExplainer(config), P + "get_lime_explainer")("classification")
    first = LimeTabularResponse(lime.explain_instance(t.row, score, labels=t.get_labels(), num_features=3,
                                                      num_samples=SAMPLES), t, config, [], {})
    assert first.negative_weights_dominate()
    expected = module.LimeExplanationSchema().dump(module.LimeExplanation(predictions=first.predictions))
    assert record["predictions"][0] == expected["predictions"][0]


@pytest.mark.parametrize("discretize", [True, False])
def test_categories_are_named_by_their_code(train, discretize):
    """With a category list out of order, code k still names the encoder's k-th category."""
    config = make_config(train, ProblemType.REGRESSION, discretize)
    stats = config.training_stats
    stats.cat_cols_encoding_map[2] = ["red", "blue", "green"]
    rows = pd.DataFrame({"age": [0.1, 0.2], "income": [0.3, 0.1], "color": ["blue", "red"], "prediction": [1.0, 2.0]})
    e = LimeTabularExplainer(config)
    e.scoring_response = {"predictions": model(ProblemType.REGRESSION)(np.zeros((SAMPLES, 3))).tolist()}
    described = []
    for record in getattr(e, P + "prepare_data")(data_rows=rows).to_dict(orient="records"):
        t = Transaction(config, record)
        e.prediction = t.prediction
        r = getattr(e, P + "get_regression_explanation")(transaction=t, num_features=3)
        described.append([d for d, _ in r.lime_explanation.as_list() if d.startswith("color")])
    assert described == [["color=blue"], ["color=red"]]


def test_a_missing_value_without_a_training_maximum_fails_only_its_row(train):
    config = make_config(train, ProblemType.REGRESSION, discretize=False)
    del config.training_stats.maxs[0], config.training_stats.bins[0]  # a plain run needs no bins
    score = model(ProblemType.REGRESSION)
    rows = pd.DataFrame({"age": [np.nan, 0.5], "income": [0.2, 0.2], "color": ["red", "red"], "prediction": [1.0, 2.0]})
    bad, good = LimeTabularExplainer(config).explain(rows, upload(config, rows.fillna(0.0), ProblemType.REGRESSION,
                                                                  score))
    assert bad["error"]["code"] == "QZTES1001E" and bad["predictions"] is None
    assert good["error"] is None


@pytest.mark.parametrize("given", [
    pytest.param(lambda r: r.astype({"color": "category"}), id="category"),
    pytest.param(lambda r: r.astype({"color": "category", "age": "category"}), id="numeric category too"),
    pytest.param(lambda r: r.astype({"color": "string"}), id="string"),
    pytest.param(lambda r: r.assign(color=pd.Series(["red", None, ["purple"]], dtype=object)), id="a list in a cell"),
])
def test_missing_and_unseen_categories_explain_alike_whatever_the_column_s_dtype(train, given):
    config = make_config(train, ProblemType.BINARY, discretize=True)
    score = model(ProblemType.BINARY)
    known = pd.DataFrame({"age": [0.2, 0.4, 0.6], "income": [0.1, 0.3, 0.5], "color": ["red", "blue", "green"]})
    response = upload(config, known, ProblemType.BINARY, score)
    rows = data_rows(known, ProblemType.BINARY, score).assign(color=["red", None, "purple"], age=[0.2, np.nan, 0.6])
    expected = LimeTabularExplainer(config).explain(rows, copy_upload(response))
    assert all(r["error"] is None for r in expected)
    rows = given(rows)
    before = rows.copy()
    assert LimeTabularExplainer(config).explain(rows, copy_upload(response)) == expected
    pd.testing.assert_frame_equal(rows, before)


def copy_upload(response):
    return {key: list(value) for key, value in response.items()}


@pytest.mark.parametrize("discretize", [False, True])
@pytest.mark.parametrize("given, texts", [
    pytest.param([0, 1, 2], ["0", "1", "2"], id="numbers"),
    pytest.param([0, 1, "color"], ["0", "1", "color"], id="numbers and a text"),
])
def test_feature_names_that_are_not_texts_are_shown_as_their_text(train, discretize, given, texts):
    score = model(ProblemType.BINARY)
    response = upload(make_config(train, ProblemType.BINARY, discretize), train.iloc[:2], ProblemType.BINARY, score)
    rows = data_rows(train.iloc[:2], ProblemType.BINARY, score)
    explained = []
    for names in (given, texts):
        renamed = dict(zip(FEATURES, names))
        stats = TrainingStats.from_frame(train.rename(columns=renamed), names, names[2:], class_labels=["no", "yes"])
        config = ExplainConfig(problem_type=ProblemType.BINARY, feature_columns=names, categorical_columns=names[2:],
                               training_stats=stats, perturbations_count=SAMPLES, features_count=3,
                               discretize_continuous=discretize)
        explained.append(LimeTabularExplainer(config).explain(rows.rename(columns=renamed), copy_upload(response)))
    assert explained[0] == explained[1]
    assert all(r["error"] is None for r in explained[0])
    named = [f["feature_name"] for r in explained[0] for f in r["predictions"][0]["explanation_features"]]
    assert texts[2] in named and (set(named) == set(texts)) is not discretize


def test_label_map_carries_over_between_calls(train):
    config = make_config(train, ProblemType.BINARY, discretize=True)
    score = model(ProblemType.BINARY)
    rows = data_rows(train.iloc[:2], ProblemType.BINARY, score)
    e = LimeTabularExplainer(config)
    e.explain(rows, upload(config, rows, ProblemType.BINARY, score))
    assert e.label_map == {"no": 0, "yes": 1}
    e.explain(rows, {"probabilities": upload(config, rows, ProblemType.BINARY, score)["probabilities"]})
    assert e.label_map == {"no": 0, "yes": 1, 0: 0, 1: 1}  # derived positions join the earlier entries


# ---------------------------------------------------------------- scikit-learn's own outputs


@pytest.fixture(scope="module")
def fitted(train):
    """A scikit-learn model per problem type, fitted on the encoded training rows."""
    from sklearn.linear_model import LinearRegression, LogisticRegression

    X = encoded(train)
    out = {ProblemType.REGRESSION: LinearRegression().fit(X, model(ProblemType.REGRESSION)(X))}
    for problem_type in (ProblemType.BINARY, ProblemType.MULTICLASS):
        labels = np.asarray(CLASSES[problem_type])[model(problem_type)(X).argmax(axis=1)]
        out[problem_type] = LogisticRegression(max_iter=1000).fit(X, labels)
    return out


def sklearn_rows(rows, problem_type, estimator, form):
    """The rows with the estimator's prediction and, per row, its probabilities as a list, a tuple or the row of
    predict_proba's array itself."""
    out = rows.copy()
    out["prediction"] = estimator.predict(encoded(rows))
    if problem_type is not ProblemType.REGRESSION:
        proba = estimator.predict_proba(encoded(rows))
        out["probability"] = {"list": proba.tolist(), "tuple": [tuple(p) for p in proba.tolist()],
                              "array": list(proba)}[form]
    return out


def sklearn_upload(samples, problem_type, estimator, form):
    """The estimator's answers on the perturbations: as lists, as its own arrays, or the predictions as a list
    beside the probabilities as an array."""
    predictions = estimator.predict(samples)
    if problem_type is ProblemType.REGRESSION:
        return {"predictions": predictions.tolist() if form == "list" else predictions}
    proba = estimator.predict_proba(samples)
    return {"predictions": predictions if form == "array" else predictions.tolist(),
            "probabilities": proba.tolist() if form == "list" else proba}


@pytest.mark.parametrize("problem_type", [ProblemType.REGRESSION, ProblemType.BINARY, ProblemType.MULTICLASS])
def test_scikit_learn_s_arrays_explain_as_their_lists_do(train, fitted, problem_type):
    config = make_config(train, problem_type, discretize=True)
    estimator = fitted[problem_type]
    rows = train.iloc[:2]
    samples = perturbations(config, rows, problem_type)
    listed = sklearn_rows(rows, problem_type, estimator, "list")
    expected = LimeTabularExplainer(config).explain(listed, sklearn_upload(samples, problem_type, estimator, "list"))
    assert all(r["error"] is None for r in expected)
    score = estimator.predict if problem_type is ProblemType.REGRESSION else estimator.predict_proba
    assert first_predictions(expected) == first_predictions(live(config, score).explain(listed, {}))

    for row_form, upload_form in [("array", "list"), ("tuple", "list"), ("list", "array"), ("array", "array"),
                                  ("array", "mixed")]:
        response = sklearn_upload(samples, problem_type, estimator, upload_form)
        arrays = {key: value.copy() for key, value in response.items() if isinstance(value, np.ndarray)}
        rows_given = sklearn_rows(rows, problem_type, estimator, row_form)
        assert LimeTabularExplainer(config).explain(rows_given, response) == expected, (row_form, upload_form)
        for key, value in response.items():
            if key in arrays:  # the caller's arrays stay as they were
                np.testing.assert_array_equal(value, arrays[key])
            else:  # the caller's lists take the last row's values
                last = rows_given.iloc[-1]
                assert value[0] == (list(last["probability"]) if key == "probabilities" else last["prediction"])


def test_a_regressor_s_column_of_predictions_explains_as_its_list_does(train):
    # a regressor that answers with an (n, 1) array, as some do
    config = make_config(train, ProblemType.REGRESSION, discretize=True)
    score = model(ProblemType.REGRESSION)
    rows = data_rows(train.iloc[:2], ProblemType.REGRESSION, score)
    listed = upload(config, rows, ProblemType.REGRESSION, score)
    column = np.asarray(listed["predictions"]).reshape(-1, 1)
    given = column.copy()
    expected = LimeTabularExplainer(config).explain(rows, listed)
    assert all(r["error"] is None for r in expected)
    assert LimeTabularExplainer(config).explain(rows, {"predictions": column}) == expected
    np.testing.assert_array_equal(column, given)


def test_a_regressor_s_column_of_predictions_as_json_holds_it_explains_as_its_array_does(train):
    config = make_config(train, ProblemType.REGRESSION, discretize=True)
    score = model(ProblemType.REGRESSION)
    rows = data_rows(train.iloc[:2], ProblemType.REGRESSION, score)
    predictions = upload(config, rows, ProblemType.REGRESSION, score)["predictions"]
    expected = LimeTabularExplainer(config).explain(rows, {"predictions": np.asarray(predictions).reshape(-1, 1)})
    assert all(r["error"] is None for r in expected)
    column = np.asarray(predictions).reshape(-1, 1).tolist()
    entries = column[1:]
    assert LimeTabularExplainer(config).explain(rows, {"predictions": column}) == expected
    # the caller's list keeps its form: position 0 holds the last row's prediction, the rest is untouched
    assert len(column) == SAMPLES and column[0] == [rows.iloc[-1]["prediction"]]
    assert all(a is b for a, b in zip(column[1:], entries)) and column[1:] == [[p] for p in predictions[1:]]


TEMPLATE = "There was an error while computing the explanation. "
NO_PREDICTIONS = ("The scoring response has no 'predictions': a regression needs one prediction per perturbation, "
                  "in the order LIME draws them.")
NO_PROBABILITIES = ("The scoring response has no 'probabilities': a classification needs one list of class "
                    "probabilities per perturbation, in the order LIME draws them.")


def replaced(entries, position, value):
    out = list(entries)
    out[position] = value
    return out


def count(held, key):
    return (f"The scoring response holds {held} {key} but {SAMPLES} perturbations were configured: it needs one "
            "entry per perturbation, in the order LIME draws them.")


def tupled(key):
    return (f"The scoring response's '{key}' is a tuple, which cannot take the explained row's values: upload a "
            "list or a NumPy array.")


@pytest.mark.parametrize("problem_type, malformed, text", [
    pytest.param(ProblemType.REGRESSION, lambda u: {}, NO_PREDICTIONS, id="no predictions"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": None, "probabilities": [[0.5, 0.5]] * SAMPLES},
                 NO_PREDICTIONS, id="predictions None"),
    pytest.param(ProblemType.BINARY, lambda u: {"predictions": u["predictions"]}, NO_PROBABILITIES,
                 id="no probabilities"),
    pytest.param(ProblemType.MULTICLASS, lambda u: {**u, "probabilities": None}, NO_PROBABILITIES,
                 id="probabilities None"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": []}, count(0, "predictions"),
                 id="no prediction"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": np.asarray(u["predictions"][:299])},
                 count(299, "predictions"), id="an array one short"),
    pytest.param(ProblemType.REGRESSION,
                 lambda u: {"predictions": np.asarray(u["predictions"][:299]).reshape(-1, 1)},
                 count(299, "predictions"), id="a column one short"),
    pytest.param(ProblemType.BINARY, lambda u: {**u, "probabilities": u["probabilities"][:50]},
                 count(50, "probabilities"), id="too few probabilities"),
    pytest.param(ProblemType.MULTICLASS, lambda u: {**u, "probabilities": u["probabilities"] * 2},
                 count(600, "probabilities"), id="too many probabilities"),
    pytest.param(ProblemType.BINARY, lambda u: {**u, "probabilities": np.asarray(u["probabilities"][:50])},
                 count(50, "probabilities"), id="a short array of probabilities"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": tuple(u["predictions"])}, tupled("predictions"),
                 id="tuple of predictions"),
    pytest.param(ProblemType.BINARY, lambda u: {**u, "probabilities": tuple(u["probabilities"])},
                 tupled("probabilities"), id="tuple of probabilities"),
    pytest.param(ProblemType.BINARY, lambda u: {**u, "predictions": tuple(u["predictions"])}, tupled("predictions"),
                 id="tuple of class predictions"),
    pytest.param(ProblemType.BINARY, lambda u: {**u, "probabilities": [p + [0.0] for p in u["probabilities"]]},
                 "The scoring response's probabilities have 3 entries per perturbation but the model has 2 classes",
                 id="three probabilities for two classes"),
    pytest.param(ProblemType.MULTICLASS, lambda u: {**u, "probabilities": [p[:2] for p in u["probabilities"]]},
                 "The scoring response's probabilities have 2 entries per perturbation but the model has 3 classes",
                 id="two probabilities for three classes"),
    pytest.param(ProblemType.BINARY, lambda u: {**u, "probabilities": replaced(u["probabilities"], 5, [0.1, 0.2, 0.7])},
                 "The scoring response's probabilities entry 5 has 3 entries but the model has 2 classes",
                 id="one entry too wide"),
    pytest.param(ProblemType.BINARY, lambda u: {**u, "probabilities": replaced(u["probabilities"], 299, None)},
                 "The scoring response's probabilities entry 299 is None", id="an entry None"),
    pytest.param(ProblemType.BINARY, lambda u: {"probabilities": replaced(u["probabilities"], 299, None)},
                 "The scoring response's probabilities entry 299 is None", id="an entry None, predictions derived"),
    pytest.param(ProblemType.BINARY, lambda u: {**u, "probabilities": [p[1] for p in u["probabilities"]]},
                 "The scoring response's probabilities must be one list of class probabilities per perturbation",
                 id="one probability per perturbation"),
    pytest.param(ProblemType.BINARY, lambda u: {"probabilities": [p[1] for p in u["probabilities"]]},
                 "The scoring response's probabilities must be one list of class probabilities per perturbation",
                 id="one probability per perturbation, predictions derived"),
    pytest.param(ProblemType.BINARY,
                 lambda u: {**u, "probabilities": replaced(u["probabilities"], 5, np.array(u["probabilities"][5]))},
                 "The scoring response's probabilities must be one list of class probabilities per perturbation",
                 id="an entry as an array"),
    pytest.param(ProblemType.BINARY,
                 lambda u: {**u, "probabilities": replaced(u["probabilities"], 7, [np.nan, np.nan])},
                 "The scoring response's probabilities entry 7 holds nan, which is not a number", id="NaN"),
    pytest.param(ProblemType.BINARY,
                 lambda u: {**u, "probabilities": replaced(u["probabilities"], 7, [0.5, np.inf])},
                 "The scoring response's probabilities entry 7 holds inf, which is not a finite number",
                 id="infinity"),
    pytest.param(ProblemType.MULTICLASS,
                 lambda u: {**u, "probabilities": replaced(u["probabilities"], 9, [np.float64(-np.inf)] * 3)},
                 "The scoring response's probabilities entry 9 holds -inf, which is not a finite number",
                 id="minus infinity"),
    pytest.param(ProblemType.BINARY,
                 lambda u: {"probabilities": replaced(u["probabilities"], 7, [0.5, np.inf])},
                 "The scoring response's probabilities entry 7 holds inf, which is not a finite number",
                 id="infinity, predictions derived"),
    pytest.param(ProblemType.MULTICLASS,
                 lambda u: {**u, "probabilities": replaced(u["probabilities"], 7, ["0.2", 0.3, 0.5])},
                 "The scoring response's probabilities entry 7 holds '0.2', which is not a number", id="a text"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": replaced(u["predictions"], 299, None)},
                 "The scoring response's predictions entry 299 is None", id="a prediction None"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": replaced(u["predictions"], 3, "high")},
                 "The scoring response's predictions entry 3 holds 'high', which is not a number",
                 id="a prediction as text"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": replaced(u["predictions"], 3, np.inf)},
                 "The scoring response's predictions entry 3 holds inf, which is not a finite number",
                 id="an infinite prediction"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": replaced([[p] for p in u["predictions"]], 3, 1.5)},
                 "The scoring response's predictions must be one number per perturbation",
                 id="a number among one-element lists"),
    pytest.param(ProblemType.REGRESSION, lambda u: {"predictions": [[p, p] for p in u["predictions"]]},
                 "The scoring response's predictions must be one number per perturbation", id="two per perturbation"),
])
def test_a_malformed_upload_fails_every_row_with_its_cause(train, problem_type, malformed, text):
    config = make_config(train, problem_type, discretize=True)
    score = model(problem_type)
    rows = data_rows(train.iloc[:2], problem_type, score)
    records = LimeTabularExplainer(config).explain(rows, malformed(upload(config, rows, problem_type, score)))
    error = {"code": "QZTES1001E", "message": TEMPLATE + text, "target": {"type": "field", "name": "lime"},
             "vals": [text]}
    assert records == [{"predictions": None, "error": error}] * 2


@pytest.mark.parametrize("predictions", [
    lambda u: u["predictions"][:50],   # the classes' count is not checked: it only feeds the label map
    lambda u: [],                      # derived from the probabilities
    lambda u: (),
])
def test_classification_predictions_need_no_count(train, predictions):
    config = make_config(train, ProblemType.BINARY, discretize=True)
    score = model(ProblemType.BINARY)
    rows = data_rows(train.iloc[:2], ProblemType.BINARY, score)
    response = upload(config, rows, ProblemType.BINARY, score)
    response["predictions"] = predictions(response)
    assert all(r["error"] is None for r in LimeTabularExplainer(config).explain(rows, response))


def test_a_malformed_upload_changes_only_the_message(train):
    """Rows that fail before LIME keep their own message, and the upload is used as before."""
    config = make_config(train, ProblemType.BINARY, discretize=True)
    score = model(ProblemType.BINARY)
    rows = data_rows(train.iloc[:2], ProblemType.BINARY, score)
    response = upload(config, rows, ProblemType.BINARY, score)
    response = {key: value[:50] for key, value in response.items()}
    rows.at[0, "probability"] = [np.nan, 1.0]
    e = LimeTabularExplainer(config)
    first, second = e.explain(rows, response)
    assert "not a number" in first["error"]["message"]
    assert second["error"]["message"] == TEMPLATE + count(50, "probabilities")
    assert response["probabilities"][0] == rows.iloc[1]["probability"] and e.label_map == {"no": 0, "yes": 1}


def test_running_out_of_memory_is_not_blamed_on_a_short_upload(train, monkeypatch):
    import lime.lime_tabular

    def exhausted(*args, **kwargs):
        raise MemoryError("no room for the samples")

    config = make_config(train, ProblemType.BINARY, discretize=True)
    score = model(ProblemType.BINARY)
    rows = data_rows(train.iloc[:1], ProblemType.BINARY, score)
    response = {key: value[:50] for key, value in upload(config, rows, ProblemType.BINARY, score).items()}
    monkeypatch.setattr(lime.lime_tabular.LimeTabularExplainer, "explain_instance", exhausted)
    [record] = LimeTabularExplainer(config).explain(rows, response)
    assert record["error"]["message"] == TEMPLATE + "no room for the samples"


# ---------------------------------------------------------------- pandas' dtypes and objects

BIN, REG = ProblemType.BINARY, ProblemType.REGRESSION
# Three rows whose values every dtype below holds exactly.
HAND_ROWS = pd.DataFrame({"age": [0.5, -0.25, 1.0], "income": [0.75, 1.0, -0.5], "color": ["red", "blue", "green"]})
SPARE = pd.CategoricalDtype(["white", "red", "purple", "green", "blue"])  # "white" occurs nowhere


def case(problem_type, column, values, dtype, coded=False):
    """The NumPy column (None: the rows' own; a dict: the classes recoded, in the upload too) and its pandas dtype;
    coded: the colours are the integers 0, 1, 2 in training and in the rows."""
    return pytest.param(problem_type, column, values, dtype, coded,
                        id="-".join([problem_type.name, column, str(dtype), "coded" * coded]))


@pytest.mark.parametrize("problem_type, column, values, dtype, coded", [
    case(BIN, "age", [1, 0, 2], "Int64"),
    case(BIN, "age", [1, 0, 2], "Int8"),
    case(BIN, "age", [1, 0, 2], "Int16"),
    case(BIN, "age", [1, 0, 2], "Int32"),
    case(BIN, "age", [1, 0, 2], "UInt8"),
    case(BIN, "age", [1, 0, 2], "UInt16"),
    case(BIN, "age", [1, 0, 2], "UInt32"),
    case(BIN, "age", [1, 0, 2], "UInt64"),
    case(BIN, "age", [1.0, np.nan, 2.0], "Int64"),
    case(BIN, "age", [1.0, np.nan, 2.0], "UInt8"),
    case(BIN, "age", [0.5, np.nan, 1.0], "Float64"),
    case(BIN, "age", [0.5, -0.25, 1.0], "Float32"),
    case(BIN, "age", [True, False, True], "boolean"),
    case(BIN, "age", [True, None, False], "boolean"),     # as object with None: the missing value filled
    case(REG, "income", [0.75, np.nan, -0.5], "Float64"),
    case(BIN, "color", ["red", None, "purple"], "string"),
    case(BIN, "color", ["red", None, "purple"], "category"),
    case(BIN, "color", ["red", None, "purple"], SPARE),
    case(BIN, "color", None, SPARE),
    case(BIN, "color", ["red", None, "purple"], pd.CategoricalDtype(pd.array(["red", "purple"], dtype="string"))),
    case(BIN, "color", [2, 0, 1], "Int64", coded=True),
    case(BIN, "color", [2.0, np.nan, 7.0], "Int64", coded=True),
    case(BIN, "color", [2, 0, 7], "UInt8", coded=True),
    case(BIN, "color", [2, 0, 1], pd.CategoricalDtype([0, 1, 2, 3]), coded=True),
    case(BIN, "prediction", None, "string"),
    case(BIN, "prediction", None, "category"),
    case(BIN, "prediction", {"no": 0, "yes": 1}, "Int64"),
    case(BIN, "prediction", {"no": False, "yes": True}, "boolean"),
    case(REG, "prediction", None, "Float64"),
])
def test_explain_takes_each_pandas_dtype_as_its_numpy_column(train, problem_type, column, values, dtype, coded):
    from norvane_pelqa_utils.explainability.explainers.explainer import Explainer

    codes = {c: i for i, c in enumerate(COLORS)}
    config = make_config(train.assign(color=train["color"].map(codes)) if coded else train, problem_type,
                         discretize=True)
    score = model(problem_type)
    rows = data_rows(HAND_ROWS, problem_type, score)
    response = upload(config, rows, problem_type, score)  # LIME draws the same samples from the codes
    if coded:
        rows["color"] = rows["color"].map(codes)
    if isinstance(values, dict):
        response["predictions"] = [values[p] for p in response["predictions"]]
        values = rows[column].map(values).tolist()
    numpy_rows = rows if values is None else rows.assign(**{column: values})
    given = numpy_rows.astype({column: dtype})
    before = given.copy()
    [expected] = Explainer(config).explain(numpy_rows, copy_upload(response))
    assert all(r["error"] is None for r in expected)
    assert Explainer(config).explain(given, copy_upload(response)) == [expected]
    pd.testing.assert_frame_equal(given, before)


@pytest.mark.parametrize("problem_type, pandas_upload", [
    pytest.param(BIN, lambda u: {**u, "predictions": pd.Series(u["predictions"], index=range(7, 7 + SAMPLES))},
                 id="predictions as a series"),
    pytest.param(BIN, lambda u: {**u, "predictions": pd.Series(u["predictions"], dtype="string")},
                 id="predictions as a string series"),
    pytest.param(BIN, lambda u: {**u, "probabilities": pd.DataFrame(u["probabilities"])},
                 id="probabilities as a frame"),
    pytest.param(ProblemType.MULTICLASS,
                 lambda u: {"predictions": pd.Series(u["predictions"], dtype="category"),
                            "probabilities": pd.DataFrame(u["probabilities"], columns=["low", "mid", "high"],
                                                          index=range(SAMPLES, 0, -1)).astype("Float64")},
                 id="both, of pandas' dtypes"),
    pytest.param(BIN, lambda u: {"probabilities": pd.Series(u["probabilities"])}, id="probability lists in a series"),
    pytest.param(REG, lambda u: {"predictions": pd.Series(u["predictions"], index=range(SAMPLES, 0, -1))},
                 id="regression series"),
    pytest.param(REG, lambda u: {"predictions": pd.DataFrame({"y": u["predictions"]})}, id="regression frame"),
])
def test_pandas_uploads_are_taken_by_position_as_arrays_are(train, problem_type, pandas_upload):
    config = make_config(train, problem_type, discretize=True)
    score = model(problem_type)
    rows = data_rows(train.iloc[:2], problem_type, score)
    listed = upload(config, rows, problem_type, score)
    response = pandas_upload(listed)
    if "predictions" not in response:
        listed = {"probabilities": listed["probabilities"]}
    expected = LimeTabularExplainer(config).explain(rows, copy_upload(listed))
    assert all(r["error"] is None for r in expected)
    pandas = {key: value.copy() for key, value in response.items() if isinstance(value, (pd.Series, pd.DataFrame))}
    assert pandas and LimeTabularExplainer(config).explain(rows, response) == expected
    for key, value in pandas.items():  # the caller's objects stay as they were
        getattr(pd.testing, f"assert_{'series' if value.ndim == 1 else 'frame'}_equal")(response[key], value)


@pytest.fixture(scope="module")
def two_dimensional(train):
    """A regressor whose predict answers with an (n, 1) array."""
    from sklearn.cross_decomposition import PLSRegression

    X = encoded(train)
    return PLSRegression(n_components=2).fit(X, model(REG)(X))


@pytest.mark.parametrize("row_form", [
    pytest.param(lambda p: p.tolist(), id="one-element lists"),
    pytest.param(lambda p: [tuple(v) for v in p.tolist()], id="one-element tuples"),
    pytest.param(lambda p: list(p), id="one-element arrays"),
])
@pytest.mark.parametrize("upload_form", [
    pytest.param(lambda p: p.ravel().tolist(), id="numbers"),
    pytest.param(lambda p: p.tolist(), id="one-element lists"),
    pytest.param(lambda p: p, id="array"),
])
def test_a_regressor_s_prediction_as_one_element_is_explained_as_the_number(train, two_dimensional, row_form,
                                                                            upload_form):
    config = make_config(train, REG, discretize=True)
    rows = train.iloc[:2].copy()
    predicted = two_dimensional.predict(encoded(rows))
    samples = two_dimensional.predict(perturbations(config, rows, REG))
    expected = LimeTabularExplainer(config).explain(rows.assign(prediction=predicted.ravel()),
                                                    {"predictions": samples.ravel().tolist()})
    assert all(r["error"] is None for r in expected)
    assert [r["predictions"][0]["value"] for r in expected] == predicted.ravel().tolist()
    got = LimeTabularExplainer(config).explain(rows.assign(prediction=row_form(predicted)),
                                               {"predictions": upload_form(samples)})
    assert got == expected


def narrowed(probabilities):
    return [p[:2] for p in probabilities]


def widened(probabilities):
    return [list(p) + [0.0] for p in probabilities]


@pytest.mark.parametrize("problem_type, class_labels, row, scores, text", [
    pytest.param(ProblemType.MULTICLASS, CLASSES[ProblemType.MULTICLASS], narrowed, None,
                 "The row's probabilities have 2 entries where the model has 3 classes", id="two for three classes"),
    pytest.param(BIN, None, widened, None, "The row's probabilities have 3 entries where the model has 2 classes",
                 id="three for a binary model"),
    pytest.param(ProblemType.MULTICLASS, None, narrowed, None,
                 "The scoring response's probabilities have 3 entries per perturbation but the row's own "
                 "probabilities have 2", id="classes unknown: two beside three"),
    pytest.param(ProblemType.MULTICLASS, None, None, narrowed,
                 "The scoring response's probabilities have 2 entries per perturbation but the row's own "
                 "probabilities have 3", id="classes unknown: three beside two"),
])
def test_probabilities_of_the_wrong_width_name_the_culprit(train, problem_type, class_labels, row, scores, text):
    config = make_config(train, problem_type, discretize=True)
    config.training_stats.class_labels = class_labels
    score = model(problem_type)
    rows = data_rows(train.iloc[:2], problem_type, score)
    response = upload(config, rows, problem_type, score)
    if row:
        rows["probability"] = row(rows["probability"])
    if scores:
        response["probabilities"] = scores(response["probabilities"])
    records = LimeTabularExplainer(config).explain(rows, response)
    error = {"code": "QZTES1001E", "message": TEMPLATE + text, "target": {"type": "field", "name": "lime"},
             "vals": [text]}
    assert records == [{"predictions": None, "error": error}] * 2
