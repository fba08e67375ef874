"""The numeric kernels behind the outlier masks, key matching and the drift
detection model's probability rows, fed arrays of every layout and dtype:
hostile ones raise or return (never crash), and every layout of the same
values gives the same result."""
import numpy as np
import pandas as pd
import pytest

from service.core.constraints.util import distribution_outlier_mask
from service.core.entity.shift_gauge import DriftDetectionModel

TABLE = """
import numpy as np
import pandas as pd
from service.core.constraints.group_spread_rule import CategoricalNumericDistributionConstraint
from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint
from service.core.constraints.util import distribution_outlier_mask
from service.core.constraints.value_spread_rule import NumericDistributionConstraint
from service.core.entity.shift_gauge import DriftDetectionModel

NORM = {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}}
BIG = {"name": "uniform", "parameters": {"loc": -2**70, "scale": 2**71}}


def model():
    m = DriftDetectionModel("y", ["a"])
    m.training_labels = np.array([0, 1])
    m.predicted_labels = [0, 1]
    return m


def restored(cls, content, columns):
    c = cls()
    c.from_json({"id": "k", "kind": "two_column" if len(columns) == 2 else "single_column",
                 "columns": list(columns), "content": content})
    return c


def check(constraint, payload):
    constraint._check_violations(payload, pd.DataFrame({"scoring_id": range(3), "k": 0}))


def scored(make):
    m = model()
    m._split_and_score(lambda df: (make(), np.zeros(len(df), dtype=int)), pd.DataFrame({"a": range(3)}), 2, False)


PAIR = {"source_column": "s", "target_column": "t", "rare_combinations": [{"source_value": 1.0, "target_values": [2.0, "a"]}]}
SPREAD = {"source_column": "s", "target_column": "t", "distribution": {"1.0": NORM, "a": NORM}}

TARGETS = [
    ("distribution_outlier_mask", lambda v: distribution_outlier_mask(v, NORM)),
    ("distribution_outlier_mask with integer bounds", lambda v: distribution_outlier_mask(v, BIG)),
    ("_validate_score_probabilities", lambda v: model()._validate_score_probabilities(v, 3)),
    ("_split_and_score", lambda v: scored(lambda: v)),
    ("_get_probability_dataframe", lambda v: model()._get_probability_dataframe(v)),
    ("_get_predicted_labels(probabilities)", lambda v: model()._get_predicted_labels(v, np.array([0, 1, 0]))),
    ("_get_predicted_labels(predictions)", lambda v: model()._get_predicted_labels(np.full((3, 2), 0.5), v)),
    ("numeric check", lambda v: check(restored(NumericDistributionConstraint, {"distribution": NORM}, ["t"]),
                                      {"t": pd.Series(v), "scoring_id": pd.Series(range(3))})),
    ("pair check source", lambda v: check(restored(CatCatDistributionConstraint, PAIR, ["s", "t"]),
                                          {"s": pd.Series(v), "t": pd.Series([2.0] * 3), "scoring_id": pd.Series(range(3))})),
    ("pair check target", lambda v: check(restored(CatCatDistributionConstraint, PAIR, ["s", "t"]),
                                          {"s": pd.Series([1.0] * 3), "t": pd.Series(v), "scoring_id": pd.Series(range(3))})),
    ("pair check raw", lambda v: check(restored(CatCatDistributionConstraint, PAIR, ["s", "t"]),
                                       {"s": v, "t": v, "scoring_id": pd.Series(range(3))})),
    ("spread check source", lambda v: check(restored(CategoricalNumericDistributionConstraint, SPREAD, ["s", "t"]),
                                            {"s": pd.Series(v), "t": pd.Series([9.0] * 3), "scoring_id": pd.Series(range(3))})),
    ("spread check target", lambda v: check(restored(CategoricalNumericDistributionConstraint, SPREAD, ["s", "t"]),
                                            {"s": pd.Series([1.0] * 3), "t": pd.Series(v), "scoring_id": pd.Series(range(3))})),
]

CASES = [(f"{target}({value})", lambda run=run, make=make: run(make()))
         for target, run in TARGETS for value, make in HOSTILE]
"""


def test_kernels_survive_hostile_arrays(outcomes, hostile_values):
    results = outcomes(hostile_values + TABLE)
    assert len(results) > 400
    broken = {case: outcome for case, outcome in results.items()
              if outcome.startswith("crash") or outcome == "SystemError"}
    assert broken == {}


def layouts(values):
    """The same float64 values laid out every way a caller may hand them over."""
    plain = np.asarray(values, dtype=np.float64)
    raw = b"\0" + plain.tobytes()
    misaligned = np.frombuffer(raw, dtype=np.float64, offset=1).reshape(plain.shape)
    read_only = plain.copy()
    read_only.flags.writeable = False
    wide = np.zeros(plain.shape[:-1] + (plain.shape[-1] * 2,))
    wide[..., ::2] = plain
    return {"misaligned": misaligned, "big-endian": plain.astype(">f8"), "strided": wide[..., ::2],
            "read-only": read_only, "fortran": np.asfortranarray(plain), "object": plain.astype(object)}


VALUES = [-7.0, -0.5, 0.0, 0.25, 6.5, np.nan, 1e300, -np.inf]
PROBABILITIES = np.array([[0.9, 0.1], [0.2, 0.8], [0.5, 0.5], [0.3, 0.7]])


@pytest.mark.parametrize("layout", list(layouts(VALUES)))
def test_outlier_masks_read_every_layout_alike(layout):
    norm = {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}}
    assert distribution_outlier_mask(layouts(VALUES)[layout], norm).tolist() == \
        distribution_outlier_mask(np.array(VALUES), norm).tolist()


@pytest.mark.parametrize("layout", list(layouts(PROBABILITIES)))
def test_probability_rows_read_every_layout_alike(layout):
    m = DriftDetectionModel("y", ["a"])
    m.training_labels = np.array([0, 1])
    m.predicted_labels = [0, 1]
    given = layouts(PROBABILITIES)[layout]
    assert m._validate_score_probabilities(given, 4).tolist() == PROBABILITIES.tolist()
    expected = m._get_probability_dataframe(PROBABILITIES)
    pd.testing.assert_frame_equal(m._get_probability_dataframe(given), expected, check_dtype=False)
    predictions = np.array([0, 1, 0, 1])
    assert m._get_predicted_labels(given, predictions) == m._get_predicted_labels(PROBABILITIES, predictions)
    scored, _ = m._split_and_score(lambda df: (given[df.index], predictions[df.index]), pd.DataFrame({"a": range(4)}),
                                   3, False)
    assert scored.tolist() == PROBABILITIES.tolist()
