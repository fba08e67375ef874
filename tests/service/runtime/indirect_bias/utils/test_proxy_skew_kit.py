import inspect
import math

import jenkspy
import numpy as np
import pandas as pd
import pytest

import service.runtime.indirect_bias.utils.proxy_skew_kit as module
from service.runtime.indirect_bias.utils.banding_kit import MappingUtil
from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil


def feature_values(result):
    assert all(list(entry) == ["feature_value"] for entry in result)
    return [entry["feature_value"] for entry in result]


# ---------------------------------------------------------------- module


def test_module_and_class():
    assert (module.ast.__name__, module.jenkspy.__name__, module.json.__name__, module.np) == (
        "ast", "jenkspy", "json", np)
    assert type(IndirectBiasUtil) is type and IndirectBiasUtil.__bases__ == (object,)
    operations = [name for name in vars(IndirectBiasUtil) if not name.startswith("__")]
    # the value and range operations keep their places among the eighteen
    ranges = ["get_formatted_range", "get_numerical_range", "get_numeric_value",
              "get_distinct_attribute_values", "get_num_of_zeros_after_decimal"]
    assert len(operations) == 18 and [name for name in operations if name in ranges] == ranges
    for name in operations:
        assert isinstance(inspect.getattr_static(IndirectBiasUtil, name), classmethod)
    assert list(inspect.signature(IndirectBiasUtil.get_distinct_attribute_values).parameters) == ["df", "attribute"]
    assert IndirectBiasUtil.get_formatted_range(range=[1, 2]) == "1-2"
    assert IndirectBiasUtil.get_numerical_range(range_str="1-2") == [1, 2]


# ---------------------------------------------------------------- zeros after the decimal point


@pytest.mark.parametrize("value, zeros", [
    (7, 0), (7.0, 0), (0, 0), (0.5, 0), (0.0000456, 4), (0.00406, 2), (-0.05, 1), (0.1, 1), (0.01, 2),
    (2.1, 0), (12.05, 1), (True, 0), (np.int64(12), 0), (np.float64(0.004), 2), (np.float32(0.25), 0),
    (10 ** 30, 0), (1e-300, 300),
])
def test_zeros_after_decimal(value, zeros):
    result = IndirectBiasUtil.get_num_of_zeros_after_decimal(value)
    assert type(result) is int and result == zeros


@pytest.mark.parametrize("value, error", [
    ("0.5", TypeError), (None, TypeError), (float("nan"), ValueError), (float("inf"), ValueError),
    (np.float64("-inf"), ValueError),
])
def test_zeros_after_decimal_refuses(value, error):
    with pytest.raises(error):
        IndirectBiasUtil.get_num_of_zeros_after_decimal(value)


# ---------------------------------------------------------------- range text


@pytest.mark.parametrize("bounds, text", [
    ([10, 20], "10-20"), ([1.5, 3.0], "1.5-3.0"), ([2, 5, 9], "2-5"), ((3, "x"), "3-x"), ([-5, 10], "-5-10"),
    ([1e-05, 0.5], "1e-05-0.5"), ([np.int64(4), np.float64(6.5)], "4-6.5"),
])
def test_formatted_range(bounds, text):
    assert IndirectBiasUtil.get_formatted_range(bounds) == text


def test_formatted_range_needs_two_items():
    with pytest.raises(IndexError):
        IndirectBiasUtil.get_formatted_range([1])


@pytest.mark.parametrize("text, bounds", [
    ("10-20", [10, 20]), ("1.5 - 3.25", [1.5, 3.25]), ("1.5-3.0", [1.5, 3]), ("1-2-3", [1, 2]),
    ("-5-10", [-5, 10]), ("1e-05-0.5", [1e-05, 0.5]), ("-2.5--1E-07", [-2.5, -1e-07]), (" -3 - -1 ", [-3, -1]),
    ("0.5-1e+20", [0.5, 10 ** 20]), ("inf-nan", [math.inf, math.nan]),
])
def test_numerical_range(text, bounds):
    result = IndirectBiasUtil.get_numerical_range(text)
    assert [type(b) for b in result] == [type(b) for b in bounds]
    assert str(result) == str(bounds)


@pytest.mark.parametrize("bounds", [[10, 20], [1.5, 3.25], [-5, 10], [1e-05, 0.5], [-2.5, -1e-07], [0, 7e-12]])
def test_formatted_ranges_read_back(bounds):
    assert IndirectBiasUtil.get_numerical_range(IndirectBiasUtil.get_formatted_range(bounds)) == bounds


@pytest.mark.parametrize("text, error", [("7", IndexError), (7, IndexError), ("abc-1", ValueError),
                                         ("1-", ValueError), ("", ValueError), ("1--", ValueError)])
def test_numerical_range_refuses(text, error):
    with pytest.raises(error):
        IndirectBiasUtil.get_numerical_range(text)


def test_numerical_range_reads_bounds_through_the_class():
    class Util(IndirectBiasUtil):
        @classmethod
        def get_numeric_value(cls, value):
            return ("read", value)

    assert Util.get_numerical_range("1.5 - 3") == [("read", "1.5"), ("read", "3")]


@pytest.mark.parametrize("value, number", [
    ("5", 5), ("5.0", 5), ("5.25", 5.25), (3.0, 3), (True, 1), (" 7 ", 7), ("-0.0", 0), ("1e20", 10 ** 20),
    (np.float64(2.5), 2.5), ("inf", math.inf), ("-Infinity", -math.inf),
])
def test_numeric_value(value, number):
    result = IndirectBiasUtil.get_numeric_value(value)
    assert type(result) is type(number) and result == number


def test_numeric_value_keeps_not_a_number():
    result = IndirectBiasUtil.get_numeric_value("nan")
    assert type(result) is float and math.isnan(result)


@pytest.mark.parametrize("value, error", [("abc", ValueError), (None, TypeError), ([1], TypeError)])
def test_numeric_value_refuses(value, error):
    with pytest.raises(error):
        IndirectBiasUtil.get_numeric_value(value)


# ---------------------------------------------------------------- distinct values


@pytest.mark.parametrize("column", [
    pd.Series([5, 3, 5, 9]),
    pd.Series([5, 3, 5, 9, 3, 1], dtype="int32"),
    pd.Series([0.5, 1.5, 0.5, 2.5, 9.0, 1.5], dtype="float32"),
    pd.Series([True, False, True, True, False]),
    pd.Series(["b", "a", None, "b", "c", "a"]),
    pd.Series([2.0, np.nan, 2.0, 3.0]),
])
def test_value_path_lists_distinct_values_in_order(column, fake_breaks):
    calls = fake_breaks(module, [0, 1, 2, 3, 4])
    values = feature_values(IndirectBiasUtil.get_distinct_attribute_values(pd.DataFrame({"x": column}), "x"))
    expected = list(column.unique())
    assert len(values) == len(expected) and calls == []
    for got, want in zip(values, expected):
        assert type(got) is type(want)
        assert got == want or (pd.isna(got) and pd.isna(want))


@pytest.mark.parametrize("dtype, breaks, ranges", [
    ("int64", [18, 25, 40, 60, 90], [[18, 25], [26, 40], [41, 60], [61, 90]]),
    ("int64", [1, 3, 4, 4, 10], [[1, 3], [4, 4], [5, 10]]),
    ("int64", [7, 7, 7, 7, 7], [[7, 7]]),
    ("float64", [0.5, 3.04, 7.25, 12.5, 20.0], [[0.5, 3.04], [3.05, 7.25], [7.35, 12.5], [12.6, 20.0]]),
    ("float64", [2.5, 2.5, 2.5, 2.5, 2.5], [[2.5, 2.5]]),
    # bounds rounded outward, at the fewest decimals from 2 on that keep the ranges apart
    ("float64", [0.001, 0.004, 0.006, 0.008, 0.01], [[0.001, 0.004], [0.005, 0.006], [0.007, 0.008], [0.009, 0.01]]),
    ("float64", [1.004, 1.006, 2.0, 3.0, 4.0], [[1.004, 1.006], [1.007, 2.0], [2.1, 3.0], [3.1, 4.0]]),
    # 2.675 is stored just below 2.675: its end rounds up to 2.68; 0.125 and 2.775 round to the nearest, which
    # lies below them
    ("float64", [0.125, 2.675, 2.675, 3.0, 4.0], [[0.12, 2.68], [2.77, 3.0], [3.1, 4.0]]),
])
def test_range_path_from_breaks(dtype, breaks, ranges, fake_breaks):
    calls = fake_breaks(module, breaks)
    frame = pd.DataFrame({"x": np.arange(5).astype(dtype)})
    values = feature_values(IndirectBiasUtil.get_distinct_attribute_values(frame, "x"))
    assert values == ranges
    plain = int if dtype == "int64" else float
    assert all(type(bound) is plain for r in values for bound in r)
    (column, nb_class), = calls
    assert nb_class == 4 and column.equals(frame["x"])


def test_float_steps_come_from_the_class(fake_breaks):
    class Util(IndirectBiasUtil):
        @classmethod
        def get_num_of_zeros_after_decimal(cls, value):
            return 0  # every step 0.1

    fake_breaks(module, [0.001, 0.004, 0.5, 0.9, 2.0])
    frame = pd.DataFrame({"x": np.linspace(0, 1, 5)})
    # the second range starts at 0.104, written 0.1: no value lies between the two
    assert feature_values(Util.get_distinct_attribute_values(frame, "x")) == [[0.0, 0.01], [0.1, 0.5], [0.6, 0.9],
                                                                            [1.0, 2.0]]


def expected_ranges(column, integer):
    """Integer ranges built straight from the library's breaks; float ranges are the group mapping's."""
    if not integer:
        return [v["feature_value"] for v in MappingUtil.get_bins_mapping(pd.DataFrame({"x": column}), "x")]
    breaks = jenkspy.jenks_breaks(column, nb_class=4)
    out = []
    for i in range(len(breaks) - 1):
        start = breaks[i] if i == 0 else breaks[i] + 1
        if start > breaks[i + 1]:
            continue
        r = [int(start), int(breaks[i + 1])]
        if r not in out:
            out.append(r)
    return out


@pytest.mark.parametrize("values", [
    [23, 25, 31, 35, 38, 44, 47, 52, 58, 61, 66, 70, 74, 81],
    [7, 7, 7, 7, 7],
    [1] * 11 + [2],
    [3, 3, 3, 3, 3, 9, 9, 9, 9],
    [0.13, 0.2, 0.41, 1.5, 1.75, 2.04, 6.8, 7.25, 7.3, 12.0, 12.01],
    [2.5] * 6,
])
def test_ranges_follow_the_library(values):
    frame = pd.DataFrame({"x": values}, index=np.arange(len(values)) * 3 + 100)
    integer = frame["x"].dtype == np.int64
    result = feature_values(IndirectBiasUtil.get_distinct_attribute_values(frame, "x"))
    assert result == expected_ranges(pd.Series(values), integer)
    assert result and result[0][0] == min(values) and result[-1][1] == max(values)


def test_all_equal_integers_give_one_range():
    assert IndirectBiasUtil.get_distinct_attribute_values(pd.DataFrame({"x": [7] * 5}), "x") == [
        {"feature_value": [7, 7]}]


def test_missing_values_reach_the_library():
    frame = pd.DataFrame({"x": [1.0, np.nan, 2.0, 3.0, 10.0, 11.0, 30.0, np.nan]})
    with pytest.warns(UserWarning, match="NaN or Inf"):
        result = feature_values(IndirectBiasUtil.get_distinct_attribute_values(frame, "x"))
    assert result == expected_ranges(frame["x"].dropna(), False)


@pytest.mark.parametrize("column", [
    pd.Series([1.0, np.nan, 3.0, 4.0, 5.0]),
    pd.Series([2.5, np.nan, 2.5, np.inf, 9.0, np.nan, -np.inf, 2.5]),
    pd.Series([np.nan] * 6),
    pd.Series([7.0, 7.0, 7.0, 7.0, np.nan]),
    pd.Series([4, None, 4, None, 6, None], dtype="Int64"),
])
def test_too_few_finite_values_for_ranges_are_listed_by_value(column, fake_breaks):
    # five rows or more with four finite values or fewer: the library would refuse them
    calls = fake_breaks(module, None)
    values = feature_values(IndirectBiasUtil.get_distinct_attribute_values(pd.DataFrame({"x": column}), "x"))
    expected = list(column.astype("float64").unique())
    assert calls == [] and len(values) == len(expected)
    for got, want in zip(values, expected):
        assert type(got) is np.float64
        assert got == want or (np.isnan(got) and np.isnan(want))


def test_frame_is_left_alone_and_missing_column_raises():
    frame = pd.DataFrame({"x": [3, 1, 2, 9, 4, 4]})
    before = frame.copy()
    IndirectBiasUtil.get_distinct_attribute_values(frame, "x")
    pd.testing.assert_frame_equal(frame, before)
    with pytest.raises(KeyError):
        IndirectBiasUtil.get_distinct_attribute_values(frame, "y")
