import collections
import json

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.group_spread_rule as module
from service.core.constraints.base_rule import DataConstraint
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ConstraintKind, ConstraintName
from service.core.constraints.group_spread_rule import CategoricalNumericDistributionConstraint
from service.core.constraints.util import is_distribution_outlier

MESSAGE = "For the {} feature the value of {} feature falls outside of the training data distribution."
UNIFORM = {"name": "uniform", "parameters": {"loc": 0.0, "scale": 10.0}, "p-value": 0.5}


def restored(distribution, columns=("c", "x")):
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"id": "cn", "kind": "two_column", "columns": list(columns),
                 "content": {"source_column": columns[0], "target_column": columns[1],
                             "distribution": distribution}})
    return c


def result_for(payload, fill=0):
    return pd.DataFrame({"scoring_id": payload["scoring_id"].to_numpy(), "cn": fill})


def checked(c, payload):
    res = result_for(payload)
    info = c.check_violations(payload, res)
    return res["cn"].tolist(), info


@pytest.fixture
def fits(monkeypatch):
    """Every category fits; the values handed to the fit are kept."""
    seen = {}

    def fit(values):
        seen[len(seen)] = values
        return dict(UNIFORM)

    monkeypatch.setattr(module, "get_best_distribution", fit)
    return seen


def learn(frame, counts=None):
    c = CategoricalNumericDistributionConstraint()
    counts = frame["c"].value_counts() if counts is None else counts
    c.learn_constraints(DataColumn("c", value_counts=counts), DataColumn("x"), frame)
    return c


# ---------------------------------------------------------------- state


def test_new_constraint():
    c = CategoricalNumericDistributionConstraint()
    assert CategoricalNumericDistributionConstraint.__bases__ == (DataConstraint,)
    assert c.name is ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT and c.kind is ConstraintKind.TWO_COLUMN
    assert (c.source_column, c.target_column, c.columns, c.content) == (None, None, [], {})
    assert c.to_json() == {"name": "group_spread_rule", "id": c.id, "kind": "two_column", "columns": [None, None],
                           "content": {}}
    payload = pd.DataFrame({"c": ["a"], "x": [1.0], "scoring_id": [1]})
    # not learnt: nothing to check
    c.columns = ["c", "x"]
    assert c.check_violations(payload, result_for(payload)) == {}


# ---------------------------------------------------------------- learning


def test_frequency_threshold_counts_every_row(fits):
    # 1000 rows, threshold 20.0; half of them lack a target value
    cats = ["a"] * 20 + ["b"] * 19 + ["c"] * 961
    x = [1.0] * 500 + [np.nan] * 500
    c = learn(pd.DataFrame({"c": cats, "x": x}))
    assert list(c.content["distribution"]) == ["c", "a"]  # "b" is rare; order of the counts
    assert list(c.content) == ["source_column", "target_column", "distribution"]
    assert c.columns == ["c", "x"] and c.constraint_learned is True


def test_small_frames_keep_every_category(fits):
    c = learn(pd.DataFrame({"c": ["a", "b", "b"], "x": [1.0, 2.0, 3.0]}))
    assert set(c.content["distribution"]) == {"a", "b"}


def test_each_category_trimmed_with_its_own_quartiles(fits):
    frame = pd.DataFrame({"c": ["a"] * 10 + ["b"] * 3, "x": list(range(1, 10)) + [100] + [5, 6, 7]})
    learn(frame)
    # quartiles 3.25, 5.5, 7.75: the upper fence 14.5 leaves 100 out
    assert fits[0].tolist() == list(range(1, 10))
    assert fits[1].tolist() == [5, 6, 7]


def test_categories_without_values_or_fit_get_no_entry(monkeypatch):
    monkeypatch.setattr(module, "get_best_distribution", lambda v: None if v.iloc[0] == 2.0 else dict(UNIFORM))
    frame = pd.DataFrame({"c": ["a", "b", "b", "d"], "x": [np.nan, 2.0, 2.0, 3.0]})
    counts = pd.Series({"b": 2, "a": 1, "z": 5, "d": 1})  # "z" counted but never in the frame
    c = learn(frame, counts)
    assert list(c.content["distribution"]) == ["d"]


def test_nothing_learnt_still_sets_names(monkeypatch):
    monkeypatch.setattr(module, "get_best_distribution", lambda v: None)
    c = learn(pd.DataFrame({"c": ["a", "b"], "x": [1.0, 2.0]}))
    assert c.content == {"source_column": "c", "target_column": "x", "distribution": {}}
    assert c.constraint_learned is False and (c.source_column, c.target_column) == ("c", "x")


def test_learns_real_distributions_and_round_trips():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"c": rng.choice([1, 2], 2000), "x": rng.uniform(0, 10, 2000)})
    c = learn(frame)
    assert set(c.content["distribution"]) == {1, 2} and c.constraint_learned
    entry = json.loads(json.dumps(c.to_json()))
    assert list(entry["content"]["distribution"]) in (["1", "2"], ["2", "1"])
    again = CategoricalNumericDistributionConstraint()
    again.from_json(entry, collections.OrderedDict(ignored=1))
    assert (again.source_column, again.target_column) == ("c", "x") and again.constraint_learned
    again.columns = ["other", "names"]
    assert again.to_json()["columns"] == ["c", "x"]
    again.columns = ["c", "x"]
    payload = pd.DataFrame({"c": [1, 2, 1, 3], "x": [5.0, 50.0, -5.0, 50.0], "scoring_id": [1, 2, 3, 4]})
    res = pd.DataFrame({"scoring_id": [1, 2, 3, 4], again.id: 0})
    assert again.check_violations(payload, res)
    assert again.id == c.id and res[c.id].tolist() == [0, 1, 1, 0]


@pytest.mark.parametrize("source, target", [
    ("Int64", "Int64"),
    ("object", "Float64"),
    ("UInt8", "Float32"),
])
def test_nullable_columns_learn_what_their_float64_values_learn(source, target, capsys):
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"c": rng.choice([1.0, 2.0, np.nan], 900), "x": rng.uniform(0, 100, 900).round()})
    frame.loc[::9, "x"] = np.nan
    expected = learn(frame)
    got = learn(frame.astype({"c": source, "x": target}))
    assert expected.constraint_learned and got.constraint_learned
    assert got.content == expected.content and len(got.content["distribution"]) == 2
    assert capsys.readouterr().out == ""  # no failed fit reported


def test_numeric_extension_target_learns_what_its_numpy_column_learns(numeric_extension, capsys):
    numpy_column, extension = numeric_extension
    source = np.random.default_rng(4).choice(["a", "b", "c"], len(numpy_column))
    expected = learn(pd.DataFrame({"c": source, "x": numpy_column}))
    got = learn(pd.DataFrame({"c": source, "x": extension}))
    assert expected.constraint_learned and got.constraint_learned
    assert got.content == expected.content and len(got.content["distribution"]) == 3
    assert capsys.readouterr().out == ""  # no failed fit reported


# ---------------------------------------------------------------- checking


@pytest.mark.parametrize("key, values, expected", [
    ("3", [3, 4, 3], [1, 0, 1]),                                   # integer column, text key
    (3, [3, 4], [1, 0]),
    ("3.0", [3, 4], [1, 0]),                                       # integral text against integers
    ("3.5", [3, 4], [0, 0]),                                       # no integer equals it
    ("abc", [3, 4], [0, 0]),
    ("3", [3.0, 3.5], [1, 0]),                                     # floating column
    ("abc", [3.0, 3.5], [0, 0]),
    ("3", ["3", 3, 3.0], [1, 0, 0]),                               # object column: as stored
    ("True", [True, False], [0, 0]),                               # booleans: JSON's texts only
    ("true", [True, False], [1, 0]),
    ("false", [True, False], [0, 1]),
    ("1", [True, False], [0, 0]),
    (True, [True, False], [1, 0]),
    ("true", pd.array([True, False], dtype="boolean"), [1, 0]),
    ("false", pd.array([True, False], dtype="boolean"), [0, 1]),
    ("true", np.array([True, None, False], dtype=object), [1, 0, 0]),  # object booleans (one missing)
    ("false", pd.array([True, None, False], dtype="boolean"), [0, 0, 1]),
    ("true", np.array([True, "true"], dtype=object), [0, 1]),          # not all booleans: as stored
    ("1", pd.Categorical([1, 2]), [1, 0]),                         # categories: by their type
    ("2.0", pd.Categorical([1, 2]), [0, 1]),
    ("2", pd.Categorical([1.5, 2.0]), [0, 1]),
    ("false", pd.Categorical([True, False]), [0, 1]),
    ("1", pd.Categorical(["1", "2"]), [1, 0]),
    ("true", pd.Categorical(["true", "x"]), [1, 0]),
    ("a", pd.Categorical(["a", "b"]), [1, 0]),                     # pandas dtypes
    ("3.0", pd.array([3, 4], dtype="Int64"), [1, 0]),
    ("a", pd.array(["a", "b"], dtype="string"), [1, 0]),
    ("3", np.array([3, 4], dtype=np.uint8), [1, 0]),
    (str(2**70), [3, 4], [0, 0]),                                  # beyond the column's type
])
def test_keys_read_by_the_source_dtype(key, values, expected):
    c = restored({key: UNIFORM})
    payload = pd.DataFrame({"c": values, "x": [50.0] * len(expected), "scoring_id": range(len(expected))})
    got, info = checked(c, payload)
    assert got == expected
    assert bool(info) == any(expected)


def test_unconvertible_key_does_not_stop_the_others():
    c = restored({"abc": UNIFORM, "3.5": UNIFORM, "4": UNIFORM})
    payload = pd.DataFrame({"c": [3, 4, 4], "x": [50.0, 50.0, 5.0], "scoring_id": [1, 2, 3]})
    got, info = checked(c, payload)
    assert got == [0, 1, 0]
    assert info == {"cn": {"name": "group_spread_rule", "code": "QZTDD9004E", "parameters": ["c", "x"],
                           "columns": ["c", "x"], "message": MESSAGE.format("c", "x")}}


def test_marks_by_scoring_id_and_keeps_other_cells():
    c = restored({"a": UNIFORM, "b": {"name": "beta"}})
    payload = pd.DataFrame({"c": ["a", "a", "b", "z", None, "a"], "x": [50.0, 5.0, 50.0, 50.0, 50.0, np.nan],
                            "scoring_id": [1, 2, 3, 4, 5, 6]})
    res = pd.DataFrame({"scoring_id": [1, 2, 3, 4, 5, 6, 1], "cn": [0, 7, 0, 0, 0, 0, 0]})
    info = c.check_violations(payload, res)
    assert info["cn"]["parameters"] is c.columns
    assert res["cn"].tolist() == [1, 7, 0, 0, 0, 0, 1] and res["cn"].dtype == np.int64


def test_no_violation_leaves_result_untouched():
    c = restored({"a": UNIFORM})
    payload = pd.DataFrame({"c": ["a", "b"], "x": [5.0, 50.0], "scoring_id": [1, 2]})
    res = result_for(payload, fill=3)
    before = res.copy()
    assert c.check_violations(payload, res) == {}
    pd.testing.assert_frame_equal(res, before)


def test_repeated_index_labels_do_not_hide_violations():
    c = restored({"a": UNIFORM})
    payload = pd.DataFrame({"c": ["a", "a", "a"], "x": [50.0, 5.0, 60.0], "scoring_id": [1, 2, 3]}, index=[0, 0, 1])
    assert checked(c, payload)[0] == [1, 0, 1]


def test_bad_record_fails_before_marking_anything():
    c = restored({"a": UNIFORM, "b": {"name": "gamma", "parameters": {}}, "unused": {"name": "gamma"}})
    payload = pd.DataFrame({"c": ["a", "b"], "x": [50.0, 1.0], "scoring_id": [1, 2]})
    res = result_for(payload)
    with pytest.raises(Exception, match="Unknown distribution gamma encountered"):
        c.check_violations(payload, res)
    assert (res["cn"] == 0).all()


def test_missing_columns_raise_key_error():
    c = restored({"a": UNIFORM})
    with pytest.raises(KeyError):
        c.check_violations(pd.DataFrame({"c": ["a"], "x": [50.0]}), pd.DataFrame({"scoring_id": [1], "cn": [0]}))


def test_empty_or_missing_distribution_checks_nothing():
    payload = pd.DataFrame({"c": ["a"], "x": [50.0], "scoring_id": [1]})
    assert checked(restored({}), payload) == ([0], {})
    c = restored({})
    c.content = {"source_column": "c"}
    assert c.check_violations(payload, result_for(payload)) == {}


def reference_marks(c, payload):
    """Each stored key tested on its own, value by value."""
    payload = payload.dropna(subset=c.columns)
    dtype = payload[c.source_column].dtype
    hit = np.zeros(len(payload), dtype=bool)
    for key, rec in c.content["distribution"].items():
        candidate = int(key) if pd.api.types.is_integer_dtype(dtype) else (
            float(key) if pd.api.types.is_float_dtype(dtype) else key)
        part = (payload[c.source_column] == candidate).to_numpy(dtype=bool)
        flags = np.array([bool(is_distribution_outlier(v, rec)) for v in payload[c.target_column].astype(object)])
        hit |= part & flags
    return set(payload["scoring_id"].to_numpy()[hit])


@pytest.mark.parametrize("source, keys", [
    (lambda r, n: r.integers(0, 6, n), ["0", "1", "3", "5"]),
    (lambda r, n: r.integers(0, 6, n).astype(float), ["0", "2", "4"]),
    (lambda r, n: np.array(list("abcdef"), dtype=object)[r.integers(0, 6, n)], ["a", "c", "f"]),
    (lambda r, n: pd.Categorical(np.array(list("abcdef"))[r.integers(0, 6, n)]), ["b", "e"]),
    (lambda r, n: pd.array(np.where(r.random(n) < 0.1, None, r.integers(0, 6, n)), dtype="Int64"), ["1", "4"]),
])
@pytest.mark.parametrize("target", [
    lambda r, n: r.normal(0, 10, n),
    lambda r, n: r.integers(-40, 40, n),
    lambda r, n: np.where(r.random(n) < 0.2, np.nan, r.normal(0, 10, n)),
    lambda r, n: pd.array(np.where(r.random(n) < 0.2, None, r.integers(-40, 40, n)), dtype="Int64"),
    lambda r, n: pd.array(np.where(r.random(n) < 0.2, None, r.normal(0, 10, n)), dtype="Float32"),
])
def test_same_rows_as_each_key_on_its_own(source, keys, target):
    rng = np.random.default_rng(11)
    n = 300
    records = [{"name": "uniform", "parameters": {"loc": -5.0, "scale": 20.0}},
               {"name": "expon", "parameters": {"loc": 0.0, "scale": 3.0}},
               {"name": "norm", "parameters": {"loc": 1.0, "scale": 2.0}},
               {"name": "beta"}]
    c = restored({k: records[i % 4] for i, k in enumerate(keys)})
    payload = pd.DataFrame({"c": source(rng, n), "x": target(rng, n), "scoring_id": rng.integers(0, 200, n)},
                           index=rng.integers(0, 40, n))
    got, info = checked(c, payload)
    expected = reference_marks(c, payload)
    assert expected and bool(info)
    res_ids = payload["scoring_id"].to_numpy()
    assert {i for i, m in zip(res_ids, got) if m} == expected


def test_check_uses_the_modules_per_value_test(monkeypatch):
    seen = []
    monkeypatch.setattr(module, "is_distribution_outlier", lambda v, d: seen.append(v) or v == 2.0)
    payload = pd.DataFrame({"c": ["a", "a", "b"], "x": [1.0, 2.0, 2.0], "scoring_id": [1, 2, 3]})
    assert checked(restored({"a": UNIFORM}), payload)[0] == [0, 1, 0]
    assert seen == [1.0, 2.0]


def test_source_and_target_columns_of_different_lengths_are_refused(isolated):
    # read side by side, a longer source column once read past the target's buffer
    out = isolated("""
        import pandas as pd
        from service.core.constraints.group_spread_rule import CategoricalNumericDistributionConstraint
        c = CategoricalNumericDistributionConstraint()
        c.from_json({"id": "cn", "kind": "two_column", "columns": ["c", "x"],
                     "content": {"source_column": "c", "target_column": "x",
                                 "distribution": {"a": {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}}}}})
        n = 2_000_000
        for target in ([1.0], ["1.0"]):  # numeric and per-value target
            payload = {"c": pd.Series(["a"] * n), "x": pd.Series(target), "scoring_id": pd.Series(range(n))}
            try:
                c._check_violations(payload, pd.DataFrame({"scoring_id": range(n), "cn": 0}))
            except ValueError as e:
                print(e)
    """)
    assert out.splitlines() == ["Payload columns 'c' and 'x' differ in length: 2000000 and 1 values"] * 2


def test_a_replaced_mask_function_must_flag_every_value(monkeypatch):
    monkeypatch.setattr(module, "distribution_outlier_mask", lambda values, record: np.zeros(1, dtype=bool))
    payload = pd.DataFrame({"c": ["a"] * 5, "x": [1.0] * 5, "scoring_id": range(5)})
    with pytest.raises(ValueError, match="gave 1 values where 5 were expected"):
        checked(restored({"a": UNIFORM}), payload)
