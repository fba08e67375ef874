import inspect
import math
import statistics

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import accuracy_score

import service.runtime.indirect_bias.utils.linkage_kit as module
from service.runtime.indirect_bias.utils.linkage_kit import CoRelationsUtil

OPERATIONS = ["pre_processing_df", "category_finder", "find_correlation_coefficient",
              "co_related_attributes_identifier", "get_co_relation_information", "get_co_related_attributes_list",
              "find_co_related_attributes"]


def test_module_and_class():
    assert (module.pd, module.np, module.statistics) == (pd, np, statistics)
    assert (module.LogisticRegression, module.LinearRegression) == (LogisticRegression, LinearRegression)
    assert module.metrics.__name__ == "sklearn.metrics" and module.train_test_split.__name__ == "train_test_split"
    assert CoRelationsUtil.__bases__ == (object,)
    assert CoRelationsUtil.__doc__ == ("Class for utility methods related to finding co-related attributes of a "
                                       "given protected attribute")
    assert [n for n in vars(CoRelationsUtil) if not n.startswith("__")] == OPERATIONS
    assert all(isinstance(inspect.getattr_static(CoRelationsUtil, n), classmethod) for n in OPERATIONS)
    assert list(inspect.signature(CoRelationsUtil.co_related_attributes_identifier).parameters) == [
        "final_dataset", "headers", "obj_df_headers", "protected_attribute", "target"]
    assert CoRelationsUtil.co_related_attributes_identifier.__doc__.splitlines() == [
        "A model is built to identify co-related attributes for given protected attribute, with all the attributes "
        "as features and protected attribute as the label column",
        "Co-related attributes based on their co_relation coefficient in the model built."]
    assert CoRelationsUtil.find_correlation_coefficient.__doc__.startswith("Builds logistic regression for categorical")


# ---------------------------------------------------------------- pre-processing


def test_pre_processing_keeps_three_dtypes_in_order():
    frame = pd.DataFrame({"a": ["y", None, "x", "y"], "b": [1, 2, 3, 4], "c": [0.5, 1.5, 2.5, 3.5],
                          "d": [True, False, True, True], "e": pd.to_datetime(["2020-01-01"] * 4)})
    before = frame.copy()
    final, headers, obj_headers = CoRelationsUtil.pre_processing_df(frame, "a", "b")
    assert list(final.columns) == ["b", "c", "a"] and headers == ["a", "c", "d", "e"] and obj_headers == ["a"]
    assert final["a"].tolist() == [1, -1, 0, 1] and final["b"].tolist() == [1, 2, 3, 4]
    assert final.index.equals(frame.index)
    pd.testing.assert_frame_equal(frame, before)


def test_pre_processing_takes_category_columns_as_object_columns():
    frame = pd.DataFrame({"a": pd.Categorical(["y", None, "x", "y"], categories=["y", "z", "x"]), "b": [1, 2, 3, 4],
                          "n": pd.Categorical([30, 10, 20, 10], categories=[30, 20, 10, 40]), "o": ["u", "v", "u", "v"],
                          "t": pd.Categorical(["p", "q", "p", "p"])})
    final, headers, obj_headers = CoRelationsUtil.pre_processing_df(frame, "a", "t")
    assert list(final.columns) == ["b", "a", "n", "o", "t"] and obj_headers == ["a", "n", "o", "t"]
    assert headers == ["a", "b", "n", "o"]
    # codes of the values, sorted as values: numbers as numbers
    assert final["a"].tolist() == [1, -1, 0, 1] and final["n"].tolist() == [2, 0, 1, 0]
    assert frame["a"].dtype == "category" and CoRelationsUtil.category_finder("a", obj_headers) == "categorical"


def test_pre_processing_needs_the_target():
    with pytest.raises(ValueError):
        CoRelationsUtil.pre_processing_df(pd.DataFrame({"a": [1]}), "a", "missing")


@pytest.mark.parametrize("attribute, kind", [("a", "categorical"), ("b", "continuous"), ("c", "continuous"),
                                             ("d", "continuous"), ("nothing", "continuous")])
def test_category_finder(attribute, kind):
    assert CoRelationsUtil.category_finder(attribute, ["a", "z"]) == kind


# ---------------------------------------------------------------- correlation model


def numeric_frame(n, seed=0):
    rng = np.random.RandomState(seed)
    x = rng.normal(size=(n, 3))
    return pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2],
                         "p": 2 * x[:, 0] - x[:, 2] + 0.3 * rng.normal(size=n), "y": rng.randint(0, 2, n)})


@pytest.mark.parametrize("rows, train", [(10, 8), (11, 8), (40, 32)])
def test_continuous_model_fits_the_first_rows(rows, train):
    frame = numeric_frame(rows)
    coefficients, quality = CoRelationsUtil.find_correlation_coefficient(frame, "p", "y", "continuous")
    X, Y = frame[["x1", "x2", "x3"]], frame["p"]
    fitted = LinearRegression().fit(X[:train], Y[:train])
    assert coefficients == pytest.approx(list(np.abs(fitted.coef_))) and all(type(c) is float for c in coefficients)
    residual = Y[train:] - fitted.predict(X[train:])
    assert quality == pytest.approx(math.sqrt(np.mean(residual ** 2)) / statistics.stdev(Y[train:]))
    # the test rows change only the quality
    changed = frame.copy()
    changed.loc[train:, "p"] += 5
    again = CoRelationsUtil.find_correlation_coefficient(changed, "p", "y", "continuous")
    assert again[0] == coefficients and again[1] != quality
    assert CoRelationsUtil.find_correlation_coefficient(frame, "p", "y", "continuous") == (coefficients, quality)


@pytest.mark.parametrize("classes", [2, 3])
def test_categorical_model_fits_every_row(classes):
    rng = np.random.RandomState(1)
    frame = numeric_frame(60, seed=1).drop(columns="p")
    frame["g"] = (frame["x1"] * 1.5 + rng.normal(size=60)).round().clip(0, classes - 1).astype(int)
    coefficients, accuracy = CoRelationsUtil.find_correlation_coefficient(frame, "g", "y", "categorical")
    X, Y = frame[["x1", "x2", "x3"]], frame["g"]
    fitted = LogisticRegression().fit(X, Y)
    assert len(fitted.classes_) == classes
    assert coefficients == pytest.approx(list(np.abs(fitted.coef_[0])))
    assert accuracy == accuracy_score(Y[48:], fitted.predict(X[48:]))


def test_other_kinds_give_none_after_the_split():
    assert CoRelationsUtil.find_correlation_coefficient(numeric_frame(10), "p", "y", "other") is None
    with pytest.raises(ValueError):
        CoRelationsUtil.find_correlation_coefficient(numeric_frame(1), "p", "y", "other")


def test_continuous_quality_edges():
    with pytest.raises(statistics.StatisticsError):
        CoRelationsUtil.find_correlation_coefficient(numeric_frame(5), "p", "y", "continuous")
    assert math.isfinite(CoRelationsUtil.find_correlation_coefficient(numeric_frame(6), "p", "y", "continuous")[1])
    frame = numeric_frame(10)
    frame.loc[8:, "p"] = 1.0
    with pytest.warns(RuntimeWarning):
        assert CoRelationsUtil.find_correlation_coefficient(frame, "p", "y", "continuous")[1] == math.inf


def test_missing_protected_attribute_column():
    with pytest.raises(KeyError):
        CoRelationsUtil.find_correlation_coefficient(numeric_frame(10), "nothing", "y", "continuous")


# ---------------------------------------------------------------- selection


def with_model(coefficients, quality=0.9):
    class Util(CoRelationsUtil):
        calls = []

        @classmethod
        def find_correlation_coefficient(cls, dataset, protected_attribute, target, pa_type):
            cls.calls.append(("model", list(dataset.columns), protected_attribute, target, pa_type))
            return list(coefficients), quality

        @classmethod
        def get_co_relation_information(cls, co_related_features):
            cls.calls.append(("information", dict(co_related_features)))
            return super().get_co_relation_information(co_related_features)

    return Util


def select(coefficients, quality=0.9, categorical=True):
    names = [chr(ord("A") + i) for i in range(len(coefficients))]
    frame = pd.DataFrame(columns=["p"] + names[:1] + ["y"] + names[1:])
    result = with_model(coefficients, quality).co_related_attributes_identifier(
        frame, ["anything", "at all"], ["p"] if categorical else [], "p", "y")
    assert all(list(entry) == ["feature", "correlation_value"] for entry in result)
    assert all(type(entry["correlation_value"]) is float for entry in result)
    return [(entry["feature"], entry["correlation_value"]) for entry in result]


@pytest.mark.parametrize("coefficients, selection", [
    ([8, 6, 2, 2, 1, 1], [("A", 0.4), ("B", 0.3)]),
    ([1, 1, 2], [("C", 0.5), ("A", 0.25), ("B", 0.25)]),
    ([1, 1, 1, 1], []),
    ([0.9, 0.1], []),
    ([0.8, 0.2], [("A", 0.8)]),
    ([5, 4, 4, 4, 4, 1], [("A", 0.2273), ("B", 0.1818), ("C", 0.1818), ("D", 0.1818)]),
    ([3, 3, 3, 3, 1, 1, 1], [("A", 0.2), ("B", 0.2), ("C", 0.2), ("D", 0.2)]),
    ([12, 11, 10, 9, 8, 8, 8, 8, 8, 8], []),
    ([0.24996, 0.75004], [("B", 0.75), ("A", 0.25)]),
    ([1, 1, 1, 1, 1, 1, 1], []),
    ([0, 0, 0], []),
    ([1, float("nan"), 2], []),
    ([3], [("A", 1.0)]),
    ([0], []),
    (np.array([0.5, 0.1, 2.0]), [("C", 0.7692)]),
])
def test_selection(coefficients, selection):
    assert select(coefficients) == selection


@pytest.mark.parametrize("quality, categorical, passes", [
    (0.75, True, True), (0.7499, True, False), (float("nan"), True, True),
    (1, False, True), (1.0001, False, False), (float("inf"), False, False), (float("nan"), False, True),
    (np.float64(0.2), False, True),
])
def test_quality_gate(quality, categorical, passes):
    util = with_model([8, 6, 2, 2, 1, 1], quality)
    frame = pd.DataFrame(columns=["A", "B", "C", "D", "E", "F", "p", "y"])
    result = util.co_related_attributes_identifier(frame, [], ["p"] if categorical else [], "p", "y")
    assert (result != []) is passes
    assert [c[0] for c in util.calls] == (["model", "information"] if passes else ["model"])
    assert util.calls[0][4] == ("categorical" if categorical else "continuous")


def test_no_model_attribute_raises():
    with pytest.raises(statistics.StatisticsError):
        select([])


def test_entry_calls_the_steps_through_the_class():
    rng = np.random.RandomState(4)
    frame = pd.DataFrame({"g": np.where(rng.rand(50) > 0.5, "a", "b"), "x": rng.normal(size=50), "y": [0, 1] * 25})
    util = with_model([0.8, 0.2])
    util.find_co_related_attributes(frame, "g", "y")
    model, information = util.calls
    assert model == ("model", ["y", "x", "g"], "g", "y", "categorical") and information == ("information", {"x": 0.8})


# ---------------------------------------------------------------- planted proxies


def reference_selection(coefficients, names):
    """The selection written out over scikit-learn's coefficients."""
    weights = [c / sum(coefficients) for c in coefficients]
    m, s = statistics.mean(weights), statistics.stdev(weights)
    bar = m - s if m - s > 0 else m + s
    top = sorted([(n, w) for n, w in zip(names, weights) if w > bar], key=lambda p: -p[1])[:5]
    top = [(n, round(w, 4)) for n, w in top]
    strong = [p for p in top if p[1] >= 0.25]
    return strong or top  # the frames below always have a strong attribute


def proxies(n=400, seed=7):
    rng = np.random.RandomState(seed)
    zip_code = rng.randint(0, 3, n)
    income = rng.normal(0, 1, n)
    protected = np.where(zip_code == 2, "a", np.where(income > 0.2, "b", "c"))
    return pd.DataFrame({
        "age": rng.randint(0, 5, n), "zip": np.array(["z0", "z1", "z2"], dtype=object)[zip_code],
        "income": income, "noise": rng.normal(size=n), "race": protected, "label": rng.randint(0, 2, n)})


def test_planted_proxies_agree_with_scikit_learn():
    frame = proxies()
    result = CoRelationsUtil.find_co_related_attributes(frame, "race", "label")
    final = frame[["age", "label", "income", "noise", "zip", "race"]].copy()
    final["zip"] = final["zip"].astype("category").cat.codes
    final["race"] = final["race"].astype("category").cat.codes
    names = ["age", "income", "noise", "zip"]
    fitted = LogisticRegression().fit(final[names], final["race"])
    expected = reference_selection(list(np.abs(fitted.coef_[0])), names)
    assert [(e["feature"], e["correlation_value"]) for e in result] == expected
    assert {"zip", "income"} & {name for name, _ in expected}


def salaries():
    rng = np.random.RandomState(3)
    frame = pd.DataFrame({"a": rng.normal(size=200), "b": rng.normal(size=200), "c": rng.randint(0, 5, 200)})
    frame["salary"] = 4 * frame["a"] + 0.1 * rng.normal(size=200)
    frame["label"] = rng.randint(0, 2, 200)
    return frame


def test_planted_continuous_proxy():
    frame = salaries()
    result = CoRelationsUtil.find_co_related_attributes(frame, "salary", "label")
    fitted = LinearRegression().fit(frame[["c", "a", "b"]][:160], frame["salary"][:160])
    assert [(e["feature"], e["correlation_value"]) for e in result] == reference_selection(
        list(np.abs(fitted.coef_)), ["c", "a", "b"])
    assert result[0]["feature"] == "a"


def with_missing(frame, column, form):
    frame = frame.copy()
    if form == "category":
        frame[column] = frame[column].astype("category")
    frame.loc[frame.index[::10], column] = np.nan if form != "None" else None
    return frame


@pytest.mark.parametrize("protected, form", [("race", "None"), ("race", "nan"), ("race", "category"),
                                             ("salary", "nan")])
def test_rows_without_a_protected_value_are_left_out_of_the_model(protected, form):
    missing = with_missing(proxies() if protected == "race" else salaries(), protected, form)
    before = missing.copy()
    result = CoRelationsUtil.find_co_related_attributes(missing, protected, "label")
    known = missing[missing[protected].notna()]
    assert result and result == CoRelationsUtil.find_co_related_attributes(known, protected, "label")
    pd.testing.assert_frame_equal(missing, before)
    if protected == "race":  # the missing value as a class of its own leads elsewhere
        final, headers, obj_headers = CoRelationsUtil.pre_processing_df(missing, protected, "label")
        assert CoRelationsUtil.co_related_attributes_identifier(final, headers, obj_headers, protected,
                                                                "label") != result


@pytest.mark.parametrize("columns", [["race"], ["zip"], ["race", "zip", "age"]])
def test_category_columns_correlate_as_object_columns(columns):
    frame = proxies()
    categories = CoRelationsUtil.find_co_related_attributes(frame.astype({c: "category" for c in columns}),
                                                            "race", "label")
    objects = CoRelationsUtil.find_co_related_attributes(frame.astype({c: object for c in columns}), "race", "label")
    assert categories and categories == objects


@pytest.mark.parametrize("labels", [[0, 1], [5], ["b", "a", "c"]])
def test_repeated_row_labels_correlate_as_unique_ones(labels):
    frame = with_missing(proxies(), "race", "None")
    repeated = frame.set_axis([labels[i % len(labels)] for i in range(len(frame))], axis=0)
    expected = CoRelationsUtil.find_co_related_attributes(frame, "race", "label")
    assert expected and CoRelationsUtil.find_co_related_attributes(repeated, "race", "label") == expected


# ---------------------------------------------------------------- pandas dtypes


@pytest.mark.parametrize("protected, column, dtype, numpy, missing", [
    ("housing", "housing", "string", object, False),
    ("housing", "housing", "string", object, True),
    ("housing", "housing", "category", object, True),
    ("housing", "housing", pd.CategoricalDtype(pd.array(["renter", "owner"], dtype="string")), object, True),
    ("housing", "plan", "string", object, False),
    ("housing", "plan", "category", object, False),
    ("housing", "income_k", "Float64", "float64", False),
    ("housing", "income_k", "Float32", "float64", False),
    ("housing", "tenure", "Int64", "int64", False),
    ("housing", "tenure", "UInt16", "int64", False),
    ("housing", "approved", "string", object, False),
    ("income_k", "income_k", "Float64", "float64", True),
    ("income_k", "housing", "string", object, False),
])
def test_extension_dtypes_correlate_as_their_numpy_columns(protected, column, dtype, numpy, missing, bias_frame,
                                                           as_dtype):
    extension, plain = as_dtype(bias_frame, column, dtype, numpy, missing)
    before = extension.copy()
    expected = CoRelationsUtil.find_co_related_attributes(plain, protected, "approved")
    assert expected
    assert CoRelationsUtil.find_co_related_attributes(extension, protected, "approved") == expected
    pd.testing.assert_frame_equal(extension, before)


def without_values(frame, protected, dtype, rows):
    frame = frame.astype({protected: dtype})
    frame.loc[rows, protected] = None
    return frame


@pytest.mark.parametrize("dtype", [object, "string", "category"])
@pytest.mark.parametrize("rows, message", [
    (slice(None), "Protected attribute 'housing' has no values."),
    ("renters", "Protected attribute 'housing' holds only the value 'owner' \\(rows without a value left out\\); "
                "at least two values are needed"),
])
def test_a_categorical_protected_attribute_needs_two_values(dtype, rows, message, bias_frame):
    if rows == "renters":
        rows = bias_frame["housing"] == "renter"
    with pytest.raises(ValueError, match=message):
        CoRelationsUtil.find_co_related_attributes(without_values(bias_frame, "housing", dtype, rows), "housing",
                                                   "approved")


@pytest.mark.parametrize("dtype", ["float64", "Float64", "Int64"])
@pytest.mark.filterwarnings("ignore:invalid value encountered")
def test_a_continuous_protected_attribute_needs_values(dtype, bias_frame):
    with pytest.raises(ValueError, match="Protected attribute 'tenure' has no values."):
        CoRelationsUtil.find_co_related_attributes(
            without_values(bias_frame.assign(tenure=5), "tenure", dtype, slice(None)), "tenure", "approved")
    # a single value is no error here: no attribute explains a constant
    single = without_values(bias_frame.assign(tenure=5), "tenure", dtype, [3, 10, 500])
    assert CoRelationsUtil.find_co_related_attributes(single, "tenure", "approved") == []


CATEGORIES = "Pass it as an object column, for example frame.astype({'owner': object}), to map its values as categories."
RANGES = ("Pass it as an int64 or float64 column, for example frame.astype({'owner': 'float64'}), to map its values as "
          "ranges, or as an object column to map them as categories.")


@pytest.mark.parametrize("dtype, advice", [(bool, CATEGORIES), ("boolean", CATEGORIES), ("int32", RANGES),
                                           ("float32", RANGES), ("uint8", RANGES)])
def test_a_protected_attribute_of_another_dtype_is_refused_naming_it(dtype, advice, bias_frame):
    frame = bias_frame.assign(owner=bias_frame["housing"] == "owner").astype({"owner": dtype})
    message = (f"Protected attribute 'owner' has dtype {np.dtype(dtype) if dtype != 'boolean' else dtype}; its "
               f"correlated attributes are found only for int64, float64 and object columns. {advice}")
    with pytest.raises(ValueError) as raised:
        CoRelationsUtil.find_co_related_attributes(frame, "owner", "approved")
    assert str(raised.value) == message
    if dtype is bool:  # the advice works: True and False are the categories
        expected = CoRelationsUtil.find_co_related_attributes(
            bias_frame.assign(owner=np.where(bias_frame["housing"] == "owner", "T", "F")), "owner", "approved")
        assert expected and CoRelationsUtil.find_co_related_attributes(
            frame.astype({"owner": object}), "owner", "approved") == expected


@pytest.mark.parametrize("protected", ["housing", "income_k"])
@pytest.mark.parametrize("columns, dtype, named", [
    (["tenure"], "float64", "'tenure'"),
    (["tenure"], "Float64", "'tenure'"),
    (["tenure", "income_k"], "float64", "'income_k', 'tenure'"),
])
def test_candidates_with_missing_values_are_named(protected, columns, dtype, named, bias_frame):
    frame = bias_frame.astype({c: dtype for c in columns})
    for j, column in enumerate(columns):
        frame.loc[frame.index[[4 + j, 9 + j]], column] = np.nan
    frame.loc[frame.index[2], "approved"] = None  # the target is not a candidate
    if protected in columns:  # its rows without a value are left out, not named
        named = "'tenure'"
    with pytest.raises(ValueError) as raised:
        CoRelationsUtil.find_co_related_attributes(frame, protected, "approved")
    assert str(raised.value) == (f"Attributes {named} hold missing values, which the correlation model cannot take: "
                                 "fill them, or leave these columns out of the frame.")


# ---------------------------------------------------------------- result shaping


def test_correlation_information_and_names():
    assert CoRelationsUtil.get_co_relation_information({}) == []
    info = CoRelationsUtil.get_co_relation_information({"A": 0.5, "B": "kept"})
    assert info == [{"feature": "A", "correlation_value": 0.5}, {"feature": "B", "correlation_value": "kept"}]
    assert CoRelationsUtil.get_co_related_attributes_list(
        [{"feature": "A", "correlation_value": 0.3}, {"correlation_value": 0.2}]) == ["A", None]
    assert CoRelationsUtil.get_co_related_attributes_list(iter([])) == []


@pytest.mark.parametrize("call, argument, error", [
    ("get_co_relation_information", None, TypeError), ("get_co_relation_information", 3, TypeError),
    ("get_co_relation_information", [1], AttributeError), ("get_co_related_attributes_list", None, TypeError),
    ("get_co_related_attributes_list", ["A"], AttributeError),
])
def test_shaping_refuses(call, argument, error):
    with pytest.raises(error):
        getattr(CoRelationsUtil, call)(argument)
