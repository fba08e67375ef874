import numpy as np
import pandas as pd
import pytest
from lime import lime_tabular

from norvane_pelqa_utils.explainability.entity.constants import (
    ExplanationType,
    FeatureSelection,
    InputDataType,
    ProblemType,
)
from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig, TrainingStats

# ---------------------------------------------------------------- ExplainConfig


def test_defaults_and_fresh_containers():
    a = ExplainConfig(problem_type=ProblemType.BINARY, feature_columns=["x"])
    b = ExplainConfig(problem_type=ProblemType.BINARY, feature_columns=["x"])
    assert a.input_data_type is InputDataType.STRUCTURED
    assert a.explanation_types == [ExplanationType.LIME] and a.explanation_types is not b.explanation_types
    assert a.categorical_columns == [] and a.categorical_columns is not b.categorical_columns
    assert (a.prediction_column, a.probability_column) == ("prediction", "probability")
    assert (a.features_count, a.perturbations_count) == (10, 5000)
    assert a.feature_selection is FeatureSelection.AUTO
    assert (a.discretize_continuous, a.discretizer, a.sample_around_instance) == (True, "quartile", False)
    assert (a.kernel, a.kernel_width, a.training_stats) == (None, None, None)


def test_keywords_are_kept_by_reference_and_writable():
    stats, features, kernel = TrainingStats(), ["a", "b"], lambda d, kernel_width: d
    c = ExplainConfig(problem_type=ProblemType.REGRESSION, feature_columns=features, training_stats=stats,
                      kernel=kernel, kernel_width=2.5, features_count=3)
    assert c.feature_columns is features and c.training_stats is stats and c.kernel is kernel
    c.features_count = 7
    assert c.features_count == 7


@pytest.mark.parametrize("given", ["lasso_path", FeatureSelection.LASSO_PATH])
def test_feature_selection_is_stored_as_member(given):
    c = ExplainConfig(problem_type=ProblemType.BINARY, feature_columns=[], feature_selection=given)
    assert c.feature_selection is FeatureSelection.LASSO_PATH and c.feature_selection.value == "lasso_path"


@pytest.mark.parametrize("kwargs, error", [
    ({"problem_type": ProblemType.BINARY, "feature_columns": [], "feature_selection": "best"}, ValueError),
    ({"feature_columns": []}, TypeError),                       # problem_type is required
    ({"problem_type": ProblemType.BINARY}, TypeError),          # feature_columns is required
])
def test_bad_configuration(kwargs, error):
    with pytest.raises(error):
        ExplainConfig(**kwargs)


def test_keywords_only():
    with pytest.raises(TypeError):
        ExplainConfig(ProblemType.BINARY, ["a"])


# ---------------------------------------------------------------- TrainingStats


@pytest.fixture
def frame():
    return pd.DataFrame({
        "age": [20.0, 30.0, 30.0, 40.0, 50.0, 60.0, 70.0, np.nan],
        "city": ["rome", "oslo", "rome", "bonn", None, "rome", "oslo", "bonn"],
        "kids": [0, 1, 2, 0, 1, 0, 3, 0],
    })


def test_from_frame_statistics(frame):
    s = TrainingStats.from_frame(frame, ["age", "city", "kids"], ["city"], class_labels=["no", "yes"])
    age = frame["age"].dropna()
    assert s.maxs == {0: 70.0, 2: 3.0} and s.mins == {0: 20.0, 2: 0.0}
    assert s.means[0] == pytest.approx(age.mean()) and s.stds[0] == pytest.approx(np.std(age))
    assert s.maxs.get(1) is None                                  # no numeric entry for a category
    assert s.categorical_counts == {1: {"bonn": 2, "oslo": 2, "rome": 3}}
    assert list(s.categorical_counts[1]) == ["bonn", "oslo", "rome"]
    assert s.cat_cols_encoding_map == {1: ["bonn", "oslo", "rome"]} and s.cat_col_indexes == [1]
    assert s.bins[0] == list(np.percentile(age, [25, 50, 75]))
    assert s.bins[2] == [0.0, 0.5, 1.25]
    assert s.bin_counts[2] == [4, 0, 2, 2]                       # a value equal to an edge closes its bin
    assert s.class_labels == ["no", "yes"]


def test_get_lime_stats_form(frame):
    s = TrainingStats.from_frame(frame, ["age", "city", "kids"], ["city"])
    lime = s.get_lime_stats()
    assert set(lime) == {"means", "stds", "mins", "maxs", "bins", "feature_values", "feature_frequencies"}
    assert lime["mins"][2] == [0.0, 0.0, 0.5, 1.25] and lime["maxs"][2] == [0.0, 0.5, 1.25, 3.0]
    assert lime["feature_values"] == {0: [0, 1, 2, 3], 1: [0, 1, 2], 2: [0, 2, 3]}  # empty bins left out
    assert lime["feature_frequencies"][1] == [2, 2, 3] and lime["feature_frequencies"][2] == [4, 2, 2]
    lime_tabular.LimeTabularExplainer.validate_training_data_stats(lime)
    lime["mins"][2].append(99)
    lime["feature_values"][1].clear()
    assert s.get_lime_stats()["mins"][2] == [0.0, 0.0, 0.5, 1.25]  # a new dictionary each call
    assert s.get_lime_stats()["feature_values"][1] == [0, 1, 2]


def test_category_frequencies_follow_the_encoder_codes():
    # a list out of order: code k is still the k-th category in sorted order
    s = TrainingStats(categorical_counts={0: {"red": 5, "blue": 1, "green": 0}},
                      cat_cols_encoding_map={0: ["red", "blue", "green"]})
    lime = s.get_lime_stats()
    assert lime["feature_values"] == {0: [0, 2]} and lime["feature_frequencies"] == {0: [1, 5]}


def test_hand_built_stats_take_text_keys():
    s = TrainingStats(categorical_counts={0: {"b": 1, "a": 2}}, cat_cols_encoding_map={"0": ["a", "b"]})
    assert s.get_lime_stats()["feature_frequencies"] == {0: [2, 1]}
    assert TrainingStats().maxs == {} and TrainingStats().maxs is not TrainingStats().maxs


@pytest.mark.parametrize("data, categorical, error", [
    ({"a": [np.nan, np.nan]}, [], "holds no values"),
    ({"a": [None, None]}, ["a"], "holds no values"),
    ({"a": pd.Series([None, None], dtype=pd.CategoricalDtype(["x", "y"]))}, ["a"], "^Feature column 'a' holds no "
                                                                                    "values.$"),
    ({"a": pd.Series([None, None], dtype=pd.CategoricalDtype([1.5, 2.5]))}, [], "holds no values"),
    ({"a": pd.Series([None, None], dtype="Int64")}, [], "holds no values"),
    ({"a": pd.Series([None, None], dtype="string")}, ["a"], "holds no values"),
    ({"a": ["x", "y"]}, [], "could not convert"),
])
def test_columns_that_give_no_statistics(data, categorical, error):
    with pytest.raises(ValueError, match=error):
        TrainingStats.from_frame(pd.DataFrame(data), ["a"], categorical)


STATS = ["maxs", "mins", "means", "stds", "bins", "bin_means", "bin_stds", "bin_counts", "categorical_counts",
         "cat_cols_encoding_map", "cat_col_indexes", "class_labels"]
SPARE = pd.CategoricalDtype(["z", "b", "a", "y"])  # "y" and "z" occur nowhere


@pytest.mark.parametrize("values, dtype, categorical", [
    # the NumPy column and its pandas dtype
    ([3, 1, 4, 1, 5, 9, 2, 6], "Int64", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], "Int8", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], "Int16", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], "Int32", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], "UInt8", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], "UInt16", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], "UInt32", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], "UInt64", False),
    ([3.0, np.nan, 4.0, 1.0, 5.0, np.nan, 2.0, 6.0], "Int64", False),
    ([3.0, np.nan, 4.0, 1.0, 5.0, np.nan, 2.0, 6.0], "UInt16", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], "Int64", True),
    ([0.5, np.nan, 4.25, 1.0, 5.0, -2.5, 2.0, 6.0], "Float64", False),
    ([0.5, 1.75, 4.25, 1.0, 5.0, -2.5, 2.0, 6.0], "Float32", False),
    ([True, False, True, True, False, True, True, False], "boolean", False),
    ([True, False, True, True, False, True, True, False], "boolean", True),
    ([True, None, True, True, False, None, True, False], "boolean", True),
    (["a", "b", None, "a", "b", "a", "a", None], "string", True),
    (["a", "b", None, "a", "b", "a", "a", None], "category", True),
    (["a", "b", None, "a", "b", "a", "a", None], SPARE, True),
    (["a", "b", None, "a", "b", "a", "a", None], pd.CategoricalDtype(pd.array(["y", "b", "a"], dtype="string")), True),
    ([3, 1, 4, 1, 5, 9, 2, 6], pd.CategoricalDtype([9, 6, 5, 4, 3, 2, 1, 0]), False),
    ([3.5, 1.0, np.nan, 1.0, 5.0, 9.0, 2.0, 6.0], "category", False),
    ([3, 1, 4, 1, 5, 9, 2, 6], pd.CategoricalDtype([9, 6, 5, 4, 3, 2, 1, 0]), True),
])
def test_from_frame_takes_each_pandas_dtype_as_its_numpy_column(values, dtype, categorical):
    numpy_frame = pd.DataFrame({"x": [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5], "v": values})
    given = numpy_frame.astype({"v": dtype})
    before = given.copy()
    features, categories = ["x", "v"], ["v"] if categorical else []
    expected = TrainingStats.from_frame(numpy_frame, features, categories, class_labels=["no", "yes"])
    got = TrainingStats.from_frame(given, features, categories, class_labels=["no", "yes"])
    assert {name: getattr(got, name) for name in STATS} == {name: getattr(expected, name) for name in STATS}
    assert got.get_lime_stats() == expected.get_lime_stats()
    pd.testing.assert_frame_equal(given, before)


def test_a_category_column_counts_only_the_categories_that_occur():
    frame = pd.DataFrame({"band": pd.Series(["a"] * 12 + ["b"] * 8 + [None], dtype=pd.CategoricalDtype(["a", "b", "z"]))})
    stats = TrainingStats.from_frame(frame, ["band"], ["band"])
    assert stats.categorical_counts == {0: {"a": 12, "b": 8}} and stats.cat_cols_encoding_map == {0: ["a", "b"]}
    assert stats.get_lime_stats()["feature_values"] == {0: [0, 1]}


def test_label_naming_two_columns_is_refused():
    df = pd.DataFrame([[1.0, 2.0]], columns=["a", "a"])
    with pytest.raises(ValueError, match="exactly one column"):
        TrainingStats.from_frame(df, ["a"], [])
    with pytest.raises(KeyError):
        TrainingStats.from_frame(df, ["b"], [])


def _explainers(train, categorical, stats, discretize):
    common = dict(feature_names=list(train.columns), categorical_features=categorical, mode="regression",
                  random_state=10, discretize_continuous=discretize)
    own = lime_tabular.LimeTabularExplainer(train.to_numpy(dtype=float), **common)
    ours = lime_tabular.LimeTabularExplainer(np.zeros((1, train.shape[1])), training_data_stats=stats.get_lime_stats(),
                                             **common)
    return own, ours


def test_lime_reads_the_same_statistics_it_would_compute():
    rng = np.random.RandomState(3)
    train = pd.DataFrame({"x": rng.normal(size=300), "c": rng.choice(["lo", "mid", "hi"], 300),
                          "z": rng.exponential(size=300)})
    coded = train.assign(c=train["c"].map({"hi": 0, "lo": 1, "mid": 2}))  # codes of the sorted categories
    stats = TrainingStats.from_frame(train, ["x", "c", "z"], ["c"])
    own, ours = _explainers(coded, [1], stats, discretize=True)
    for f in (0, 2):
        for part in ("means", "stds", "mins", "maxs"):
            np.testing.assert_allclose(getattr(ours.discretizer, part)[f], getattr(own.discretizer, part)[f])
        assert ours.discretizer.names[f] == own.discretizer.names[f]
    for f in range(3):
        assert list(ours.feature_values[f]) == list(own.feature_values[f])
        np.testing.assert_allclose(ours.feature_frequencies[f], own.feature_frequencies[f])

    row = coded.iloc[5].to_numpy(dtype=float)
    predict = lambda d: d[:, 0] * 2 - d[:, 2]
    a = own.explain_instance(row, predict, num_features=3, num_samples=200).as_list()
    b = ours.explain_instance(row, predict, num_features=3, num_samples=200).as_list()
    assert [n for n, _ in a] == [n for n, _ in b]
    np.testing.assert_allclose([w for _, w in a], [w for _, w in b], rtol=1e-6)


def test_lime_without_discretising_reads_the_categories():
    train = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "c": ["b", "a", "b", "b"]})
    stats = TrainingStats.from_frame(train, ["x", "c"], ["c"])
    _, ours = _explainers(train.assign(c=[1, 0, 1, 1]), [1], stats, discretize=False)
    assert list(ours.feature_values[1]) == [0, 1]
    np.testing.assert_allclose(ours.feature_frequencies[1], [0.25, 0.75])


def test_counts_that_are_not_numbers_are_refused():
    s = TrainingStats(categorical_counts={0: {"a": "many"}}, cat_cols_encoding_map={0: ["a"]})
    with pytest.raises(TypeError):
        s.get_lime_stats()


def test_lime_stats_hold_each_entry_while_its_position_is_read(isolated_dev):
    # positions whose int() removes their own entry from the statistics
    out = isolated_dev("""
        from norvane_pelqa_utils.explainability.entity.explain_config import TrainingStats

        class Position:
            def __init__(self, table, at):
                self.table, self.at = table, at

            def __hash__(self):
                return self.at

            def __int__(self):
                self.table.pop(self)
                return self.at

        stats = TrainingStats(categorical_counts={0: {"a": 2, "b": 1}}, cat_cols_encoding_map={})
        stats.cat_cols_encoding_map[Position(stats.cat_cols_encoding_map, 0)] = ["b", "a"]
        lime = stats.get_lime_stats()
        print(lime["feature_values"], lime["feature_frequencies"])
    """)
    assert out.strip() == "{0: [0, 1]} {0: [2, 1]}"
