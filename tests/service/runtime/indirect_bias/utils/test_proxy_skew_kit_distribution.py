import ast
import copy

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil

NUMERIC = (np.dtype("int64"), np.dtype("float64"))


def literal(data, config, inputs, attribute, group, is_majority=False):
    """The label distribution computed step by step with pandas masks."""
    label_column, favourable, unfavourable = (inputs["class_label"], inputs["favourable_class"],
                                              inputs["unfavourable_class"])
    dtype = data[attribute].dtype
    if dtype == "object":
        group = str(group)
    elif dtype == "bool":
        group = True if group == "True" else False if group == "False" else group
    elif type(group) is str:
        try:
            group = ast.literal_eval(group)
        except (ValueError, SyntaxError):
            if dtype in NUMERIC:
                raise
    column = data[attribute]
    if dtype in NUMERIC:
        rows = data[(column >= group[0]) & (column <= group[1])]
    elif isinstance(group, list):
        rows = data.iloc[:0]
    else:
        rows = data[column == group]
    if len(rows) == 0:
        return {}
    entry = next((f for f in config["parameters"]["features"] if f["feature"] == attribute), None)
    side = "correlated_majority" if is_majority else "correlated_minority"
    if entry is None or side not in entry:
        return {}
    correlations = next((g.get("correlations") for g in entry[side] or [] if g.get("feature_value") == group), None)
    if correlations is None:
        return {}
    result = {}
    for correlation in correlations:
        name, values = correlation.get("feature"), correlation.get("values")
        if not values:
            values = IndirectBiasUtil.get_distinct_attribute_values(rows, name)
        out = []
        for stored in values:
            v = stored.get("feature_value")
            cells = rows[name]
            if isinstance(v, list):
                value_rows = rows[(cells >= v[0]) & (cells <= v[1])] if cells.dtype in NUMERIC else rows.iloc[:0]
            else:
                value_rows = rows[cells == v]
            if len(value_rows) == 0:
                continue
            percent = 100 * round(len(value_rows) / len(rows), 2)
            for labels, flag in ((favourable, True), (unfavourable, False)):
                for label in labels:
                    y = value_rows[label_column]
                    count = int((((y >= label[0]) & (y <= label[1])) if isinstance(label, list) else y == label).sum())
                    if count:
                        out.append({"correlated_feature_value": v, "count": count, "label": label,
                                    "total_rows_percent": percent, "is_favourable": flag})
        result[name] = out
    return result


def same(ours, expected):
    """Equal results, with keys and entries in the same order."""
    assert ours == expected
    assert list(ours) == list(expected)
    for name in ours:
        for a, b in zip(ours[name], expected[name]):
            assert list(a) == list(b) and type(a["count"]) is int and type(a["total_rows_percent"]) is float


# ---------------------------------------------------------------- data


def frame(n=240, seed=3):
    rng = np.random.RandomState(seed)
    plan = rng.choice(["basic", "plus", "premium"], n)
    text = rng.choice(["a", "b", "c", None], n, p=[0.4, 0.3, 0.2, 0.1]).astype(object)
    income = np.round(rng.normal(50.0, 15.0, n), 1)
    income[rng.rand(n) < 0.05] = np.nan
    return pd.DataFrame({
        "age": rng.randint(16, 70, n).astype("int64"),
        "height": np.round(rng.normal(170.0, 10.0, n), 1),
        "member": rng.rand(n) < 0.4,
        "sex": rng.choice(["F", "M", "X"], n, p=[0.45, 0.45, 0.1]).astype(object),
        "region": pd.Categorical(rng.choice(["north", "south", "east"], n)),
        "plan": plan,
        "text": text,
        "tier": pd.Categorical(rng.choice(["gold", "silver"], n)),
        "visits": rng.randint(0, 12, n).astype("int64"),
        "income": income,
        "small": rng.randint(0, 4, n).astype("int32"),
        "y": rng.choice(["yes", "no", "maybe"], n),
        "score": np.round(rng.rand(n), 2),
    })


CORRELATIONS = [
    {"feature": "plan", "values": [{"feature_value": "plus", "relative_weight": 0.5}, {"feature_value": "premium"},
                                   {"feature_value": "gold"}, {"feature_value": None}, {"feature_value": ["basic"]},
                                   {"other": 1}, {"feature_value": "basic"}]},
    {"feature": "income", "values": [{"feature_value": [20.0, 45.5]}, {"feature_value": [45.6, 200]},
                                     {"feature_value": 50}, {"feature_value": "50"}]},
    {"feature": "visits", "values": [{"feature_value": [0, 3]}, {"feature_value": [3, 7.5]},
                                     {"feature_value": 11.0}, {"feature_value": True}]},
    {"feature": "text"},
    {"feature": "tier", "values": [{"feature_value": "gold"}, {"feature_value": "bronze"}]},
    {"feature": "small", "values": []},
    {"feature": "member", "values": [{"feature_value": 1}, {"feature_value": False}]},
    {"feature": "income"},
]

GROUPS = {
    "age": ([18, 40], "[41, 69]"),
    "height": ([150, 170.5], [170.6, 250.0]),
    "member": ("True", False),
    "sex": ("F", "M"),
    "region": ("north", "'south'"),
}


def configuration(attribute, majority, minority, correlations=CORRELATIONS):
    def side(group):
        value = group
        if isinstance(group, str) and attribute in ("age", "region"):
            try:
                value = ast.literal_eval(group)
            except ValueError:
                pass
        if attribute == "member":
            value = {"True": True, "False": False}.get(group, group)
        return [{"feature_value": value, "correlations": copy.deepcopy(correlations)}]

    entry = {"feature": attribute, "majority": [majority], "minority": [minority],
             "correlated_majority": side(majority), "correlated_minority": side(minority)}
    return {"parameters": {"features": [{"feature": "other"}, entry]}}


INPUTS = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": ["no", "maybe"]}


# ---------------------------------------------------------------- against the literal algorithm


@pytest.mark.filterwarnings("ignore:Invalid values encountered")
@pytest.mark.parametrize("attribute", list(GROUPS))
@pytest.mark.parametrize("is_majority", [True, False])
def test_distribution_matches_the_literal_algorithm(attribute, is_majority):
    data = frame()
    majority, minority = GROUPS[attribute]
    config = configuration(attribute, majority, minority)
    group = majority if is_majority else minority
    data_before, config_before = data.copy(), copy.deepcopy(config)
    ours = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS, attribute, group, is_majority)
    expected = literal(data, config, INPUTS, attribute, group, is_majority)
    same(ours, expected)
    assert list(ours) == ["plan", "income", "visits", "text", "tier", "small", "member"]
    assert all(ours[name] for name in ours if name != "tier")
    pd.testing.assert_frame_equal(data, data_before)
    assert config == config_before


@pytest.mark.filterwarnings("ignore:Invalid values encountered")
@pytest.mark.parametrize("attribute", ["age", "sex", "region"])
@pytest.mark.parametrize("labels", [[0, 1], [3], ["b", "a", "b", "c"]])
def test_repeated_row_labels_count_as_unique_ones(attribute, labels):
    data = frame()
    repeated = data.set_axis([labels[i % len(labels)] for i in range(len(data))], axis=0)
    majority, minority = GROUPS[attribute]
    config = configuration(attribute, majority, minority)
    expected = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS, attribute, majority, True)
    assert all(expected[name] for name in expected if name != "tier")
    same(IndirectBiasUtil.compute_correlated_attr_distribution(repeated, config, INPUTS, attribute, majority, True),
         expected)


@pytest.mark.filterwarnings("ignore:Invalid values encountered")
@pytest.mark.parametrize("inputs", [
    {"class_label": "score", "favourable_class": [[0.5, 1]], "unfavourable_class": [[0, 0.49], 0.25, [0.2, 0.6]]},
    {"class_label": "y", "favourable_class": ["yes", "no"], "unfavourable_class": ["no", 1, None]},
    {"class_label": "visits", "favourable_class": [[0, 5], 7], "unfavourable_class": [[6.5, 11], 7.0, True]},
    {"class_label": "tier", "favourable_class": ["gold"], "unfavourable_class": ["silver", "copper"]},
    {"class_label": "member", "favourable_class": [True, 1], "unfavourable_class": [False]},
    {"class_label": "y", "favourable_class": [], "unfavourable_class": []},
])
def test_labels_match_the_literal_algorithm(inputs):
    data = frame(seed=8)
    config = configuration("sex", "F", "M")
    ours = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, inputs, "sex", "F", is_majority=True)
    same(ours, literal(data, config, inputs, "sex", "F", True))
    if not inputs["favourable_class"]:
        assert ours and all(entries == [] for entries in ours.values())


def test_entries_come_value_by_value_favourable_labels_first():
    data = pd.DataFrame({"g": ["a"] * 6, "v": ["p", "q", "p", "q", "p", "p"],
                         "y": [1, 0, 1, 1, 0, 2]})
    config = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "a", "correlations": [{"feature": "v", "values": [{"feature_value": "q"},
                                                                             {"feature_value": "p"}]}]}]}]}}
    inputs = {"class_label": "y", "favourable_class": [1, [0, 1]], "unfavourable_class": [0, 1]}
    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, inputs, "g", "a")
    rows = [(e["correlated_feature_value"], e["label"], e["count"], e["is_favourable"], e["total_rows_percent"])
            for e in result["v"]]
    assert rows == [
        ("q", 1, 1, True, 33.0), ("q", [0, 1], 2, True, 33.0), ("q", 0, 1, False, 33.0), ("q", 1, 1, False, 33.0),
        ("p", 1, 2, True, 67.0), ("p", [0, 1], 3, True, 67.0), ("p", 0, 1, False, 67.0), ("p", 1, 2, False, 67.0),
    ]
    assert result["v"][1]["label"] is inputs["favourable_class"][1]


@pytest.mark.parametrize("rows, group_rows, percent", [
    (1, 8, 12.0), (3, 8, 38.0), (29, 100, 28.999999999999996), (100, 100, 100.0), (1, 3, 33.0),
])
def test_total_rows_percent(rows, group_rows, percent):
    data = pd.DataFrame({"g": [1] * group_rows, "v": [1] * rows + [0] * (group_rows - rows), "y": ["yes"] * group_rows})
    config = {"parameters": {"features": [{"feature": "g", "correlated_majority": [
        {"feature_value": [1, 1], "correlations": [{"feature": "v", "values": [{"feature_value": 1}]}]}]}]}}
    inputs = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": []}
    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, inputs, "g", [1, 1], True)
    assert result["v"][0]["total_rows_percent"] == percent
    assert type(result["v"][0]["total_rows_percent"]) is float


# ---------------------------------------------------------------- groups and lookups


def small(**columns):
    base = {"age": [18, 25, 30, 40], "sex": ["F", "F", "M", "M"], "flag": [True, False, True, True],
            "num": ["1", 1, "1", "2"], "cat": pd.Categorical(["Female", "Male", "Female", "1"]),
            "v": ["p", "q", "p", "q"], "y": ["yes", "no", "yes", "no"]}
    base.update(columns)
    return pd.DataFrame(base)


def stored(attribute, group, side="correlated_minority", features=("v",), values=("p", "q")):
    return {"parameters": {"features": [{"feature": attribute, side: [
        {"feature_value": group, "correlations": [{"feature": f, "values": [{"feature_value": v} for v in values]}
                                                  for f in features]}]}]}}


INPUTS_SMALL = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": ["no"]}


def counted(result):
    return {name: [(e["correlated_feature_value"], e["label"], e["count"]) for e in entries]
            for name, entries in result.items()}


@pytest.mark.parametrize("attribute, group, stored_group, counts", [
    ("age", [18, 25], [18, 25], {"v": [("p", "yes", 1), ("q", "no", 1)]}),
    ("age", "[18, 25]", [18, 25], {"v": [("p", "yes", 1), ("q", "no", 1)]}),
    ("age", (25, 30), (25, 30), {"v": [("p", "yes", 1), ("q", "no", 1)]}),
    ("age", [18.0, 18.5], [18, 18.5], {"v": [("p", "yes", 1)]}),
    ("flag", "False", False, {"v": [("q", "no", 1)]}),
    ("flag", True, True, {"v": [("p", "yes", 2), ("q", "no", 1)]}),
    ("flag", "true", "true", {}),
    ("num", 1, "1", {"v": [("p", "yes", 2)]}),
    ("num", 2, "2", {"v": [("q", "no", 1)]}),
    ("sex", ["F"], ["F"], {}),
    ("cat", "Female", "Female", {"v": [("p", "yes", 2)]}),
    ("cat", "'Male'", "Male", {"v": [("q", "no", 1)]}),
    ("cat", "1", 1, {}),
    ("cat", "[1, 2]", [1, 2], {}),
])
def test_group_value_read_by_the_protected_column(attribute, group, stored_group, counts):
    data = small()
    config = stored(attribute, stored_group)
    assert counted(IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, attribute,
                                                                         group)) == counts


@pytest.mark.parametrize("dtype", ["category", "string"])
@pytest.mark.parametrize("group, stored_group, counts", [
    ("F", "F", {"v": [("p", "yes", 1), ("q", "no", 1)]}),
    ("'M'", "M", {"v": [("p", "yes", 1), ("q", "no", 1)]}),
    ("X", "X", {}),
])
def test_text_groups_of_other_dtypes_stay_texts_unless_literals(dtype, group, stored_group, counts):
    data = small(sex=pd.array(["F", "F", "M", "M"], dtype=dtype))
    config = stored("sex", stored_group)
    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, "sex", group)
    assert counted(result) == counts


@pytest.mark.parametrize("dtype", ["string", "category", pd.CategoricalDtype(pd.array(["1", "2"], dtype="string"))])
@pytest.mark.parametrize("group, counts", [
    ("1", {"v": [("p", "yes", 1), ("q", "no", 1)]}),  # a text that parses to a number stays the text
    ("'2'", {"v": [("p", "yes", 1), ("q", "no", 1)]}),
    ("[1, 2]", {}),
])
def test_text_groups_of_numeric_texts_match_the_texts(dtype, group, counts):
    texts = ["1", "1", "2", "2"]
    data = small(sex=pd.Series(texts, dtype=dtype))
    config = stored("sex", group.strip("'"))
    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, "sex", group)
    assert counted(result) == counts
    if "'" not in group:  # as the object column of the same texts
        assert result == IndirectBiasUtil.compute_correlated_attr_distribution(small(sex=texts), config,
                                                                               INPUTS_SMALL, "sex", group)


def test_no_group_rows_read_no_configuration():
    assert IndirectBiasUtil.compute_correlated_attr_distribution(small(), {}, INPUTS_SMALL, "age", [50, 60]) == {}
    assert IndirectBiasUtil.compute_correlated_attr_distribution(small(), {}, INPUTS_SMALL, "sex", "X") == {}


@pytest.mark.parametrize("config", [
    {"parameters": {"features": []}},
    {"parameters": {"features": [{"feature": "sex"}]}},
    {"parameters": {"features": [{"feature": "sex", "correlated_minority": None}]}},
    {"parameters": {"features": [{"feature": "sex", "correlated_minority": [{"feature_value": "M",
                                                                             "correlations": []}]}]}},
    {"parameters": {"features": [{"feature": "sex", "correlated_minority": [{"feature_value": "F"}]}]}},
    {"parameters": {"features": [{"feature": "sex", "correlated_minority": [{"feature_value": "F",
                                                                             "correlations": []}]}]}},
    stored("sex", "F", side="correlated_majority"),
])
def test_groups_without_stored_correlations_give_nothing(config):
    assert IndirectBiasUtil.compute_correlated_attr_distribution(small(), config, INPUTS_SMALL, "sex", "F") == {}


def test_object_group_matches_stored_texts_only():
    config = stored("num", 1)
    assert IndirectBiasUtil.compute_correlated_attr_distribution(small(), config, INPUTS_SMALL, "num", 1) == {}


def test_majority_side_is_read_when_asked():
    config = stored("sex", "F", side="correlated_majority")
    config["parameters"]["features"][0]["correlated_minority"] = []
    for flag, expected in ((1, {"v": [("p", "yes", 1), ("q", "no", 1)]}), ("", {}), (None, {})):
        result = IndirectBiasUtil.compute_correlated_attr_distribution(small(), config, INPUTS_SMALL, "sex", "F",
                                                                       is_majority=flag)
        assert counted(result) == expected


# ---------------------------------------------------------------- values


def test_values_by_the_correlated_column():
    data = small(w=[3, 4, 4, 5], z=[0.5, 1.5, 2.5, 3.5])
    correlations = [
        {"feature": "w", "values": [{"feature_value": 4}, {"feature_value": [4, 5]}, {"feature_value": "4"},
                                    {"feature_value": [9, 9]}, {"feature_value": (3, 4)}]},
        {"feature": "v", "values": [{"feature_value": ["p", "q"]}, {"feature_value": ("p",)},
                                    {"feature_value": "q"}]},
        {"feature": "z", "values": [{"feature_value": [1, 3]}, {"feature_value": 2.5}]},
        {"feature": "z", "values": [{"feature_value": 0.5}]},
    ]
    config = {"parameters": {"features": [{"feature": "age", "correlated_minority": [
        {"feature_value": [0, 100], "correlations": correlations}]}]}}
    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, "age", [0, 100])
    assert counted(result) == {
        "w": [(4, "yes", 1), (4, "no", 1), ([4, 5], "yes", 1), ([4, 5], "no", 2)],
        "v": [("q", "no", 2)],
        "z": [(0.5, "yes", 1)],
    }
    assert list(result) == ["w", "v", "z"]


def test_values_without_stored_values_come_from_the_group_rows():
    seen = []

    class Recording(IndirectBiasUtil):
        @classmethod
        def get_distinct_attribute_values(cls, df, attribute):
            seen.append((list(df.index), attribute))
            return super().get_distinct_attribute_values(df, attribute)

    data = small(w=[3, 4, 4, 5])
    config = {"parameters": {"features": [{"feature": "sex", "correlated_minority": [
        {"feature_value": "M", "correlations": [{"feature": "w", "values": []}, {"feature": "v"}]}]}]}}
    result = Recording.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, "sex", "M")
    assert seen == [([2, 3], "w"), ([2, 3], "v")]
    assert counted(result) == {"w": [(4, "yes", 1), (5, "no", 1)], "v": [("p", "yes", 1), ("q", "no", 1)]}


def test_entries_come_from_the_class():
    calls = []

    class Tagged(IndirectBiasUtil):
        @classmethod
        def get_attr_value_disribution(cls, df, attr_value, label, label_column, is_favourable, total_rows_percent):
            calls.append((list(df.index), attr_value, label, label_column, is_favourable, total_rows_percent))
            return None if label == "no" else {"rows": len(df)}

        @classmethod
        def get_distinct_attribute_values(cls, df, attribute):
            calls.append(("distinct", attribute))
            return [{"feature_value": "F"}]

    config = stored("age", [18, 40])
    config["parameters"]["features"][0]["correlated_minority"][0]["correlations"].append({"feature": "sex"})
    result = Tagged.compute_correlated_attr_distribution(small(), config, INPUTS_SMALL, "age", [18, 40])
    assert result == {"v": [{"rows": 2}, {"rows": 2}], "sex": [{"rows": 2}]}
    assert calls == [([0, 2], "p", "yes", "y", True, 50.0), ([0, 2], "p", "no", "y", False, 50.0),
                     ([1, 3], "q", "yes", "y", True, 50.0), ([1, 3], "q", "no", "y", False, 50.0),
                     ("distinct", "sex"), ([0, 1], "F", "yes", "y", True, 50.0), ([0, 1], "F", "no", "y", False, 50.0)]


def test_unhashable_cells_compare_by_equality():
    data = small(v=[["p"], "p", ("p",), ["p"]])
    config = stored("age", [0, 100])
    config["parameters"]["features"][0]["correlated_minority"][0]["correlations"][0]["values"].append(
        {"feature_value": ("p",)})
    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, "age", [0, 100])
    assert counted(result) == {"v": [("p", "no", 1), (("p",), "yes", 1)]}


@pytest.mark.parametrize("column", [
    pd.array([1, None, 2, 1], dtype="Int64"),
    pd.array(["a", None, "b", "a"], dtype="string"),
    pd.array([True, None, False, True], dtype="boolean"),
])
def test_missing_values_of_nullable_columns_select_no_rows(column):
    # the values computed from the group rows hold pandas' missing value
    data = small(w=column)
    config = {"parameters": {"features": [{"feature": "age", "correlated_minority": [
        {"feature_value": [0, 100], "correlations": [{"feature": "w"}, {"feature": "v", "values": [
            {"feature_value": pd.NA}, {"feature_value": "p"}]}]}]}]}}
    ours = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, "age", [0, 100])
    same(ours, literal(data, config, INPUTS_SMALL, "age", [0, 100]))
    assert [e["correlated_feature_value"] for e in ours["w"]] == [column[0], column[0], column[2]]
    labelled = pd.DataFrame({"y": [0, 1, 2]})
    assert len(labelled[(labelled["y"] >= pd.NA) & (labelled["y"] <= 1)]) == 0
    assert IndirectBiasUtil.get_attr_value_disribution(labelled, "v", [pd.NA, 1], "y", True, 1.0) is None


@pytest.mark.parametrize("cells, bounds, rows", [
    ([2 ** 53, 2 ** 53 + 1, 2 ** 53 + 2], [2 ** 53 + 1, 2 ** 53 + 1], [1]),
    ([2 ** 53, 2 ** 53 + 1, 2 ** 53 + 2], [9007199254740993.0, 2 ** 63], [0, 1, 2]),
    ([-(2 ** 63), 0, 2 ** 63 - 1], [-(2 ** 70), 2 ** 70], [0, 1, 2]),
    ([-(2 ** 63), 0, 2 ** 63 - 1], [2 ** 63, 2 ** 64], []),
    ([-(2 ** 63), 0, 2 ** 63 - 1], [-0.5, float("inf")], [1, 2]),
    ([-(2 ** 63), 0, 2 ** 63 - 1], [float("nan"), 5], []),
    ([1, 2, 3], [np.int64(2), np.float64(3.0)], [1, 2]),
    ([1, 2, 3], [2.5, 2.6], []),
    ([2.0 ** 53, 2.0 ** 53 + 2, float("inf")], [2 ** 53 + 1, 2 ** 400], [1]),
    ([2.0 ** 53, 2.0 ** 53 + 2, float("-inf")], [-(2 ** 400), 2 ** 53 + 1], [0]),
    ([2.0 ** 53, float("inf"), float("-inf")], [-(2 ** 400), float("inf")], [0, 1]),
    ([0.1, 0.2, float("nan")], [0.1, 0.2], [0, 1]),
    ([0.5, 1.0, 1.5], [1, 1], [1]),
])
def test_numeric_ranges_compare_exactly(cells, bounds, rows):
    data = pd.DataFrame({"x": cells, "y": "yes"})
    inputs = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": []}
    config = {"parameters": {"features": [{"feature": "x", "correlated_minority": [
        {"feature_value": bounds, "correlations": [{"feature": "y", "values": [{"feature_value": "yes"}]}]}]}]}}
    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, inputs, "x", bounds)
    assert (result["y"][0]["count"] if result else 0) == len(rows)
    entry = IndirectBiasUtil.get_attr_value_disribution(data.assign(y=data["x"]), "v", bounds, "y", True, 1.0)
    assert (entry["count"] if entry else 0) == len(rows)
    assert [i for i, x in enumerate(cells) if bounds[0] <= x <= bounds[1]] == rows


@pytest.mark.parametrize("group", [[None, 35], "[None, 35]", [20, None], [None, None]])
@pytest.mark.parametrize("attribute", ["age", "height"])
def test_null_group_bounds_select_no_rows(attribute, group):
    data = small(height=[1.5, 1.6, 1.7, 1.8])
    config = stored(attribute, [None, 35] if isinstance(group, str) else group)
    ours = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, attribute, group)
    assert ours == {}
    same(ours, literal(data, config, INPUTS_SMALL, attribute, group))


def test_null_bounds_of_values_and_labels_select_no_rows():
    data = small(w=[3, 4, 4, 5], z=[0.5, 1.5, 2.5, 3.5], s=[0, 1, 1, 2])
    correlations = [{"feature": "w", "values": [{"feature_value": [None, 4]}, {"feature_value": [4, 5]}]},
                    {"feature": "z", "values": [{"feature_value": [1.0, None]}, {"feature_value": [None, None]}]}]
    config = {"parameters": {"features": [{"feature": "age", "correlated_minority": [
        {"feature_value": [0, 100], "correlations": correlations}]}]}}
    inputs = {"class_label": "s", "favourable_class": [[None, 1], [1, 2]], "unfavourable_class": [[2, None]]}
    ours = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, inputs, "age", [0, 100])
    same(ours, literal(data, config, inputs, "age", [0, 100]))
    assert counted(ours) == {"w": [([4, 5], [1, 2], 3)], "z": []}
    for column, label in (("s", [None, 1]), ("s", [0, None]), ("v", [None, "q"]), ("v", ["p", None])):
        assert IndirectBiasUtil.get_attr_value_disribution(data, "x", label, column, True, 1.0) is None


# ---------------------------------------------------------------- one label's entry


def test_value_distribution_entry():
    df = pd.DataFrame({"y": [0.1, 0.5, 1.0, 0.5], "t": ["a", "b", "a", "a"]})
    value, percent = [1, 2], 12.5
    entry = IndirectBiasUtil.get_attr_value_disribution(df, value, [0.5, 1], "y", "yes", percent)
    assert list(entry.items()) == [("correlated_feature_value", value), ("count", 3), ("label", [0.5, 1]),
                                   ("total_rows_percent", percent), ("is_favourable", "yes")]
    assert entry["correlated_feature_value"] is value
    assert IndirectBiasUtil.get_attr_value_disribution(df, 1, 0.5, "y", False, 1.0)["count"] == 2
    assert IndirectBiasUtil.get_attr_value_disribution(df, 1, "a", "t", False, 1.0)["count"] == 3
    assert IndirectBiasUtil.get_attr_value_disribution(df, 1, ["a", "a"], "t", False, 1.0)["count"] == 3
    assert IndirectBiasUtil.get_attr_value_disribution(df.iloc[:0], 1, "a", "t", False, 1.0) is None
    assert IndirectBiasUtil.get_attr_value_disribution(df, 1, "z", "t", False, 1.0) is None
    assert IndirectBiasUtil.get_attr_value_disribution(df, 1, None, "y", False, 1.0) is None


# ---------------------------------------------------------------- pandas dtypes


BIAS_INPUTS = {"class_label": "approved", "favourable_class": ["yes"], "unfavourable_class": ["no"]}


@pytest.mark.parametrize("protected, column, dtype, numpy, missing", [
    ("housing", "housing", "string", object, False),
    ("housing", "housing", "string", object, True),
    ("housing", "housing", "category", object, True),
    ("housing", "income_k", "Float64", "float64", True),
    ("housing", "tenure", "Int64", "int64", False),
    ("housing", "plan", "string", object, True),
    ("housing", "plan", "boolean", bool, True),
    ("housing", "approved", "string", object, True),
    ("housing", "approved", "category", object, False),
    ("income_k", "income_k", "Float64", "float64", True),
    ("income_k", "income_k", "Int64", "int64", False),
    ("income_k", "housing", "string", object, False),
])
@pytest.mark.parametrize("is_majority", [True, False])
@pytest.mark.filterwarnings("ignore:Invalid values encountered")
def test_extension_dtypes_count_as_their_numpy_columns(protected, column, dtype, numpy, missing, is_majority,
                                                       bias_frame, as_dtype):
    frame = bias_frame.assign(plan=bias_frame["plan"] == "plus") if dtype == "boolean" else bias_frame
    groups = {"housing": ("owner", "renter"), "income_k": ("[50, 90]", "[0, 49.9]")}[protected]
    if column == protected and numpy == "int64":  # whole tenths
        groups = ("[500, 900]", "[0, 499]")
    extension, plain = as_dtype(frame, column, dtype, numpy, missing)
    group = groups[0] if is_majority else groups[1]
    stored = ast.literal_eval(group) if protected == "income_k" else group
    # values of the group's rows for all but plan
    correlations = [{"feature": a} for a in ("income_k", "tenure", "housing") if a != protected] + [
        {"feature": "plan", "values": [{"feature_value": v} for v in plain["plan"].unique()]}]
    config = {"parameters": {"features": [{"feature": protected, "correlated_majority" if is_majority else
                                           "correlated_minority": [{"feature_value": stored,
                                                                    "correlations": correlations}]}]}}
    expected = IndirectBiasUtil.compute_correlated_attr_distribution(plain, config, BIAS_INPUTS, protected, group,
                                                                     is_majority)
    ours = IndirectBiasUtil.compute_correlated_attr_distribution(extension, config, BIAS_INPUTS, protected, group,
                                                                 is_majority)
    same(ours, expected)
    assert len(expected) == 3 and all(expected.values())
    if column in expected and np.dtype(numpy).kind in "if":  # numbers counted over ranges
        assert all(type(e["correlated_feature_value"]) is list for e in expected[column])


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize("args, error", [
    ((small(), {}, {"class_label": "y", "favourable_class": []}, "age", [18, 25]), KeyError),
    ((small(), {}, INPUTS_SMALL, "missing", [18, 25]), KeyError),
    ((small(), {}, INPUTS_SMALL, "age", 18), TypeError),
    ((small(), {}, INPUTS_SMALL, "age", [18]), IndexError),
    ((small(), {}, INPUTS_SMALL, "age", "abc"), ValueError),
    ((small(), {}, INPUTS_SMALL, "age", "[18, "), SyntaxError),
    ((small(), {}, INPUTS_SMALL, "age", ["a", "b"]), TypeError),
    ((small(), {}, INPUTS_SMALL, "age", [18, 25]), KeyError),
    ((small(), {"parameters": {}}, INPUTS_SMALL, "age", [18, 25]), KeyError),
    ((small(), stored("age", [18, 25], features=("missing",)), INPUTS_SMALL, "age", [18, 25]), KeyError),
    ((small(), stored("age", [18, 25]), {**INPUTS_SMALL, "class_label": "missing"}, "age", [18, 25]), KeyError),
    ((small(), stored("age", [18, 25]), {**INPUTS_SMALL, "favourable_class": None}, "age", [18, 25]), TypeError),
    ((small(), stored("age", [18, 25]), {**INPUTS_SMALL, "favourable_class": [[1, 2]]}, "age", [18, 25]),
     TypeError),
    ((small(w=[1, 2, 3, 4]), stored("age", [18, 25], features=("w",), values=([1, "x"],)), INPUTS_SMALL, "age",
      [18, 25]), TypeError),
])
def test_errors_reach_the_caller(args, error):
    with pytest.raises(error):
        IndirectBiasUtil.compute_correlated_attr_distribution(*args)


def test_labels_are_read_only_for_values_with_rows():
    config = stored("age", [18, 25], values=("zz", [1, 2]))
    inputs = {"class_label": "missing", "favourable_class": None, "unfavourable_class": 5}
    assert IndirectBiasUtil.compute_correlated_attr_distribution(small(), config, inputs, "age", [18, 25]) == {"v": []}


# ---------------------------------------------------------------- columns that lie about themselves


class FakeColumn:
    """A column whose cells, codes and taken rows are whatever the test says."""

    def __init__(self, cells, codes=None, uniques=None, taken=None):
        self.cells, self.taken = np.asarray(cells), taken
        self.codes = range(len(self.cells)) if codes is None else codes
        self.uniques = list(self.cells) if uniques is None else uniques
        self.dtype = self.cells.dtype

    def to_numpy(self):
        return self.cells

    def factorize(self):
        return np.asarray(self.codes, dtype="int64"), pd.Index(self.uniques, dtype=object)

    def take(self, positions):
        return self if self.taken is None else self.taken


class FakeFrame(dict):
    def take(self, positions):
        return self


@pytest.mark.parametrize("columns, message", [
    ({"v": FakeColumn([1, 2, 3], taken=FakeColumn([1, 2]))}, "differs in length"),
    ({"v": FakeColumn(np.array(["p", "q", "p"], dtype=object), codes=[0, 7, -1], uniques=["p"])}, "out of range"),
    ({"v": FakeColumn(np.array(["p", "q", "p"], dtype=object), codes=[0, -2, 0], uniques=["p"])}, "out of range"),
    ({"v": FakeColumn(np.array(["p", "q", "p"], dtype=object), codes=[0, 0], uniques=["p"])}, "differs in length"),
    ({"v": FakeColumn([1, 2, 3]), "y": FakeColumn([1, 1, 1], taken=FakeColumn([1]))}, "differ in length"),
])
def test_columns_of_another_length_or_bad_codes_raise(columns, message):
    data = FakeFrame({"age": FakeColumn(np.array([20, 21, 22], dtype="int64")), "y": FakeColumn([1, 1, 1]),
                      **columns})
    config = stored("age", [0, 100], values=("p", 1, 2, [1, 3]))
    inputs = {"class_label": "y", "favourable_class": [1], "unfavourable_class": []}
    with pytest.raises(ValueError, match=message):
        IndirectBiasUtil.compute_correlated_attr_distribution(data, config, inputs, "age", [0, 100])


# ---------------------------------------------------------------- stored ranges and the rows they hold


FLOAT_COLUMNS = {
    "full precision": lambda rng, n: rng.uniform(0, 12, n),
    "3 decimals": lambda rng, n: rng.uniform(0, 12, n).round(3),
    "tiny": lambda rng, n: rng.uniform(0, 12, n) * 1e-7,
    "large offset": lambda rng, n: 1e6 + rng.uniform(0, 12, n),
    "negative": lambda rng, n: -rng.uniform(0, 12, n),
    "with NaN": lambda rng, n: np.where(rng.rand(n) < 0.05, np.nan, rng.uniform(0, 12, n)),
}


@pytest.mark.parametrize("make", FLOAT_COLUMNS.values(), ids=list(FLOAT_COLUMNS))
@pytest.mark.parametrize("stored", [True, False], ids=["stored ranges", "ranges of the group rows"])
@pytest.mark.filterwarnings("ignore:Invalid values encountered")
def test_label_distribution_counts_every_group_row_with_a_value(make, stored, check_ranges):
    from service.runtime.indirect_bias.utils.banding_kit import MappingUtil

    rng = np.random.RandomState(1)
    n = 400
    x = make(rng, n)
    rank = pd.Series(x).rank(pct=True).fillna(0.5).to_numpy()
    data = pd.DataFrame({"x": x, "p": np.where(rank + rng.normal(0, 0.1, n) > 0.5, "A", "B"),
                         "y": rng.choice(["yes", "no"], n)})
    majority, minority = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        data, "p", ["x"], ["A"], ["B"])
    if not stored:
        for side in (majority, minority):
            side[0]["correlations"][0]["values"] = []
    config = {"parameters": {"features": [
        {"feature": "p", "correlated_majority": majority, "correlated_minority": minority}]}}
    inputs = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": ["no"]}
    for side, group in ((majority, "A"), (minority, "B")):
        column = data["x"][data["p"] == group]
        if stored:
            check_ranges(column, side[0]["correlations"][0]["values"])
        result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, inputs, "p", group,
                                                                       is_majority=group == "A")
        assert sum(e["count"] for e in result["x"]) == column.notna().sum()
        ranges = {tuple(e["correlated_feature_value"]) for e in result["x"]}
        assert all(sum(lo <= v <= hi for lo, hi in ranges) == 1 for v in column.dropna())


# ---------------------------------------------------------------- groups with too few values for ranges


FEW_LABELS = ["yes", "no", "yes", "no", "yes", "no", "yes", "no"]
FEW_ZIPS = ["a", "b", "a", "b", "a", "a", "b", "a"]
NAN, INF = np.nan, np.inf


@pytest.mark.parametrize("cells, entries", [
    # (value, label, count, total_rows_percent), counted by hand over the eight F rows
    ([NAN] * 8, []),
    ([NAN, INF, NAN, -INF, NAN, NAN, NAN, NAN], []),
    ([NAN, 7.5, NAN, NAN, NAN, NAN, NAN, NAN], [(7.5, "no", 1, 12.0)]),
    ([2.5, NAN, 2.5, 9.0, NAN, NAN, NAN, 2.5], [(2.5, "yes", 2, 38.0), (2.5, "no", 1, 38.0), (9.0, "no", 1, 12.0)]),
    ([2.5, 1.0, INF, 2.5, NAN, 4.0, NAN, NAN],
     [(2.5, "yes", 1, 25.0), (2.5, "no", 1, 25.0), (1.0, "no", 1, 12.0), (4.0, "no", 1, 12.0)]),
], ids=["no value", "only infinite", "1 value", "3 values", "4 values and an infinite one"])
@pytest.mark.parametrize("stored", [True, False], ids=["mapping's stored values", "no stored values"])
def test_group_with_few_values_is_counted_by_value(cells, entries, stored):
    from service.runtime.indirect_bias.utils.banding_kit import MappingUtil

    rng = np.random.RandomState(5)
    data = pd.DataFrame({"sex": ["F"] * 8 + ["M"] * 40,
                         "income": cells + list(rng.uniform(10, 90, 40).round(2)),
                         "zip": FEW_ZIPS + list(rng.choice(["a", "b"], 40)),
                         "y": FEW_LABELS + list(rng.choice(["yes", "no"], 40))})
    majority, minority = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        data, "sex", ["income", "zip"], ["M"], ["F"])
    assert minority[0]["correlations"][0] == {"feature": "income", "values": []}
    if not stored:
        for side in (majority, minority):
            side[0]["correlations"] = [{"feature": "income"}, {"feature": "zip"}]
    config = {"parameters": {"features": [
        {"feature": "sex", "correlated_majority": majority, "correlated_minority": minority}]}}

    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, "sex", "F")
    assert [(e["correlated_feature_value"], e["label"], e["count"], e["total_rows_percent"])
            for e in result["income"]] == entries
    assert all(e["is_favourable"] == (e["label"] == "yes") for e in result["income"])
    assert sum(e["count"] for e in result["income"]) == np.isfinite(cells).sum()
    assert sorted(counted(result)["zip"]) == [("a", "no", 2), ("a", "yes", 3), ("b", "no", 2), ("b", "yes", 1)]

    # the majority group has values enough: ranges, every row with a value counted once
    result = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS_SMALL, "sex", "M", True)
    assert result["income"] and all(isinstance(e["correlated_feature_value"], list) for e in result["income"])
    assert sum(e["count"] for e in result["income"]) == 40
