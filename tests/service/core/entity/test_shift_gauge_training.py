"""Drift detection model: random search, training, prediction and the drift archive."""
import inspect
import json
import os
import pickle
import subprocess
import sys
import tarfile
import textwrap
import time

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.base import clone
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import ParameterSampler, RandomizedSearchCV, train_test_split

import service.core.entity.shift_gauge as sg
from service.core.entity.shift_gauge import CustomRandomSearch, DriftDetectionModel, DriftException

FEATURES = ["a", "b", "color"]


def make_frame(n=240, seed=0):
    rng = np.random.RandomState(seed)
    a, b = rng.rand(n), rng.rand(n)
    color = rng.choice(["red", "blue", "green"], size=n)
    label = np.where(a + 0.3 * (color == "red") > 0.6, "Yes", "No")
    return pd.DataFrame({"a": a, "b": b, "color": color, "y": label, "note": "x"})


class Client:
    """Says yes when `a` is above one half, in lower case; records what it sees."""

    def __init__(self):
        self.chunks = []

    def __call__(self, chunk):
        self.chunks.append(chunk.copy())
        p = np.clip(chunk["a"].to_numpy() * 1.4 - 0.2, 0.01, 0.99)
        return np.column_stack([1 - p, p]), np.where(p > 0.5, "yes", "no")


def client_probabilities(df):
    p = np.clip(df["a"].to_numpy() * 1.4 - 0.2, 0.01, 0.99)
    return list(np.column_stack([1 - p, p]))


@pytest.fixture(scope="module")
def trained():
    df = make_frame()
    client = Client()
    m = DriftDetectionModel("y", FEATURES, ["color"])
    m.generate(client, df, optimise=False, progress_bar=False, batch_size=50)
    return m, df, client


# ------------------------------------------------------------------ random search


def tiny_search(**kw):
    space = {"C": [0.01, 0.1, 1.0, 10.0], "fit_intercept": [True, False]}
    return CustomRandomSearch(LogisticRegression(), space, n_iter=kw.pop("n_iter", 4), cv=2, random_state=3, **kw)


def xy():
    rng = np.random.RandomState(0)
    X = rng.rand(60, 2)
    return X, (X[:, 0] + 0.2 * rng.rand(60) > 0.6).astype(int)


def test_search_is_a_real_randomized_search():
    assert issubclass(CustomRandomSearch, RandomizedSearchCV) and type(CustomRandomSearch) is type(RandomizedSearchCV)
    assert CustomRandomSearch._required_parameters == ["estimator", "param_distributions"]
    params = list(inspect.signature(CustomRandomSearch.__init__).parameters)
    assert params == ["self", "estimator", "param_distributions", "progress_bar", "callback", "n_iter", "scoring",
                      "n_jobs", "refit", "cv", "verbose", "pre_dispatch", "random_state", "error_score",
                      "return_train_score", "model_stage"]
    s = CustomRandomSearch(LogisticRegression(), {"C": [1.0]})
    got = s.get_params(deep=False)
    assert got["cv"] is None and got["error_score"] == "raise" and got["n_iter"] == 10
    assert got["progress_bar"] is True and got["callback"] is None and got["model_stage"] is None
    assert len(got) == 15
    cb = lambda *a, **k: None  # noqa: E731
    s2 = tiny_search(callback=cb, model_stage="STAGE", progress_bar=False)
    c = clone(s2)
    assert type(c) is CustomRandomSearch and c.get_params(deep=False).keys() == s2.get_params(deep=False).keys()
    assert c.callback is cb and c.model_stage == "STAGE" and c.progress_bar is False
    assert repr(s2).startswith("CustomRandomSearch(")


def test_callback_ends_the_search_after_the_candidate_it_stops_on(capsys):
    reports = []

    def callback(stage, **kw):
        reports.append((stage, kw, time.time() * 1000))
        return len(reports) == 2

    s = tiny_search(callback=callback, model_stage="CREATE_OPTIMIZED_DRIFT_MODEL", progress_bar=False)
    X, y = xy()
    s.fit(X, y)
    drawn = list(ParameterSampler(s.param_distributions, 4, random_state=3))
    assert s.cv_results_["params"] == drawn[:2]
    assert [r[1]["progress_step"] for r in reports] == [1, 2]
    assert {r[1]["progress_total_count"] for r in reports} == {4}
    assert all(r[0] == "CREATE_OPTIMIZED_DRIFT_MODEL" for r in reports)
    for stage, kw, now in reports:
        assert isinstance(kw["start_time"], float) and 0 <= now - kw["start_time"] < 60_000
    assert s.best_params_ in drawn[:2] and hasattr(s, "best_estimator_")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("callback", [None, 0, lambda stage, **kw: None])
def test_without_a_stop_every_candidate_runs(callback, capsys):
    s = tiny_search(callback=callback, n_iter=3)
    s.fit(*xy())
    assert len(s.cv_results_["params"]) == 3
    out = capsys.readouterr().out
    assert "Optimising Drift Detection Model..." in out and "3/3" in out and "models" in out


def test_callback_error_ends_the_fit():
    seen = []

    def callback(stage, **kw):
        seen.append(kw["progress_step"])
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        tiny_search(callback=callback, progress_bar=False).fit(*xy())
    assert seen == [1]


def test_failing_candidate_ends_the_search_unreported():
    seen = []
    s = CustomRandomSearch(LogisticRegression(), {"C": [-1.0]}, n_iter=1, cv=2, progress_bar=False,
                           callback=lambda stage, **kw: seen.append(kw))
    with pytest.raises(ValueError):
        s.fit(*xy())
    assert seen == []


# ------------------------------------------------------------------ training


def test_generate_fills_the_model(trained):
    m, df, client = trained
    assert list(m.training_labels) == ["No", "Yes"]
    assert list(m.categorical_map) == ["color"] and list(m.categorical_map["color"]) == ["blue", "green", "red"]
    # "no" is placed first; the free column takes the label that "no" does not hold
    assert m.predicted_labels == ["no", "Yes"]
    assert m.ddm_features == FEATURES + ["Probability of Class 'no'", "Probability of Class 'Yes'",
                                         "Probability Difference Between Top Two Classes"]
    assert isinstance(m.dd_model, GradientBoostingClassifier)
    params = m.dd_model.get_params()
    assert (params["learning_rate"], params["n_estimators"], params["n_iter_no_change"], params["max_leaf_nodes"],
            params["min_samples_split"], params["min_samples_leaf"], params["random_state"]) == (
        0.05, 1500, 5, 10, 0.005, 0.0005, 111)
    # The client measure, reproduced: the same split, lower-cased predictions.
    train, test = train_test_split(df, test_size=0.2, stratify=df["y"], random_state=111)
    predicted = np.where(np.clip(test["a"] * 1.4 - 0.2, 0.01, 0.99) > 0.5, "yes", "no")
    assert m.base_client_accuracy == pytest.approx((predicted == test["y"].str.lower()).mean())
    test = test.reset_index(drop=True).assign(proba=client_probabilities(test))
    assert m.base_predicted_accuracy == pytest.approx(m._predict(test, "proba")["prediction"].mean())
    assert 0 <= m.base_predicted_accuracy <= 1


def test_client_sees_raw_values_in_batches(trained):
    m, df, client = trained
    sizes = [len(c) for c in client.chunks]
    assert sizes == [50, 50, 50, 42, 48]  # 192 training rows, then 48 test rows
    assert list(client.chunks[0].columns) == FEATURES and list(client.chunks[0].index) == list(range(50))
    assert list(client.chunks[4].index) == list(range(48))
    assert set(pd.concat(client.chunks)["color"]) == {"red", "blue", "green"}


def test_stages_reported_without_search():
    calls = []
    m = DriftDetectionModel("y", FEATURES, ["color"])
    df = make_frame(100)
    before = df.copy()
    df.index = df.index * 3 + 7
    before.index = df.index
    m.generate(Client(), df, False, lambda *a, **k: calls.append((a, k)) or True, False)
    assert calls == [(("SCORE_SPLIT_TRN_DATA",), {}), (("CREATE_DRIFT_MODEL",), {}), (("SCORE_SPLIT_TEST_DATA",), {})]
    assert df.equals(before)


def test_search_branch_reports_each_candidate(monkeypatch):
    built = {}
    real = sg.CustomRandomSearch

    def spy(*args, **kwargs):
        built.update(args=args, kwargs=kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(sg, "CustomRandomSearch", spy)
    calls = []

    def callback(*a, **k):
        calls.append((a, k))
        return "progress_step" in k  # stop after the first candidate

    m = DriftDetectionModel("y", FEATURES, ["color"])
    m.generate(Client(), make_frame(120), callback=callback, progress_bar=False)
    assert [c[0] for c in calls] == [("SCORE_SPLIT_TRN_DATA",), ("CREATE_OPTIMIZED_DRIFT_MODEL",),
                                     ("SCORE_SPLIT_TEST_DATA",)]
    assert calls[1][1]["progress_step"] == 1 and calls[1][1]["progress_total_count"] == 40
    estimator, space = built["args"]
    assert estimator.get_params()["random_state"] == 111 and estimator.get_params()["verbose"] == 0
    assert list(space) == ["loss", "learning_rate", "min_samples_split", "min_samples_leaf", "max_leaf_nodes",
                           "max_features", "subsample", "n_estimators"]
    assert space["n_estimators"] == range(100, 401, 50) and space["max_leaf_nodes"] == [3, 5, 7, 9, 11]
    assert np.allclose(space["subsample"], [0.3, 0.42, 0.54, 0.66, 0.78, 0.9])
    kw = built["kwargs"]
    assert list(kw) == ["n_iter", "scoring", "n_jobs", "cv", "verbose", "random_state", "return_train_score",
                        "callback", "progress_bar", "model_stage"]
    assert (kw["n_iter"], kw["scoring"], kw["n_jobs"], kw["random_state"], kw["model_stage"]) == (
        40, "f1", -1, 111, "CREATE_OPTIMIZED_DRIFT_MODEL")
    assert (kw["cv"].n_splits, kw["cv"].shuffle, kw["cv"].random_state) == (3, True, 111)
    first = list(ParameterSampler(space, 40, random_state=111))[0]
    assert {k: m.dd_model.get_params()[k] for k in first} == first


class Fake:
    """Stands in for the classifier: records its parameters, predicts 1."""

    seen = []

    def __init__(self, **params):
        self.params = params
        Fake.seen.append(params)

    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.ones(len(X), dtype=int)


@pytest.mark.parametrize("rows, rate", [(999_999, 0.05), (1_000_000, 0.1)])
def test_learning_rate_follows_the_balanced_cell_count(monkeypatch, rows, rate):
    class Sized(DriftDetectionModel):
        def _balance_data(self, train, train_y):
            return pd.DataFrame({"z": np.zeros(rows, dtype=np.int8)}), pd.Series(np.zeros(rows, dtype=np.int8))

    monkeypatch.setattr(sg, "GradientBoostingClassifier", Fake)
    Fake.seen = []
    m = Sized("y", FEATURES, ["color"])
    m.generate(Client(), make_frame(60), optimise=False, progress_bar=False)
    assert Fake.seen == [{"random_state": 111, "learning_rate": rate, "n_estimators": 1500, "verbose": 0,
                          "n_iter_no_change": 5, "min_samples_split": 0.005, "min_samples_leaf": 0.0005,
                          "max_leaf_nodes": 10}]
    assert m.base_predicted_accuracy == 1.0


def untouched(m):
    return (m.training_labels, m.predicted_labels, m.ddm_features, m.dd_model, m.categorical_map,
            m.base_client_accuracy, m.base_predicted_accuracy) == ([], [], [], None, {}, 0, 0)


def test_invalid_score_and_no_complete_rows():
    m = DriftDetectionModel("y", FEATURES)
    with pytest.raises(Exception) as e:
        m.generate(None, make_frame(20))
    assert type(e.value) is Exception
    assert str(e.value) == "The score function is invalid. Please send a valid function in input."
    df = make_frame(20)
    df.loc[::2, "a"] = np.nan
    df.loc[1::2, "color"] = None
    with pytest.raises(DriftException) as e:
        m.generate(Client(), df)
    assert str(e.value) == ("There are no rows left in the training data after dropping missing values. "
                            "Please fix the missing values in the training data.")
    assert untouched(m)


def test_a_batch_size_that_is_no_integer_is_named_before_scoring():
    m, client = DriftDetectionModel("y", FEATURES, ["color"]), Client()
    with pytest.raises(TypeError, match=r"^batch_size must be an integer, got 2\.5 \(float\)$"):
        m.generate(client, make_frame(40), optimise=False, progress_bar=False, batch_size=2.5)
    assert client.chunks == [] and (m.dd_model, m.base_client_accuracy, m.base_predicted_accuracy) == (None, 0, 0)


ONE_CLASS = ("The label column 'y' of the training data holds only one class, {} (rows with missing values left "
             "out). The drift detection model needs at least two classes.")


@pytest.mark.parametrize("labels, named", [
    (["Yes"] * 20, "'Yes'"),
    ([1] * 20, "1"),
    ([True] * 19 + [None], "True"),         # a missing label is no class
    (["No"] + ["Yes"] * 19, "'Yes'"),       # the only "No" row lacks a feature
])
def test_one_class_fails_before_scoring(labels, named):
    df = make_frame(20)
    df["y"] = labels
    df.loc[0, "a"] = np.nan
    client = Client()
    calls = []
    m = DriftDetectionModel("y", FEATURES, ["color"])
    with pytest.raises(DriftException) as e:
        m.generate(client, df, callback=lambda *a, **k: calls.append(a), progress_bar=False)
    assert str(e.value) == ONE_CLASS.format(named)
    assert client.chunks == [] and calls == [] and untouched(m)


@pytest.mark.parametrize("numeric", [False, True])
def test_rows_without_a_label_are_dropped(numeric):
    df = make_frame(150)
    seen = []

    def score(chunk):
        seen.append(len(chunk))
        p = np.clip(chunk["a"].to_numpy() * 1.4 - 0.2, 0.01, 0.99)
        yes = p > 0.5
        return np.column_stack([1 - p, p]), (yes.astype(float) if numeric else np.where(yes, "Yes", "No"))

    if numeric:
        df["y"] = (df["y"] == "Yes").astype(float)
    df.loc[::10, "y"] = np.nan
    df.loc[5, "note"] = None  # other columns missing: the row stays
    m = DriftDetectionModel("y", FEATURES, ["color"])
    m.generate(score, df, optimise=False, progress_bar=False)
    assert list(m.training_labels) == ([0.0, 1.0] if numeric else ["No", "Yes"])
    assert sum(seen) == 150 - 15


def test_client_right_everywhere_is_over_fitted():
    m = DriftDetectionModel("y", FEATURES, ["color"])
    df = make_frame(60)

    def perfect(chunk):
        rows = df.set_index(["a", "b"]).loc[list(zip(chunk["a"], chunk["b"])), "y"].to_numpy() == "Yes"
        return np.column_stack([1 - rows * 0.9 - 0.05, rows * 0.9 + 0.05]), np.where(rows, "Yes", "No")

    with pytest.raises(DriftException, match="over-fitted"):
        m.generate(perfect, df, optimise=False, progress_bar=False)
    assert m.predicted_labels == ["No", "Yes"] and len(m.ddm_features) == 6
    assert m.dd_model is None and m.base_client_accuracy == 0 and m.base_predicted_accuracy == 0


def test_end_to_end_on_a_real_data_set():
    from sklearn.datasets import load_breast_cancer
    from sklearn.tree import DecisionTreeClassifier

    X, target = load_breast_cancer(return_X_y=True, as_frame=True)
    X = X.iloc[:, :6]
    df = X.assign(diagnosis=np.where(target == 1, "benign", "malignant"))
    client = DecisionTreeClassifier(max_depth=2, random_state=0).fit(X.iloc[:300], df["diagnosis"].iloc[:300])
    m = DriftDetectionModel("diagnosis", list(X.columns))
    m.generate(lambda c: (client.predict_proba(c), client.predict(c)), df, optimise=False, progress_bar=False)
    assert 0.8 < m.base_client_accuracy < 1.0
    assert abs(m.base_client_accuracy - m.base_predicted_accuracy) < 0.1
    scored = m._predict(df.assign(proba=list(client.predict_proba(X))), "proba")
    really_right = client.predict(X) == df["diagnosis"].to_numpy()
    assert (scored["prediction"].to_numpy() == really_right).mean() > 0.85


def test_multiclass_integer_labels():
    from sklearn.datasets import load_iris

    X, y = load_iris(return_X_y=True, as_frame=True)
    client = LogisticRegression(max_iter=30).fit(X[["sepal length (cm)"]], y)
    df = X.assign(species=y)

    def score(chunk):
        return client.predict_proba(chunk[["sepal length (cm)"]]), client.predict(chunk[["sepal length (cm)"]])

    m = DriftDetectionModel("species", list(X.columns))
    m.generate(score, df, optimise=False, progress_bar=False)
    assert list(m.training_labels) == [0, 1, 2] and sorted(m.predicted_labels) == [0, 1, 2]
    assert len(m.ddm_features) == 4 + 3 + 1 and 0 < m.base_client_accuracy < 1


# ------------------------------------------------------------------ prediction


def test_predict(trained):
    m, df, _ = trained
    new = df.iloc[:12].copy()
    new.index = range(50, 62)
    new["proba"] = client_probabilities(new)
    new.insert(1, "prediction", "old")
    new.loc[new.index[3], "b"] = np.nan  # a feature: dropped
    new.loc[new.index[4], "note"] = None  # not a feature: kept
    before = new.copy()
    out = m._predict(new, "proba")
    assert list(out.index) == list(range(11))
    assert list(out.columns) == list(new.columns) + m.ddm_features[3:] + ["prediction_confidence"]
    assert list(out["color"]) == list(new.drop(index=53)["color"])
    assert set(out["prediction"]) <= {0, 1} and (out["prediction_confidence"] >= 0.5).all()
    assert new.equals(before)
    assert out.equals(m._predict(new, "proba"))
    unknown = new.assign(color="purple")
    with pytest.raises(ValueError):
        m._predict(unknown, "proba")


FLAG_VALUES = {"bools": (True, False), "texts": ("on", "off"), "ints": (1, 2)}


def flag_score(chunk):
    p = np.clip(1 / (1 + np.exp(-chunk["x"].to_numpy(float))), 0.01, 0.99)
    return np.column_stack([1 - p, p]), (p > 0.5).astype(int)


@pytest.fixture(scope="module")
def flag_gauges():
    """Per kind of values, a model trained on a categorical object column `flag` with some None that
    decides whether the client, who reads only `x`, is right; and its payload, rows with a None left out."""
    out = {}
    for kind, (first, second) in FLAG_VALUES.items():
        rng = np.random.RandomState(0)
        n = 160
        flag = np.where(rng.rand(n) < 0.5, first, second)
        df = pd.DataFrame({"x": rng.normal(0, 1, n), "flag": flag.astype(object)})
        df.loc[::10, "flag"] = None
        df["label"] = ((df["x"] > 0) == (flag == first)).astype(int)
        m = DriftDetectionModel("label", ["x", "flag"], ["flag"])
        m.generate(flag_score, df, optimise=False, progress_bar=False)
        out[kind] = m, df.assign(proba=list(flag_score(df)[0])).dropna().reset_index(drop=True)
    return out


@pytest.mark.parametrize("kind, dtype", [
    ("bools", bool),
    ("bools", "boolean"),
    ("bools", "category"),
    ("texts", "string"),
    ("texts", "category"),
    ("texts", pd.CategoricalDtype(pd.array(["off", "on"], dtype="string"))),
    ("ints", "Int64"),
    ("ints", "UInt8"),
    ("ints", np.int64),
    ("ints", float),
    ("ints", "category"),
])
def test_a_categorical_column_of_any_dtype_predicts_as_its_object_column(flag_gauges, kind, dtype):
    m, payload = flag_gauges[kind]
    want = m._predict(payload, "proba")
    assert want["prediction"].nunique() == 2  # the flag decides
    given = payload.assign(flag=payload["flag"].astype(dtype))
    before = given.copy()
    got = m._predict(given, "proba")
    pd.testing.assert_frame_equal(got[["prediction", "prediction_confidence"]],
                                  want[["prediction", "prediction_confidence"]])
    assert got["flag"].dtype == given["flag"].dtype
    pd.testing.assert_frame_equal(given, before)


@pytest.mark.parametrize("kind, dtype", [("texts", bool), ("bools", "Int64"), ("ints", "string")])
def test_values_not_learnt_are_refused_whatever_the_dtype(flag_gauges, kind, dtype):
    m, payload = flag_gauges[kind]
    other = {bool: [True, False], "Int64": [1, 2], "string": ["1", "2"]}[dtype]
    given = payload.assign(flag=pd.Series(np.resize(other, len(payload))).astype(dtype))
    with pytest.raises(ValueError, match="previously unseen labels"):
        m._predict(given, "proba")


# ------------------------------------------------------------------ archive


def members(path):
    with tarfile.open(path) as t:
        return [(i.name, t.extractfile(i).read()) for i in t.getmembers()]


VERSION = f'{{\n    "drift_model_version": "scikit-learn-{sklearn.__version__}"\n}}'.encode()


@pytest.mark.parametrize("with_model, constraints, names", [
    (False, None, ["ddm_properties.json"]),
    (True, None, ["shift_gauge.pkl", "ddm_properties.json"]),
    (True, {}, ["shift_gauge.pkl", "ddm_properties.json"]),
    (False, [], ["ddm_properties.json"]),
    (True, {"columns": [1, 2]}, ["shift_gauge.pkl", "ddm_properties.json", "data_drift_constraints.json"]),
])
def test_archive_members(tmp_path, with_model, constraints, names):
    target = tmp_path / "a.tar.gz"
    DriftDetectionModel.create_model_tar(DriftDetectionModel("y", ["a"]) if with_model else None, constraints,
                                         None, str(tmp_path), "a.tar.gz")
    got = members(target)
    assert [n for n, _ in got] == names
    assert dict(got)["ddm_properties.json"] == VERSION
    if "data_drift_constraints.json" in names:
        assert got[-1][1] == json.dumps(constraints, indent=4).encode()


def test_archive_headers_are_gnu_with_defaults(tmp_path):
    DriftDetectionModel.create_model_tar(None, {"é": float("nan")}, None, str(tmp_path), "a.tar.gz")
    import gzip

    raw = gzip.decompress((tmp_path / "a.tar.gz").read_bytes())
    assert raw[257:265] == b"ustar  \x00"  # GNU magic
    with tarfile.open(tmp_path / "a.tar.gz") as t:
        for i in t.getmembers():
            assert (i.mtime, i.mode, i.uid, i.gid, i.uname, i.gname, i.type) == (0, 0o644, 0, 0, "", "", tarfile.REGTYPE)
        assert t.extractfile("data_drift_constraints.json").read() == b'{\n    "\\u00e9": NaN\n}'


def test_properties_are_the_callers_dictionary(tmp_path):
    props = {"drift_model_version": "old", "quality": 0.9}
    DriftDetectionModel.create_model_tar(None, None, props, str(tmp_path), "a.tar.gz")
    assert list(props) == ["drift_model_version", "quality"]
    assert props["drift_model_version"] == f"scikit-learn-{sklearn.__version__}"
    assert dict(members(tmp_path / "a.tar.gz"))["ddm_properties.json"] == json.dumps(props, indent=4).encode()
    empty = {}
    DriftDetectionModel.create_model_tar(None, None, empty, str(tmp_path), "a.tar.gz")
    assert list(empty) == ["drift_model_version"]


def test_archive_lands_inside_the_created_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    DriftDetectionModel.create_model_tar(None, path_prefix="out/deep", file_name="m.tar.gz")
    assert os.listdir("out/deep") == ["m.tar.gz"] and not os.path.exists("m.tar.gz")
    DriftDetectionModel.create_model_tar(None)
    assert os.path.exists("shift_gauge.tar.gz")


class Unpicklable:
    def __reduce__(self):
        raise pickle.PicklingError("no")


@pytest.mark.parametrize("args, error", [
    ((Unpicklable(), None, None), Exception),
    ((None, {"bad": {1, 2}}, None), TypeError),
    ((None, None, ["not", "a", "dict"]), TypeError),
])
def test_failed_write_keeps_the_earlier_archive(tmp_path, args, error):
    DriftDetectionModel.create_model_tar(None, {"first": 1}, None, str(tmp_path), "a.tar.gz")
    first = (tmp_path / "a.tar.gz").read_bytes()
    with pytest.raises(error) as e:
        DriftDetectionModel.create_model_tar(*args, str(tmp_path), "a.tar.gz")
    if error is Exception:
        assert type(e.value) is Exception
        assert str(e.value) == "There was a problem creating tar file for drift detection model."
        assert isinstance(e.value.__context__, pickle.PicklingError) and e.value.__cause__ is None
    assert (tmp_path / "a.tar.gz").read_bytes() == first
    assert os.listdir(tmp_path) == ["a.tar.gz"]


def test_file_system_errors_are_reported_as_archive_errors(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    message = "There was a problem creating tar file for drift detection model."
    with pytest.raises(Exception, match=message) as e:
        DriftDetectionModel.create_model_tar(None, None, None, str(blocker), "a.tar.gz")
    assert isinstance(e.value.__context__, OSError)
    with pytest.raises(Exception, match=message):
        DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path / "new"), "missing/a.tar.gz")
    assert os.listdir(tmp_path / "new") == []


def test_archived_model_predicts_the_same_in_a_fresh_process(trained, tmp_path):
    m, df, _ = trained
    new = df.iloc[:30].assign(proba=client_probabilities(df.iloc[:30]))
    new.to_pickle(tmp_path / "new.pkl")
    expected = m._predict(new, "proba")
    DriftDetectionModel.create_model_tar(m, None, {"k": 1}, str(tmp_path), "m.tar.gz")
    code = f"""
        import pickle, tarfile, pandas as pd
        with tarfile.open({str(tmp_path / "m.tar.gz")!r}) as t:
            model = pickle.loads(t.extractfile("shift_gauge.pkl").read())
        out = model._predict(pd.read_pickle({str(tmp_path / "new.pkl")!r}), "proba")
        out.to_pickle({str(tmp_path / "out.pkl")!r})
        print(type(model).__module__, vars(model).keys() == {set(vars(m))!r})
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["service.core.entity.shift_gauge", "True"]
    assert pd.read_pickle(tmp_path / "out.pkl").equals(expected)


def test_attribute_states_after_later_failures(monkeypatch):
    df = make_frame(60)
    df.loc[0, "y"] = "Maybe"  # a class of one row cannot be stratified
    m = DriftDetectionModel("y", FEATURES, ["color"])
    with pytest.raises(ValueError):
        m.generate(Client(), df, optimise=False, progress_bar=False)
    assert list(m.training_labels) == ["Maybe", "No", "Yes"] and list(m.categorical_map) == ["color"]
    assert m.predicted_labels == [] and m.dd_model is None

    class Broken(Fake):
        def fit(self, X, y):
            raise RuntimeError("fit failed")

    monkeypatch.setattr(sg, "GradientBoostingClassifier", Broken)
    m = DriftDetectionModel("y", FEATURES, ["color"])
    with pytest.raises(RuntimeError, match="fit failed"):
        m.generate(Client(), make_frame(60), optimise=False, progress_bar=False)
    assert isinstance(m.dd_model, Broken) and m.base_client_accuracy == 0 and len(m.ddm_features) == 6


def test_rewrite_goes_through_a_link_and_keeps_the_file_mode(tmp_path):
    real = tmp_path / "v1.tar.gz"
    real.write_bytes(b"old")
    real.chmod(0o600)
    (tmp_path / "latest.tar.gz").symlink_to(real.name)
    DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path), "latest.tar.gz")
    assert (tmp_path / "latest.tar.gz").is_symlink()
    assert [n for n, _ in members(real)] == ["ddm_properties.json"]
    assert real.stat().st_mode & 0o777 == 0o600
    assert sorted(os.listdir(tmp_path)) == ["latest.tar.gz", "v1.tar.gz"]
