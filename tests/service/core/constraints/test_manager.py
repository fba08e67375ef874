import json

import numpy as np
import pandas as pd
import pytest

import service.core.constraints.manager as manager
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr


@pytest.fixture
def frame():
    rng = np.random.RandomState(5)
    rows = 400
    city = rng.choice(["n", "s", "e"], rows, p=[0.5, 0.3, 0.2])
    plan = np.where(city == "e", rng.choice(["x", "y"], rows, p=[0.99, 0.01]), rng.choice(["x", "y"], rows))
    return pd.DataFrame(
        {
            "age": rng.normal(40, 5, rows),
            "tenure": rng.uniform(0, 10, rows),
            "city": city,
            "plan": plan,
            "ident": [f"id{i}" for i in range(rows)],
            "flag": rng.rand(rows) < 0.5,
            "label": rng.randint(0, 2, rows),
        }
    )


FEATURES = ["age", "tenure", "city", "plan", "ident", "flag"]
CATEGORICAL = ["city", "plan", "ident"]


@pytest.fixture
def fakes(monkeypatch):
    """Constraint kinds and column statistics that record what the manager asks of them."""
    class Calls(list):
        pass

    calls = Calls()

    class Column:
        made = {}

        def __init__(self, name, percentiles=None, value_counts=None):
            self.name, self.percentiles, self.value_counts = name, percentiles, value_counts
            calls.append(("column", name))
            Column.made[name] = self

    def kind(kind_name):
        class Kind:
            learnt = True

            def __init__(self):
                self.name = type("N", (), {"value": kind_name})()
                self.id = f"{kind_name}-{len(calls)}"
                self.constraint_learned = False

            def learn_constraints(self, *args):
                *columns, data = args
                self.columns = [c.name for c in columns]
                calls.append((kind_name, tuple(self.columns), data))
                self.constraint_learned = Kind.learnt

        return Kind

    monkeypatch.setattr(manager, "DataColumn", Column)
    calls.columns = Column.made
    for attr, name in [("NumericDistributionConstraint", "num"),
                       ("CategoricalNumericDistributionConstraint", "catnum"),
                       ("CatCatDistributionConstraint", "catcat")]:
        monkeypatch.setattr(manager, attr, kind(name))
    return calls


def learnt(calls):
    return [(c[0], c[1]) for c in calls if c[0] != "column"]


ALL = [("num", ("age",)), ("num", ("tenure",)),
       ("catnum", ("city", "age")), ("catnum", ("city", "tenure")),
       ("catnum", ("plan", "age")), ("catnum", ("plan", "tenure")),
       ("catcat", ("city", "plan"))]


def test_learns_one_constraint_per_column_and_pair(frame, fakes):
    result = DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, False)
    assert learnt(fakes) == ALL
    assert all(c[2] is frame for c in fakes if c[0] != "column")
    # column statistics are computed once per column
    assert [c[1] for c in fakes if c[0] == "column"] == ["age", "tenure", "city", "plan"]
    age, city = fakes.columns["age"], fakes.columns["city"]
    assert age.percentiles == list(np.percentile(frame["age"], [25, 50, 75])) and age.value_counts is None
    assert city.percentiles is None and city.value_counts.equals(frame["city"].value_counts())
    assert type(result) is DataConstraintSet and len(result) == 7
    assert [c.columns for c in result] == [list(cols) for _, cols in ALL]


def test_two_column_learner_switch_and_unlearnt_constraints(frame, fakes):
    manager.NumericDistributionConstraint.learnt = False
    result = DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, False,
                                                   enable_two_col_learner=False)
    assert learnt(fakes) == ALL[:2]
    assert len(result) == 0 and not result


@pytest.mark.parametrize("threshold, expected_categorical", [(0.8, ["city", "plan"]), (1.0, ["city", "plan", "ident"]),
                                                             (0.0075, ["city", "plan"]), (0.005, ["plan"]),
                                                             (0.004, [])])
def test_categorical_unique_threshold(frame, fakes, threshold, expected_categorical):
    DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, False,
                                          categorical_unique_threshold=threshold)
    pairs = [cols for name, cols in learnt(fakes) if name == "catnum"]
    assert sorted({cols[0] for cols in pairs}) == sorted(expected_categorical)


def test_user_overrides(frame, fakes):
    overrides = [
        {"constraint_type": "single", "features": ["AGE"], "learn_distribution_constraint": False},
        {"constraint_type": "double", "features": [["tenure", "CITY"], ["plan"]],
         "learn_distribution_constraint": False},
    ]
    before = json.dumps(overrides)
    DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, False, user_overrides=overrides)
    assert learnt(fakes) == [("num", ("tenure",)), ("catnum", ("city", "age"))]
    assert json.dumps(overrides) == before


def test_range_overrides_do_not_stop_distribution_constraints(frame, fakes):
    overrides = [{"constraint_type": "single", "features": ["age", "tenure"], "learn_range_constraint": False}]
    DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, False, user_overrides=overrides)
    assert learnt(fakes) == ALL


def test_without_categorical_columns_only_numeric_features_count(frame, fakes):
    DataConstraintMgr().learn_constraints(frame, FEATURES, None, False)
    assert learnt(fakes) == ALL[:2]


def test_progress_bar_and_debug_output(frame, fakes, capsys):
    DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, True)
    out, err = capsys.readouterr()
    assert "Learning data constraints" in err and "7/7" in err and out == ""
    DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, True, debug=True)
    out, err = capsys.readouterr()
    assert err == ""
    assert "Skipping column 'ident': 400 unique values in 400 rows." in out
    assert "catcat ['city', 'plan']: learnt" in out


def test_learning_error_reaches_the_caller(frame, fakes, monkeypatch):
    def boom(self, *args):
        raise RuntimeError("cannot learn")

    monkeypatch.setattr(manager.CatCatDistributionConstraint, "learn_constraints", boom)
    with pytest.raises(RuntimeError, match="cannot learn"):
        DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, False)


# ---------------------------------------------------------- with the real kinds


def test_learnt_set_round_trips_and_checks_a_drifted_payload(frame):
    learnt_set = DataConstraintMgr().learn_constraints(frame, FEATURES, CATEGORICAL, False)
    names = [c.name.value for c in learnt_set]
    assert "value_spread_rule" in names and "group_spread_rule" in names
    document = json.loads(json.dumps(learnt_set.to_json()))
    restored = DataConstraintSet.from_json(document)
    assert [(c.id, c.columns, type(c)) for c in restored] == [(c.id, c.columns, type(c)) for c in learnt_set]

    payload = frame[FEATURES].copy()
    payload.insert(0, "scoring_id", [f"r{i}" for i in range(len(payload))])
    payload.loc[:9, "age"] = 400.0
    payload.loc[10:14, ["city", "plan"]] = ["e", "y"]
    payload.loc[payload.index[-1], "age"] = np.nan
    result, violations = DataConstraintMgr().check_violations(restored, payload)
    by_columns = {tuple(c.columns): c for c in restored}
    age, pair = by_columns[("age",)], by_columns[("city", "plan")]
    assert list(result.columns) == ["scoring_id"] + [c.id for c in restored]
    assert result["scoring_id"].equals(payload["scoring_id"])
    assert result[age.id].tolist() == [1] * 10 + [0] * (len(payload) - 10)
    assert result[pair.id].iloc[10:15].tolist() == [1] * 5
    assert violations[age.id]["code"] == "QZTDD9002E" and violations[pair.id]["code"] == "QZTDD9001E"
    assert set(violations) == {c.id for c in restored if result[c.id].any()}


@pytest.mark.parametrize("dtypes", [
    {"age": "Int64", "tenure": "Float64"},
    {"age": "UInt8", "tenure": "Float64", "grade": "Int16"},
])
def test_nullable_columns_learn_and_check_as_their_float64_values(frame, dtypes, capsys):
    frame = frame.assign(age=frame["age"].round(), grade=np.random.RandomState(1).choice([1, 2, 3], len(frame)))
    frame.loc[::25, ["age", "tenure"]] = np.nan
    features, categorical = ["age", "tenure", "city", "grade"], ["city", "grade"]
    expected = DataConstraintMgr().learn_constraints(frame, features, categorical, False)
    got = DataConstraintMgr().learn_constraints(frame.astype(dtypes), features, categorical, False)
    assert capsys.readouterr().out == ""  # no failed fit reported
    assert [(c.name.value, c.columns, c.content) for c in got] == [
        (c.name.value, c.columns, c.content) for c in expected]
    assert {"value_spread_rule", "group_spread_rule"} <= {c.name.value for c in got}

    payload = frame[features].copy()
    payload.insert(0, "scoring_id", range(len(payload)))
    payload.loc[:9, "age"] = 200.0
    payload.loc[10:19, "tenure"] = 50.0
    floats, float_violations = DataConstraintMgr().check_violations(got, payload)
    nullable, nullable_violations = DataConstraintMgr().check_violations(got, payload.astype(dtypes))
    pd.testing.assert_frame_equal(nullable, floats)
    assert nullable_violations == float_violations and floats.iloc[:20, 1:].to_numpy().any(axis=1).all()


@pytest.fixture(scope="module")
def bool_and_grade_set():
    """Learnt over a bool and an integer category column: categorical-numeric
    constraints keyed by True/False and 1, 2, 3, and the rare pair (True, 3)."""
    rng = np.random.RandomState(0)
    member = np.repeat([True, False], 1000)
    grade = np.r_[rng.choice([1, 2], 1000), np.full(300, 3), rng.choice([1, 2], 700)]
    frame = pd.DataFrame({"member": member, "grade": grade, "age": rng.normal(40, 10, 2000)})
    return DataConstraintMgr().learn_constraints(frame, ["member", "grade", "age"], ["member", "grade"], False)


@pytest.mark.parametrize("column, dtype", [
    (None, None),                # as learnt: NumPy bool and int64
    ("member", "boolean"),       # pandas' nullable booleans
    ("member", "category"),      # categories that are booleans
    ("grade", "category"),       # categories that are integers
])
def test_set_read_back_from_json_flags_what_it_flags_in_memory(bool_and_grade_set, column, dtype):
    payload = pd.DataFrame({"scoring_id": ["ok", "old", "rare", "fine"], "member": [True, True, True, False],
                            "grade": [1, 1, 3, 3], "age": [40.0, 400.0, 40.0, 40.0]})
    if column:
        payload[column] = payload[column].astype(dtype)
    back = DataConstraintSet.from_json(json.loads(json.dumps(bool_and_grade_set.to_json())))
    in_memory, in_memory_violations = DataConstraintMgr().check_violations(bool_and_grade_set, payload)
    read_back, read_back_violations = DataConstraintMgr().check_violations(back, payload)
    flagged = {tuple(c.columns): in_memory["scoring_id"][in_memory[c.id] == 1].tolist() for c in bool_and_grade_set}
    assert flagged == {("age",): ["old"], ("member", "age"): ["old"], ("grade", "age"): ["old"],
                       ("member", "grade"): ["rare"]}
    pd.testing.assert_frame_equal(read_back, in_memory)
    assert read_back_violations == in_memory_violations


def test_user_overrides_with_column_labels_that_are_not_text(frame, fakes):
    frame = frame.rename(columns={"tenure": 7})
    features = ["age", 7, "city", "plan"]
    overrides = [{"constraint_type": "single", "features": ["AGE"], "learn_distribution_constraint": False},
                 {"constraint_type": "double", "features": [["city", "7"]], "learn_distribution_constraint": False}]
    DataConstraintMgr().learn_constraints(frame, features, CATEGORICAL, False, user_overrides=overrides)
    assert learnt(fakes) == [("num", (7,)), ("catnum", ("city", "age")), ("catnum", ("plan", "age")),
                             ("catnum", ("plan", 7)), ("catcat", ("city", "plan"))]


# ------------------------------------------------- pandas' extension dtypes


def numpy_frame(gaps):
    """Categorical-numeric and rare-pair constraints over bool, int and text columns; with gaps,
    every 50th value is missing (so the NumPy columns are float64 and object)."""
    rng = np.random.RandomState(0)
    rows = 2000
    grade = np.r_[rng.choice([1, 2], 1000), np.full(300, 3), rng.choice([1, 2], 700)]
    city = np.where(grade == 3, "e", rng.choice(["n", "s"], rows))
    frame = pd.DataFrame({"member": np.repeat([True, False], 1000), "grade": grade, "city": city,
                          "plan": np.where(city == "e", rng.choice(["x", "y"], rows, p=[0.99, 0.01]),
                                           rng.choice(["x", "y"], rows)),
                          "age": rng.normal(40, 10, rows), "cnt": rng.normal(300, 30, rows).round().astype(int)})
    if gaps:
        frame = frame.astype({"member": object, "city": object, "plan": object, "grade": float, "cnt": float})
        for name in frame.columns:
            frame.loc[frame.index[7::50], name] = None if frame[name].dtype == object else np.nan
    return frame


def numpy_payload(frame):
    payload = frame.copy()
    payload.insert(0, "scoring_id", [f"r{i}" for i in range(len(payload))])
    payload.loc[:9, "age"] = 400.0
    payload.loc[10:19, "cnt"] = 5000
    payload.loc[20:25, ["city", "plan"]] = ["e", "y"]
    payload.loc[26:30, ["member", "age"]] = [False, 400.0]
    payload.loc[31:35, ["grade", "city"]] = [3, "n"]
    return payload


EXT_FEATURES = ["member", "grade", "city", "plan", "age", "cnt"]
EXT_CATEGORICAL = ["member", "grade", "city", "plan"]


def with_unused_category(column):
    return column.astype(pd.CategoricalDtype(list(column.dropna().unique()) + ["unused"]))


def flagged(constraint_set, payload):
    result, violations = DataConstraintMgr().check_violations(constraint_set, payload)
    by_columns = {(c.name.value, tuple(c.columns)): result["scoring_id"][result[c.id] == 1].tolist()
                  for c in constraint_set}
    codes = sorted((v["name"], tuple(v["columns"]), v["code"]) for v in violations.values())
    return by_columns, codes


def documents(constraint_set):
    return [json.dumps({k: v for k, v in c.to_json().items() if k != "id"}, sort_keys=True)
            for c in constraint_set]


# column, its extension dtype (or a conversion to it); nullable numbers count as their float64 values
@pytest.mark.parametrize("gaps", [False, True], ids=["complete", "gaps"])
@pytest.mark.parametrize("column, dtype", [
    ("age", "Float64"),
    ("cnt", "Int64"),
    ("cnt", "UInt16"),
    ("cnt", "UInt32"),
    ("grade", "Int8"),
    ("cnt", "category"),            # numeric categories, not listed as categorical: a numeric column
    ("grade", "Int64"),             # listed as categorical: keyed by its float64 values
    ("grade", "category"),
    ("member", "boolean"),
    ("member", "category"),
    ("city", "string"),
    ("city", "category"),
    ("city", with_unused_category),
    ("city", lambda c: c.astype(pd.CategoricalDtype(pd.array(["n", "s", "e"], dtype="string")))),
    ("plan", "string"),
])
def test_extension_columns_learn_and_check_as_their_numpy_columns(column, dtype, gaps):
    frame = numpy_frame(gaps)
    to_extension = dtype if callable(dtype) else (lambda c: c.astype(dtype))
    nullable_number = isinstance(dtype, str) and dtype[0] in "IUF"
    to_numpy = (lambda c: c.astype(float)) if nullable_number else (lambda c: c)

    def given(data, convert):
        return data.assign(**{column: convert(data[column])})

    expected = DataConstraintMgr().learn_constraints(given(frame, to_numpy), EXT_FEATURES, EXT_CATEGORICAL, False)
    got = DataConstraintMgr().learn_constraints(given(frame, to_extension), EXT_FEATURES, EXT_CATEGORICAL, False)
    assert documents(got) == documents(expected)
    assert len(got) == 15  # per numeric column, per categorical-numeric pair, and the rare pairs

    payload = numpy_payload(frame)
    want = flagged(expected, given(payload, to_numpy))
    assert all(want[0].values()) and want[1]  # every constraint flags some record
    extension_payload = given(payload, to_extension)
    assert flagged(got, extension_payload) == want
    read_back = DataConstraintSet.from_json(json.loads(json.dumps(got.to_json())))
    assert flagged(read_back, extension_payload) == want


# ---------------------------------------------------------- record ids


BIG = 2**53  # the first integer beyond which float64 skips integers


@pytest.mark.parametrize("dtype, ids", [
    ("Int64", [BIG + 1, BIG + 2, BIG + 3, BIG + 4]),
    ("Int64", [BIG + 1, None, BIG + 3, BIG + 4]),
    ("UInt64", [BIG + 1, BIG + 2, BIG + 3, BIG + 4]),
    ("UInt64", [BIG + 1, BIG + 2, BIG + 3, None]),
    ("UInt64", [2**64 - 4, 2**64 - 3, 2**64 - 2, 2**64 - 1]),   # beyond int64
    ("int64", [BIG + 1, BIG + 2, BIG + 3, BIG + 4]),
])
def test_record_ids_come_back_as_the_caller_gave_them(age_city_set, dtype, ids):
    # the constraint columns are nullable too, and still read as float64
    payload = pd.DataFrame({"scoring_id": pd.array(ids, dtype=dtype), "city": ["n", "s", "n", "s"],
                            "age": pd.array([41.0, 39.0, 400.0, 38.0], dtype="Float64")})
    result, violations = DataConstraintMgr().check_violations(age_city_set, payload)
    pd.testing.assert_series_equal(result["scoring_id"], payload["scoring_id"])
    # as floats, the third id would be the fourth's too
    assert result.iloc[:, 1:].to_numpy().tolist() == [[0, 0], [0, 0], [1, 1], [0, 0]]
    assert set(violations) == {c.id for c in age_city_set}


# ---------------------------------------------------------- malformed payloads


@pytest.fixture(scope="module")
def age_city_set():
    """A value_spread_rule on age and a group_spread_rule of city and age."""
    rng = np.random.RandomState(3)
    frame = pd.DataFrame({"age": rng.normal(40, 9, 3000), "city": rng.choice(["n", "s"], 3000)})
    learnt_set = DataConstraintMgr().learn_constraints(frame, ["age", "city"], ["city"], False)
    assert sorted(c.name.value for c in learnt_set) == ["group_spread_rule", "value_spread_rule"]
    return learnt_set


def only(learnt_set, name):
    part = DataConstraintSet()
    for c in learnt_set:
        if c.name.value == name:
            part.add_constraint(c)
    return part


AGE_PAYLOAD = pd.DataFrame({"scoring_id": [1, 2, 3], "city": ["n", "s", "n"], "age": [41.0, 39.0, 400.0]})


def with_columns(frame, columns):
    return pd.DataFrame(frame[[c for c in columns if c in frame]].to_numpy().tolist(), columns=columns)


@pytest.mark.parametrize("columns, repeated", [
    (["scoring_id", "city", "age", "age"], "age"),      # a feature twice
    (["scoring_id", "city", "city", "age"], "city"),    # the source of a two-column constraint twice
    (["scoring_id", "scoring_id", "city", "age"], "scoring_id"),
])
def test_a_column_read_twice_is_refused_by_name(age_city_set, columns, repeated):
    payload = with_columns(AGE_PAYLOAD, columns)
    with pytest.raises(ValueError, match=f"2 columns named '{repeated}'"):
        DataConstraintMgr().check_violations(age_city_set, payload)
    # each constraint that reads it refuses before marking anything
    for c in age_city_set:
        if repeated in c.columns + ["scoring_id"]:
            result = pd.DataFrame({"scoring_id": [1, 2, 3], c.id: 0})
            with pytest.raises(ValueError, match=f"'{repeated}'"):
                c.check_violations(payload, result)
            assert (result[c.id] == 0).all()


def test_a_repeated_column_no_check_reads_is_left_alone(age_city_set):
    payload = AGE_PAYLOAD.assign(note="a", other="b").rename(columns={"other": "note"})
    result, violations = DataConstraintMgr().check_violations(age_city_set, payload)
    expected, expected_violations = DataConstraintMgr().check_violations(age_city_set, AGE_PAYLOAD)
    pd.testing.assert_frame_equal(result, expected)
    assert violations == expected_violations and result.iloc[2, 1:].tolist() == [1, 1]


@pytest.mark.parametrize("name", ["value_spread_rule", "group_spread_rule"])
@pytest.mark.parametrize("ages, shown", [
    ([41.0, "x", 400.0], "'x' (str)"),
    (["41", 39.0, 400.0], "'41' (str)"),                              # texts are not read as numbers
    (pd.Series([41.0, None, "x"], dtype=object), "'x' (str)"),      # a missing value is no culprit
    (pd.Series(["41", "x", "y"], dtype="string"), "'41' (str)"),
    (pd.to_datetime(["2024-01-01", None, None]), "Timestamp('2024-01-01 00:00:00') (Timestamp)"),
])
def test_a_numeric_column_holding_other_values_is_named_in_the_type_error(age_city_set, name, ages, shown):
    payload = AGE_PAYLOAD.assign(age=ages)
    with pytest.raises(TypeError) as e:
        DataConstraintMgr().check_violations(only(age_city_set, name), payload)
    message = str(e.value)
    assert message.startswith(f"Payload column 'age' holds {shown} where numbers are expected")
    read_as = "object" if payload["age"].dtype == "string" else payload["age"].dtype  # text read as objects
    assert f"(dtype {read_as}): " in message
    assert type(e.value.__context__) is TypeError and str(e.value.__context__) in message
