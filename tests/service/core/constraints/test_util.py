import collections
import fractions
import inspect
import math
import subprocess
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats as st

import service.core.constraints.util as util
from service.core.constraints.util import (
    check_user_override,
    distribution_outlier_mask,
    get_best_distribution,
    get_distribution_params,
    get_min_max_buffer,
    get_numeric_ranges,
    get_primitive_value,
    is_beta_outlier,
    is_categorical_outlier,
    is_distribution_outlier,
    is_expon_outlier,
    is_min_max_outlier,
    is_norm_outlier,
    is_uniform_outlier,
    remove_outliers,
)

# ---------------------------------------------------------------- loading


def test_module_namespace():
    names = [n for n in vars(util) if not n.startswith("__")]
    assert names == [
        "warnings", "np", "pd", "st", "RANGE_BUFFER_CONSTANT",
        "get_distribution_params", "remove_outliers", "get_best_distribution",
        "get_min_max_buffer", "is_min_max_outlier", "is_uniform_outlier", "is_norm_outlier",
        "is_beta_outlier", "is_expon_outlier", "is_categorical_outlier", "is_distribution_outlier",
        "get_numeric_ranges", "get_primitive_value", "check_user_override",
        "distribution_outlier_mask",
    ]
    assert util.st is st and util.RANGE_BUFFER_CONSTANT == 0.05


def test_loading_fails_without_the_range_buffer_constant():
    code = (
        "import sys, types;"
        "sys.modules['service.core.constraints.constants'] = types.ModuleType('service.core.constraints.constants');"
        "import service.core.constraints.util"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0
    assert "ImportError: cannot import name 'RANGE_BUFFER_CONSTANT'" in out.stderr


# ---------------------------------------------------------------- parameter names


@pytest.mark.parametrize(
    "dist, expected",
    [
        (st.norm, ["loc", "scale"]),
        (st.uniform, ["loc", "scale"]),
        (st.expon, ["loc", "scale"]),
        (st.gamma, ["a", "loc", "scale"]),
        (types.SimpleNamespace(name="beta", shapes="a, b"), ["a", "b", "loc", "scale"]),
        (types.SimpleNamespace(name="poisson", shapes="mu"), ["mu", "loc"]),
        (types.SimpleNamespace(name="made_up", shapes=" p ,q"), ["p", "q"]),
        (types.SimpleNamespace(name="made_up", shapes=""), []),
        (types.SimpleNamespace(name="made_up", shapes=None), []),
    ],
)
def test_get_distribution_params(dist, expected):
    assert get_distribution_params(dist) == expected


def test_get_distribution_params_returns_a_new_list():
    assert get_distribution_params(st.norm) is not get_distribution_params(st.norm)


def test_get_distribution_params_missing_attribute():
    with pytest.raises(AttributeError):
        get_distribution_params(types.SimpleNamespace(name="norm"))


# ---------------------------------------------------------------- remove_outliers


def test_remove_outliers_fences_are_inclusive_and_middle_percentile_unused():
    s = pd.Series([-20.5, -20.0, 0.0, 60.0, 60.5, np.nan], index=[5, 6, 7, 8, 9, 10], name="x")
    before = s.copy()
    out = remove_outliers(s, [10, "never read", 30])
    pd.testing.assert_series_equal(out, pd.Series([-20.0, 0.0, 60.0, np.nan], index=[6, 7, 8, 10], name="x"))
    pd.testing.assert_series_equal(s, before)
    assert out is not s


@pytest.mark.parametrize(
    "percentiles", [[5], np.array([5.0]), [5, 5, 5]], ids=["list", "array", "flat"]
)
def test_remove_outliers_zero_iqr_keeps_only_that_value(percentiles):
    s = pd.Series([4, 5, 5, 6])
    out = remove_outliers(column=s, percentiles=percentiles)
    assert out.tolist() == [5, 5] and out.index.tolist() == [1, 2] and out.dtype == s.dtype


@pytest.mark.parametrize("dtype", ["Int64", "Float64", object])
def test_remove_outliers_keeps_missing_values_of_any_dtype(dtype):
    s = pd.Series([1, None, 100, 2], index=[3, 4, 5, 6], dtype=dtype)
    out = remove_outliers(s, [1, 2, 3])
    assert out.index.tolist() == [3, 4, 6] and out.dtype == s.dtype and pd.isna(out[4])


def test_remove_outliers_keeps_a_value_sharing_its_label_with_an_outlier():
    s = pd.Series([1.0, 100.0, 2.0, 3.0], index=["a", "a", "b", "c"])
    out = remove_outliers(s, [1.0, 2.0, 3.0])
    assert out.tolist() == [1.0, 2.0, 3.0] and out.index.tolist() == ["a", "b", "c"]


def test_remove_outliers_result_is_independent_of_its_input():
    s = pd.Series([1.0, 2.0, 3.0])
    out = remove_outliers(s, [1.0, 2.0, 3.0])
    out.iloc[0] = 99.0
    assert s.tolist() == [1.0, 2.0, 3.0]


def test_remove_outliers_errors():
    with pytest.raises(TypeError):
        remove_outliers(pd.Series(["a", "b"]), [1, 2, 3])
    with pytest.raises(IndexError):
        remove_outliers(pd.Series([1.0]), [])


# ---------------------------------------------------------------- get_best_distribution


@pytest.mark.parametrize(
    "sample, name",
    [
        (lambda r: r.uniform(2.0, 5.0, 800), "uniform"),
        (lambda r: r.exponential(3.0, 800), "expon"),
        (lambda r: r.normal(10.0, 2.0, 800), "norm"),
    ],
)
def test_best_distribution_clear_cut_fits(sample, name):
    values = pd.Series(sample(np.random.RandomState(7)))
    record = get_best_distribution(values)
    assert list(record) == ["name", "parameters", "p-value"]
    assert record["name"] == name
    assert list(record["parameters"]) == ["loc", "scale"]
    params = getattr(st, name).fit(values)
    assert tuple(record["parameters"].values()) == params
    assert record["p-value"] == st.kstest(values, name, args=params)[1] > 0.05


def test_best_distribution_none_when_nothing_fits():
    r = np.random.RandomState(3)
    values = pd.Series(np.concatenate([r.normal(0, 1, 500), r.normal(30, 1, 500)]))
    assert get_best_distribution(values) is None


class FakeDist:
    def __init__(self, name, fit=None):
        self.name, self.shapes, self._fit = name, None, fit

    def fit(self, column):
        if self._fit:
            return self._fit(column)
        return (0.0, 1.0)


def fake_stats(monkeypatch, p_values, **fits):
    """scipy.stats stand-in whose test answers the given p-value per name."""
    fake = types.SimpleNamespace(
        uniform=FakeDist("uniform", fits.get("uniform")),
        expon=FakeDist("expon", fits.get("expon")),
        norm=FakeDist("norm", fits.get("norm")),
        kstest=lambda column, name, args: (0.5, p_values[name]),
        _discrete_distns=st._discrete_distns,
        _continuous_distns=st._continuous_distns,
    )
    monkeypatch.setattr(util, "st", fake)
    return fake


@pytest.mark.parametrize(
    "p_values, expected",
    [
        ({"uniform": 0.3, "expon": 0.3, "norm": 0.2}, ("uniform", 0.3)),
        ({"uniform": 0.05, "expon": 0.0500001, "norm": 0.05}, ("expon", 0.0500001)),
        ({"uniform": 0.05, "expon": 0.05, "norm": 0.05}, None),
        ({"uniform": float("nan"), "expon": 0.06, "norm": float("nan")}, ("expon", 0.06)),
        ({"uniform": 0.2, "expon": 0.1, "norm": 0.9}, ("norm", 0.9)),
        ({"uniform": np.float64(0.4), "expon": 0.4, "norm": 0.1}, ("uniform", 0.4)),
    ],
    ids=["tie-earlier-wins", "exactly-0.05", "none", "nan", "later-higher", "numpy-p"],
)
def test_best_distribution_choice_rule(monkeypatch, p_values, expected):
    fake_stats(monkeypatch, p_values)
    record = get_best_distribution(pd.Series([1.0]))
    if expected is None:
        assert record is None
    else:
        assert (record["name"], record["p-value"]) == expected
        assert record["parameters"] == {"loc": 0.0, "scale": 1.0}


def test_best_distribution_prints_and_skips_a_failing_candidate(monkeypatch, capsys):
    def boom(column):
        raise ValueError("uniform fit failed")

    fake_stats(monkeypatch, {"uniform": 0.9, "expon": 0.5, "norm": 0.4}, uniform=boom)
    before = list(warnings.filters)
    record = get_best_distribution(pd.Series([1.0]))
    assert record["name"] == "expon"
    assert capsys.readouterr().out == "uniform fit failed\n"
    assert warnings.filters == before


def test_best_distribution_every_candidate_failing(monkeypatch, capsys):
    fake = fake_stats(monkeypatch, {})
    fake.kstest = lambda column, name, args: (0.1, 0.2, 0.3)  # not a pair
    fake.norm = FakeDist("norm", lambda c: (_ for _ in ()).throw(RuntimeError("norm broke")))
    assert get_best_distribution(pd.Series([1.0])) is None
    assert capsys.readouterr().out.splitlines() == [
        "too many values to unpack (expected 2)",
        "too many values to unpack (expected 2)",
        "norm broke",
    ]


def test_best_distribution_silences_warnings_per_candidate_and_restores_filters(monkeypatch):
    def noisy(column):
        warnings.warn("noisy fit", RuntimeWarning)
        return (0.0, 1.0)

    fake_stats(monkeypatch, {"uniform": 0.9, "expon": 0.1, "norm": 0.1}, uniform=noisy)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        before = list(warnings.filters)
        assert get_best_distribution(pd.Series([1.0]))["name"] == "uniform"
        assert warnings.filters == before
    assert seen == []


def test_best_distribution_does_not_catch_interrupts(monkeypatch):
    def interrupt(column):
        raise KeyboardInterrupt

    fake_stats(monkeypatch, {"uniform": 0.9, "expon": 0.9, "norm": 0.9}, expon=interrupt)
    before = list(warnings.filters)
    with pytest.raises(KeyboardInterrupt):
        get_best_distribution(pd.Series([1.0]))
    assert warnings.filters == before


def test_best_distribution_real_failures_are_printed(capsys):
    assert get_best_distribution(pd.Series(["a", "b", "c"])) is None
    assert len(capsys.readouterr().out.splitlines()) == 3


# ---------------------------------------------------------------- interval tests


@pytest.mark.parametrize(
    "test, value, loc, scale, expected",
    [
        (is_uniform_outlier, 2, 2, 3, False),
        (is_uniform_outlier, 5, 2, 3, False),
        (is_uniform_outlier, 1.999, 2, 3, True),
        (is_uniform_outlier, 5.001, 2, 3, True),
        (is_beta_outlier, 1.5, 0, 1, True),
        (is_beta_outlier, 1, 0, 1, False),
        (is_norm_outlier, -6, 0, 1, False),
        (is_norm_outlier, 6, 0, 1, False),
        (is_norm_outlier, 6.000001, 0, 1, True),
        (is_norm_outlier, -6.000001, 0.0, 1.0, True),
        (is_expon_outlier, 0.9, 1.0, 1.0, False),
        (is_expon_outlier, 10.21, 1.0, 1.0, False),
        (is_expon_outlier, 0.89, 1.0, 1.0, True),
        (is_expon_outlier, 10.22, 1.0, 1.0, True),
        (is_expon_outlier, -1.0, 0, 10, False),
        (is_expon_outlier, -1.0000001, 0, 10, True),
        (is_uniform_outlier, 2**70 + 1, 0, 2**70, True),  # exact integers
        (is_uniform_outlier, float(2**53), 2**53 + 1, 1, True),
        (is_uniform_outlier, math.inf, 0.0, 1.0, True),
    ],
)
def test_interval_cases(test, value, loc, scale, expected):
    assert test(value, loc, scale) is expected
    assert test(value=value, loc=loc, scale=scale) is expected


@pytest.mark.parametrize("test", [is_uniform_outlier, is_beta_outlier, is_norm_outlier, is_expon_outlier])
@pytest.mark.parametrize("nan", [float("nan"), np.float64("nan"), np.float32("nan")])
def test_nan_is_never_an_outlier(test, nan):
    assert not test(nan, 0.0, 1.0)
    assert not is_min_max_outlier(nan, 0, 10)


def reference(kind, value, loc, scale):
    """The interval rule written out with the interpreter's operators."""
    if kind in ("uniform", "beta"):
        lo = loc
    elif kind == "norm":
        lo = loc - (6 * scale)
    else:
        lo = loc - (0.1 * scale)
    r = value < lo
    if r:
        return r
    if kind in ("uniform", "beta"):
        hi = loc + scale
    elif kind == "norm":
        hi = loc + (6 * scale)
    else:
        hi = loc + (9.21 * scale)
    return value > hi


OPERANDS = [
    lambda x: x, float, np.float64, np.float32, np.int64, int,
    lambda x: fractions.Fraction(x).limit_denominator(1000),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("kind, test", [("uniform", is_uniform_outlier), ("beta", is_beta_outlier),
                                        ("norm", is_norm_outlier), ("expon", is_expon_outlier)])
def test_interval_value_and_type_follow_the_operands(kind, test):
    rng = np.random.RandomState(0)
    checked = 0
    for v in [-3.5, -1.0, 0.0, 0.25, 1.0, 2.0, 3.0, 7.0, 40.0, float("nan")]:
        for cv in OPERANDS:
            for cl in OPERANDS:
                for cs in OPERANDS[:6]:
                    if isinstance(v, float) and math.isnan(v) and cv in (np.int64, int, OPERANDS[-1]):
                        continue
                    value, loc, scale = cv(v), cl(rng.choice([0.0, 1.0, 2.5])), cs(rng.choice([1.0, 0.5]))
                    got = test(value, loc, scale)
                    want = reference(kind, value, loc, scale)
                    assert type(got) is type(want) and got == want, (value, loc, scale)
                    checked += 1
    assert checked > 1000


def test_mixed_operands_result_type_follows_the_deciding_comparison():
    # below loc: plain comparison with the plain loc; above: loc + numpy scale
    assert type(is_uniform_outlier(-1.0, 0.0, np.float64(1.0))) is bool
    assert type(is_uniform_outlier(2.0, 0.0, np.float64(1.0))) is np.bool_
    assert type(is_uniform_outlier(0.5, 0.0, 1.0)) is bool
    assert type(is_norm_outlier(np.float64(0.5), 0, 1)) is np.bool_


def test_upper_bound_is_formed_only_when_needed():
    assert is_uniform_outlier(-1, 0, None) is True
    with pytest.raises(TypeError):
        is_uniform_outlier(1, 0, None)
    with pytest.raises(TypeError):
        is_norm_outlier("a", 0.0, 1.0)


@pytest.mark.parametrize(
    "col_min, col_max, expected, kind",
    [
        (0, 10, 1, np.integer),
        (0, 101, 6, np.integer),
        (0, 20, 1, np.integer),
        (np.int32(0), np.uint8(10), 1, np.integer),
        (0.0, 10.0, 0.5, float),
        (0, 10.0, 0.5, float),
        (np.float64(0), np.float64(10), 0.5, np.float64),
        (3, 3, 0, np.integer),
        (False, 10, 0.5, float),
    ],
)
def test_get_min_max_buffer(col_min, col_max, expected, kind):
    b = get_min_max_buffer(col_min, col_max)
    assert b == expected and isinstance(b, kind)


def test_get_min_max_buffer_reads_the_constant_at_call_time(monkeypatch):
    monkeypatch.setattr(util, "RANGE_BUFFER_CONSTANT", 0.5)
    assert get_min_max_buffer(0.0, 10.0) == 5.0


@pytest.mark.parametrize(
    "value, col_min, col_max, expected",
    [(-1, 0, 10, False), (11, 0, 10, False), (-2, 0, 10, True), (11.5, 0, 10, True), (12, 0, 10, True),
     (10.5, 0.0, 10.0, False), (10.50001, 0.0, 10.0, True), (-0.5, 0.0, 10.0, False)],
)
def test_is_min_max_outlier(value, col_min, col_max, expected):
    assert bool(is_min_max_outlier(value, col_min, col_max)) is expected


# ---------------------------------------------------------------- categories


@pytest.mark.parametrize(
    "value, freq, expected",
    [(1, {"1": 3}, False), (1.0, {"1": 3}, True), (1, {1: 3}, False), ("a", {"b": 1, "a": 2}, False),
     ("x", {}, True), (None, {"None": 1}, False), (np.int64(7), {7: 1}, False)],
)
def test_is_categorical_outlier(value, freq, expected):
    assert is_categorical_outlier(value, freq) is expected


def test_is_categorical_outlier_argument_types():
    with pytest.raises(TypeError, match="frequency_distribution"):
        is_categorical_outlier(1, collections.OrderedDict(a=1))
    with pytest.raises(AttributeError):
        is_categorical_outlier(1, None)


# ---------------------------------------------------------------- dispatcher

NORM = {"name": "norm", "parameters": {"loc": 0.0, "scale": 1.0}, "p-value": 0.3}


@pytest.mark.parametrize(
    "value, record, expected",
    [
        (6.0, NORM, False),
        (6.5, NORM, True),
        (0.9, {"name": "expon", "parameters": {"loc": 1.0, "scale": 1.0}}, False),
        (0.89, {"name": "expon", "parameters": {"loc": 1.0, "scale": 1.0}}, True),
        (5, {"name": "uniform", "parameters": {"loc": 2, "scale": 3}}, False),
        (5.5, {"name": "uniform", "parameters": {"loc": 2, "scale": 3}}, True),
        (1e9, {"name": "beta", "parameters": {"loc": 0, "scale": 1}}, False),
        (1e9, {"name": "beta"}, False),
        (np.float64(7.0), {"name": "norm", "parameters": {"loc": np.float64(0), "scale": np.float64(1)}}, True),
    ],
)
def test_is_distribution_outlier(value, record, expected):
    got = is_distribution_outlier(value, record)
    assert got == expected
    numpy_involved = isinstance(value, np.generic) or any(
        isinstance(v, np.generic) for v in record.get("parameters", {}).values())
    assert type(got) is (np.bool_ if numpy_involved and record["name"] != "beta" else bool)


@pytest.mark.parametrize(
    "record, error, message",
    [
        ({"name": "gamma", "parameters": {"loc": 0, "scale": 1}}, Exception, "Unknown distribution gamma encountered"),
        ({"name": "Norm", "parameters": {"loc": 0, "scale": 1}}, Exception, "Unknown distribution Norm encountered"),
        ({"parameters": {"loc": 0, "scale": 1}}, Exception, "Unknown distribution None encountered"),
        ({"name": "norm"}, KeyError, "'loc'"),
        ({"name": "uniform", "parameters": {"loc": 0}}, KeyError, "'scale'"),
        (collections.OrderedDict(NORM), TypeError, "distribution"),
        (None, AttributeError, "get"),
        ({"name": "norm", "parameters": {"loc": "0", "scale": 1}}, TypeError, ""),
    ],
)
def test_is_distribution_outlier_errors(record, error, message):
    with pytest.raises(error) as e:
        is_distribution_outlier(1.0, record)
    assert message in str(e.value)
    if error is Exception:
        assert type(e.value) is Exception and str(e.value) == message


def test_dispatcher_calls_the_module_tests_by_keyword(monkeypatch):
    calls = []
    monkeypatch.setattr(util, "is_norm_outlier", lambda value, loc, scale: calls.append((value, loc, scale)) or "x")
    assert is_distribution_outlier(3, {"name": "norm", "parameters": {"loc": 1, "scale": 2}}) == "x"
    assert calls == [(3, 1, 2)]
    monkeypatch.setattr(util, "is_norm_outlier", lambda value, *, loc, scale: "keywords")
    assert is_distribution_outlier(3, {"name": "norm", "parameters": {"loc": 1, "scale": 2}}) == "keywords"


# ---------------------------------------------------------------- vectorised form


def test_mask_follows_a_replaced_module_test(monkeypatch):
    calls = []
    monkeypatch.setattr(util, "is_norm_outlier", lambda value, loc, scale: calls.append((value, loc, scale)) or value > 1)
    mask = distribution_outlier_mask([0.5, 2.0], {"name": "norm", "parameters": {"loc": 0, "scale": 100}})
    assert mask.tolist() == [False, True]
    assert calls == [(0.5, 0, 100), (2.0, 0, 100)] and all(type(c[0]) is float for c in calls)


RECORDS = [
    {"name": "uniform", "parameters": {"loc": 2.0, "scale": 3.0}},
    {"name": "norm", "parameters": {"loc": np.float64(0.3), "scale": np.float64(1.7)}},
    {"name": "expon", "parameters": {"loc": 1.0, "scale": 0.1}},
    {"name": "expon", "parameters": {"loc": 0, "scale": 10}},
    {"name": "norm", "parameters": {"loc": 1, "scale": 2}},
    {"name": "uniform", "parameters": {"loc": 2**53 + 1, "scale": 2**60 + 1}},
    {"name": "uniform", "parameters": {"loc": -(2**2000), "scale": 2**2001}},
    {"name": "uniform", "parameters": {"loc": 2**2000, "scale": 1}},
    {"name": "norm", "parameters": {"loc": -(2**2000), "scale": 1}},
    {"name": "uniform", "parameters": {"loc": True, "scale": 2}},
    {"name": "uniform", "parameters": {"loc": fractions.Fraction(1, 3), "scale": np.float32(0.5)}},
    {"name": "norm", "parameters": {"loc": np.float32(0.1), "scale": np.int64(3)}},
    {"name": "uniform", "parameters": {"loc": float("nan"), "scale": 1.0}},
    {"name": "beta", "parameters": {"loc": 0.0, "scale": 1.0}},
]


def edge_values(record):
    """Random values plus every bound and its neighbouring doubles."""
    rng = np.random.RandomState(11)
    vals = [rng.normal(0, 20, 400), [0.0, -0.0, np.inf, -np.inf, np.nan, 2.0**53, 2.0**53 + 2, 1e308, -1e308]]
    params = record.get("parameters", {})
    for b in (params.get("loc"), params.get("scale")):
        try:
            lo = float(b)
        except (TypeError, ValueError, OverflowError):
            continue
        for bound in (lo, lo + float(params["scale"]), lo - 6 * float(params["scale"]), lo + 6 * float(params["scale"]),
                      lo - 0.1 * float(params["scale"]), lo + 9.21 * float(params["scale"])):
            vals.append([bound, np.nextafter(bound, np.inf), np.nextafter(bound, -np.inf)])
    return np.concatenate([np.asarray(v, dtype=float) for v in vals])


@pytest.mark.parametrize("record", RECORDS, ids=lambda r: f"{r['name']}-{r['parameters']}")
def test_mask_equals_per_value_calls(record):
    values = edge_values(record)
    mask = distribution_outlier_mask(values, record)
    assert mask.dtype == np.bool_ and mask.shape == values.shape
    assert mask.tolist() == [bool(is_distribution_outlier(v, record)) for v in values.tolist()]


def test_mask_equals_per_value_calls_on_random_data():
    rng = np.random.RandomState(2024)
    for _ in range(30):
        record = {"name": str(rng.choice(["uniform", "norm", "expon"])),
                  "parameters": {"loc": float(rng.normal(0, 5)), "scale": float(rng.uniform(0.01, 4))}}
        values = rng.normal(record["parameters"]["loc"], 10 * record["parameters"]["scale"], 2000)
        values[rng.randint(0, 2000, 20)] = np.nan
        got = distribution_outlier_mask(values, record)
        assert got.tolist() == [bool(is_distribution_outlier(v, record)) for v in values.tolist()]
        assert got.any() and not got.all()


@pytest.mark.parametrize(
    "values",
    [
        [1, 2.5, 6, None],
        pd.Series([1, 2, 6], index=[5, 5, 7]),
        np.array([1, 2, 6], dtype=np.int32),
        np.arange(12.0)[::3],
        (1.0, 7.0),
        [],
    ],
    ids=["list", "series", "int32", "strided", "tuple", "empty"],
)
def test_mask_accepts_array_likes(values):
    record = {"name": "uniform", "parameters": {"loc": 2, "scale": 3}}
    expected = [bool(is_distribution_outlier(float(v), record)) for v in np.asarray(values, dtype=float)]
    got = distribution_outlier_mask(values, record)
    assert isinstance(got, np.ndarray) and got.dtype == np.bool_ and got.tolist() == expected


def test_mask_refuses_other_shapes():
    with pytest.raises(ValueError, match="one-dimensional"):
        distribution_outlier_mask(np.zeros((2, 2)), NORM)
    with pytest.raises(ValueError, match="one-dimensional"):
        distribution_outlier_mask(1.0, NORM)
    with pytest.raises(ValueError):
        distribution_outlier_mask(["a"], NORM)


@pytest.mark.parametrize(
    "record",
    [
        {"name": "gamma", "parameters": {"loc": 0, "scale": 1}},
        {"name": "Norm", "parameters": {"loc": 0, "scale": 1}},
        {"parameters": {}},
        {"name": "norm"},
        {"name": "expon", "parameters": {"loc": 0}},
        collections.OrderedDict(NORM),
        None,
        {"name": "norm", "parameters": {"loc": "0", "scale": 1}},
    ],
)
@pytest.mark.parametrize("values", [[0.5, 100.0], []])
def test_mask_raises_as_the_per_value_call(record, values):
    with pytest.raises(Exception) as per_value:
        is_distribution_outlier(0.5, record)
    with pytest.raises(type(per_value.value)) as vectorised:
        distribution_outlier_mask(values, record)
    assert str(vectorised.value) == str(per_value.value)


def test_mask_forms_the_upper_bound_only_when_needed():
    record = {"name": "uniform", "parameters": {"loc": 0, "scale": None}}
    assert distribution_outlier_mask([-1.0, -5.0], record).tolist() == [True, True]
    with pytest.raises(TypeError):
        distribution_outlier_mask([-1.0, 1.0], record)


def test_mask_large_input_is_exact():
    values = np.linspace(-10, 10, 1_000_001)
    record = {"name": "norm", "parameters": {"loc": 0.5, "scale": 1.25}}
    lo, hi = 0.5 - 6 * 1.25, 0.5 + 6 * 1.25
    np.testing.assert_array_equal(distribution_outlier_mask(values, record), (values < lo) | (values > hi))


# ---------------------------------------------------------------- numeric ranges


@pytest.mark.parametrize(
    "data, expected",
    [
        ([1, 2, 3, 10, 11, 12], [{"min": 1, "max": 3, "count": 3}, {"min": 10, "max": 12, "count": 3}]),
        ([0, 2, 12], [{"min": 0, "max": 2, "count": 2}, {"min": 12, "max": 12, "count": 1}]),
        ([0.0, 2.0, 12.0], [{"min": 0.0, "max": 0.0, "count": 1}, {"min": 2.0, "max": 2.0, "count": 1},
                            {"min": 12.0, "max": 12.0, "count": 1}]),
        ([0.0, 0.5, 1.0, 5.0], [{"min": 0.0, "max": 1.0, "count": 3}, {"min": 5.0, "max": 5.0, "count": 1}]),
        ([4, 4, 4], [{"min": 4, "max": 4, "count": 3}]),
        ([7.5], [{"min": 7.5, "max": 7.5, "count": 1}]),
        ([12.0, np.nan, 0.0, None, 2.0], [{"min": 0.0, "max": 0.0, "count": 1}, {"min": 2.0, "max": 2.0, "count": 1},
                                          {"min": 12.0, "max": 12.0, "count": 1}]),
    ],
)
def test_get_numeric_ranges(data, expected):
    s = pd.Series(data)
    before = s.copy()
    got = get_numeric_ranges(s)
    assert got == expected
    assert [list(e) for e in got] == [["min", "max", "count"]] * len(got)
    for e, want in zip(got, expected):
        assert [type(v) for v in e.values()] == [type(v) for v in want.values()]
    pd.testing.assert_series_equal(s, before)


def test_get_numeric_ranges_integer_data_with_missing_values_gets_no_ceiling():
    # as floats the gap 2 exceeds 0.1 * 12 = 1.2; as integers the threshold would be 2.0
    assert len(get_numeric_ranges(pd.Series([0, 2, 12, None]))) == 3


@pytest.mark.parametrize("n, kept", [(200, 1), (199, 2)])
def test_get_numeric_ranges_drops_small_ranges(n, kept):
    data = pd.Series([0.0] * (n - 1) + [1000.0] + [np.nan] * 50)
    got = get_numeric_ranges(data, buffer=0.1)
    assert len(got) == kept and got[0] == {"min": 0.0, "max": 0.0, "count": n - 1}


def test_get_numeric_ranges_buffer_by_keyword():
    assert len(get_numeric_ranges(data=pd.Series([0.0, 1.0, 2.0, 10.0]), buffer=0.9)) == 1


def test_get_numeric_ranges_errors():
    with pytest.raises(IndexError):
        get_numeric_ranges(pd.Series([np.nan, None]))
    with pytest.raises(AttributeError):
        get_numeric_ranges([1, 2, 3])


@pytest.mark.parametrize(
    "num, expected, kind",
    [(np.int64(5), 5, int), (np.float64(2.5), 2.5, float), (np.bool_(True), True, bool),
     (np.array([3]), 3, int), (np.uint8(7), 7, int), (np.float32(0.5), 0.5, float)],
)
def test_get_primitive_value_converts_numpy_numbers(num, expected, kind):
    got = get_primitive_value(num)
    assert got == expected and type(got) is kind


@pytest.mark.parametrize("num", [5, 2.5, 10**30])
def test_get_primitive_value_returns_plain_numbers_themselves(num):
    assert get_primitive_value(num) is num


def test_get_primitive_value_errors():
    for bad in (True, "1", None):
        with pytest.raises(AttributeError):
            get_primitive_value(bad)
    with pytest.raises(ValueError):
        get_primitive_value(np.array([1, 2]))
    with pytest.raises(TypeError):
        get_primitive_value(num=1)
    with pytest.raises(TypeError):
        get_primitive_value(1, 2)
    assert list(inspect.signature(get_primitive_value).parameters.values())[0].kind is inspect.Parameter.POSITIONAL_ONLY


# ---------------------------------------------------------------- user overrides


def single(features, **flags):
    return {"constraint_type": "single", "features": features, **flags}


def double(features, **flags):
    return {"constraint_type": "double", "features": features, **flags}


@pytest.mark.parametrize(
    "names, kind, overrides, expected",
    [
        (None, None, None, (True, True)),
        (None, "single_column", [], (True, True)),
        (["age"], "single_column", [single(["AGE", "income"], learn_distribution_constraint=False)], (False, True)),
        (["age"], "single_column", [single(["age"], learn_range_constraint=False),
                                    single(["age"], learn_range_constraint=True)], (True, False)),
        (["b", "a"], "two_column", [double([["A", "B"]], learn_range_constraint=False), double([["a"]])], (True, True)),
        (["a", "b"], "two_column", [double([["A", "B"]], learn_range_constraint=False)], (True, False)),
        (["a", "b"], "two_column", [single(["a", "b"], learn_range_constraint=False)], (True, True)),
        (["a"], "single_column", [double([["a"]], learn_range_constraint=False)], (True, True)),
        (["a"], "SINGLE_COLUMN", [single(["a"], learn_range_constraint=False)], (True, True)),
        (["a"], "SINGLE_COLUMN", [double([["A"]], learn_range_constraint=False)], (True, False)),
        (["a", "b"], "two_column", [double([["a", "c"]], learn_range_constraint=False)], (True, True)),
        (["a", "b"], "two_column", [double([["c"]], learn_range_constraint=False)], (True, True)),
        (["a", "b"], "two_column", [double([["c"], ["b"]], learn_range_constraint=False)], (True, False)),
        (["a"], "single_column", [{"features": ["a"], "learn_range_constraint": False}], (True, True)),
        (["a"], "single_column", [single(["a"], learn_distribution_constraint=None)], (True, True)),
        (["a", "b"], "two_column", [single(object()), double([["a", "b"]], learn_distribution_constraint=0)],
         (False, True)),
    ],
)
def test_check_user_override(names, kind, overrides, expected):
    got = check_user_override(names, kind, overrides)
    assert got == expected and type(got) is tuple and all(type(x) is bool for x in got)


@pytest.mark.parametrize(
    "flag, expected",
    [(False, False), (0, False), ("true", False), ("True", False), ("false", False), (True, True), (1, True),
     (1.0, True), (None, True), (np.bool_(True), True)],
)
def test_check_user_override_flag_values(flag, expected):
    assert check_user_override(["x"], "single_column", [single(["X"], learn_distribution_constraint=flag)]) == (
        expected, True)


def test_check_user_override_leaves_the_callers_list_alone():
    names = ["b", "a"]
    overrides = [double([["A", "b"]], learn_range_constraint=False)]
    assert check_user_override(column_names=names, constraint_kind="two_column", user_overrides=overrides) == (
        True, False)
    assert names == ["b", "a"] and overrides == [double([["A", "b"]], learn_range_constraint=False)]


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((("a",), "single_column", []), TypeError, "column_names"),
        ((["a"], Text("single_column"), []), TypeError, "constraint_kind"),
        ((["a"], "single_column", ({"features": []},)), TypeError, "user_overrides"),
        ((None, "single_column", [single(["a"])]), TypeError, "not iterable"),
        (([1], "single_column", [single(["a"])]), AttributeError, "upper"),
        ((["a"], "single_column", ["not a dict"]), AttributeError, "get"),
        ((["a"], "single_column", [{"constraint_type": "single"}]), TypeError, "not iterable"),
    ],
)
def test_check_user_override_errors(args, error, message):
    with pytest.raises(error, match=message):
        check_user_override(*args)
