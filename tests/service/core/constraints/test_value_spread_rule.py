import collections
import decimal
import json

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.value_spread_rule as module
from service.core.constraints.base_rule import DataConstraint
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.util import is_distribution_outlier
from service.core.constraints.value_spread_rule import NumericDistributionConstraint

MESSAGE = "The {} feature value falls outside of the training data distribution."


def record(name, loc=0.0, scale=10.0):
    return {"name": name, "parameters": {"loc": loc, "scale": scale}, "p-value": 0.5}


def restored(distribution, column="x"):
    c = NumericDistributionConstraint()
    content = {} if distribution is None else {"distribution": distribution}
    c.from_json({"id": "nd", "kind": "single_column", "columns": [column], "content": content})
    return c


def payload_of(values, ids=None):
    ids = list(range(len(values))) if ids is None else ids
    return pd.DataFrame({"x": values, "scoring_id": ids})


def result_for(payload, fill=0):
    return pd.DataFrame({"scoring_id": payload["scoring_id"].to_numpy(), "nd": fill})


def marks(c, values):
    payload = payload_of(values)
    res = result_for(payload)
    info = c.check_violations(payload, res)
    return res["nd"].tolist(), info


# ---------------------------------------------------------------- state


def test_new_constraint():
    c = NumericDistributionConstraint()
    assert NumericDistributionConstraint.__bases__ == (DataConstraint,)
    assert c.name is ConstraintName.VALUE_SPREAD_RULE and c.kind is ConstraintKind.SINGLE_COLUMN
    assert c.distribution == {} and c.constraint_learned is False
    assert list(vars(c)) == ["name", "id", "kind", "columns", "content", "constraint_learned", "distribution"]
    assert c.to_json() == {"name": "value_spread_rule", "id": c.id, "kind": "single_column", "columns": [],
                           "content": {}}


# ---------------------------------------------------------------- learning


def test_learns_a_normal_column_and_round_trips():
    values = np.random.default_rng(3).normal(50.0, 5.0, 1500)
    frame = pd.DataFrame({"x": values})
    c = NumericDistributionConstraint()
    c.learn_constraints(DataColumn("x", percentiles=list(np.percentile(values, [25, 50, 75]))), frame)
    assert c.columns == ["x"] and c.constraint_learned is True
    assert c.content["distribution"] is c.distribution and c.distribution["name"] == "norm"
    assert list(c.distribution["parameters"]) == ["loc", "scale"] and c.distribution["p-value"] > 0.05
    entry = json.loads(json.dumps(c.to_json()))
    entry["name"] = "something else"
    again = NumericDistributionConstraint()
    again.from_json(entry)
    assert (again.id, again.kind, again.columns, again.content) == (c.id, c.kind, c.columns, c.content)
    assert again.distribution == c.distribution and again.name is ConstraintName.VALUE_SPREAD_RULE


def test_all_missing_values_only_set_the_column():
    c = NumericDistributionConstraint()
    c.learn_constraints(DataColumn("x", percentiles=[1, 2, 3]), pd.DataFrame({"x": [np.nan, np.nan]}))
    assert c.columns == ["x"] and c.distribution == {} and c.content == {} and c.constraint_learned is False


def test_trims_with_the_column_percentiles(monkeypatch):
    seen = []
    monkeypatch.setattr(module, "get_best_distribution", lambda v: seen.append(v) or None)
    frame = pd.DataFrame({"x": [-7.1, -7.0, 3.0, np.nan, 17.0, 17.1]}, index=[5, 4, 3, 2, 1, 0])
    c = NumericDistributionConstraint()
    # p25 2, p75 8: fences -7 and 17, bounds kept
    c.learn_constraints(DataColumn("x", percentiles=[2, 100, 8]), frame)
    assert seen[0].tolist() == [-7.0, 3.0, 17.0] and seen[0].index.tolist() == [4, 3, 1]
    assert c.distribution is None and c.content == {} and c.constraint_learned is False


def test_learning_again_without_a_fit_keeps_the_earlier_distribution(monkeypatch):
    c = restored(record("norm"))
    earlier = c.content["distribution"]
    monkeypatch.setattr(module, "get_best_distribution", lambda v: None)
    c.learn_constraints(DataColumn("y", percentiles=[0, 1, 2]), pd.DataFrame({"y": [1.0, 2.0]}))
    assert c.distribution is None and c.content["distribution"] is earlier and c.constraint_learned
    assert c.columns == ["y"]


NULLABLE = ["Int64", "Int8", "UInt16", "Float64", "Float32"]


@pytest.mark.parametrize("dtype", NULLABLE)
def test_nullable_column_learns_what_its_float64_values_learn(dtype, capsys):
    values = np.random.default_rng(3).uniform(0, 100, 300).round()
    values[::7] = np.nan
    floats = pd.DataFrame({"x": values})
    column = DataColumn("x", percentiles=list(np.nanpercentile(values, [25, 50, 75])))
    expected, got = NumericDistributionConstraint(), NumericDistributionConstraint()
    expected.learn_constraints(column, floats)
    got.learn_constraints(column, floats.astype(dtype))
    assert expected.constraint_learned and got.constraint_learned
    assert got.content == expected.content
    assert capsys.readouterr().out == ""  # no failed fit reported


def test_numeric_extension_column_learns_what_its_numpy_column_learns(numeric_extension, capsys):
    numpy_column, extension = numeric_extension
    column = DataColumn("x", percentiles=list(np.nanpercentile(numpy_column, [25, 50, 75])))
    expected, got = NumericDistributionConstraint(), NumericDistributionConstraint()
    expected.learn_constraints(column, pd.DataFrame({"x": numpy_column}))
    got.learn_constraints(column, pd.DataFrame({"x": extension}))
    assert expected.constraint_learned and got.constraint_learned
    assert got.content == expected.content
    assert capsys.readouterr().out == ""  # no failed fit reported


def test_missing_training_column_raises_after_setting_columns():
    c = NumericDistributionConstraint()
    with pytest.raises(KeyError):
        c.learn_constraints(DataColumn("x", percentiles=[0, 1, 2]), pd.DataFrame({"y": [1.0]}))
    assert c.columns == ["x"]


# ---------------------------------------------------------------- checking


@pytest.mark.parametrize("distribution, values, expected", [
    (record("uniform", 0, 10), [-1e-9, 0.0, 10.0, 10.000001, 5], [1, 0, 0, 1, 0]),
    (record("expon", 0, 10), [-1.0, -1.01, 92.1, 92.2], [0, 1, 0, 1]),
    (record("norm", 1, 1), [-5.0, -5.01, 7.0, 7.01], [0, 1, 0, 1]),
    (record("norm", 0, 1), [np.inf, -np.inf, 0.0], [1, 1, 0]),
    (record("beta", 0, 1), [1e9, -1e9], [0, 0]),
    ({"name": "beta"}, [1e9], [0]),
])
def test_bounds(distribution, values, expected):
    got, info = marks(restored(distribution), values)
    assert got == expected
    assert bool(info) == any(expected)


@pytest.mark.parametrize("values", [
    [1, 20, -3, 7],                                    # integers
    [True, False, True],                               # booleans compare as 1 and 0
    np.array([1, 20, 2**60, -3], dtype=np.int64),      # beyond exact floats: value by value
    np.array([0.5, 10.5, 11.0], dtype=np.float32),
    pd.array([1, 12, 3], dtype="Int64"),
    [decimal.Decimal("10.5"), decimal.Decimal("3"), 4.0],
    pd.Categorical([1.0, 10.5, 4.0]),
])
def test_same_answer_as_the_per_value_test(values):
    distribution = record("uniform", 0, 10.25)
    c = restored(distribution)
    got, _ = marks(c, values)
    expected = [int(bool(is_distribution_outlier(v, distribution))) for v in pd.Series(values).astype(object)]
    assert got == expected


@pytest.mark.parametrize("dtype", NULLABLE)
def test_nullable_payload_flags_what_its_float64_values_flag(dtype):
    values = [3, None, 12, 0, 10, 11, None]
    c = restored(record("uniform", 0.5, 10.0))
    expected, _ = marks(c, np.array(values, dtype=float))
    got, info = marks(c, pd.array(values, dtype=dtype))
    assert got == expected == [0, 0, 1, 1, 0, 1, 0] and info


def test_large_integers_compare_exactly():
    c = restored(record("uniform", 2.0**53, 0.0))
    got, _ = marks(c, np.array([2**53, 2**53 + 1, 2**53 - 1], dtype=np.int64))
    assert got == [0, 1, 1]


def test_marks_every_result_row_with_the_id_and_keeps_other_cells():
    c = restored(record("uniform", 0, 10))
    payload = payload_of([50.0, 5.0, np.nan, 5.0], ids=[1, 2, 3, 4])
    res = pd.DataFrame({"scoring_id": [1, 2, 3, 4, 1], "nd": [0, 0, 0, 1, 0]})
    info = c.check_violations(payload, res)
    assert info == {"nd": {"name": "value_spread_rule", "code": "QZTDD9002E", "parameters": ["x"],
                           "columns": ["x"], "message": MESSAGE.format("x")}}
    assert info["nd"]["parameters"] is c.columns and info["nd"]["columns"] is c.columns
    assert res["nd"].tolist() == [1, 0, 0, 1, 1] and res["nd"].dtype == np.int64


def test_no_violation_leaves_result_untouched():
    c = restored(record("uniform", 0, 10))
    payload = payload_of([1.0, np.nan, 9.0])
    res = result_for(payload, fill=5)
    before = res.copy()
    assert c.check_violations(payload, res) == {}
    pd.testing.assert_frame_equal(res, before)


def test_repeated_index_labels_do_not_hide_violations():
    c = restored(record("uniform", 0, 10))
    payload = pd.DataFrame({"x": [50.0, 5.0, 60.0, 70.0], "scoring_id": [1, 2, 3, 4]}, index=[0, 0, 1, 1])
    res = result_for(payload)
    assert c.check_violations(payload, res)
    assert res["nd"].tolist() == [1, 0, 1, 1]


@pytest.mark.parametrize("distribution, error, match", [
    (None, AttributeError, None),
    (collections.OrderedDict(record("norm")), TypeError, "distribution"),
    (record("gamma"), Exception, "Unknown distribution gamma encountered"),
    ({"name": "norm", "parameters": {"loc": 0}}, KeyError, "scale"),
])
def test_bad_distribution_fails_and_marks_nothing(distribution, error, match):
    c = restored(distribution)
    payload = payload_of([1e9, 2.0])
    res = result_for(payload)
    with pytest.raises(error, match=match):
        c.check_violations(payload, res)
    assert (res["nd"] == 0).all()


def test_other_failures():
    with pytest.raises(IndexError):
        NumericDistributionConstraint()._check_violations(payload_of([1.0]), result_for(payload_of([1.0])))
    c = restored(record("norm"))
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"x": [1e9]}), pd.DataFrame({"scoring_id": [0], "nd": 0}))
    with pytest.raises(TypeError):
        c.check_violations(payload_of(["a", "b"]), result_for(payload_of(["a", "b"])))
    # no violation: the missing "scoring_id" is never read
    assert c.check_violations(pd.DataFrame({"x": [1.0]}), pd.DataFrame({"nd": [0]})) == {}


def test_from_json_states():
    c = restored(None)
    assert c.distribution is None and c.constraint_learned is True
    c = NumericDistributionConstraint()
    with pytest.raises(AttributeError):
        c.from_json({"id": "z", "kind": "single_column", "columns": ["x"]})
    assert c.id == "z" and c.columns == ["x"] and c.constraint_learned is True


@pytest.mark.parametrize("values", [[1.0, 2.0, 3.0], [1, 2, 3]])
def test_check_uses_the_modules_per_value_test(monkeypatch, values):
    seen = []
    monkeypatch.setattr(module, "is_distribution_outlier", lambda v, d: seen.append(v) or v == 2)
    assert marks(restored(record("uniform")), values)[0] == [0, 1, 0]
    assert seen == values and [type(v) for v in seen] == [type(v) for v in values]
