"""Drift detection model: module load, client scoring, label placement, class balancing."""
import enum
import json
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import sklearn

import service.core.entity.shift_gauge as sg
from service.core.entity.shift_gauge import DriftDetectionModel, DriftException, DriftModelStage

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"


def run_fresh(code):
    """Runs `code` in a new interpreter of this environment; returns its stdout."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def model(labels=("No", "Yes"), features=("a", "b")):
    m = DriftDetectionModel("y", list(features))
    m.training_labels = np.array(labels, dtype=object if isinstance(labels[0], str) else None)
    return m


def frame(n, index=None):
    return pd.DataFrame({"a": np.arange(n), "b": np.arange(n) * 2.0}, index=index)


# ------------------------------------------------------------------ module


def test_module_defines_its_names_in_order():
    names = [n for n in vars(sg) if not n.startswith("__")]
    assert names[-4:] == ["DriftDetectionModel", "CustomRandomSearch", "DriftModelStage", "DriftException"]
    for lib in ("io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid", "Enum", "np", "pd", "sklearn",
                "warnings", "GradientBoostingClassifier", "accuracy_score", "ParameterSampler",
                "RandomizedSearchCV", "StratifiedKFold", "train_test_split", "LabelEncoder", "tqdm"):
        assert lib in names
    assert type(DriftDetectionModel) is type and DriftDetectionModel.__bases__ == (object,)
    assert DriftDetectionModel.RANDOM_STATE == 111
    assert issubclass(sg.CustomRandomSearch, sg.RandomizedSearchCV)


def test_stage_enumeration_and_exception():
    assert issubclass(DriftModelStage, enum.Enum)
    assert DriftModelStage.__doc__ == "Enumerated type for different stages involved in drift model creation."
    assert [(s.name, s.value) for s in DriftModelStage] == [(n, n) for n in (
        "READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
        "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
        "DRIFT_MODEL_TRAINING_FAILED", "POORLY_TRAINED_DRIFT_MODEL")]
    assert DriftException.__bases__ == (Exception,) and DriftException.__doc__ is None
    assert DriftException.__module__ == "service.core.entity.shift_gauge"


def test_load_seeds_numpy_once_and_ignores_deprecation_warnings_before_sklearn_submodules():
    out = run_fresh("""
        import importlib, sys, warnings
        seen = {}
        class Spy:
            def find_spec(self, name, path=None, target=None):
                if name in ("sklearn.ensemble", "tqdm") and name not in seen:
                    seen[name] = any(f[0] == "ignore" and f[2] is DeprecationWarning for f in warnings.filters)
                return None
        sys.meta_path.insert(0, Spy())
        import numpy as np
        import service.core.entity.shift_gauge as sg
        first = np.random.random()
        importlib.import_module("service.core.entity.shift_gauge")
        second = np.random.random()
        np.random.seed(111)
        expected = [np.random.random(), np.random.random()]
        warnings.warn("old", DeprecationWarning)
        with warnings.catch_warnings(record=True) as caught:
            warnings.warn("old", DeprecationWarning)
        print(seen, [first, second] == expected, len(caught))
    """)
    assert out.split() == ["{'sklearn.ensemble':", "True,", "'tqdm':", "True}", "True", "0"]


@pytest.mark.parametrize("version, ok", [
    ("0.24.2", True), ("1.0.2", True), ("1.1.0", False), ("0.23.2", False), ("0.24", False), ("1.0", False),
])
def test_scikit_learn_version_gate(monkeypatch, version, ok):
    monkeypatch.setattr(sklearn, "__version__", version)
    if ok:
        assert DriftDetectionModel("y", ["a"]).dd_model is None
    else:
        with pytest.raises(DriftException) as e:
            DriftDetectionModel("y", ["a"])
        assert str(e.value) == f"Unsupported version {version} of scikit-learn. Use a minor version of 1.0.x."


def test_new_model_attributes():
    features = ["a", "b"]
    a = DriftDetectionModel("y", features)
    b = DriftDetectionModel(label_column="y", feature_columns=["a"])
    c = DriftDetectionModel("y", ["a"], None)
    assert list(vars(a)) == ["label_column", "feature_columns", "categorical_columns", "categorical_map",
                             "training_labels", "predicted_labels", "ddm_features", "dd_model",
                             "base_client_accuracy", "base_predicted_accuracy"]
    assert a.feature_columns is features
    features.append("c")
    assert a.feature_columns == ["a", "b", "c"]
    assert a.categorical_columns is b.categorical_columns == []
    assert c.categorical_columns == [] and c.categorical_columns is not a.categorical_columns
    assert a.categorical_map == {} and a.training_labels == a.predicted_labels == a.ddm_features == []
    assert a.training_labels is not a.predicted_labels
    assert a.dd_model is None
    assert type(a.base_client_accuracy) is int and a.base_client_accuracy == a.base_predicted_accuracy == 0


# ------------------------------------------------------------------ scoring


class Client:
    """A scoring function that records the chunks it receives."""

    def __init__(self, k=2, labels=("No", "Yes"), fail_on=None):
        self.k, self.labels, self.fail_on, self.calls = k, labels, fail_on, []

    def __call__(self, chunk):
        self.calls.append(list(chunk.index))
        if self.fail_on == len(self.calls):
            return [[0.5] * self.k], None
        n = len(chunk)
        p = np.full((n, self.k), 1.0 / self.k)
        p[:, -1] += 0.01
        p[:, 0] -= 0.01
        return p, np.array([self.labels[i % len(self.labels)] for i in range(n)], dtype=object)


def test_chunks_follow_the_batch_size_and_keep_the_frame_labels(capsys):
    m, client = model(), Client()
    df = frame(12, index=range(100, 112))
    probabilities, predictions = m._split_and_score(client, df, 5, True)
    assert client.calls == [list(range(100, 105)), list(range(105, 110)), [110, 111]]
    assert probabilities.shape == (12, 2) and probabilities.dtype == np.float64
    assert list(predictions) == ["No", "Yes", "No", "Yes", "No"] * 2 + ["No", "Yes"]
    out = capsys.readouterr()
    assert "Scoring training dataframe..." in out.out and "12/12" in out.out and "rows" in out.out
    assert out.err == ""


def test_hidden_bar_and_one_call_for_a_small_frame(capsys):
    m, client = model(), Client()
    m._split_and_score(client, frame(3), 5000, False)
    assert client.calls == [[0, 1, 2]]
    assert capsys.readouterr().out == ""


def test_empty_frame_is_never_scored(capsys):
    client = Client()
    assert model()._split_and_score(client, frame(0), 5, True) == (None, None)
    assert client.calls == [] and "Scoring training dataframe...: 0rows" in capsys.readouterr().out


@pytest.mark.parametrize("batch_size", [0, -3])
def test_batch_size_below_one_is_refused_before_scoring(batch_size):
    client = Client()
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        model()._split_and_score(client, frame(4), batch_size, False)
    assert client.calls == []


@pytest.mark.parametrize("batch_size, shown", [(2.5, "2.5 (float)"), ("5", "'5' (str)"), (None, "None (NoneType)")])
def test_batch_size_that_is_no_integer_is_named_before_scoring(batch_size, shown):
    client = Client()
    with pytest.raises(TypeError, match=re.escape(f"batch_size must be an integer, got {shown}")):
        model()._split_and_score(client, frame(4), batch_size, False)
    assert client.calls == []
    model()._split_and_score(client, frame(4), np.int64(3), False)  # NumPy integers are integers
    assert client.calls == [[0, 1, 2], [3]]


def test_batch_size_beyond_the_native_range():
    client = Client()
    model()._split_and_score(client, frame(4), 10**20, False)
    assert client.calls == [[0, 1, 2, 3]]
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        model()._split_and_score(client, frame(4), -10**20, False)
    assert len(client.calls) == 1


def test_failure_in_a_later_chunk_stops_scoring():
    client = Client(fail_on=2)
    with pytest.raises(Exception, match="not of type numpy.ndarray"):
        model()._split_and_score(client, frame(12), 5, False)
    assert len(client.calls) == 2


P3 = np.tile([0.2, 0.3, 0.5], (5, 1))
I3 = np.array([0, 1, 2, 0, 1])
BAD_OUTPUTS = [
    ("nested list", P3.tolist(), I3, Exception,
     "The probabilities output of score function is not of type numpy.ndarray."),
    ("flat probabilities", np.full(5, 0.5), I3, Exception,
     "The shape of probabilities output of score function is (5,) but should be (5, 3)"),
    ("text probabilities", np.full((5, 3), "x"), I3, Exception,
     "The probabilities output of score function is of type `str32` which can not be cast to float."),
    ("above one", np.where(np.eye(5, 3) > 0, 1.5, 0.1), I3, Exception,
     "The probabilities output of score function does not lie between 0 and 1."),
    ("below zero", np.full((5, 3), -0.1), I3, Exception,
     "The probabilities output of score function does not lie between 0 and 1."),
    ("NaN", np.where(np.eye(5, 3) > 0, np.nan, 0.2), I3, Exception,
     "The probabilities output of score function does not lie between 0 and 1."),
    ("list predictions", P3, I3.tolist(), Exception,
     "The predictions output of score function is not of type numpy.ndarray."),
    ("column predictions", P3, I3.reshape(5, 1), Exception,
     "The shape of predictions output of score function is (5, 1) but should be (5,)"),
    ("text predictions", P3, np.array(["a", "b", "c", "a", "b"]), Exception,
     "The predictions output of score function is of type 'str32' and can not be cast to training labels' type "
     "'int64'."),
    ("unknown class", P3, np.array([0, 1, 2, 3, 3]), DriftException,
     "The model predictions [0 1 2 3] are different from class names [0, 1, 2] in the training data"),
    ("both wrong", P3.tolist(), I3.tolist(), Exception,
     "The probabilities output of score function is not of type numpy.ndarray."),
]


@pytest.mark.parametrize("what, probabilities, predictions, error, message", BAD_OUTPUTS,
                         ids=[b[0] for b in BAD_OUTPUTS])
def test_bad_scoring_outputs(what, probabilities, predictions, error, message):
    m = model(labels=[0, 1, 2])
    with pytest.raises(error) as e:
        m._split_and_score(lambda chunk: (probabilities, predictions), frame(5), 5, False)
    assert type(e.value) is error and str(e.value) == message
    if "type `" in message or "can not be cast" in message:
        assert isinstance(e.value.__context__, ValueError) and e.value.__cause__ is None


@pytest.mark.parametrize("result, error, message", [
    ((P3, I3, I3), ValueError, "too many values to unpack (expected 2)"),
    ((P3,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_scoring_result_must_unpack_into_two(result, error, message):
    with pytest.raises(error, match=re.escape(message)):
        model(labels=[0, 1, 2])._split_and_score(lambda chunk: result, frame(5), 5, False)


def test_accepted_outputs_are_cast():
    m = model(labels=[0, 1])
    p, y = m._split_and_score(lambda c: [np.array([[0, 1], [1, 0]]), np.array([0.7, 1.2])], frame(2), 5, False)
    assert p.dtype == np.float64 and p.tolist() == [[0.0, 1.0], [1.0, 0.0]]
    assert y.dtype == np.int64 and y.tolist() == [0, 1]
    text = model()
    _, y = text._split_and_score(lambda c: (np.full((2, 2), 0.5), np.array(["yes", "NO"])), frame(2), 5, False)
    assert y.tolist() == ["yes", "NO"]
    with pytest.raises(DriftException):
        text._split_and_score(lambda c: (np.full((2, 2), 0.5), np.array(["yes", "maybe"])), frame(2), 5, False)


def test_native_collection_matches_the_validators_chunk_by_chunk():
    """Overridden validators take the plain path; both give the same arrays."""

    class Plain(DriftDetectionModel):
        def _validate_score_probabilities(self, probabilities, expected_rows):
            return super()._validate_score_probabilities(probabilities, expected_rows)

    rng = np.random.RandomState(0)
    raw = rng.dirichlet(np.ones(4), size=23)
    labels = np.array(["a", "bb", "c", "dddd"], dtype=object)
    preds = labels[raw.argmax(axis=1)]
    outputs = {
        "float64": lambda c: (raw[c.index[0]:c.index[-1] + 1], preds[c.index[0]:c.index[-1] + 1]),
        "fortran float32": lambda c: (np.asfortranarray(raw[c.index[0]:c.index[-1] + 1].astype(np.float32)),
                                      preds[c.index[0]:c.index[-1] + 1].astype(str)),
        "strided": lambda c: (np.repeat(raw[c.index[0]:c.index[-1] + 1], 2, axis=1)[:, ::2],
                              preds[c.index[0]:c.index[-1] + 1]),
    }
    for name, score in outputs.items():
        fast, plain = DriftDetectionModel("y", ["a", "b"]), Plain("y", ["a", "b"])
        fast.training_labels = plain.training_labels = labels
        p1, y1 = fast._split_and_score(score, frame(23), 5, False)
        p2, y2 = plain._split_and_score(score, frame(23), 5, False)
        assert p1.dtype == p2.dtype == np.float64 and np.array_equal(p1, p2), name
        assert y1.dtype == y2.dtype and y1.tolist() == y2.tolist(), name


def test_validators_return_new_float_arrays():
    m = model(labels=[0, 1])
    p = np.array([[0.25, 0.75]])
    out = m._validate_score_probabilities(p, 1)
    assert out is not p and out.tolist() == p.tolist() and out.dtype == np.float64
    assert m._validate_score_predictions(np.array([True]), 1).tolist() == [1]
    empty = DriftDetectionModel("y", ["a"])
    assert empty._validate_score_predictions(np.array([5, 6]), 2).dtype == np.float64


# ------------------------------------------------------------------ label placement


def placed(labels, rows, predictions):
    m = model(labels=labels)
    return m._get_predicted_labels(np.array(rows, dtype=float), np.array(predictions, dtype=object))


@pytest.mark.parametrize("labels, rows, predictions, expected", [
    # first untied row decides both columns; the NaN row after it is never read
    (["A", "B"], [[0.3, 0.7], [np.nan, 0.1]], ["B", "A"], ["A", "B"]),
    (["A", "B"], [[0.5, 0.5], [0.8, 0.2]], ["B", "B"], ["B", "A"]),
    (["A", "B", "C"], [[0.6, 0.3, 0.1], [0.1, 0.2, 0.7]], ["B", "A"], ["B", "C", "A"]),
    # eviction: B takes column 0 from A, A comes back in column 1
    (["A", "B", "C"], [[0.6, 0.3, 0.1], [0.7, 0.2, 0.1], [0.1, 0.8, 0.1]], ["A", "B", "A"], ["B", "A", "C"]),
    # a prediction already listed elsewhere changes nothing
    (["A", "B", "C"], [[0.6, 0.3, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]], ["A", "A", "B"], ["A", "C", "B"]),
    # a prediction that differs only in case holds its label: the free column takes the other one
    (["A", "B"], [[0.9, 0.1]], ["b"], ["b", "A"]),
    # a label placed under another case is placed: A never takes a second column and C is not lost
    (["A", "B", "C"], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]], ["a", "A", "b"], ["a", "C", "b"]),
    # two labels left: the first in training-label order
    (["A", "B", "C"], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]], ["x", "y"], ["x", "y", "A"]),
    ([0, 1, 2], [[0.1, 0.2, 0.7], [0.1, 0.7, 0.2]], [2, 1], [0, 1, 2]),
    (["A"], [[1.0], [1.0]], ["A", "A"], ["A"]),
])
def test_label_placement(labels, rows, predictions, expected):
    assert placed(labels, rows, predictions) == expected


def test_unplaced_columns_get_missing_labels():
    everything_tied = placed(["A", "B", "C"], [[0.4, 0.4, 0.2]] * 3, ["A"] * 3)
    assert all(re.fullmatch("Missing Label " + UUID4, x) for x in everything_tied)
    assert len(set(everything_tied)) == 3
    one_placed = placed(["A", "B", "C"], [[0.2, 0.7, 0.1]] * 4, ["C"] * 4)
    assert one_placed[1] == "C" and all(re.fullmatch("Missing Label " + UUID4, one_placed[i]) for i in (0, 2))
    m = model(labels=["A", "B", "C"])
    m.predicted_labels = everything_tied
    assert list(m._get_probability_dataframe(np.full((1, 3), 0.3)).columns)[0] == f"Probability of Class '{everything_tied[0]}'"


def test_placement_reads_every_row_when_slots_never_narrow_to_one():
    rows = np.tile([0.1, 0.9, 0.0], (2000, 1))
    preds = np.array(["B"] * 2000, dtype=object)
    rows[-1] = [0.1, 0.1, 0.8]
    preds[-1] = "C"
    assert model(labels=["A", "B", "C"])._get_predicted_labels(rows, preds) == ["A", "B", "C"]


@pytest.mark.parametrize("wrap", [np.array, pd.Series], ids=["array", "series"])
def test_placement_hands_pandas_a_private_copy_of_an_object_column(monkeypatch, wrap):
    # pandas hashes texts with the GIL released: it must never read the caller's cells
    received, factorize = [], pd.factorize

    def spy(values, *args, **kwargs):
        received.append(values)
        return factorize(values, *args, **kwargs)

    monkeypatch.setattr(pd, "factorize", spy)
    predictions = wrap(np.array(["B", "A", "b"], dtype=object))
    before = predictions.copy()
    rows = np.array([[0.3, 0.7], [0.8, 0.2], [0.1, 0.9]])
    assert model(labels=["A", "B"])._get_predicted_labels(rows, predictions) == ["A", "B"]
    [seen] = received
    assert type(seen) is type(predictions) and seen is not predictions
    assert not np.shares_memory(np.asarray(seen), np.asarray(predictions))
    assert list(seen) == list(before) and list(predictions) == list(before)


@pytest.mark.parametrize("index", [[1, 0], [5, 6], ["b", "a"]])
def test_placement_reads_a_series_of_predictions_by_position(index):
    rows = np.array([[0.8, 0.2], [0.1, 0.9]])
    predictions = pd.Series(np.array(["A", "B"], dtype=object), index=index)
    assert model(labels=["A", "B"])._get_predicted_labels(rows, predictions) == ["A", "B"]


def test_probability_frame():
    m = model(labels=[1, 2.0, "x"])
    m.predicted_labels = [1, 1.0, "x"]
    p = np.array([[0.2, 0.4, 0.4], [0.0, 0.1, 0.9], [0.3, np.nan, 0.1]])
    f = m._get_probability_dataframe(p)
    assert list(f.columns) == ["Probability of Class '1'", "Probability of Class '1.0'", "Probability of Class 'x'",
                               "Probability Difference Between Top Two Classes"]
    assert list(f.index) == [0, 1, 2]
    gap = f["Probability Difference Between Top Two Classes"]
    assert gap[0] == 0.0 and gap[1] == pytest.approx(0.8) and np.isnan(gap[2])
    assert np.array_equal(f.iloc[:, :3].to_numpy(), p, equal_nan=True)
    plain = np.sort(p, axis=-1)
    assert np.array_equal(gap.to_numpy(), (plain[:, -1] - plain[:, -2]), equal_nan=True)
    as_int = m._get_probability_dataframe(np.array([[0, 1, 0]]))
    assert as_int.iloc[0, -1] == 1 and as_int.dtypes.iloc[-1] == np.int64
    with pytest.raises(ValueError):
        m._get_probability_dataframe(np.full((2, 2), 0.5))


def test_probability_frame_of_one_class_fails():
    m = model(labels=["A"])
    m.predicted_labels = ["A"]
    with pytest.raises(ValueError):
        m._get_probability_dataframe(np.ones((3, 1)))


# ------------------------------------------------------------------ class balancing


def balance_input(correct, incorrect):
    y = pd.Series([1] * correct + [0] * incorrect, dtype=np.int64)
    order = np.random.RandomState(3).permutation(len(y))
    y = y.iloc[order].reset_index(drop=True)
    train = pd.DataFrame({"row": np.arange(len(y)), "target": y.to_numpy() * 10})
    return train, y


@pytest.mark.parametrize("correct, incorrect, rows, copies, remaining", [
    (10, 3, 20, 2, 1), (2, 7, 14, 2, 1), (6, 3, 12, 1, 0), (4, 4, 8, 0, 0),
])
def test_balancing_oversamples_the_minority(correct, incorrect, rows, copies, remaining):
    train, y = balance_input(correct, incorrect)
    before = (train.copy(), y.copy())
    new_train, new_y = model()._balance_data(train, y)
    assert len(new_train) == len(new_y) == rows
    assert list(new_train.index) == list(new_y.index) == list(range(rows))
    assert (new_y == 1).sum() == (new_y == 0).sum() == rows // 2
    n = correct + incorrect
    assert new_train.iloc[:n].equals(train) and new_y.iloc[:n].equals(y)
    minority = 0 if correct > incorrect else 1
    minority_rows = train[y == minority].reset_index(drop=True)
    drawn = new_train.iloc[n:n + remaining]
    assert drawn["row"].isin(minority_rows["row"]).all() and drawn["row"].is_unique
    tail = new_train.iloc[n + remaining:].reset_index(drop=True)
    assert tail.equals(pd.concat([minority_rows] * copies, ignore_index=True) if copies else tail.iloc[:0])
    assert (new_y.iloc[n:] == minority).all() and (new_train["target"] == new_y * 10).all()
    assert new_train is not train and new_y is not y
    assert train.equals(before[0]) and y.equals(before[1])


@pytest.mark.parametrize("correct, incorrect, message", [
    (5, 0, "There are no incorrect predictions from the client model. The client model seems to be over-fitted. "
           "Please retry this configuration after re-training client model."),
    (0, 5, "There are no correct predictions from the client model. The client model seems to be under-fitted. "
           "Please retry this configuration after re-training client model."),
    (0, 0, "There are no incorrect predictions from the client model. The client model seems to be over-fitted. "
           "Please retry this configuration after re-training client model."),
])
def test_balancing_needs_both_outcomes(correct, incorrect, message):
    train, y = balance_input(correct, incorrect)
    state = np.random.get_state()[1].copy()
    with pytest.raises(DriftException) as e:
        model()._balance_data(train, y)
    assert str(e.value) == message
    assert np.array_equal(np.random.get_state()[1], state)


def test_balancing_matches_the_pandas_expression_from_the_load_seed():
    out = run_fresh("""
        import json
        import numpy as np, pandas as pd
        from service.core.entity.shift_gauge import DriftDetectionModel
        y = pd.Series([1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1])
        train = pd.DataFrame({"row": range(len(y)), "v": np.linspace(0, 1, len(y))})
        ours, ours_y = DriftDetectionModel("y", ["row", "v"])._balance_data(train, y)
        np.random.seed(111)
        sup = train.iloc[y[y == 0].index]
        sup_y = pd.Series([0] * 3)
        ref = train.append(sup.sample(2), ignore_index=True)
        ref_y = y.append(sup_y.sample(2), ignore_index=True)
        ref = ref.append([sup] * 3, ignore_index=True)
        ref_y = ref_y.append([sup_y] * 3, ignore_index=True)
        print(json.dumps([ours.equals(ref), ours_y.equals(ref_y), ours["row"].tolist()[17:19]]))
    """)
    same, same_y, drawn = json.loads(out)
    assert same and same_y and len(drawn) == 2


def test_collection_does_not_restack_per_chunk(monkeypatch):
    def boom(*args, **kwargs):
        raise AssertionError("stacked per chunk")

    monkeypatch.setattr(np, "vstack", boom)
    monkeypatch.setattr(np, "hstack", boom)
    p, y = model()._split_and_score(Client(), frame(12), 5, False)
    assert p.shape == (12, 2) and y.shape == (12,)


def test_patched_validators_are_called_per_chunk(monkeypatch):
    seen = []
    original = DriftDetectionModel._validate_score_predictions

    def spy(self, predictions, expected_rows):
        seen.append(expected_rows)
        return original(self, predictions, expected_rows)

    monkeypatch.setattr(DriftDetectionModel, "_validate_score_predictions", spy)
    _, y = model()._split_and_score(Client(), frame(12), 5, False)
    assert seen == [5, 5, 2] and len(y) == 12


def test_placement_ignores_an_unwritable_row_whose_prediction_is_placed():
    rows = [[0.1, 0.8, 0.1], [np.nan, 0.5, 0.5], [0.7, 0.2, 0.1]]
    assert placed(["A", "B", "C"], rows, ["B", "B", "A"]) == ["A", "B", "C"]
    with pytest.raises(IndexError):
        placed(["A", "B", "C"], rows, ["B", "C", "A"])


def test_placement_of_probabilities_that_are_not_numbers_raises():
    m = model(labels=["A", "B"])
    with pytest.raises(ValueError):
        m._get_predicted_labels(np.array([["x", "y"]], dtype=object), np.array(["A"], dtype=object))


def test_probabilities_are_read_by_their_own_dimensions_and_must_be_arrays(isolated):
    # a subclass's shape attribute, an astype that gives no array or an object
    # that only claims the ndarray class once overflowed the copy or returned
    # memory never written
    out = isolated("""
        import numpy as np
        import pandas as pd
        from service.core.entity.shift_gauge import DriftDetectionModel

        def claiming(values, shape):
            return values.view(type("Claiming", (np.ndarray,), {"shape": property(lambda self: shape)}))

        class NoArrayCast(np.ndarray):
            def astype(self, dtype):
                return [[0.5, 0.5]]

        class Pretender:
            __class__ = np.ndarray
            shape = (1, 2)
            dtype = np.dtype(float)

            def astype(self, dtype):
                return self

        m = DriftDetectionModel("y", ["a"])
        m.training_labels = np.array([0, 1])
        outputs = [claiming(np.full((200000, 2), 0.5), (2, 2)), claiming(np.full((1, 2), 0.5), (2, 2)),
                   claiming(np.full((2, 3), 0.5), (2, 2)), claiming(np.full(4, 0.5), (2, 2))]
        for probabilities in outputs + [NoArrayCast((2, 2), dtype=int), Pretender()]:
            calls = (lambda: m._split_and_score(lambda df: (probabilities, np.zeros(len(df), dtype=int)),
                                                pd.DataFrame({"a": [1, 2]}), 10, False),
                     lambda: m._validate_score_probabilities(probabilities, 2))
            for call in calls:
                try:
                    call()
                except Exception as e:
                    print(type(e).__name__, e)
    """)
    shape = "Exception The shape of probabilities output of score function is {} but should be (2, 2)"
    not_array = "Exception The probabilities output of score function is not of type numpy.ndarray."
    assert out.splitlines() == [shape.format(s) for s in ("(200000, 2)", "(1, 2)", "(2, 3)", "(4,)") for _ in "ab"] + [
        not_array] * 4


def test_probabilities_cast_to_another_dtype_by_a_subclass_are_refused(isolated):
    # eight-byte doubles were read from a one-byte buffer
    out = isolated("""
        import numpy as np
        import pandas as pd
        from service.core.entity.shift_gauge import DriftDetectionModel

        class NarrowCast(np.ndarray):
            def astype(self, dtype):
                return np.zeros((2, 2), dtype=np.int8)

        m = DriftDetectionModel("y", ["a"])
        m.training_labels = np.array([0, 1])
        probabilities = np.full((2, 2), 0.5, dtype=np.float32).view(NarrowCast)
        for call in (lambda: m._split_and_score(lambda df: (probabilities, np.zeros(len(df), dtype=int)),
                                                pd.DataFrame({"a": [1, 2]}), 10, False),
                     lambda: m._validate_score_probabilities(probabilities, 2)):
            try:
                call()
            except Exception as e:
                print(type(e).__name__, e)
    """)
    assert out.splitlines() == ["Exception The probabilities output of score function is of type `float32` which "
                                "can not be cast to float."] * 2
