"""Native fast paths are taken for plain input.

Each native path has a generic fallback with the same results, so a fast path
that is silently never taken shows only in timings. Each test watches
something only the fallback does: it must not happen for plain input, and it
must happen once the input (or a subclass) calls for the fallback.
"""
import builtins

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.group_spread_rule as group_spread_rule
import service.core.constraints.value_spread_rule as value_spread_rule
from norvane_pelqa_utils.drift.batch.constraints.span_kit import Range, merge_ranges
from norvane_pelqa_utils.explainability.entity.constants import ProblemType
from norvane_pelqa_utils.explainability.entity.explain_config import ExplainConfig, TrainingStats
from norvane_pelqa_utils.explainability.explainers.lime.grid_teller import LimeTabularExplainer
from service.core.entity.shift_gauge import DriftDetectionModel
from service.runtime.indirect_bias.utils.banding_kit import MappingUtil
from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil


@pytest.fixture
def calls(monkeypatch):
    """watch(owner, name) wraps owner.name for the test and returns the count of its calls."""

    def watch(owner, name):
        original = getattr(owner, name)
        counter = {"calls": 0}

        def counting(*args, **kwargs):
            counter["calls"] += 1
            return original(*args, **kwargs)

        monkeypatch.setattr(owner, name, counting)
        return counter

    return watch


# ---------------------------------------------------------------- merge_ranges


class SubRange(Range):
    pass


class Walked(list):
    """A list that counts how often it is iterated: the generic path walks it once per pass."""

    walks = 0

    def __iter__(self):
        self.walks += 1
        return super().__iter__()


@pytest.mark.parametrize("cls, generic", [(Range, False), (SubRange, True)])
def test_merge_ranges_reads_plain_ranges_natively(cls, generic):
    ranges = Walked(cls((lo, lo + 1.0), 2) for lo in (4.0, 0.0, 1.5, 9.0))
    got = merge_ranges(ranges, buffer=0.1)
    assert [(r.min, r.max, r.count) for r in got] == [(0.0, 2.5, 4), (4.0, 5.0, 2), (9.0, 10.0, 2)]
    assert all(type(r) is cls for r in got)
    assert (ranges.walks > 1) is generic


@pytest.mark.parametrize("replace", ["is_close_to", "merge"])
def test_merge_ranges_honours_a_replaced_operation_of_range(monkeypatch, replace):
    seen = []
    own = getattr(Range, replace)

    def replaced(self, *args):
        seen.append(replace)
        return own(self, *args)

    monkeypatch.setattr(Range, replace, replaced)
    got = merge_ranges([Range((0.0, 1.0), 1), Range((1.0, 2.0), 1)])
    assert [(r.min, r.max, r.count) for r in got] == [(0.0, 2.0, 2)] and seen


# ---------------------------------------------------------------- LIME prediction function

P = "_LimeTabularExplainer__"


class OwnLabelMap(LimeTabularExplainer):
    def _LimeTabularExplainer__set_label_map(self, predictions, probabilities):
        return getattr(LimeTabularExplainer, P + "set_label_map")(self, predictions, probabilities)


@pytest.mark.parametrize("cls, generic", [(LimeTabularExplainer, False), (OwnLabelMap, True)])
def test_lime_prediction_function_scans_plain_probabilities_natively(calls, cls, generic):
    e = cls(ExplainConfig(problem_type=ProblemType.MULTICLASS, feature_columns=["a", "b"], categorical_columns=[],
                          training_stats=TrainingStats()))
    e.scoring_response = {"predictions": None, "probabilities": [[0.5, 0.5], [0.9, 0.1], [0.2, 0.8]]}
    e.prediction, e.probability = "row", [0.3, 0.7]
    max_calls = calls(builtins, "max")  # the generic path derives each prediction with max()
    out = getattr(e, P + "predict_proba")(None)
    assert out.tolist() == [[0.3, 0.7], [0.9, 0.1], [0.2, 0.8]]
    assert e.possible_predictions == [0, 1] and e.label_map == {1: 1, 0: 0}
    assert (max_calls["calls"] > 0) is generic


@pytest.mark.parametrize("values, expected, generic", [
    (["b", "a", "b"], ["a", "b"], False),
    ([3, 1, 3], [1, 3], False),
    ([2.5, 1.0, 2.5], [1.0, 2.5], False),
    ([np.int64(3), 1], [1, 3], True),  # other mixes go through NumPy
    (["a", 1], ["1", "a"], True),
])
def test_possible_predictions_of_plain_values_found_natively(calls, values, expected, generic):
    e = LimeTabularExplainer(ExplainConfig(problem_type=ProblemType.MULTICLASS, feature_columns=["a"],
                                           categorical_columns=[], training_stats=TrainingStats()))
    uniques = calls(np, "unique")
    getattr(e, P + "set_possible_predictions")(values)
    assert e.possible_predictions == expected
    assert (uniques["calls"] > 0) is generic


# ---------------------------------------------------------------- indirect bias


class OwnEntries(IndirectBiasUtil):
    @classmethod
    def get_attr_value_disribution(cls, df, attr_value, label, label_column, is_favourable, total_rows_percent):
        return IndirectBiasUtil.get_attr_value_disribution.__func__(cls, df, attr_value, label, label_column,
                                                                      is_favourable, total_rows_percent)


@pytest.mark.parametrize("cls, generic", [(IndirectBiasUtil, False), (OwnEntries, True)])
def test_label_distribution_counts_entries_natively(calls, cls, generic):
    data = pd.DataFrame({"g": ["a"] * 6, "v": ["p", "q", "p", "q", "p", "p"], "y": [1, 0, 1, 1, 0, 2]})
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "a", "correlations": [{"feature": "v", "values": [{"feature_value": "q"},
                                                                             {"feature_value": "p"}]}]}]}]}}
    inputs = {"class_label": "y", "favourable_class": [1], "unfavourable_class": [0]}
    takes = calls(pd.DataFrame, "take")  # the generic path hands each value's rows over as a frame
    result = cls.compute_correlated_attr_distribution(data, config, inputs, "g", "a")
    assert [(e["correlated_feature_value"], e["label"], e["count"]) for e in result["v"]] == [
        ("q", 1, 1), ("q", 0, 1), ("p", 1, 2), ("p", 0, 1)]
    assert (takes["calls"] > 0) is generic


class OwnMapping(MappingUtil):
    @classmethod
    def get_mapping_for_co_related_attributes(cls, dataset, co_related_attributes):
        return MappingUtil.get_mapping_for_co_related_attributes.__func__(cls, dataset, co_related_attributes)


@pytest.mark.parametrize("cls, generic", [(MappingUtil, False), (OwnMapping, True)])
def test_group_mapping_selects_group_rows_natively(calls, cls, generic):
    frame = pd.DataFrame({"sex": ["m", "f", "m", "f", "m"], "city": ["x", "y", "x", "x", "y"]})
    selections = calls(pd.core.indexing._LocIndexer, "__getitem__")  # the generic path selects with .loc
    majority, minority = cls.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ["city"], ["m"], ["f"])
    weights = {v["feature_value"]: v["relative_weight"] for v in majority[0]["correlations"][0]["values"]}
    assert majority[0]["feature_value"] == "m" and weights == {"x": 0.6667, "y": 0.3333}
    assert minority[0]["feature_value"] == "f"
    assert (selections["calls"] > 0) is generic


# ---------------------------------------------------------------- service constraints


def numeric_constraint():
    c = value_spread_rule.NumericDistributionConstraint()
    c.from_json({"id": "num", "kind": "single_column", "columns": ["x"],
                 "content": {"distribution": {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0},
                                              "p-value": 0.5}}})
    return c


def cat_num_constraint():
    c = group_spread_rule.CategoricalNumericDistributionConstraint()
    c.from_json({"id": "cn", "kind": "two_column", "columns": ["c", "x"],
                 "content": {"source_column": "c", "target_column": "x", "distribution": {
                     "a": {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}, "p-value": 0.5}}}})
    return c


X_VALUES = [0.1, 25.0, -0.3, -40.0]


@pytest.mark.parametrize("module, make, column", [
    (value_spread_rule, numeric_constraint, "x"),
    (group_spread_rule, cat_num_constraint, "x"),
])
@pytest.mark.parametrize("values, vectorised", [
    (np.array(X_VALUES), True),
    (np.array(X_VALUES, dtype=object), False),  # an object column keeps the per-value test
])
def test_distribution_checks_test_numeric_columns_at_once(calls, module, make, column, values, vectorised):
    c = make()
    payload = pd.DataFrame({"scoring_id": np.arange(4), "c": ["a"] * 4, column: values})
    result = pd.DataFrame({"scoring_id": np.arange(4), c.id: 0})
    masks = calls(module, "distribution_outlier_mask")
    c.check_violations(payload, result)
    assert result[c.id].tolist() == [0, 1, 0, 1]
    assert (masks["calls"] > 0) is vectorised


@pytest.mark.parametrize("source, generic", [
    (["a", "b", "a", "a"], False),
    ([1, 2, 1, 1], False),
    ([1.0, 2.0, 1.0, 1.0], False),
    (pd.array([1, 2, 1, 1], dtype="Int64"), True),  # an extension column is compared by pandas
])
def test_category_keys_are_matched_natively(monkeypatch, source, generic):
    key = source[0] if isinstance(source, list) else 1
    c = group_spread_rule.CategoricalNumericDistributionConstraint()
    c.from_json({"id": "cn", "kind": "two_column", "columns": ["c", "x"],
                 "content": {"source_column": "c", "target_column": "x", "distribution": {
                     str(key): {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}, "p-value": 0.5}}}})
    payload = pd.DataFrame({"scoring_id": np.arange(4), "c": source, "x": [0.1, 25.0, 30.0, -0.3]})
    result = pd.DataFrame({"scoring_id": np.arange(4), "cn": 0})
    compared = []
    equal = pd.Series.__eq__
    monkeypatch.setattr(pd.Series, "__eq__", lambda s, other: compared.append(other) or equal(s, other))
    c.check_violations(payload, result)
    assert result["cn"].tolist() == [0, 0, 1, 0]
    assert (key in compared) is generic  # the generic path compares the column with each key


# ---------------------------------------------------------------- drift detection model


class OwnValidator(DriftDetectionModel):
    def _validate_score_probabilities(self, probabilities, expected_rows):
        return super()._validate_score_probabilities(probabilities, expected_rows)


@pytest.mark.parametrize("cls, generic", [(DriftDetectionModel, False), (OwnValidator, True)])
def test_scoring_collects_chunks_natively(calls, cls, generic):
    m = cls("y", ["a"])
    m.training_labels = np.array(["no", "yes"], dtype=object)
    labels = np.array(["no", "yes"], dtype=object)

    def score(chunk):
        p = np.column_stack([np.full(len(chunk), 0.25), np.full(len(chunk), 0.75)])
        return p, labels[np.arange(len(chunk)) % 2]

    stacks = calls(np, "vstack")  # the generic path stacks the chunks
    probabilities, predictions = m._split_and_score(score, pd.DataFrame({"a": np.arange(7)}), 3, False)
    assert probabilities.shape == (7, 2) and list(predictions) == ["no", "yes", "no"] * 2 + ["no"]
    assert (stacks["calls"] > 0) is generic


@pytest.mark.parametrize("dtype, generic", [(np.float64, False), (np.float32, True)])
def test_probability_frame_gap_of_float64_rows_natively(calls, dtype, generic):
    m = DriftDetectionModel("y", ["a"])
    m.training_labels = np.array(["no", "yes"], dtype=object)
    m.predicted_labels = ["no", "yes"]
    sorts = calls(np, "sort")  # the generic path sorts each row
    frame = m._get_probability_dataframe(np.array([[0.25, 0.75], [0.5, 0.5]], dtype=dtype))
    assert frame.iloc[:, -1].tolist() == [0.5, 0.0]
    assert (sorts["calls"] > 0) is generic
