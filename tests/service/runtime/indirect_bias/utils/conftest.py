import itertools
import math
import types
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def fake_breaks(monkeypatch):
    """Replaces a module's natural-breaks library by one that returns the given breaks (and fails
    when given None); returns the list of its calls."""

    def install(module, breaks):
        calls = []

        def jenks_breaks(values, nb_class):
            calls.append((values, nb_class))
            if breaks is None:
                raise AssertionError("no breaks expected")
            return list(breaks)

        monkeypatch.setattr(module, "jenkspy", types.SimpleNamespace(jenks_breaks=jenks_breaks))
        return calls

    return install


@pytest.fixture
def bias_frame():
    """The README's indirect bias example: housing follows income_k, approval income_k and tenure."""
    rng = np.random.RandomState(0)
    frame = pd.DataFrame({"income_k": rng.normal(50, 9, 2000).round(1), "tenure": rng.uniform(0, 12, 2000).round(1),
                          "plan": rng.choice(["basic", "plus"], 2000)})
    frame["housing"] = np.where(frame["income_k"] + rng.normal(0, 3, 2000) > 50, "owner", "renter")
    frame["approved"] = np.where(frame["income_k"] + frame["tenure"] > 56, "yes", "no")
    return frame


@pytest.fixture
def as_dtype():
    """(frame with `column` as the extension `dtype`, frame with it as the NumPy dtype `numpy` of the same
    values). A column of an integer dtype holds whole tenths of the frame's values. With `missing`, a few rows
    miss a value in both (NaN in a number column, None in an object column)."""

    def convert(frame, column, dtype, numpy, missing=False):
        if np.dtype(numpy).kind == "i":
            frame = frame.assign(**{column: (frame[column] * 10).round().astype("int64")})
        extension = frame.astype({column: dtype})
        values = extension[column].astype(numpy)
        if missing:
            rows = frame.index[[3, 10, 500]]
            extension.loc[rows, column] = None
            values = values.astype(object if values.dtype.kind in "bO" else "float64")
            values.loc[rows] = None if values.dtype == object else np.nan
        return extension, frame.assign(**{column: values})

    return convert


def _outward(x, decimals, up):
    """The multiple of 10**-decimals farthest toward x from below (or above, with `up`) whose double does not
    pass x, as that double."""
    if not math.isfinite(x):
        return x
    sign = -1 if up else 1  # rounding up is rounding the negated value down
    y = sign * x
    k = math.floor(Fraction(y) * 10 ** decimals)
    if float(Fraction(k + 1, 10 ** decimals)) <= y:  # the decimal just above y whose double is y itself
        k += 1
    return sign * float(Fraction(k, 10 ** decimals))


def _stored_ranges(bins, column):
    """Ascending float bins of `column` as the mapping stores them: at the fewest decimals from 2 on at which each
    range ends below the start of the next, the end rounded outward, the start rounded to the nearest where that
    still holds the bin's lowest value, else outward."""
    cells = [float(v) for v in column if not pd.isna(v)]

    def start(value, decimals):
        nearest = round(value, decimals)
        if nearest <= min([v for v in cells if v >= value], default=-math.inf):
            return nearest
        return _outward(value, decimals, False)

    for decimals in itertools.count(2):
        ranges = [[start(lo, decimals), _outward(hi, decimals, True)] for lo, hi in bins]
        if all(a[1] < b[0] for a, b in zip(ranges, ranges[1:])):
            return ranges


@pytest.fixture
def stored_ranges():
    return _stored_ranges


@pytest.fixture
def check_ranges():
    """Asserts what stored ranges promise over a group's column: every value lies in exactly one range, and each
    weight is the share of the group's rows inside its range, rounded to 4 places."""

    def check(column, values):
        cells = [float(v) for v in column if not pd.isna(v)]
        ranges = [v["feature_value"] for v in values]
        assert all(sum(lo <= x <= hi for lo, hi in ranges) == 1 for x in cells)
        assert all(lo <= hi for lo, hi in ranges)
        assert all(a[1] < b[0] for a, b in zip(ranges, ranges[1:]))  # ascending and apart
        assert [v["relative_weight"] for v in values] == [
            round(sum(lo <= x <= hi for x in cells) / len(column), 4) for lo, hi in ranges]

    return check
