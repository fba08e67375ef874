import inspect
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import norvane_pelqa_utils.explainability.explainers.explainer as module
from norvane_pelqa_utils.explainability.entity.constants import ExplanationType, InputDataType, ProblemType
from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig, TrainingStats
from norvane_pelqa_utils.explainability.explainers.explainer import Explainer
from norvane_pelqa_utils.explainability.explainers.lime.grid_teller import LimeTabularExplainer

LIME, CONTRASTIVE = ExplanationType.LIME, ExplanationType.CONTRASTIVE
STRUCTURED, TEXT = InputDataType.STRUCTURED, InputDataType.UNSTRUCTURED_TEXT


def config(input_data_type=STRUCTURED, explanation_types=None, **kw):
    kw.setdefault("feature_columns", ["age", "income", "color"])
    return ExplainConfig(problem_type=kw.pop("problem_type", ProblemType.BINARY), input_data_type=input_data_type,
                         explanation_types=[LIME] if explanation_types is None else explanation_types, **kw)


class Fake:
    """Stands in for the LIME explainer: records its construction and questions in a shared log."""
    log = []
    valid = True

    def __init__(self, explain_config):
        self.config = explain_config
        Fake.log.append(("init", explain_config))

    def is_valid(self):
        Fake.log.append(("is_valid", self))
        return Fake.valid

    def explain(self, rows, response, /):  # positional only: a keyword hand-off would fail
        result = ["explained", rows, response]
        Fake.log.append(("explain", self, result))
        return result


@pytest.fixture
def fake(monkeypatch):
    monkeypatch.setattr(Fake, "log", [])
    monkeypatch.setattr(Fake, "valid", True)
    monkeypatch.setattr(module, "LimeTabularExplainer", Fake)
    return Fake


# ---------------------------------------------------------------- the class


def test_plain_class_with_its_three_operations():
    assert type(Explainer) is type and Explainer.__bases__ == (object,)
    assert [n for n, v in vars(Explainer).items() if callable(v)] == ["__init__", "explain",
                                                                       "_Explainer__get_explainers"]
    assert list(inspect.signature(Explainer.explain).parameters) == ["self", "data_rows", "scoring_response"]
    assert Explainer.__init__.__annotations__ == {"explain_config": ExplainConfig}
    assert module.LimeTabularExplainer is LimeTabularExplainer and module.ExplainConfig is ExplainConfig


def test_constructor_asks_the_private_hook_through_the_instance():
    kept = [object()]

    class Custom(Explainer):
        def _Explainer__get_explainers(self):
            return kept

    front = Custom("anything")
    assert front.explain_config == "anything" and front.explainers is kept


# ---------------------------------------------------------------- selection


@pytest.mark.parametrize("input_data_type, explanation_types, kept", [
    (STRUCTURED, [LIME], 1),
    (STRUCTURED, [CONTRASTIVE, LIME], 1),
    (STRUCTURED, (LIME,), 1),
    (STRUCTURED, {LIME}, 1),
    (STRUCTURED, [CONTRASTIVE], 0),
    (STRUCTURED, [], 0),
    (STRUCTURED, ["lime"], 0),       # the member, not its text
    ("structured", [LIME], 0),       # an identity test on the member
    (TEXT, [LIME], 0),
    (TEXT, 5, 0),                    # the types are not looked at for other input
])
def test_real_selection(input_data_type, explanation_types, kept):
    c = config(input_data_type, explanation_types)
    front = Explainer(c)
    assert front.explain_config is c
    assert len(front.explainers) == kept
    if kept:
        [lime] = front.explainers
        assert type(lime) is LimeTabularExplainer and lime.config is c
        assert (lime.possible_predictions, lime.label_map) == ([], {})


@pytest.mark.parametrize("explain_config, error", [
    (SimpleNamespace(explanation_types=[LIME]), AttributeError),                 # no input data type
    (SimpleNamespace(input_data_type=STRUCTURED), AttributeError),              # no explanation types
    (SimpleNamespace(input_data_type=STRUCTURED, explanation_types=5), TypeError),
    (None, AttributeError),
])
def test_failing_configuration_creates_no_front(explain_config, error):
    with pytest.raises(error):
        Explainer(explain_config)


@pytest.mark.parametrize("answer, kept", [(True, 1), (1, 1), ("yes", 1), ([0], 1),
                                          (False, 0), (0, 0), ("", 0), (None, 0), ([], 0)])
def test_explainer_is_looked_up_at_call_time_and_kept_on_a_true_answer(fake, answer, kept):
    fake.valid = answer
    c = object()
    front = Explainer(c)
    [(init, given), (asked, who)] = fake.log
    assert (init, asked) == ("init", "is_valid") and given is c
    assert front.explainers == [who][:kept] and type(front.explainers) is list


def test_choice_is_made_once(fake):
    c = SimpleNamespace(input_data_type=STRUCTURED)
    front = Explainer(c)
    [lime] = front.explainers
    fake.valid = False
    c.input_data_type = TEXT
    front.explain("rows", "scores")
    assert front.explainers == [lime] and [e[0] for e in fake.log] == ["init", "is_valid", "explain"]


@pytest.mark.parametrize("fail_in", ["__init__", "is_valid"])
def test_explainer_errors_leave_the_constructor(fake, monkeypatch, fail_in):
    def broken(*args):
        raise RuntimeError("cannot build")
    monkeypatch.setattr(fake, fail_in, broken)
    with pytest.raises(RuntimeError, match="cannot build"):
        Explainer(object())


# ---------------------------------------------------------------- explaining


@pytest.mark.parametrize("args", [(None, None), (42, "not a response"), (pd.DataFrame(), {})])
def test_nothing_kept_explains_to_a_new_empty_list(args):
    front = Explainer(config(TEXT))
    first, second = front.explain(*args), front.explain(*args)
    assert first == [] and second == [] and first is not second


def test_results_and_explainers_are_the_same_objects_across_calls(fake):
    front = Explainer(object())
    [lime] = front.explainers
    rows, response = object(), object()
    one, two = front.explain(rows, response), front.explain(rows, response)
    calls = [e for e in fake.log if e[0] == "explain"]
    assert [c[1] for c in calls] == [lime, lime]
    assert one[0] is calls[0][2] and two[0] is calls[1][2] and one[0] is not two[0]
    assert one[0][1] is rows and one[0][2] is response


def test_every_explainer_runs_in_order_and_the_first_error_ends_the_call():
    ran = []

    class Named:
        def __init__(self, name):
            self.name = name

        def explain(self, rows, response):
            ran.append(self.name)
            if self.name == "broken":
                raise ValueError("bad rows")
            return self.name

    class Several(Explainer):
        def _Explainer__get_explainers(self):
            return [Named(n) for n in self.explain_config]

    assert Several(["a", "b"]).explain(1, 2) == ["a", "b"]
    with pytest.raises(ValueError, match="bad rows"):
        Several(["a", "broken", "c"]).explain(1, 2)
    assert ran == ["a", "b", "a", "broken"]


def test_lime_results_pass_through_the_explainer_template(monkeypatch):
    """The real explainer's explain: initialize, then explain_data by keyword; its list comes back itself."""
    returned = []

    def explain_data(self, data_rows, scoring_response):
        returned.append((self, data_rows, scoring_response, ["record"]))
        return returned[-1][3]
    monkeypatch.setattr(LimeTabularExplainer, "explain_data", explain_data)
    front = Explainer(config())
    rows, response = pd.DataFrame({"age": [1.0]}), {"predictions": []}
    results = [front.explain(rows, response) for _ in range(2)]
    assert [r[0] for r in returned] == front.explainers * 2
    assert all(got[0] is r[3] and r[1] is rows and r[2] is response for got, r in zip(results, returned))


def test_a_preparation_error_ends_the_call():
    stats = TrainingStats.from_frame(pd.DataFrame({"age": [1.0, 2.0], "income": [3.0, 4.0], "color": ["a", "b"]}),
                                     ["age", "income", "color"], ["color"], class_labels=["no", "yes"])
    front = Explainer(config(categorical_columns=["color"], training_stats=stats))
    rows = pd.DataFrame({"age": [1.5], "color": ["a"], "prediction": ["no"], "probability": [[0.6, 0.4]]})
    with pytest.raises(KeyError, match="income"):
        front.explain(rows, {"predictions": ["no"], "probabilities": [[0.6, 0.4]]})


# ---------------------------------------------------------------- end to end with a scikit-learn model


@pytest.fixture(scope="module")
def problems():
    from sklearn.compose import ColumnTransformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    rng = np.random.RandomState(3)
    frame = pd.DataFrame({"age": rng.normal(40, 10, 240), "income": rng.normal(50, 15, 240),
                          "color": rng.choice(["red", "blue", "green"], 240)})
    hidden = (0.08 * (frame["age"] - 40) - 0.05 * (frame["income"] - 50)
              + frame["color"].map({"red": 0.8, "blue": -0.4, "green": 0.0}) + rng.normal(0, 0.5, 240))
    labels = {ProblemType.BINARY: np.where(hidden > 0, "yes", "no"),
              ProblemType.MULTICLASS: pd.cut(hidden, [-np.inf, -0.5, 0.5, np.inf], labels=["low", "mid", "high"])
              .astype(str).to_numpy()}
    features = ["age", "income", "color"]
    models = {}
    for problem_type, y in labels.items():
        encode = ColumnTransformer([("color", OneHotEncoder(), ["color"])], remainder=StandardScaler())
        models[problem_type] = make_pipeline(encode, LogisticRegression(max_iter=500)).fit(frame[features], y)
    return frame, features, models


def caller_upload(config, row, score):
    """The caller's side: one LIME run with the explainer's arguments records the perturbations, which the model
    then scores."""
    from lime import lime_tabular

    stats, recorded = config.training_stats, []
    lime = lime_tabular.LimeTabularExplainer(
        np.zeros((1, len(config.feature_columns))), feature_names=config.feature_columns,
        categorical_features=stats.cat_col_indexes, mode="classification", random_state=10,
        training_data_stats=stats.get_lime_stats(), discretize_continuous=config.discretize_continuous,
        discretizer=config.discretizer, sample_around_instance=config.sample_around_instance)

    def record(data):
        recorded.append(data.copy())
        return np.full((len(data), len(stats.class_labels)), 1 / len(stats.class_labels))
    lime.explain_instance(row, record, num_features=config.features_count, num_samples=config.perturbations_count)
    return score(recorded[0])


@pytest.mark.parametrize("problem_type", [ProblemType.BINARY, ProblemType.MULTICLASS])
def test_uploaded_scores_explain_as_the_live_model_does(problems, problem_type):
    frame, features, models = problems
    model = models[problem_type]
    stats = TrainingStats.from_frame(frame, features, ["color"], class_labels=list(model.classes_))
    c = config(problem_type=problem_type, categorical_columns=["color"], training_stats=stats,
               perturbations_count=300, features_count=3)
    colors = stats.cat_cols_encoding_map[2]

    def score(encoded):
        decoded = pd.DataFrame(encoded, columns=features).assign(color=lambda d: [colors[int(v)] for v in d["color"]])
        return {"predictions": model.predict(decoded).tolist(), "probabilities": model.predict_proba(decoded).tolist()}

    rows = frame.iloc[:3].copy()
    rows["prediction"] = model.predict(rows[features])
    rows["probability"] = model.predict_proba(rows[features]).tolist()
    first = rows[features].iloc[0].replace({v: i for i, v in enumerate(colors)}).to_numpy(float)

    front = Explainer(c)
    ours = front.explain(rows, caller_upload(c, first, score))

    live_front = Explainer(c)
    lime = live_front.explainers[0]
    own = lime._LimeTabularExplainer__predict_proba

    def live(data):  # every LIME run scored by the model itself, just in time
        lime.scoring_response = score(data)
        return own(data)
    lime._LimeTabularExplainer__predict_proba = live
    expected = live_front.explain(rows, {})

    [records] = ours
    assert ours == expected
    assert [r["error"] for r in records] == [None] * 3
    assert [r["predictions"][0]["value"] for r in records] == list(rows["prediction"])
    assert [r["predictions"][0]["probability"] for r in records] == [max(p) for p in rows["probability"]]
    assert all(len(r["predictions"][0]["explanation_features"]) == 3 for r in records)
    others = [r["predictions"][1]["value"] for r in records]
    if problem_type is ProblemType.BINARY:
        assert others == [{"yes": "no", "no": "yes"}[p] for p in rows["prediction"]]
    else:
        assert others == ["Others"] * 3
