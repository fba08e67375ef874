import numpy as np
import pandas as pd
import pytest


def _integers(values):
    return pd.Series(values).astype("int64") if not np.isnan(values).any() else pd.Series(values)


# name: (values as the NumPy column, the same values in the extension dtype)
_NUMERIC_EXTENSIONS = {
    "category of ints": lambda v: (_integers(v), pd.Series(pd.Categorical([None if np.isnan(x) else int(x)
                                                                           for x in v]))),
    "category of floats": lambda v: (pd.Series(v + 0.5), pd.Series(v + 0.5).astype("category")),
    "Int64": lambda v: (_integers(v), pd.Series(v).astype("Int64")),
    "category of Int64": lambda v: (_integers(v), pd.Series(v).astype("Int64").astype("category")),
    "Float64": lambda v: (pd.Series(v + 0.5), pd.Series(v + 0.5).astype("Float64")),
}


@pytest.fixture(params=[(name, gaps) for name in _NUMERIC_EXTENSIONS for gaps in (False, True)],
                ids=lambda p: f"{p[0]}-{'gaps' if p[1] else 'complete'}")
def numeric_extension(request):
    """(NumPy column, the same column in one of pandas' numeric extension dtypes):
    600 values from 0 to 99, every 7th missing in the cases with gaps. The NumPy
    column is what the constraint manager reads in the extension column's place."""
    name, gaps = request.param
    values = np.random.default_rng(3).uniform(0, 99, 600).round()
    if gaps:
        values[::7] = np.nan
    numpy_column, extension = _NUMERIC_EXTENSIONS[name](values)
    assert extension.dtype != numpy_column.dtype and numpy_column.dtype.kind in "if"
    return numpy_column, extension
