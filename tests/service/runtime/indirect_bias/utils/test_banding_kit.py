import inspect
import json
import math
import warnings

import jenkspy
import numpy as np
import pandas as pd
import pytest

import service.runtime.indirect_bias.utils.banding_kit as module
from service.runtime.indirect_bias.utils.banding_kit import MappingUtil
from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil

OPERATIONS = ["get_indirect_majority_minority_for_categorical_attr", "get_mapping_for_co_related_attributes",
              "get_bins_mapping", "get_indirect_majority_minority_for_numerical_attr", "get_numerical_bins",
              "get_formatted_correlation_values", "get_correlated_maj_min"]


def pairs(values):
    assert all(list(v) == ["feature_value", "relative_weight"] for v in values)
    return [(v["feature_value"], v["relative_weight"]) for v in values]


def test_module_and_class():
    assert module.jenkspy is jenkspy and module.np is np and module.IndirectBiasUtil is IndirectBiasUtil
    assert MappingUtil.__bases__ == (object,) and MappingUtil.__doc__
    assert [n for n in vars(MappingUtil) if not n.startswith("__")] == OPERATIONS
    assert all(isinstance(inspect.getattr_static(MappingUtil, n), classmethod) for n in OPERATIONS)
    assert str(inspect.signature(MappingUtil.get_bins_mapping)) == "(dataset, attribute, bins=None, bins_count=4)"
    assert str(inspect.signature(MappingUtil.get_numerical_bins)) == (
        "(dataset, co_related_attributes, bins_count=10)")
    doc = MappingUtil.get_indirect_majority_minority_for_numerical_attr.__doc__.splitlines()
    assert len(doc) == 4 and doc[1].startswith("- For each majority range")


# ---------------------------------------------------------------- categorical distributions


def mapping(frame, names, bins_map=None):
    return MappingUtil.get_mapping_for_co_related_attributes(frame, names, bins_map)


def test_empty_frame_maps_every_name_to_no_values():
    frame = pd.DataFrame({"a": pd.Series([], dtype=object), "n": pd.Series([], dtype=float)})
    assert mapping(frame, ["a", "n", "not a column"]) == [
        {"feature": "a", "values": []}, {"feature": "n", "values": []}, {"feature": "not a column", "values": []}]


def test_categorical_shares_count_missing_rows():
    frame = pd.DataFrame({"a": ["a", None, "b", "a"]})
    (entry,) = mapping(frame, ["a"])
    assert list(entry) == ["feature", "values"] and entry["feature"] == "a"
    assert pairs(entry["values"]) == [("a", 0.5), ("b", 0.25)]


def test_ten_most_frequent_values_and_ties_by_first_appearance():
    values = [f"v{i}" for i in range(12) for _ in range(13 - i)]  # v0 13 times ... v11 twice
    frame = pd.DataFrame({"a": values[::-1]})
    got = pairs(mapping(frame, ["a"])[0]["values"])
    assert [v for v, _ in got] == [f"v{i}" for i in range(10)]
    assert got[0] == ("v0", round(13 / len(values), 4)) and got[-1] == ("v9", round(4 / len(values), 4))
    tied = pd.DataFrame({"a": ["z", "y", "y", "z", "x"]})
    assert [v for v, _ in pairs(mapping(tied, ["a"])[0]["values"])] == ["z", "y", "x"]


def test_shares_that_round_to_zero_are_left_out():
    frame = pd.DataFrame({"a": ["common"] * 20000 + ["rare"]})
    assert pairs(mapping(frame, ["a"])[0]["values"]) == [("common", 1.0)]


@pytest.mark.parametrize("column, values", [
    (pd.Series([3, 3, 1, 2], dtype="int32"), [(3, 0.5), (1, 0.25), (2, 0.25)]),
    (pd.Series([True, False, True, True, True]), [(True, 0.8), (False, 0.2)]),
    (pd.Series([0.5, 0.5, 2.0], dtype="float32"), [(0.5, 0.6667), (2.0, 0.3333)]),
    (pd.Series(["x", 1, "1", 1]), [(1, 0.5), ("x", 0.25), ("1", 0.25)]),
    (pd.Series(["b", "a", "b"], dtype="category"), [("b", 0.6667), ("a", 0.3333)]),
])
def test_other_columns_are_categorical_with_plain_values(column, values):
    got = pairs(mapping(pd.DataFrame({"a": column}), ["a"])[0]["values"])
    assert got == values and [type(v) for v, _ in got] == [type(v) for v, _ in values]
    json.dumps(got)


def test_each_name_gets_its_entry():
    frame = pd.DataFrame({"a": ["x", "y"], "b": ["u", "u"]})
    assert [e["feature"] for e in mapping(frame, ["b", "a", "b"])] == ["b", "a", "b"]
    with pytest.raises(KeyError):
        mapping(frame, ["a", "missing"])


def test_formatted_values_and_group_entries():
    assert MappingUtil.get_formatted_correlation_values({}) == []
    assert MappingUtil.get_formatted_correlation_values({"b": 0.7, 3: 0.1}) == [
        {"feature_value": "b", "relative_weight": 0.7}, {"feature_value": 3, "relative_weight": 0.1}]
    group, correlations = [1, 5], []
    entry = MappingUtil.get_correlated_maj_min(group, correlations)
    assert list(entry) == ["feature_value", "correlations"]
    assert entry["feature_value"] is group and entry["correlations"] is correlations
    with pytest.raises(AttributeError):
        MappingUtil.get_formatted_correlation_values(None)


def test_categorical_values_go_through_the_class():
    class Util(MappingUtil):
        @classmethod
        def get_formatted_correlation_values(cls, correlation_values):
            return ["formatted", dict(correlation_values)]

    assert Util.get_mapping_for_co_related_attributes(pd.DataFrame({"a": ["x", "x", "y"]}), ["a"]) == [
        {"feature": "a", "values": ["formatted", {"x": 0.6667, "y": 0.3333}]}]


# ---------------------------------------------------------------- numeric bins


ULPS = [1.0 + k * 2.0 ** -52 for k in range(5)]


@pytest.mark.parametrize("dtype, breaks, values, expected", [
    ("int64", [1, 3, 5, 8, 10], [1, 2, 3, 4, 5, 6, 8, 9, 10, 10],
     [([1, 3], 0.3), ([4, 5], 0.2), ([6, 8], 0.2), ([9, 10], 0.3)]),
    ("int64", [1, 1, 2, 2, 5], [1, 1, 2, 2, 5], [([1, 1], 0.4), ([2, 2], 0.4), ([3, 5], 0.2)]),
    # a later bin starts one unit of the break's first decimal place after its leading zeros above it
    # (0.011 after 0.01), or at the next value above it where that is nearer (0.0047 after 0.00406, not
    # 0.00506); the bounds are rounded outward at 4 decimals, the fewest that keep the ranges apart
    # (at 3, 0.00406 rounds up to 0.005 and 0.0047 down to 0.004)
    ("float64", [0.001, 0.00406, 0.01, 0.5, 0.9], [0.001, 0.00406, 0.0047, 0.006, 0.01, 0.4, 0.9],
     [([0.001, 0.0041], 0.2857), ([0.0047, 0.01], 0.4286), ([0.011, 0.5], 0.1429), ([0.6, 0.9], 0.1429)]),
    # no value above the break 5.0: the pairs after it give no bin
    ("float64", [1.0, 2.0, 5.0, 5.0, 5.0], [1.0, 1.5, 2.0, 3.0, 5.0], [([1.0, 2.0], 0.6), ([2.1, 5.0], 0.4)]),
    # 1.6 + 0.1 lies above 1.7: the rows at 1.7 start the bin
    ("float64", [1.0, 1.6, 2.5, 3.0, 4.0], [1.0, 1.6, 1.7, 2.5, 3.0, 4.0], [([1.0, 1.6], 0.3333), ([1.7, 2.5], 0.3333),
     ([2.6, 3.0], 0.1667), ([3.1, 4.0], 0.1667)]),
    ("float64", [2.5, 2.5, 2.5, 2.5, 2.5], [2.5] * 5, [([2.5, 2.5], 1.0)]),
    # 7.3 + 0.1 is the double just below 7.4, the next value: the start is written 7.4, which holds it
    ("float64", [1.0, 7.3, 9.0, 9.5, 10.0], [1.0, 7.3, 7.4, 9.0, 9.1, 9.5, 9.6, 10.0],
     [([1.0, 7.3], 0.25), ([7.4, 9.0], 0.25), ([9.1, 9.5], 0.25), ([9.6, 10.0], 0.25)]),
    # a step below the precision of the break: the bin starts at the next double
    ("float64", ULPS, ULPS, [([ULPS[0], ULPS[1]], 0.4)] + [([u, u], 0.2) for u in ULPS[2:]]),
    ("int32", [1, 3, 5, 8, 10], [1, 2, 3, 4, 5, 6, 8, 9, 10, 10],
     [([1.0, 3.0], 0.3), ([4.0, 5.0], 0.2), ([6.0, 8.0], 0.2), ([9.0, 10.0], 0.3)]),
])
def test_bins_from_breaks(dtype, breaks, values, expected, fake_breaks):
    calls = fake_breaks(module, breaks)
    frame = pd.DataFrame({"n": np.array(values, dtype=dtype)})
    got = pairs(MappingUtil.get_bins_mapping(frame, "n"))
    assert got == expected
    plain = int if dtype == "int64" else float
    assert all(type(b) is plain for r, _ in got for b in r) and all(type(w) is float for _, w in got)
    (column, nb_class), = calls
    assert nb_class == 4 and column.equals(frame["n"])


def test_given_bins_are_counted_as_passed(fake_breaks):
    fake_breaks(module, None)
    frame = pd.DataFrame({"n": [1.0, 2.0, 2.5, 9.0, np.nan]})
    bins = [[2, 9], [0, 1.004], [3, 4], [9.0, 1.0]]
    assert pairs(MappingUtil.get_bins_mapping(frame, "n", bins=bins)) == [([2, 9], 0.6), ([0, 1.0], 0.2)]
    assert MappingUtil.get_bins_mapping(frame, "n", bins=bins, bins_count=6) == []


BIG = 2 ** 62


@pytest.mark.parametrize("values, bins", [
    (np.array([BIG] * 4 + [BIG + 2] * 4, dtype=np.int64), [[BIG + 1, BIG + 1], [BIG + 2, BIG + 2]]),
    (np.array([-2 ** 63] * 2 + [0] * 2, dtype=np.int64), [[-2 ** 63, -2 ** 63 + 1], [-2 ** 63 + 1, 0]]),
    (np.array([2 ** 63 - 1] * 2 + [1] * 2, dtype=np.int64), [[2 ** 63 - 1, 2 ** 64], [2 ** 63, 2 ** 64]]),
    (np.array([2 ** 63 + 2] * 2 + [1] * 2, dtype=np.uint64), [[2 ** 63 + 1, 2 ** 63 + 1], [2 ** 63 + 2, 2 ** 64]]),
    (np.array([2.0 ** 53] * 2 + [2.0 ** 53 + 2] * 2), [[2 ** 53 + 1, 2 ** 53 + 1], [2 ** 53 + 1, 2 ** 53 + 2]]),
    (np.array([5, 6, 7, 8], dtype=np.int64), [[4.5, 6.0], [7.0000001, 8]]),
])
def test_given_bins_compare_exactly_beyond_double_precision(values, bins):
    frame = pd.DataFrame({"n": values})
    cells = [int(v) if values.dtype.kind in "iu" else float(v) for v in values]
    expected = []
    for start, end in bins:
        weight = round(sum(start <= v <= end for v in cells) / len(cells), 4)
        if weight > 0:
            expected.append(([int(start), int(end)] if values.dtype == np.int64 else [round(start, 2), round(end, 2)],
                             weight))
    assert pairs(MappingUtil.get_bins_mapping(frame, "n", bins=bins)) == expected
    if values.dtype != np.uint64:  # categorical for the group mapping
        assert pairs(mapping(frame, ["n"], {"n": bins})[0]["values"]) == expected


def float_start(column, lower):
    """Start of a float bin after the break `lower`: one unit of its first decimal place after the leading
    zeros above it (at least the next double), or the next value above it where that is nearer."""
    step = 10 ** -(IndirectBiasUtil.get_num_of_zeros_after_decimal(lower) + 1)
    return min([max(lower + step, math.nextafter(lower, math.inf))] + list(column[column > lower].nsmallest(1)))


def real_bins(column, integer, stored_ranges, classes=4):
    """Bins and shares built straight from the library's breaks: a later bin starts one above the break
    before it (integers) or at `float_start` (floats, bounds rounded outward as `stored_ranges` does)."""
    breaks = jenkspy.jenks_breaks(column, nb_class=classes)
    bins = []
    for i in range(len(breaks) - 1):
        start = breaks[0] if i == 0 else breaks[i] + 1 if integer else float_start(column, breaks[i])
        if start <= breaks[i + 1] and [start, breaks[i + 1]] not in bins:
            bins.append([start, breaks[i + 1]])
    kept = [(bin, round(column.between(*bin).sum() / len(column), 4)) for bin in bins]
    kept = [(bin, weight) for bin, weight in kept if weight > 0]
    if integer:
        return [([int(start), int(end)], weight) for (start, end), weight in kept]
    return list(zip(stored_ranges([bin for bin, _ in kept], column), [weight for _, weight in kept]))


@pytest.mark.parametrize("values", [
    [23, 25, 31, 35, 38, 44, 47, 52, 58, 61, 66, 70, 74, 81],
    [7, 7, 7, 7, 7, 7],
    [1] * 11 + [2],
    [0.13, 0.2, 0.41, 1.5, 1.75, 2.04, 6.8, 7.25, 7.3, 12.0, 12.01],
    [0.0012, 0.0031, 0.0047, 0.0101, 0.0102, 0.35, 0.36],
])
def test_bins_follow_the_library(values, stored_ranges):
    frame = pd.DataFrame({"n": values}, index=np.arange(len(values))[::-1] + 50)
    integer = frame["n"].dtype == np.int64
    assert pairs(MappingUtil.get_bins_mapping(frame, "n")) == real_bins(pd.Series(values), integer, stored_ranges)


def test_missing_values_count_in_the_shares(stored_ranges):
    frame = pd.DataFrame({"n": [1.0, 1.5, np.nan, 5.0, 5.5, 9.0, 9.5, 20.0, np.nan, 21.0]})
    with pytest.warns(UserWarning, match="NaN or Inf"):
        got = pairs(MappingUtil.get_bins_mapping(frame, "n"))
    assert sum(w for _, w in got) == pytest.approx(0.8)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert got == real_bins(frame["n"], False, stored_ranges)


@pytest.mark.parametrize("values", [
    [3, 9, 4, 1],                                     # as many rows as classes
    [1.0, np.nan, 3.0, 4.0, 5.0],                     # four finite values in five rows
    [1.0, np.inf, np.nan, 3.0, 4.0, 5.0, -np.inf],
])
def test_too_few_finite_values_give_no_bins(values):
    frame = pd.DataFrame({"n": values})
    with pytest.raises(ValueError), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        jenkspy.jenks_breaks(frame["n"], nb_class=4)  # the library refuses such a column
    assert MappingUtil.get_bins_mapping(frame, "n") == []
    assert mapping(frame, ["n"]) == [{"feature": "n", "values": []}]


def test_fewer_rows_than_classes_give_no_bins(fake_breaks):
    fake_breaks(module, None)
    frame = pd.DataFrame({"n": [1, 2, 3]})
    assert mapping(frame, ["n"]) == [{"feature": "n", "values": []}]
    assert MappingUtil.get_bins_mapping(frame, "n", bins=[[1, 3]]) == []


def test_bins_map_is_used_for_its_attributes(stored_ranges):
    frame = pd.DataFrame({"n": [1, 2, 3, 4, 5, 6, 7, 8], "m": [1.5, 2.5, 3.5, 4.5, 9.0, 9.5, 10.0, 30.0],
                          "c": list("aabbccdd")})
    result = mapping(frame, ["n", "m", "c"], {"n": [[1, 4], [5, 8]]})
    assert pairs(result[0]["values"]) == [([1, 4], 0.5), ([5, 8], 0.5)]
    assert pairs(result[1]["values"]) == real_bins(frame["m"], False, stored_ranges)
    assert [v for v, _ in pairs(result[2]["values"])] == list("abcd")
    assert mapping(frame[:3], ["n"], {"n": [[1, 4]]}) == [{"feature": "n", "values": []}]


def test_numerical_bins(fake_breaks):
    frame = pd.DataFrame({"n": np.arange(30), "f": np.linspace(0, 3, 30), "c": ["x"] * 30,
                          "s": np.arange(30, dtype="int32")})
    result = MappingUtil.get_numerical_bins(frame, ["c", "f", "s", "n"])
    assert list(result) == ["f", "n"]
    breaks = jenkspy.jenks_breaks(frame["n"], nb_class=10)
    assert result["n"] == [[breaks[i] + 1, breaks[i + 1]] for i in range(10)]
    fake_breaks(module, [1, 3, 5])
    assert MappingUtil.get_numerical_bins(frame, ["n"], bins_count=2) == {"n": [[2, 3], [4, 5]]}


# ---------------------------------------------------------------- majority and minority mapping


def people(n=240, seed=2):
    rng = np.random.RandomState(seed)
    age = rng.randint(18, 80, n)
    frame = pd.DataFrame({
        "age": age,
        "sex": np.array(["f", "m", "x"], dtype=object)[rng.randint(0, 3, n)],
        "city": np.array(["p", "q", "r", "s"], dtype=object)[np.minimum(age // 17, 3)],
        "income": np.round(rng.gamma(2.0, 1.5, n) + age / 20, 3),
        "children": rng.randint(0, 4, n),
        "owner": rng.rand(n) > 0.4,
    })
    frame.loc[[3, 17], "sex"] = None
    frame.loc[[5], "city"] = None
    frame.index = frame.index * 2 + 1000
    return frame


def literal(frame, protected, attributes, majority, minority, numerical):
    """Each group's rows by its mask, mapped one group at a time."""
    cut = frame[[protected] + attributes]

    def rows(g):
        column = cut[protected]
        return cut.loc[(column >= g[0]) & (column <= g[1])] if numerical else cut.loc[column == g]

    return tuple([{"feature_value": g, "correlations": MappingUtil.get_mapping_for_co_related_attributes(
        rows(g), attributes)} for g in groups] for groups in (majority, minority))


ATTRIBUTES = ["city", "income", "children", "owner"]


@pytest.mark.parametrize("protected, majority, minority", [
    ("sex", ["m"], ["f", "x"]),
    ("sex", ["f", "f", "nobody"], [None, np.nan]),
    ("sex", [], []),
    ("owner", [True], [False, 1]),
    ("children", [0, 1.0], ["1", 3]),
])
def test_categorical_mapping_matches_the_group_masks(protected, majority, minority):
    frame = people()
    attributes = [a for a in ATTRIBUTES if a != protected]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
            frame, protected, attributes, majority, minority)
        assert result == literal(frame, protected, attributes, majority, minority, False)
    assert type(result) is tuple and [len(side) for side in result] == [len(majority), len(minority)]
    json.dumps(result)


@pytest.mark.parametrize("majority, minority", [
    ([[18, 40]], [[41, 79]]),
    ([[30, 30], (50, 60)], [[60, 70], [70, 50], [18.5, 25.5]]),
])
def test_numerical_mapping_matches_the_group_masks(majority, minority):
    frame = people()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = MappingUtil.get_indirect_majority_minority_for_numerical_attr(
            frame, "age", ATTRIBUTES, majority, minority)
        assert result == literal(frame, "age", ATTRIBUTES, majority, minority, True)
    for side, groups in zip(result, (majority, minority)):
        assert [entry["feature_value"] for entry in side] == groups
        assert all(entry["feature_value"] is g for entry, g in zip(side, groups))


@pytest.mark.parametrize("protected, dtype, numerical, majority, minority", [
    ("age", "Int64", True, [[18, 40]], [[41, 79]]),
    ("age", "Float64", True, [[18, 40]], [[41, 79]]),
    ("age", "Int64", False, [30, 45, pd.NA], [60, None, np.nan]),
    ("sex", "string", False, ["m", pd.NA], ["f", None]),
    ("owner", "boolean", False, [True, None], [pd.NA]),
])
def test_missing_values_of_a_nullable_protected_attribute_belong_to_no_group(protected, dtype, numerical, majority,
                                                                              minority):
    frame = people()
    values = frame[protected].astype(dtype)
    values.iloc[[0, 7, 11]] = pd.NA
    frame[protected] = values
    mapping = (MappingUtil.get_indirect_majority_minority_for_numerical_attr if numerical
               else MappingUtil.get_indirect_majority_minority_for_categorical_attr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = mapping(frame, protected, ["city", "income"], majority, minority)
        assert result == literal(frame, protected, ["city", "income"], majority, minority, numerical)
    if not numerical:  # the last majority group and the minority groups after the first are missing values
        assert all(entry["correlations"][0]["values"] == [] for entry in result[0][-1:] + result[1][1:])


@pytest.mark.parametrize("numerical, protected, majority, minority", [
    (False, "sex", ["m"], ["f", "x"]),
    (False, "children", [0, 1.0], ["1", 3]),
    (True, "age", [[18, 40]], [[41, 79], (30, 30)]),  # numeric categories compare as numbers
])
def test_category_columns_map_as_object_columns_of_their_values(numerical, protected, majority, minority):
    frame = people()
    columns = {protected, "city", "children"}
    categories = frame.astype({c: "category" for c in columns})
    categories["city"] = categories["city"].cat.set_categories(["s", "r", "q", "p", "unused"])
    objects = frame.astype({c: object for c in columns})
    attributes = [a for a in ATTRIBUTES if a != protected]
    mapping = (MappingUtil.get_indirect_majority_minority_for_numerical_attr if numerical
               else MappingUtil.get_indirect_majority_minority_for_categorical_attr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = mapping(categories, protected, attributes, majority, minority)
        assert result == mapping(objects, protected, attributes, majority, minority)
        assert result == literal(objects, protected, attributes, majority, minority, numerical)
    children = [v for entry in result[0] for c in entry["correlations"] if c["feature"] == "children"
                for v, _ in pairs(c["values"])]
    assert all(type(v) is int for v in children) and (children or protected == "children")


@pytest.mark.parametrize("labels", [[0, 1], [7], ["b", "a", "b"], [2, 2, 1, 1, 0, 0]],
                         ids=["alternating", "one label", "texts", "pairs"])
@pytest.mark.parametrize("numerical", [False, True])
def test_repeated_row_labels_map_as_unique_ones(labels, numerical):
    frame = people(60)
    repeated = frame.set_axis([labels[i % len(labels)] for i in range(len(frame))], axis=0)
    mapping = (MappingUtil.get_indirect_majority_minority_for_numerical_attr if numerical
               else MappingUtil.get_indirect_majority_minority_for_categorical_attr)
    protected, majority, minority = ("age", [[18, 40]], [[41, 79]]) if numerical else ("sex", ["m"], ["f", "x"])
    attributes = [a for a in ATTRIBUTES if a != protected]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = mapping(frame, protected, attributes, majority, minority)
        assert mapping(repeated, protected, attributes, majority, minority) == expected
    assert all(c["values"] for side in expected for entry in side for c in entry["correlations"])


def test_groups_without_rows_and_without_attributes():
    frame = people()
    majority, minority = MappingUtil.get_indirect_majority_minority_for_numerical_attr(
        frame, "age", ["city", "income"], [[70, 50]], [])
    assert majority == [{"feature_value": [70, 50], "correlations": [{"feature": "city", "values": []},
                                                                     {"feature": "income", "values": []}]}]
    assert minority == []
    assert MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "sex", [], ["m"], ["f"]) == (
        [{"feature_value": "m", "correlations": []}], [{"feature_value": "f", "correlations": []}])


def test_category_protected_attribute():
    frame = people()
    frame["sex"] = frame["sex"].astype("category")
    result = MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ["city"], ["m"], ["q"])
    assert result == literal(frame, "sex", ["city"], ["m"], ["q"], False)
    assert result[1][0]["correlations"] == [{"feature": "city", "values": []}]


def test_mapping_goes_through_the_class():
    class Util(MappingUtil):
        seen = []

        @classmethod
        def get_mapping_for_co_related_attributes(cls, dataset, co_related_attributes, numerical_bins_map=None):
            cls.seen.append((list(dataset.index), list(dataset.columns), co_related_attributes, numerical_bins_map))
            return ["mapped", len(dataset)]

        @classmethod
        def get_correlated_maj_min(cls, maj_min_value, correlations):
            return (maj_min_value, correlations)

    frame = people(24)
    attributes = ["city", "income"]
    result = Util.get_indirect_majority_minority_for_categorical_attr(frame, "sex", attributes, ["m"], ["f"])
    sizes = {g: int((frame["sex"] == g).sum()) for g in ("m", "f")}
    assert result == ([("m", ["mapped", sizes["m"]])], [("f", ["mapped", sizes["f"]])])
    index, columns, names, bins = Util.seen[0]
    assert index == list(frame.index[frame["sex"] == "m"]) and columns == ["sex", "city", "income"]
    assert names is attributes and bins is None


@pytest.mark.parametrize("numerical", [False, True])
def test_mapping_follows_a_patched_mapping_operation(numerical, monkeypatch):
    seen = []

    def patched(cls, dataset, co_related_attributes, numerical_bins_map=None):
        seen.append(len(dataset))
        return ["patched"]

    monkeypatch.setattr(MappingUtil, "get_mapping_for_co_related_attributes", classmethod(patched))
    frame = people(24)
    if numerical:
        result = MappingUtil.get_indirect_majority_minority_for_numerical_attr(frame, "age", ["city"], [[0, 200]], [])
    else:
        result = MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "sex", ["city"], ["m"], [])
    assert result[0][0]["correlations"] == ["patched"] and len(seen) == 1


@pytest.mark.parametrize("numerical, attributes, majority, minority, error", [
    (False, ["city", "missing"], [], [], KeyError),
    (False, ("city",), ["m"], ["f"], TypeError),
    (False, ["city"], ["m"], None, TypeError),
    (False, ["city"], None, ["f"], TypeError),
    (True, ["city"], [5], [], TypeError),
    (True, ["city"], [[5]], [], IndexError),
    (True, ["city"], [["a", "b"]], [], TypeError),
    (False, ["city"], [["m", "f"]], [], ValueError),
])
def test_mapping_refuses(numerical, attributes, majority, minority, error):
    operation = (MappingUtil.get_indirect_majority_minority_for_numerical_attr if numerical
                 else MappingUtil.get_indirect_majority_minority_for_categorical_attr)
    with pytest.raises(error):
        operation(people(), "age" if numerical else "sex", attributes, majority, minority)


@pytest.mark.parametrize("codes", [np.array([0, 1]), np.array([0, 1, 0, 1, 0]), np.array([4, 0, 0, 0]),
                                   np.array([10 ** 12, 0, 0, 0]), np.array([0, -2, 0, 0])])
def test_value_codes_that_do_not_fit_the_frame_are_refused(codes, monkeypatch):
    monkeypatch.setattr(pd.Series, "factorize", lambda self, *a, **k: (codes, pd.Index([])))
    frame = pd.DataFrame({"g": ["a", "b", "a", "c"], "t": ["x", "y", "x", "x"]})
    with pytest.raises(ValueError):
        MappingUtil.get_mapping_for_co_related_attributes(frame, ["t"])
    with pytest.raises(ValueError):
        MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "g", ["t"], ["a"], [])


# ---------------------------------------------------------------- float bins that hold every row


def small_values(scale, n=600, seed=0):
    """Values in 0.05..0.17 times `scale`, grouped by whether they lie above about 0.11."""
    rng = np.random.RandomState(seed)
    x = rng.uniform(0.05, 0.17, n)
    above = x + rng.normal(0, 0.01, n) > 0.11
    return pd.DataFrame({"x": x * scale, "grp": np.where(above, "A", "B"), "level": above.astype(np.int64)})


@pytest.mark.parametrize("scale", [1.0, 1000.0, 1e-6, 12.0 / 0.12])
def test_float_bins_hold_every_row_once_with_bounds_kept_apart(scale, stored_ranges, check_ranges):
    frame = small_values(scale)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "grp", ["x"], ["A"], ["B"])
        # a numeric protected attribute whose ranges select the same groups maps the same
        assert MappingUtil.get_indirect_majority_minority_for_numerical_attr(
            frame, "level", ["x"], [[1, 1]], [[0, 0]]) == tuple(
            [{**entry, "feature_value": [value, value]} for entry in side] for side, value in zip(result, (1, 0)))
    for side, group in zip(result, ("A", "B")):
        values = pairs(side[0]["correlations"][0]["values"])
        assert len(values) == 4
        assert sum(w for _, w in values) == pytest.approx(1, abs=2e-4)
        bounds = [b for r, _ in values for b in r]
        assert bounds == sorted(bounds) and all(type(b) is float for b in bounds)
        assert values == real_bins(frame["x"][frame["grp"] == group], False, stored_ranges)
        check_ranges(frame["x"][frame["grp"] == group], side[0]["correlations"][0]["values"])


def test_stored_ranges_hold_the_rows_their_weights_count(check_ranges):
    rng = np.random.RandomState(1)
    x = rng.uniform(0, 12, 400)
    frame = pd.DataFrame({"x": x, "p": np.where(x + rng.normal(0, 1.2, 400) > 6, "A", "B")})
    result = MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "p", ["x"], ["A"], ["B"])
    for side, group in zip(result, ("A", "B")):
        values = side[0]["correlations"][0]["values"]
        check_ranges(frame["x"][frame["p"] == group], values)
    # rounded to the nearest, the first bin's end 1.7611 would be written 1.76, leaving out its row
    assert pairs(result[1][0]["correlations"][0]["values"])[0][0] == [0.0, 1.77]


@pytest.mark.parametrize("outlier, breaks, expected", [
    # a bin of one row in 20,001 weighs 0 after rounding: its row joins the bin before it
    (1000.0, [0.0, 3.0, 6.0, 9.0, 1000.0], [[0.0, 3.0], [3.1, 6.0], [6.1, 1000.0]]),
    # or the bin after it, when it comes first
    (-1000.0, [-1000.0, -1000.0, 3.0, 6.0, 9.0], [[-1000.0, 3.0], [3.1, 6.0], [6.1, 9.0]]),
])
def test_rows_of_a_bin_too_light_for_a_weight_join_a_neighbour(outlier, breaks, expected, fake_breaks,
                                                               check_ranges):
    fake_breaks(module, breaks)
    column = pd.Series(np.append(np.linspace(0, 9, 20000).round(1), outlier))
    values = MappingUtil.get_bins_mapping(pd.DataFrame({"n": column}), "n")
    assert [v["feature_value"] for v in values] == expected
    check_ranges(column, values)


@pytest.mark.parametrize("rows, expected", [
    (2000, [([22.6, 36.4], 0.1295), ([36.5, 42.5], 0.2779), ([42.6, 47.5], 0.3655), ([47.6, 56.2], 0.2271)]),
    # few rows: no value right after a break, yet a bin still starts 0.1 above it
    (200, [([27.0, 37.2], 0.1354), ([37.3, 42.3], 0.3021), ([42.4, 47.3], 0.375), ([47.4, 54.7], 0.1875)]),
])
def test_column_at_the_written_precision_keeps_its_bounds(rows, expected, bias_frame):
    _, minority = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        bias_frame[:rows], "housing", ["income_k"], ["owner"], ["renter"])
    assert pairs(minority[0]["correlations"][0]["values"]) == expected


# ---------------------------------------------------------------- pandas dtypes


BIAS_MAPPINGS = {
    "categorical": (MappingUtil.get_indirect_majority_minority_for_categorical_attr, "housing",
                    ["income_k", "tenure", "plan"], ["owner"], ["renter", "nobody"]),
    "numerical": (MappingUtil.get_indirect_majority_minority_for_numerical_attr, "income_k",
                  ["tenure", "plan", "housing"], [[50, 90]], [[0, 49.9], [45, 45]]),
}


@pytest.mark.parametrize("variant, column, dtype, numpy, missing", [
    ("categorical", "housing", "string", object, False),
    ("categorical", "housing", "string", object, True),
    ("categorical", "housing", "category", object, True),
    ("categorical", "income_k", "Float64", "float64", False),
    ("categorical", "income_k", "Float64", "float64", True),
    ("categorical", "income_k", "Float32", "float64", False),
    ("categorical", "tenure", "Int64", "int64", False),
    ("categorical", "tenure", "Int64", "int64", True),
    ("categorical", "tenure", "UInt8", "int64", False),
    ("categorical", "plan", "string", object, True),
    ("categorical", "plan", "boolean", bool, False),
    ("categorical", "plan", "boolean", bool, True),
    ("numerical", "income_k", "Float64", "float64", False),
    ("numerical", "income_k", "Float64", "float64", True),
    ("numerical", "income_k", "Int64", "int64", False),
    ("numerical", "tenure", "Float64", "float64", True),
    ("numerical", "tenure", "Int16", "int64", False),
    ("numerical", "housing", "string", object, True),
    ("numerical", "housing", "category", object, False),
])
def test_extension_dtypes_map_as_their_numpy_columns(variant, column, dtype, numpy, missing, bias_frame, as_dtype):
    mapping, protected, attributes, majority, minority = BIAS_MAPPINGS[variant]
    frame = bias_frame.assign(plan=bias_frame["plan"] == "plus") if dtype == "boolean" else bias_frame
    if column == protected and numpy == "int64":  # whole tenths
        majority, minority = [[500, 900]], [[0, 499], [450, 450]]
    extension, plain = as_dtype(frame, column, dtype, numpy, missing)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = mapping(plain, protected, attributes, majority, minority)
        assert mapping(extension, protected, attributes, majority, minority) == expected
    correlations = {c["feature"]: c["values"] for c in expected[0][0]["correlations"]}
    if column in correlations and np.dtype(numpy).kind in "if":  # numbers map as ranges
        kind = int if np.dtype(numpy).kind == "i" and not missing else float
        bounds = [b for entry in correlations[column] for b in entry["feature_value"]]
        assert len(bounds) == 8 and all(type(b) is kind for b in bounds)
    assert all(correlations.values())


def without_nan(value):
    """A result with NaN as None, so that missing values compare equal."""
    if isinstance(value, list):
        return [without_nan(v) for v in value]
    if isinstance(value, dict):
        return {k: without_nan(v) for k, v in value.items()}
    return None if isinstance(value, float) and math.isnan(value) else value


PUBLIC_OPERATIONS = {
    "mapping": lambda f: MappingUtil.get_mapping_for_co_related_attributes(f, ["income_k", "tenure", "plan"]),
    "mapping with bins": lambda f: MappingUtil.get_mapping_for_co_related_attributes(
        f, ["income_k", "tenure"], {"income_k": [[0, 45.05], [45.1, 99]], "tenure": [[0, 60.0], [61, 200]]}),
    "bins": lambda f: [MappingUtil.get_bins_mapping(f, c) for c in ("income_k", "tenure")],
    "numerical bins": lambda f: MappingUtil.get_numerical_bins(f, ["income_k", "tenure", "plan"]),
    "distinct values": lambda f: [IndirectBiasUtil.get_distinct_attribute_values(f, c)
                                  for c in ("income_k", "tenure", "plan")],
}


@pytest.mark.parametrize("operation", PUBLIC_OPERATIONS.values(), ids=list(PUBLIC_OPERATIONS))
@pytest.mark.parametrize("column, dtype, numpy, missing", [
    ("income_k", "Float64", "float64", False),
    ("income_k", "Float64", "float64", True),
    ("tenure", "Int64", "int64", False),
    ("tenure", "Int64", "int64", True),
    ("tenure", "UInt8", "int64", False),
    ("plan", "string", object, True),
    ("plan", "category", object, False),
])
@pytest.mark.filterwarnings("ignore:Invalid values encountered")
def test_public_operations_read_extension_dtypes_as_their_numpy_columns(operation, column, dtype, numpy, missing,
                                                                        bias_frame, as_dtype):
    extension, plain = as_dtype(bias_frame, column, dtype, numpy, missing)
    before = extension.copy()
    expected = operation(plain)
    assert without_nan(operation(extension)) == without_nan(expected)
    pd.testing.assert_frame_equal(extension, before)
    if column != "plan" and operation in (PUBLIC_OPERATIONS["bins"], PUBLIC_OPERATIONS["numerical bins"]):
        assert expected[0 if column == "income_k" else 1] if isinstance(expected, list) else expected[column]


# ---------------------------------------------------------------- natural breaks of large values

BASE = np.random.RandomState(0).rand(100)


@pytest.mark.parametrize("column", [
    BASE * 1e12,
    BASE * 1e17,  # scaled down before the library sees it, with the library's own breaks
    np.where(np.arange(100) % 9 == 0, np.nan, BASE * 1e16),
    np.random.RandomState(1).randn(60) * 1e15,
    (BASE * 2 ** 40).astype(np.int64),
    (BASE * 2 ** 55).astype(np.int64),
], ids=["1e12", "1e17", "1e16 with missing values", "signed 1e15", "int64 2**40", "int64 2**55"])
def test_breaks_equal_the_library_where_it_is_right(column, stored_ranges):
    frame = pd.DataFrame({"n": column})
    integer = column.dtype == np.int64
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        breaks = jenkspy.jenks_breaks(frame["n"], nb_class=4)
        assert MappingUtil.get_numerical_bins(frame, ["n"], bins_count=4)["n"] == [
            [breaks[i] + 1, breaks[i + 1]] for i in range(4)]
        assert pairs(MappingUtil.get_bins_mapping(frame, "n")) == real_bins(frame["n"], integer, stored_ranges)


LARGE = """
    import json, warnings
    import numpy as np, pandas as pd
    from service.runtime.indirect_bias.utils.banding_kit import MappingUtil
    from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil
    warnings.simplefilter("ignore")
    base = np.random.RandomState(0).rand(100)
    base[MISSING] = np.nan
    frame = pd.DataFrame({"n": (base * SCALE).astype(DTYPE)})
    print(json.dumps([MappingUtil.get_numerical_bins(frame, ["n"], bins_count=4)["n"],
                      MappingUtil.get_bins_mapping(frame, "n"),
                      MappingUtil.get_mapping_for_co_related_attributes(frame, ["n"])[0]["values"],
                      IndirectBiasUtil.get_distinct_attribute_values(frame, "n")]))
"""


@pytest.mark.parametrize("scale, dtype, missing", [
    (1e20, "float64", []),
    (1e160, "float64", [3, 50, 99]),
    (np.finfo(float).max, "float64", []),
    (2.0 ** 62, "int64", []),
])
def test_breaks_of_large_values_are_right(isolated_dev, scale, dtype, missing):
    # the library alone gives garbage breaks for these, or crashes
    source = LARGE.replace("SCALE", repr(float(scale))).replace("DTYPE", repr(dtype)).replace("MISSING", repr(missing))
    numerical, bins, mapped, distinct = json.loads(isolated_dev(source))
    base = BASE.copy()
    base[missing] = np.nan
    column = base * scale
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        breaks = [v * scale for v in jenkspy.jenks_breaks(base, nb_class=4)]  # the same positions
    assert numerical == [[breaks[i] + 1, breaks[i + 1]] for i in range(4)]
    ranges = [[int(breaks[i]), int(breaks[i + 1])] if dtype == "int64" else [breaks[i], breaks[i + 1]]
              for i in range(4)]
    if dtype == "float64":  # a later bin starts at the next double above the break before it
        ranges = [ranges[0]] + [[float_start(pd.Series(column), lo), hi] for lo, hi in zip(breaks[1:], breaks[2:])]
        assert all(start == math.nextafter(lo, math.inf) for (start, _), lo in zip(ranges[1:], breaks[1:]))
    assert distinct == [{"feature_value": r} for r in ranges]  # no rounding at this size
    shares = [round(((column >= lo) & (column <= hi)).sum() / 100, 4) for lo, hi in ranges]
    assert pairs(bins) == list(zip(ranges, shares)) and mapped == bins
