import inspect
import json
import pickle
import re
import tarfile
import warnings

import numpy as np
import pandas as pd
import pytest
import sklearn

import norvane_pelqa_utils.drift.shift_coach as coach
from norvane_pelqa_utils.drift.shift_coach import DriftTrainer
from service.core.constraints.entity import DataConstraintSet
from service.core.entity.shift_gauge import DriftException

QUALITY_MESSAGE = (
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected."
)


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "age": [21, 35, 47, 52, np.nan, 33],
            "city": ["a", "b", "a", "c", "b", "a"],
            "income": [1.0, 2.5, 3.5, 4.0, 2.0, 1.5],
            "label": ["yes", "no", "yes", "no", "yes", "no"],
        }
    )


def make_input(**changes):
    base = {
        "problem_type": "binary",
        "label_column": "label",
        "feature_columns": ["age", "city", "income"],
        "categorical_columns": ["city"],
    }
    base.update(changes)
    return {k: v for k, v in base.items() if v is not DROP}


DROP = object()


@pytest.fixture
def model_cls(monkeypatch):
    """A stand-in for the drift detection model that records its calls."""

    class Model:
        accuracies = (0.9, 0.8)
        fail_with = None
        built = []
        archives = []

        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs
            self.generate_calls = []
            self.base_client_accuracy = self.base_predicted_accuracy = 0
            Model.built.append(self)

        def generate(self, *args, **kwargs):
            self.generate_calls.append((args, kwargs))
            if Model.fail_with is not None:
                raise Model.fail_with
            self.base_client_accuracy, self.base_predicted_accuracy = Model.accuracies

        @staticmethod
        def create_model_tar(*args, **kwargs):
            Model.archives.append((args, kwargs))

    monkeypatch.setattr(coach, "DriftDetectionModel", Model)
    return Model


@pytest.fixture
def manager_cls(monkeypatch):
    """A stand-in for the service-core constraint manager that records its calls."""

    class Manager:
        built = []
        result = "constraint set"
        fail_with = None

        def __init__(self, *args, **kwargs):
            assert not args and not kwargs
            self.calls = []
            Manager.built.append(self)

        def learn_constraints(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            if Manager.fail_with is not None:
                raise Manager.fail_with
            return Manager.result

    monkeypatch.setattr(coach, "DataConstraintMgr", Manager)
    return Manager


class Constraints:
    def __init__(self, document, truth=True):
        self.document, self.truth = document, truth

    def __bool__(self):
        return self.truth

    def to_json(self):
        return self.document


# ------------------------------------------------------------------ module shape


def test_module_bindings_and_class_shape():
    names = [n for n in vars(coach) if n in ("logging", "warnings", "DataConstraintMgr", "DataConstraintSet",
                                             "DriftDetectionModel", "DriftTrainer")]
    assert names == ["logging", "warnings", "DataConstraintMgr", "DataConstraintSet", "DriftDetectionModel",
                     "DriftTrainer"]
    assert type(DriftTrainer) is type and DriftTrainer.__bases__ == (object,)
    own = [n for n in vars(DriftTrainer) if not n.startswith("__") or n == "__init__"]
    assert own == ["__init__", "_validate_drift_input", "generate_shift_gauge", "learn_constraints",
                   "create_archive", "create_model_tar"]
    assert isinstance(vars(DriftTrainer)["create_model_tar"], staticmethod)
    assert DriftTrainer.__doc__


def test_signatures_and_shared_default_list():
    sig = inspect.signature(DriftTrainer.generate_shift_gauge)
    assert [(p.name, p.default) for p in list(sig.parameters.values())[2:]] == [
        ("optimise", True), ("callback", None), ("progress_bar", True), ("batch_size", 5000),
        ("check_for_ddm_quality", True), ("ddm_quality_check_threshold", 0.3)]
    sig = inspect.signature(DriftTrainer.learn_constraints)
    assert [(p.name, p.default) for p in list(sig.parameters.values())[1:]] == [
        ("progress_bar", True), ("two_column_learner_limit", 200), ("categorical_unique_threshold", 0.8),
        ("debug", False), ("user_overrides", [])]
    assert str(inspect.signature(DriftTrainer.create_model_tar)) == (
        "(shift_gauge, constraints=None, path_prefix='.', file_name='shift_gauge.tar.gz')")


# -------------------------------------------------------------------- validation


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"problem_type": "Binary"}, "Drift detection is not supported for Binary. Supported types for model drift "
         "are: ['binary', 'multiclass']. Supported types for data drift are: ['binary', 'multiclass', "
         "'regression']"),
        ({"problem_type": DROP}, "Drift detection is not supported for None. Supported types for model drift are: "
         "['binary', 'multiclass']. Supported types for data drift are: ['binary', 'multiclass', 'regression']"),
        ({"problem_type": "ranking", "label_column": "nope"}, "Drift detection is not supported for ranking."),
        ({"label_column": "nope"}, "'label_column':nope missing in training data"),
        ({"label_column": DROP}, "'label_column':None missing in training data"),
        ({"feature_columns": DROP}, "'feature_columns should be a non empty list"),
        ({"feature_columns": None}, "'feature_columns should be a non empty list"),
        ({"feature_columns": []}, "'feature_columns should be a non empty list"),
        ({"feature_columns": ("age",)}, "'feature_columns should be a non empty list"),
        ({"feature_columns": np.array(["age"])}, "'feature_columns should be a non empty list"),
        ({"feature_columns": pd.Index(["age"])}, "'feature_columns should be a non empty list"),
        ({"feature_columns": type("L", (list,), {})(["age"])}, "'feature_columns should be a non empty list"),
        ({"feature_columns": ["age", "zip", "zip"]}, "Feature columns missing in training data.Details:['zip']"),
        ({"categorical_columns": ()}, "'categorical_columns' should be a list of values"),
        ({"categorical_columns": "city"}, "'categorical_columns' should be a list of values"),
        ({"categorical_columns": ["label"]},
         "'categorical_columns' should be subset of feature columns.Details:['label']"),
    ],
)
def test_invalid_input_messages(frame, changes, message):
    with pytest.raises(Exception) as info:
        DriftTrainer(frame, make_input(**changes))
    assert type(info.value) is Exception
    assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"label_column": "nope", "feature_columns": None}, "'label_column':nope missing"),
        ({"label_column": "nope", "feature_columns": ["zip"]}, "'label_column':nope missing"),
        ({"feature_columns": ("zip",), "categorical_columns": "city"}, "'feature_columns should"),
        ({"feature_columns": ["zip"], "categorical_columns": "city"}, "Feature columns missing"),
        ({"feature_columns": ["zip"], "categorical_columns": ["label"]}, "Feature columns missing"),
    ],
)
def test_first_failed_rule_wins(frame, changes, message):
    with pytest.raises(Exception) as info:
        DriftTrainer(frame, make_input(**changes))
    assert str(info.value).startswith(message)


def test_missing_features_listed_once_each(frame):
    with pytest.raises(Exception, match=r"^Feature columns missing in training data\.Details:\[") as info:
        DriftTrainer(frame, make_input(feature_columns=["zip", "age", "zip", "state"]))
    listed = eval(str(info.value).split("Details:")[1])
    assert sorted(listed) == ["state", "zip"]


def test_problem_type_is_checked_before_the_frame_is_read():
    with pytest.raises(Exception, match="^Drift detection is not supported for regressio"):
        DriftTrainer(object(), make_input(problem_type="regressio"))
    with pytest.raises(AttributeError):
        DriftTrainer(object(), make_input())


def test_unhashable_feature_name_fails_with_the_interpreters_error(frame):
    with pytest.raises(TypeError, match="unhashable"):
        DriftTrainer(frame, make_input(feature_columns=["age", ["city"]]))


@pytest.mark.parametrize(
    "problem_type, model_drift, has_quality_attr",
    [("binary", True, True), ("multiclass", True, True), ("regression", False, False)],
)
def test_flags_per_problem_type(frame, problem_type, model_drift, has_quality_attr):
    t = DriftTrainer(frame, make_input(problem_type=problem_type, check_for_ddm_quality=False))
    assert t._enable_model_drift is model_drift and t._enable_data_drift is True
    assert hasattr(t, "check_for_ddm_quality") is has_quality_attr
    if has_quality_attr:
        assert t.check_for_ddm_quality is False
        assert DriftTrainer(frame, make_input(problem_type=problem_type)).check_for_ddm_quality is None


def test_attributes_hold_the_callers_objects(frame):
    data = make_input(categorical_columns=DROP, label_column="age", feature_columns=["age", "age", "city"],
                      extra="ignored")
    t = DriftTrainer(frame, data)
    assert list(vars(t)) == ["_enable_model_drift", "_enable_data_drift", "check_for_ddm_quality",
                             "training_data_frame", "label_column", "feature_columns", "categorical_columns",
                             "shift_gauge", "constraints", "ddm_message", "ddm_properties"]
    assert t.training_data_frame is frame and t.feature_columns is data["feature_columns"]
    assert t.categorical_columns is None
    assert (t.shift_gauge, t.constraints, t.ddm_message, t.ddm_properties) == (None, None, None, None)
    empty = []
    assert DriftTrainer(frame, make_input(categorical_columns=empty)).categorical_columns is empty


def test_subclass_validation_takes_the_place_of_the_own_one(frame):
    seen = []

    class Lenient(DriftTrainer):
        def _validate_drift_input(self, training_data_frame, drift_detection_input):
            seen.append((training_data_frame, drift_detection_input))

    t = Lenient(frame, {"label_column": "whatever"})
    assert seen[0][0] is frame and t.label_column == "whatever"
    assert t._enable_model_drift is False and t._enable_data_drift is False


def test_revalidation_clears_no_flag(frame):
    t = DriftTrainer(frame, make_input())
    t._validate_drift_input(frame, make_input(problem_type="regression", label_column="age"))
    assert t._enable_model_drift is True and t.label_column == "label"


# ------------------------------------------------------------ model training


def score(df):
    return np.zeros((len(df), 2)), np.zeros(len(df))


def test_training_hands_the_model_a_copy_and_its_arguments(frame, model_cls):
    t = DriftTrainer(frame, make_input())
    before = frame.copy()
    cb = lambda *a, **k: None  # noqa: E731
    assert t.generate_shift_gauge(score, False, cb, False, 10) is None
    (model,) = model_cls.built
    assert model.args == ("label", t.feature_columns, t.categorical_columns) and model.kwargs == {}
    assert model.args[1] is t.feature_columns
    (args, kwargs), = model.generate_calls
    assert kwargs == {} and args[0] is score and args[2:] == (False, cb, False, 10)
    assert args[1] is not frame and args[1].equals(frame)
    args[1].drop(index=[0], inplace=True)
    assert frame.equals(before) and t.shift_gauge is model


@pytest.mark.parametrize(
    "accuracies, threshold, kept",
    [
        ((0.75, 0.5), 0.25, True),     # gap equal to the threshold
        ((0.75, 0.5), 0.2499, False),
        ((0.5, 0.75), 0.2499, False),  # the gap is absolute
        ((0.8, 0.8), 0, True),
        ((0.8, 0.7999), 0, False),
        ((0.9, 0.5), 0.3, False),
        ((0.9, 0.61), 0.3, True),
    ],
)
def test_quality_check_threshold(frame, model_cls, accuracies, threshold, kept):
    model_cls.accuracies = accuracies
    t = DriftTrainer(frame, make_input(problem_type="multiclass"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t.generate_shift_gauge(score, ddm_quality_check_threshold=threshold)
    if kept:
        assert t.shift_gauge is model_cls.built[0] and t._enable_model_drift is True
        assert (t.ddm_message, t.ddm_properties, caught) == (None, None, [])
        return
    assert t.shift_gauge is None and t._enable_model_drift is False
    assert t.ddm_message == QUALITY_MESSAGE
    assert list(t.ddm_properties.items()) == [
        ("model_drift_enabled", "false"), ("base_model_accuracy", accuracies[0]),
        ("base_predicted_accuracy", accuracies[1]), ("message", QUALITY_MESSAGE)]
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, QUALITY_MESSAGE)]


def test_default_threshold_and_rejected_trainer_stays_rejected(frame, model_cls):
    model_cls.accuracies = (0.95, 0.6)
    t = DriftTrainer(frame, make_input())
    with pytest.warns(UserWarning, match="did not meet quality standards"):
        t.generate_shift_gauge(score)
    properties = t.ddm_properties
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert t.generate_shift_gauge(score) is None
    assert len(model_cls.built) == 1 and t.ddm_properties is properties


def test_failed_check_without_data_drift_keeps_properties(frame, model_cls):
    model_cls.accuracies = (1.0, 0.0)
    t = DriftTrainer(frame, make_input())
    t._enable_data_drift = False
    with pytest.warns(UserWarning):
        t.generate_shift_gauge(score)
    assert t.ddm_message == QUALITY_MESSAGE and t.ddm_properties is None and t.shift_gauge is None


@pytest.mark.parametrize("flag", [False, 0, None])
def test_check_switched_off_keeps_any_model(frame, model_cls, flag):
    model_cls.accuracies = (1.0, 0.0)
    t = DriftTrainer(frame, make_input(check_for_ddm_quality=True))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t.generate_shift_gauge(score, check_for_ddm_quality=flag)
    assert t.shift_gauge is model_cls.built[0] and (t.ddm_message, t.ddm_properties) == (None, None)


def test_input_flag_does_not_switch_the_check_off(frame, model_cls):
    model_cls.accuracies = (1.0, 0.0)
    t = DriftTrainer(frame, make_input(check_for_ddm_quality=False))
    with pytest.warns(UserWarning):
        t.generate_shift_gauge(score)
    assert t.shift_gauge is None


def test_regression_trains_nothing(frame, model_cls):
    t = DriftTrainer(frame, make_input(problem_type="regression", label_column="income",
                                       feature_columns=["age", "city"]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert t.generate_shift_gauge(None) is None
    assert model_cls.built == [] and t.shift_gauge is None


def test_retraining_replaces_the_model(frame, model_cls):
    t = DriftTrainer(frame, make_input())
    t.generate_shift_gauge(score)
    t.generate_shift_gauge(score)
    assert len(model_cls.built) == 2 and t.shift_gauge is model_cls.built[1]
    assert model_cls.built[0].generate_calls[0][0][1] is not model_cls.built[1].generate_calls[0][0][1]


def test_one_class_fails_before_scoring_and_keeps_the_trainer_as_it_was(wide_frame):
    frame = wide_frame.assign(label="yes")
    scored = []
    t = DriftTrainer(frame, make_input())
    with pytest.raises(DriftException) as e:
        t.generate_shift_gauge(lambda df: scored.append(df) or score(df), optimise=False, progress_bar=False)
    assert scored == []
    assert str(e.value) == ("The label column 'label' of the training data holds only one class, 'yes' (rows with "
                            "missing values left out). The drift detection model needs at least two classes.")
    assert t.shift_gauge is None and t._enable_model_drift is True and (t.ddm_message, t.ddm_properties) == (None, None)


def test_failed_training_keeps_the_earlier_model(frame, model_cls):
    t = DriftTrainer(frame, make_input())
    model_cls.fail_with = ValueError("bad scores")
    with pytest.raises(ValueError, match="bad scores"):
        t.generate_shift_gauge(score)
    assert t.shift_gauge is None
    model_cls.fail_with = None
    t.generate_shift_gauge(score)
    trained = t.shift_gauge
    model_cls.fail_with = KeyError("label")
    with pytest.raises(KeyError):
        t.generate_shift_gauge(score)
    assert t.shift_gauge is trained and t._enable_model_drift is True and t.ddm_message is None


# ------------------------------------------------------------ constraint learning


def test_manager_call_shape(frame, manager_cls):
    t = DriftTrainer(frame, make_input(categorical_columns=None))
    overrides = [{"constraint_type": "single"}]
    assert t.learn_constraints(False, 3, 0.5, True, overrides) is None
    (manager,) = manager_cls.built
    (args, kwargs), = manager.calls
    assert args[0] is frame and args[1] is t.feature_columns and args[2:] == (None, False)
    assert list(kwargs.items()) == [("enable_two_col_learner", True), ("categorical_unique_threshold", 0.5),
                                    ("debug", True), ("user_overrides", overrides)]
    assert kwargs["user_overrides"] is overrides and t.constraints == "constraint set"


@pytest.mark.parametrize("count, limit, expected", [(200, None, True), (201, None, False), (1, 0, False),
                                                    (3, 3, True), (3, 2.5, False)])
def test_two_column_flag(manager_cls, count, limit, expected):
    frame = pd.DataFrame({f"c{i}": [0] for i in range(count + 1)})
    features = [f"c{i}" for i in range(1, count + 1)]
    t = DriftTrainer(frame, make_input(label_column="c0", feature_columns=features, categorical_columns=None))
    if limit is None:
        t.learn_constraints()
    else:
        t.learn_constraints(two_column_learner_limit=limit)
    assert manager_cls.built[0].calls[0][1]["enable_two_col_learner"] is expected


def test_default_overrides_are_one_shared_list(frame, manager_cls):
    t = DriftTrainer(frame, make_input())
    t.learn_constraints()
    t.learn_constraints()
    first, second = (m.calls[0][1]["user_overrides"] for m in manager_cls.built)
    assert first is second == [] and len(manager_cls.built) == 2
    assert manager_cls.built[0].calls[0][0][3] is True


def test_learning_without_data_drift_touches_nothing(frame, manager_cls):
    t = DriftTrainer(frame, make_input())
    t._enable_data_drift = False
    assert t.learn_constraints() is None
    assert manager_cls.built == [] and t.constraints is None


def test_manager_error_keeps_earlier_constraints(frame, manager_cls):
    t = DriftTrainer(frame, make_input())
    t.learn_constraints()
    manager_cls.fail_with = RuntimeError("boom")
    with pytest.raises(RuntimeError, match="boom"):
        t.learn_constraints()
    assert t.constraints == "constraint set"


# ------------------------------------------------------------------- archive

NOTHING = "Archive creation cannot proceed as drift detection model or constraints json does not exist"


def test_archive_needs_a_model_or_constraints(frame, model_cls):
    t = DriftTrainer(frame, make_input())
    with pytest.raises(Exception, match=f"^{NOTHING}$") as info:
        t.create_archive()
    assert type(info.value) is Exception
    t.constraints = Constraints({"a": 1}, truth=False)
    t.ddm_properties = {"message": "held"}
    with pytest.raises(Exception, match=f"^{NOTHING}$"):
        t.create_archive()
    assert model_cls.archives == []


def test_archive_call_shape(frame, model_cls):
    t = DriftTrainer(frame, make_input())
    t.generate_shift_gauge(score)
    t.create_archive()
    t.constraints = Constraints({})
    t.ddm_properties = props = {"k": 1}
    t.create_archive("out", "x.tgz")
    t.shift_gauge = None
    t.constraints = Constraints({"constraints": []})
    t.create_archive(file_name="y.tgz")
    (a1, k1), (a2, k2), (a3, k3) = model_cls.archives
    assert k1 == k2 == k3 == {}
    assert a1 == (model_cls.built[0], None, None, ".", "shift_gauge.tar.gz")
    assert a2[0] is model_cls.built[0] and a2[1] == {} and a2[2] is props and a2[3:] == ("out", "x.tgz")
    assert a3 == (None, {"constraints": []}, props, ".", "y.tgz")


def test_deprecated_static_archive(model_cls):
    with pytest.warns(DeprecationWarning, match=re.escape(
            "Call to deprecated method. This method will be removed in the next release.")):
        DriftTrainer.create_model_tar("model")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        DriftTrainer.create_model_tar(None, Constraints({"c": 1}), "p", "f.tgz")
        DriftTrainer.create_model_tar("m", Constraints({"c": 1}, truth=False))
    assert [a for a, _ in model_cls.archives] == [
        ("model", None, None, ".", "shift_gauge.tar.gz"), (None, {"c": 1}, None, "p", "f.tgz"),
        ("m", None, None, ".", "shift_gauge.tar.gz")]


# ------------------------------------------------- archive written by the real writer


@pytest.fixture
def wide_frame():
    rng = np.random.RandomState(3)
    rows = 300
    return pd.DataFrame({"age": rng.normal(40, 6, rows), "city": rng.choice(["a", "b", "c"], rows),
                         "income": rng.uniform(1, 5, rows), "label": rng.choice(["yes", "no"], rows)})


def read_archive(path):
    with tarfile.open(path, "r:gz") as archive:
        return {m.name: archive.extractfile(m).read() for m in archive.getmembers()}


def test_archive_content_with_model_and_constraints(wide_frame, tmp_path):
    t = DriftTrainer(wide_frame, make_input())
    t.shift_gauge = {"stands in for": "a trained model"}
    t.learn_constraints(progress_bar=False)
    assert t.constraints and {c.name.value for c in t.constraints} >= {"value_spread_rule", "group_spread_rule"}
    t.create_archive(str(tmp_path / "nested" / "dir"), "drift.tar.gz")
    members = read_archive(tmp_path / "nested" / "dir" / "drift.tar.gz")
    assert list(members) == ["shift_gauge.pkl", "ddm_properties.json", "data_drift_constraints.json"]
    assert pickle.loads(members["shift_gauge.pkl"]) == t.shift_gauge
    assert json.loads(members["ddm_properties.json"]) == {"drift_model_version": f"scikit-learn-{sklearn.__version__}"}
    assert json.loads(members["data_drift_constraints.json"]) == json.loads(json.dumps(t.constraints.to_json()))
    assert t.ddm_properties is None


def test_archive_content_after_a_rejected_model(wide_frame, tmp_path):
    t = DriftTrainer(wide_frame, make_input())
    t.learn_constraints(progress_bar=False)
    t.ddm_message = QUALITY_MESSAGE
    t.ddm_properties = {"model_drift_enabled": "false", "base_model_accuracy": 0.9,
                        "base_predicted_accuracy": 0.4, "message": QUALITY_MESSAGE}
    for _ in range(2):
        t.create_archive(str(tmp_path), "drift.tar.gz")
        members = read_archive(tmp_path / "drift.tar.gz")
        assert list(members) == ["ddm_properties.json", "data_drift_constraints.json"]
        assert list(json.loads(members["ddm_properties.json"])) == list(t.ddm_properties) == [
            "model_drift_enabled", "base_model_accuracy", "base_predicted_accuracy", "message",
            "drift_model_version"]
    restored = DataConstraintSet.from_json(json.loads(members["data_drift_constraints.json"]))
    assert [c.id for c in restored] == [c.id for c in t.constraints]


def test_end_to_end_with_the_real_drift_detection_model(wide_frame, tmp_path):
    from sklearn.linear_model import LogisticRegression

    from service.core.entity.shift_gauge import DriftDetectionModel

    frame = wide_frame.copy()
    frame.loc[::17, "age"] = np.nan
    frame["label"] = np.where(frame["income"] + np.random.RandomState(0).normal(0, 1, len(frame)) > 3, "yes", "no")
    before = frame.copy()
    client = LogisticRegression().fit(frame[["income"]], frame["label"])

    def client_score(df):
        return client.predict_proba(df[["income"]]), client.predict(df[["income"]])

    t = DriftTrainer(frame, make_input())
    t.generate_shift_gauge(client_score, optimise=False, progress_bar=False, ddm_quality_check_threshold=1)
    model = t.shift_gauge
    assert type(model) is DriftDetectionModel
    assert 0 < model.base_client_accuracy <= 1 and 0 <= model.base_predicted_accuracy <= 1
    pd.testing.assert_frame_equal(t.training_data_frame, before)
    t.create_archive(str(tmp_path))
    restored = pickle.loads(read_archive(tmp_path / "shift_gauge.tar.gz")["shift_gauge.pkl"])
    assert type(restored) is DriftDetectionModel
    assert restored.base_client_accuracy == model.base_client_accuracy


# ------------------------------------------------- pandas' extension dtypes


def drift_frame(labels, column, gaps):
    """Labels as int, bool or text (title case; the client answers in lower case); with gaps, every
    23rd value of `column` is missing (its NumPy column then float64 or object)."""
    rng = np.random.RandomState(4)
    rows = 240
    frame = pd.DataFrame({"income": rng.uniform(1, 5, rows), "age": rng.randint(20, 60, rows),
                          "member": rng.rand(rows) < 0.5, "city": rng.choice(["a", "b", "c"], rows)})
    positive = frame["income"] + 0.5 * (frame["city"] == "a") + rng.normal(0, 0.8, rows) > 3
    frame["label"] = {"int": positive.astype(int), "bool": positive,
                      "text": np.where(positive, "Yes", "No")}[labels]
    if gaps:
        numeric = frame[column].dtype.kind in "iuf"
        frame[column] = frame[column].astype(float if numeric else object)
        frame.loc[::23, column] = np.nan if numeric else None
    return frame


def client(labels, seen):
    classes = {"int": np.array([0, 1]), "bool": np.array([False, True]), "text": np.array(["no", "yes"])}[labels]

    def score(chunk):
        seen.append(chunk.dtypes.to_dict())
        income = chunk["income"].to_numpy(dtype=float, na_value=np.nan)
        in_a = (chunk["city"] == "a").to_numpy(dtype=bool, na_value=False)
        p = np.clip(np.nan_to_num((income - 1) / 4) + 0.2 * in_a, 0.01, 0.99)
        return np.column_stack([1 - p, p]), classes[(p > 0.5).astype(int)]

    return score


def trained_gauge(frame, labels):
    seen = []
    np.random.seed(111)  # class balancing draws from NumPy's global generator
    t = DriftTrainer(frame, make_input(feature_columns=["income", "age", "member", "city"]))
    t.generate_shift_gauge(client(labels, seen), optimise=False, progress_bar=False, check_for_ddm_quality=False)
    return t.shift_gauge, seen


# labels, column, its extension dtype (or a conversion to it), with missing values
@pytest.mark.parametrize("labels, column, dtype, gaps", [
    ("int", "label", "Int64", False),
    ("int", "label", "UInt8", False),
    ("int", "label", "Float64", False),
    ("int", "label", "category", False),
    ("bool", "label", "boolean", False),
    ("text", "label", "string", False),
    ("text", "label", "category", False),
    ("int", "label", "Int64", True),        # as float64 with NaN: those rows left out
    ("bool", "label", "boolean", True),     # as object with None
    ("text", "label", "string", True),
    ("text", "label", "category", True),
    ("int", "age", "Int64", False),
    ("int", "age", "Int64", True),
    ("int", "income", "Float64", True),
    ("int", "member", "boolean", False),
    ("int", "city", "string", True),
    ("int", "city", "category", False),
    ("int", "city", lambda c: c.astype(pd.CategoricalDtype(["b", "a", "c", "unused"])), False),
    ("int", "city", lambda c: c.astype(pd.CategoricalDtype(pd.array(["c", "b", "a"], dtype="string"))), True),
    ("int", "age", "UInt64", False),
    ("int", "age", "Int8", True),
    ("int", "income", "Float32", False),
    ("int", "member", "boolean", True),    # as object with None: those rows left out
])
def test_extension_columns_train_as_their_numpy_columns(labels, column, dtype, gaps):
    frame = drift_frame(labels, column, gaps)
    extension = frame.assign(**{column: dtype(frame[column]) if callable(dtype) else frame[column].astype(dtype)})
    floats = dtype in ("Float64", "Float32")
    numpy = extension.assign(**{column: extension[column].to_numpy(float, na_value=np.nan)}) if floats else frame
    before = extension.copy()

    expected, _ = trained_gauge(numpy, labels)
    got, seen = trained_gauge(extension, labels)
    assert 0.6 < got.base_client_accuracy < 1 and got.base_predicted_accuracy > 0
    assert (got.base_client_accuracy, got.base_predicted_accuracy) == (
        expected.base_client_accuracy, expected.base_predicted_accuracy)
    assert got.training_labels.dtype == expected.training_labels.dtype
    assert got.training_labels.tolist() == expected.training_labels.tolist()
    assert [(type(v), v) for v in got.predicted_labels] == [(type(v), v) for v in expected.predicted_labels]
    assert got.ddm_features == expected.ddm_features
    assert [(k, v.dtype, v.tolist()) for k, v in got.categorical_map.items()] == [
        (k, v.dtype, v.tolist()) for k, v in expected.categorical_map.items()]
    assert pickle.dumps(got.dd_model) == pickle.dumps(expected.dd_model)
    # the client scores the caller's own rows; the caller's frame is left as it was
    if column != "label":
        assert all(dtypes[column] == extension[column].dtype for dtypes in seen)
    pd.testing.assert_frame_equal(extension, before)

    new_rows = extension.assign(proba=list(client(labels, [])(extension)[0]))
    scored = got._predict(new_rows, "proba")
    want = expected._predict(numpy.assign(proba=new_rows["proba"]), "proba")
    pd.testing.assert_frame_equal(scored[["prediction", "prediction_confidence"]],
                                  want[["prediction", "prediction_confidence"]])
