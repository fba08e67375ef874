import math
import re

import numpy as np
import pytest


def _stored_number(key):
    """The number a key is the Python text of (str of an int, repr of a finite float), else None."""
    if not isinstance(key, str):
        return None
    if re.fullmatch(r"-?(0|[1-9][0-9]*)", key) and key != "-0":
        return int(key)
    try:
        x = float(key)
    except ValueError:
        return None
    return x if math.isfinite(x) and repr(x) == key else None


def _payload_number(value):
    if isinstance(value, (bool, np.bool_)):
        return None
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value) if math.isfinite(value) else None
    return None


def _readings(x):
    """A number, and for a float32 value the float its shortest float32 text reads as."""
    out = {x}
    if isinstance(x, float) and abs(x) <= np.finfo(np.float32).max and float(np.float32(x)) == x:
        out.add(float(str(np.float32(x))))
    return out


def _category(value, text, keys):
    if text in keys:
        return text
    number = _payload_number(value)
    if number is None:
        return None
    for key in keys:
        stored = _stored_number(key)
        if stored is not None and _readings(number) & _readings(stored):
            return key
    return None


@pytest.fixture
def categories():
    """The stored key each value of a payload column stands for (None for none), as a list: its
    astype(str) text when that is a key, else, for a number (no boolean), the first key that is the
    Python text of the same number, a float32 value also read as the float its text prints."""

    def of(series, keys):
        keys = list(keys)
        texts = series.astype(str).tolist()
        values = series.astype(object).tolist()
        return [_category(v, t, keys) for v, t in zip(values, texts)]

    return of


@pytest.fixture
def same_number_cases():
    """(stored key, payload column, whether each row stands for the key): a number and a key that is
    the text of the same number are one category, whatever the two types; texts stay texts."""
    import pandas as pd

    return [
        ("1.0", pd.Series([1, 2, 1]), [True, False, True]),  # learnt from a column with a missing value
        ("1", pd.Series([1.0, np.nan, 1.5]), [True, False, False]),  # payload part with a missing value
        ("1.0", pd.Series([1, None], dtype="Int64"), [True, False]),
        ("1.0", pd.Series(np.array([1, 7], dtype=np.uint8)), [True, False]),
        ("0.10000000149011612", pd.Series([0.1, 0.2]), [True, False]),  # a Spark float column's category
        ("0.10000000149011612", pd.Series(np.array([0.1], dtype=np.float32)), [True]),
        ("0.1", pd.Series([0.10000000149011612, 0.1]), [True, True]),
        ("1e+20", pd.Series([10**20, 10**20 + 1], dtype=object), [True, False]),
        ("12345678901234567891", pd.Series([1.2345678901234567e19]), [False]),  # compared exactly
        ("1", pd.Series([np.int32(1), np.float32(1.0), "1.0", "01", True, None], dtype=object),
         [True, True, False, False, False, False]),
        ("01", pd.Series([1, 1.0]), [False, False]),  # a key that is no number's text
        ("1", pd.Series([True, False]), [False, False]),  # booleans are no numbers
        ("5", pd.Series([np.timedelta64(5, "D"), np.timedelta64(5, "ns"), 5], dtype=object),
         [False, False, True]),  # NumPy's durations are no numbers
        ("1", pd.Series(["1.0", "1"], dtype="string"), [False, True]),
        ("1", pd.Series([1.0, 2.0], dtype="category"), [True, False]),
        ("nan", pd.Series([np.nan, 1.0]), [True, False]),  # a missing value by its text, as before
    ]


@pytest.fixture
def same_instant_cases():
    """(stored key, payload column, whether each row stands for the key): a date or time of the payload
    and a key that is the text of the same instant are one category; the text goes first, texts stay
    texts, a time with a time zone and NaT match by their text alone."""
    import datetime

    import pandas as pd

    day = pd.Timestamp("2024-01-01")
    return [
        # Spark's key of a timestamp column against a pandas column whose times are all midnight
        ("2024-01-01 00:00:00", pd.Series(pd.to_datetime(["2024-01-01", "2024-01-02"])), [True, False]),
        # the key of a date column against times of day
        ("2024-01-01", pd.Series(pd.to_datetime(["2024-01-01 00:00", "2024-01-01 06:00"])), [True, False]),
        ("2024-01-01 00:00:00", pd.Series([day, pd.NaT]), [True, False]),
        ("2024-01-01 10:30:00.250000", pd.Series(pd.to_datetime(["2024-01-01 10:30:00.25", "2024-01-01"])),
         [True, False]),
        ("2024-01-01 00:00:00", pd.Series(pd.to_datetime(["2024-01-01", "2024-01-03"])).astype("category"),
         [True, False]),
        ("2024-01-01 00:00:00", pd.Series([datetime.date(2024, 1, 1), datetime.datetime(2024, 1, 1, 0, 0, 1),
                                           day + pd.Timedelta(1, "ns"), day, None], dtype=object),
         [True, False, False, True, False]),
        ("2024-01-01 00:00:00", pd.Series([np.datetime64("2024-01-01"), np.datetime64("2024-01-01T00:00:00.000001"),
                                           np.datetime64("NaT")], dtype=object), [True, False, False]),
        ("0001-01-01 00:00:00", pd.Series([pd.NaT, datetime.datetime(1, 1, 1)], dtype=object), [False, True]),
        ("2024-01-01 10:00:00", pd.Series(pd.to_datetime(["2024-01-01 10:00"]).tz_localize("UTC")), [False]),
        ("2024-01-01 10:00:00+00:00", pd.Series(pd.to_datetime(["2024-01-01 10:00"]).tz_localize("UTC")), [True]),
        ("2024-01-01", pd.Series(["2024-01-01 00:00:00", "2024-01-01"]), [False, True]),  # texts stay texts
        ("20240101", pd.Series([day]), [False]),  # a number's text is no date
        ("2024-02-30", pd.Series(pd.to_datetime(["2024-03-01"])), [False]),
        ("\udc80", pd.Series([day]), [False]),  # a key that is no valid text at all
    ]


@pytest.fixture
def same_duration_cases():
    """(stored key, payload column, whether each row stands for the key): a duration of the payload and a key
    that is pandas' text of the same duration (as a Spark day-time interval column is learnt) are one
    category; the text goes first, texts stay texts, NaT and durations of no fixed length match nothing."""
    import datetime

    import pandas as pd

    day = pd.Timedelta(1, "D")
    return [
        # a pandas column of whole days, whose texts are "1 days", "2 days"
        ("1 days 00:00:00", pd.Series(pd.to_timedelta([1, 2], unit="D")), [True, False]),
        ("1 days 00:00:00", pd.Series(pd.to_timedelta([1, 2], unit="D")).astype("category"), [True, False]),
        ("1 days 00:00:00", pd.Series([day, pd.NaT]), [True, False]),
        ("-1 days +23:00:00", pd.Series(pd.to_timedelta(["-1h", "23h"])), [True, False]),
        ("1 days 00:00:00", pd.Series([datetime.timedelta(days=1), np.timedelta64(1, "D"), np.timedelta64(24, "h"),
                                       day + pd.Timedelta(1, "ns"), np.timedelta64(1, "Y"), np.timedelta64(1),
                                       np.timedelta64("NaT"), pd.NaT, None, "1 days", 1], dtype=object),
         [True, True, True, False, False, False, False, False, False, False, False]),
        ("0 days 00:00:30.500000", pd.Series([datetime.timedelta(seconds=30.5), np.timedelta64(30500, "ms"),
                                              np.timedelta64(30500000000000, "ps"), np.timedelta64(30, "s")],
                                             dtype=object), [True, True, True, False]),
        ("0 days 00:00:30", pd.Series([np.timedelta64(3, "10s")], dtype=object), [True]),
        ("1 days", pd.Series([day]), [True]),  # the short text of a day
        # NumPy's texts, as a categorical-numeric constraint keeps a duration category
        ("86400000000000 nanoseconds", pd.Series(pd.to_timedelta([1, 2], unit="D")), [True, False]),
        ("-3 hours", pd.Series([datetime.timedelta(hours=-3), pd.Timedelta(3, "h")], dtype=object), [True, False]),
        ("1 fortnights", pd.Series([14 * day]), [False]),
        ("1 day, 0:00:00", pd.Series([datetime.timedelta(days=1), day], dtype=object), [True, False]),  # no pandas text
        ("01 days 00:00:00", pd.Series([day]), [False]),
        ("0 days 24:00:00", pd.Series([day]), [False]),
        ("86400000000000", pd.Series([day]), [False]),  # a number's text is no duration
    ]
