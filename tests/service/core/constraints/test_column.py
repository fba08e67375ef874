import pickle

import pandas as pd

from service.core.constraints.column import DataColumn


def test_plain_class_holding_what_the_constraints_read():
    counts = pd.Series([3, 1], index=["a", "b"])
    c = DataColumn("age", percentiles=[1.0, 2.0, 3.0], value_counts=counts)
    assert type(DataColumn) is type and DataColumn.__bases__ == (object,)
    assert DataColumn.__module__ == "service.core.constraints.column"
    assert list(vars(c)) == ["name", "percentiles", "value_counts"]
    assert c.name == "age" and c.percentiles == [1.0, 2.0, 3.0] and c.value_counts is counts


def test_defaults_and_pickle():
    c = DataColumn(name="x")
    assert (c.percentiles, c.value_counts) == (None, None)
    c2 = pickle.loads(pickle.dumps(DataColumn("y", [0, 1, 2])))
    assert type(c2) is DataColumn and vars(c2) == {"name": "y", "percentiles": [0, 1, 2], "value_counts": None}
