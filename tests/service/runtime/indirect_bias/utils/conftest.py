import types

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
