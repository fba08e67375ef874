import decimal
import json
import logging

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.constraints import column as module
from norvane_pelqa_utils.drift.batch.constraints.column import DataColumn
from norvane_pelqa_utils.drift.batch.util.constants import ColumnType
from norvane_pelqa_utils.drift.batch.util.constraint_utils import get_tail_thresholds

LOGGER = "norvane_pelqa_utils.drift.batch.constraints.column"
SPARSE = "Sparse data. 25th and 75th percentiles are same."
TOO_MANY = ("Total bins[{}] are more than the specified limit[{}] even after discarding off tails. "
            "Please consider changing the tail_discard_threshold parameter.")
NC, ND, CAT = ColumnType.NUMERIC_CONTINUOUS, ColumnType.NUMERIC_DISCRETE, ColumnType.CATEGORICAL
INF = float("inf")


def summary_table(frame, columns, threshold=0.01):
    """The learner's summary table: Spark's summary plus the derived rows."""
    stats = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max"] + list(get_tail_thresholds(threshold))
    table = frame.select(columns).summary(stats).toPandas().set_index("summary").astype(float)
    table.loc["width"] = table.loc["max"] - table.loc["min"]
    table.loc["iqr"] = table.loc["75%"] - table.loc["25%"]
    table.loc["bin_width"] = table.loc["iqr"] * 2 / np.power(table.loc["count"], 0.3333333333333333) / 3
    table.loc["bins"] = table.loc["width"] / table.loc["bin_width"]
    return table


def hand(**values):
    """A summary Series of a column with the given entries (labels with % as p25, p1...)."""
    base = {"count": 100, "mean": 5, "stddev": 1, "min": 0, "max": 10, "p25": 2, "p50": 5, "p75": 8,
            "p1": 0, "p99": 10, "bin_width": 2.5, "bins": 4.3}
    base.update(values)
    return pd.Series({(k[1:] + "%" if k.startswith("p") else k): v for k, v in base.items()}, dtype=float)


def numeric(summary, limit=50, integer=False, threshold=0.01):
    c = DataColumn("x", NC)
    c.summary = summary
    c.is_integer = integer
    c.set_numeric_stats(limit, threshold)
    return c


def messages(caplog):
    own = [r for r in caplog.records if r.name == LOGGER]
    assert all(r.levelno == logging.INFO for r in own)
    return [r.getMessage() for r in own]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


# ---------------------------------------------------------------- construction and module


def test_new_column_attributes_in_order():
    c = DataColumn("age", NC)
    assert vars(c) == {"name": "age", "dtype": NC, "sparse": False, "skip_learning": False, "summary": None,
                       "splits": [], "is_integer": False, "count": 0, "approx_count_distinct": 0,
                       "is_tails_discarded": False, "tail_thresholds": None, "skip_learning_reason": None}
    assert list(vars(c)) == ["name", "dtype", "sparse", "skip_learning", "summary", "splits", "is_integer",
                             "count", "approx_count_distinct", "is_tails_discarded", "tail_thresholds",
                             "skip_learning_reason"]
    assert c.splits is not DataColumn("b", NC).splits
    assert not hasattr(c, "value_counts") and DataColumn(None, "anything").dtype == "anything"
    assert DataColumn.__bases__ == (object,) and type(DataColumn) is type


class Text(str):
    pass


@pytest.mark.parametrize("name, got", [(1, "int"), (b"a", "bytes"), (Text("a"), "Text"), (["a"], "list")])
def test_name_must_be_exactly_text(name, got):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got %s\)$" % got):
        DataColumn(name, NC)


def test_module_namespace():
    assert module.logger.name == LOGGER and module.logger is logging.getLogger(LOGGER)
    assert module.ColumnType is ColumnType and module.np is np and module.logging is logging
    assert module.get_tail_thresholds is get_tail_thresholds


# ---------------------------------------------------------------- compute_stats: categories


@pytest.mark.parametrize("dtype, spark_type, values, index", [
    (CAT, "string", ["b", "a", "a", None, None], ["a", "b"]),
    (ND, "int", [3, 1, 1, None, None], [1, 3]),
])
def test_category_frequencies(spark, log, dtype, spark_type, values, index):
    frame = spark.createDataFrame([(v,) for v in values], "c " + spark_type)
    c = DataColumn("c", dtype)
    assert c.compute_stats(frame, 5, None) is None
    assert c.value_counts.name == "frequency" and c.value_counts.index.name == "c"
    assert c.value_counts.index.tolist() == index and c.value_counts.tolist() == [2, 1]
    assert c.count == 3 and type(c.count) is int
    assert c.splits == [] and not hasattr(c, "min") and c.is_integer is False
    assert len(messages(log)) == 1 and messages(log)[0].startswith("[SPARK-OP]")


def test_category_frequencies_of_a_column_without_values(spark):
    frame = spark.createDataFrame([(None,), (None,)], "c string")
    c = DataColumn("c", CAT)
    c.compute_stats(frame, 2, 10)
    assert len(c.value_counts) == 0 and c.count == 0


@pytest.mark.parametrize("dtype", [CAT, ND, NC])
def test_skipped_column_only_counts_rows(dtype, log):
    c = DataColumn("c", dtype)
    c.skip_learning, c.skip_learning_reason = True, "too unique"
    before = dict(vars(c))
    c.compute_stats(object(), 7, 10)  # the frame is not touched
    assert vars(c) == {**before, "count": 7} and messages(log) == []


# ---------------------------------------------------------------- compute_stats: numbers


@pytest.fixture(scope="module")
def typed_frame(spark):
    return spark.createDataFrame([(1, 1, 1, 1, 1.0, 1.0, decimal.Decimal(1))],
                                 "a bigint, b int, c smallint, d tinyint, e double, f float, g decimal(10,0)")


@pytest.mark.parametrize("name, integer", [("a", True), ("b", True), ("c", True), ("d", True),
                                           ("e", False), ("f", False), ("g", False)])
def test_integer_test_reads_the_spark_type(typed_frame, name, integer):
    c = DataColumn(name, NC)
    c.summary = hand(max=11, bin_width=4.2, bins=2.6)
    c.compute_stats(typed_frame, 1, 50)
    assert c.is_integer is integer
    assert list(c.splits) == ([0, 5, 10, 15] if integer else [0, 5.5, 11])


def test_continuous_column_missing_from_frame_raises_key_error(typed_frame):
    c = DataColumn("zz", NC)
    c.summary = hand()
    with pytest.raises(KeyError):
        c.compute_stats(typed_frame, 1, 50)


@pytest.mark.parametrize("call, passed", [
    (lambda c: c.compute_stats(c.frame, 1, 50), 0.01),
    (lambda c: c.compute_stats(c.frame, 1, 50, 0), 0.0),
    (lambda c: c.set_numeric_stats(50, 1), 1.0),
])
def test_threshold_arrives_as_float(typed_frame, monkeypatch, call, passed):
    seen = []
    monkeypatch.setattr(module, "get_tail_thresholds", lambda t: seen.append(t) or ["1%", "99%"])
    c = DataColumn("e", NC)
    c.summary, c.frame = hand(), typed_frame
    call(c)
    assert seen and all(type(t) is float and t == passed for t in seen)


@pytest.mark.parametrize("bad", ["0.01", None, [0.01]])
def test_threshold_must_be_a_number(typed_frame, bad):
    c = DataColumn("e", NC)
    c.summary = hand()
    with pytest.raises(TypeError):
        c.compute_stats(typed_frame, 1, 50, bad)
    with pytest.raises(TypeError):
        c.set_numeric_stats(50, bad)
    assert c.splits == [] and not hasattr(c, "min")


def test_missing_summary_label_raises_key_error_after_earlier_steps():
    c = DataColumn("x", NC)
    c.summary = hand().drop("50%")
    with pytest.raises(KeyError):
        c.set_numeric_stats(50, 0.01)
    assert c.count == 100 and c.min == 0 and not hasattr(c, "percentiles")


# ---------------------------------------------------------------- set_numeric_stats: the bins


FOR = "For column x: bins = {}, min = {}, max = {}"
DISCARD = "Discarding tails for column x since {} bins > {} limit"
TAILS = dict(min=-1000, max=100000, p1=0, p99=100, bin_width=20, bins=5050)


@pytest.mark.parametrize("summary, integer, limit, splits, width, lines", [
    # float column: linspace with the rounded-up bin count
    (hand(), False, 50, [0, 2.5, 5, 7.5, 10], 2.5, [FOR.format(5, 0.0, 10.0)]),
    # integer column: the width is rounded up; the splits follow it, not the bins
    (hand(max=11, bin_width=4.2, bins=2.6), True, 50, [0, 5, 10, 15], 5, [FOR.format(3, 0.0, 11.0)]),
    # a count equal to the limit keeps the tails
    (hand(bins=4.3), False, 5, [0, 2.5, 5, 7.5, 10], 2.5, [FOR.format(5, 0.0, 10.0)]),
    # too many bins: the regular splits run between the tail values, the tails fold into the outer buckets
    (hand(**TAILS), False, 50, [-1000, 0, 25, 50, 75, 100, 100000], 25.0,
     [FOR.format(5050, -1000.0, 100000.0), DISCARD.format(5050, 50), FOR.format(5, 0.0, 100.0)]),
    (hand(**TAILS), True, 50, [-1000, 0, 20, 40, 60, 80, 100, 100000], 20,
     [FOR.format(5050, -1000.0, 100000.0), DISCARD.format(5050, 50), FOR.format(5, 0.0, 100.0)]),
])
def test_splits_and_bin_width(log, summary, integer, limit, splits, width, lines):
    c = numeric(summary, limit, integer)
    assert list(c.splits) == splits and c.bin_width == width
    assert type(c.bin_width) is (int if integer else np.float64)
    assert c.is_tails_discarded is (len(lines) == 3) and c.skip_learning is False and c.sparse is False
    assert type(c.splits) is (list if c.is_tails_discarded else np.ndarray)
    if c.is_tails_discarded:
        assert all(type(s) in (int, float) for s in c.splits[1:-1])
    assert messages(log) == lines


def test_statistics_are_taken_from_the_summary():
    c = numeric(hand(count=99.0, mean=4.5, stddev=1.5, min=-1, p25=1, p50=2, p75=3, p1=-0.5, p99=9.5))
    assert (c.count, c.min, c.max, c.mean, c.std) == (99, -1, 10, 4.5, 1.5) and type(c.count) is int
    assert c.percentiles == [1, 2, 3] and type(c.percentiles) is list
    assert c.tail_thresholds == {"1%": -0.5, "99%": 9.5} and list(c.tail_thresholds) == ["1%", "99%"]
    assert all(type(v) is float for v in c.tail_thresholds.values())


def test_tail_statistics_follow_the_threshold():
    c = numeric(hand(**{"p5": 1.0, "p95": 9.0}), threshold=0.05)
    assert c.tail_thresholds == {"5%": 1.0, "95%": 9.0}


def test_sparse_column_is_skipped(log):
    c = numeric(hand(p25=7, p75=7, bins=np.inf))
    assert (c.sparse, c.skip_learning, c.skip_learning_reason) == (True, True, SPARSE)
    assert c.splits == [] and not hasattr(c, "bin_width") and c.is_tails_discarded is False
    assert c.percentiles == [7, 5, 7] and c.tail_thresholds == {"1%": 0, "99%": 10} and c.count == 100
    assert messages(log) == ["x is sparse. Skipping learning.", SPARSE]


def test_too_many_bins_after_discarding_tails(log):
    c = numeric(hand(**{**TAILS, "p99": 10000}))
    assert (c.skip_learning, c.skip_learning_reason) == (True, TOO_MANY.format(500, 50))
    assert c.splits == [] and c.is_tails_discarded is False and not hasattr(c, "bin_width")
    assert messages(log) == [FOR.format(5050, -1000.0, 100000.0), DISCARD.format(5050, 50),
                             FOR.format(500, 0.0, 10000.0), TOO_MANY.format(500, 50),
                             "Not able to reduce bins for column x. Skipped learning."]


def test_column_marked_skipped_before_gets_statistics_but_no_splits(log):
    c = DataColumn("x", NC)
    c.summary, c.skip_learning = hand(), True
    c.set_numeric_stats(50, 0.01)
    assert c.min == 0 and c.tail_thresholds and c.splits == [] and messages(log) == []


# ---------------------------------------------------------------- columns that cannot be bucketed


@pytest.mark.parametrize("summary, limit, integer", [
    (hand(bins=np.nan), 50, False),                    # NaN in the column
    (hand(bins=np.inf, max=np.inf), 50, False),        # infinite value
    (hand(count=0, bins=np.nan, min=np.nan, max=np.nan), 50, True),  # no values
    (hand(**{**TAILS, "p99": np.nan}), 50, False),     # NaN above the low tail
])
def test_bins_that_are_not_finite_skip_the_column(log, summary, limit, integer):
    c = numeric(summary, limit, integer)
    assert c.skip_learning is True and "not a finite number" in c.skip_learning_reason
    assert c.splits == [] and c.is_tails_discarded is False and not hasattr(c, "bin_width")
    assert messages(log)[-2:] == [c.skip_learning_reason, "Not able to compute bins for column x. Skipped learning."]
    assert "skip_learning_reason" in c.to_json() and "min" not in c.to_json()


@pytest.mark.parametrize("summary, integer", [
    (hand(**{**TAILS, "p1": 50, "p99": 50}), False),    # recomputed bins 0
    (hand(**{**TAILS, "p1": 50, "p99": 60}), False),    # recomputed bins 1
    (hand(**{**TAILS, "p1": 50, "p99": 50}), True),     # integer tails equal: one split
    (hand(bins=1.5), False),                            # one bucket without tails: Bucketizer needs two
    (hand(max=3, bin_width=4.2, bins=1.2), True),
])
def test_fewer_than_two_bins_skip_the_column(log, summary, integer):
    c = numeric(summary, 50, integer)
    assert c.skip_learning is True and c.skip_learning_reason
    assert c.splits == [] and c.is_tails_discarded is False and not hasattr(c, "bin_width")
    assert messages(log)[-2:] == [c.skip_learning_reason, "Not able to form bins for column x. Skipped learning."]


def test_split_values_beyond_the_integer_range_skip_the_column():
    c = numeric(hand(min=9.2e18, max=2.0 ** 63, p25=9.21e18, p75=9.22e18, bin_width=1e15, bins=3), 50, True)
    assert c.skip_learning is True and c.splits == []


@pytest.mark.parametrize("tails, integer, first, last", [
    # low tail on the minimum (zero-inflated column): the first edge moves just below it
    (dict(min=0, p1=0, p99=100), False, np.nextafter(0.0, -INF), 100000),
    # high tail on the maximum
    (dict(max=100, p1=0, p99=100), False, -1000, np.nextafter(100.0, INF)),
    (dict(min=0, max=100, p1=0, p99=100), False, np.nextafter(0.0, -INF), np.nextafter(100.0, INF)),
    # integer column whose last regular split lies above the maximum
    (dict(max=95, p1=0, p99=90), True, -1000, np.nextafter(100.0, INF)),
    (dict(max=100, p1=0, p99=100), True, -1000, np.nextafter(100.0, INF)),
])
def test_outer_edges_stay_below_and_above_the_regular_splits(tails, integer, first, last):
    c = numeric(hand(**{**TAILS, **tails}), 50, integer)
    regular = list(range(0, 101, 20)) if integer else [0, 25, 50, 75, 100] if tails["p99"] == 100 else None
    assert c.is_tails_discarded is True and c.skip_learning is False
    assert c.splits[0] == first and c.splits[-1] == last and c.splits[1:-1] == regular
    assert all(a < b for a, b in zip(c.splits, c.splits[1:]))


# ---------------------------------------------------------------- learning on Spark frames


ROWS = 200
COLUMNS = {
    # name: (Spark type, values, bin limit)
    "ints": ("bigint", list(range(ROWS)), 1000),
    "floats": ("double", [i * 0.37 for i in range(ROWS)], 1000),
    "sparse": ("double", [7.0] * 190 + [float(i) for i in range(10)], 1000),
    "constant": ("double", [3.0] * ROWS, 1000),
    "skewed": ("double", [float(i) for i in range(1, ROWS)] + [1e6], 20),
    "zeros": ("double", [0.0] * 100 + [float(i) for i in range(1, 100)] + [1e5], 20),
    "int_top": ("int", [-100000] + list(range(150)) + [150] * 49, 20),
    "with_nan": ("double", [float(i) for i in range(ROWS - 1)] + [float("nan")], 1000),
    "empty": ("double", [None] * ROWS, 1000),
}


@pytest.fixture(scope="module")
def learnt(spark):
    names = list(COLUMNS)
    rows = list(zip(*(COLUMNS[n][1] for n in names)))
    frame = spark.createDataFrame(rows, ", ".join("{} {}".format(n, COLUMNS[n][0]) for n in names))
    table = summary_table(frame, names)
    columns = {}
    for name in names:
        c = DataColumn(name, NC)
        c.summary = table[name]
        c.compute_stats(frame, ROWS, COLUMNS[name][2])
        columns[name] = c
    from pyspark.ml.feature import Bucketizer
    bucketed = frame
    good = [c for c in columns.values() if not c.sparse and not c.skip_learning]
    for c in good:
        bucketed = Bucketizer(splits=c.splits, inputCol=c.name, outputCol=c.name + "_b",
                              handleInvalid="keep").transform(bucketed)
    buckets = bucketed.select([c.name + "_b" for c in good]).toPandas()
    return columns, table, buckets


@pytest.mark.parametrize("name, state", [
    ("ints", "regular"), ("floats", "regular"), ("sparse", "sparse"), ("constant", "sparse"),
    ("skewed", "tails"), ("zeros", "tails"), ("int_top", "tails"), ("with_nan", "skipped"), ("empty", "skipped"),
])
def test_learnt_statistics_and_splits(learnt, name, state):
    columns, table, buckets = learnt
    c = columns[name]
    assert c.count == sum(v is not None for v in COLUMNS[name][1]) and type(c.count) is int
    np.testing.assert_equal([c.min, c.max, c.mean, c.std, c.percentiles],
                            table[name][["min", "max", "mean", "stddev"]].tolist() + [
                                table[name][["25%", "50%", "75%"]].tolist()])
    assert c.is_integer is ("int" in COLUMNS[name][0])
    assert c.sparse is (state == "sparse") and c.skip_learning is (state != "regular" and state != "tails")
    assert c.is_tails_discarded is (state == "tails")
    if state in ("sparse", "skipped"):
        assert c.splits == [] and name + "_b" not in buckets
        return
    s = np.asarray(c.splits, dtype=float)
    assert (np.diff(s) > 0).all() and len(s) >= 3
    # every value falls into a bucket
    assert buckets[name + "_b"].notna().all()
    if state == "regular":
        assert s[0] == c.min and (s[-1] == c.max if not c.is_integer else c.max <= s[-1] < c.max + c.bin_width)
        assert np.allclose(np.diff(s), c.bin_width)
    else:
        low, high = c.tail_thresholds.values()
        assert s[1] == low and s[-2] >= high and s[0] <= c.min and s[-1] >= c.max
        # the outer buckets hold only values outside the regular splits, or on their edges
        first, last = buckets[name + "_b"] == 0, buckets[name + "_b"] == len(s) - 2
        raw = pd.Series(COLUMNS[name][1], dtype=float)
        assert (raw[first] <= s[1]).all() and (raw[last] >= s[-2]).all()


def test_zero_inflated_zeros_land_in_the_first_regular_bucket(learnt):
    columns, _, buckets = learnt
    c = columns["zeros"]
    assert c.splits[0] < 0 == c.splits[1] == c.min
    b = buckets["zeros_b"]
    assert (b[:100] == 1).all() and (b == 0).sum() == 0 and b.iloc[-1] == len(c.splits) - 2


def test_integer_column_with_its_maximum_on_the_high_tail(learnt):
    columns, _, buckets = learnt
    c = columns["int_top"]
    assert c.max == 150 and c.splits[-2] >= 150 and c.splits[-1] == np.nextafter(float(c.splits[-2]), INF)
    assert buckets["int_top_b"].iloc[0] == 0


# ---------------------------------------------------------------- JSON record


COMMON = ["name", "dtype", "count", "approx_count_distinct", "sparse", "skip_learning"]
BLOCK = ["min", "max", "mean", "std", "percentiles", "bin_width", "is_tails_discarded", "tail_thresholds"]


def plain(value):
    if isinstance(value, dict):
        return all(type(k) is str and plain(v) for k, v in value.items())
    if isinstance(value, list):
        return all(plain(v) for v in value)
    return value is None or type(value) in (str, int, float, bool)


def record_of(name, learnt=None):
    if name == "categorical":
        c = DataColumn("c", CAT)
        c.count, c.approx_count_distinct = np.int64(3), np.int64(2)
        return c
    if name == "learner_skipped":
        c = DataColumn("c", ND)
        c.skip_learning, c.skip_learning_reason = True, "too many"
        c.compute_stats(None, 12, 5)
        return c
    c = numeric(*{
        "tails_float": (hand(**TAILS), 50, False),
        "integer": (hand(max=11, bin_width=4.2, bins=2.6), 50, True),
        "sparse": (hand(p25=7, p75=7), 50, False),
        "too_many": (hand(**{**TAILS, "p99": 10000}), 50, False),
        "not_finite": (hand(bins=np.nan), 50, False),
    }[name])
    c.approx_count_distinct = 40
    return c


@pytest.mark.parametrize("name, keys", [
    ("tails_float", COMMON + BLOCK),
    ("integer", COMMON + BLOCK),
    ("sparse", COMMON + ["skip_learning_reason"]),
    ("too_many", COMMON + ["skip_learning_reason"]),
    ("not_finite", COMMON + ["skip_learning_reason"]),
    ("categorical", COMMON),
    ("learner_skipped", COMMON + ["skip_learning_reason"]),
])
def test_record_keys_values_and_round_trip(name, keys):
    c = record_of(name)
    record = c.to_json()
    assert list(record) == keys and plain(record)
    assert json.loads(json.dumps(record)) == record
    assert record["dtype"] == c.dtype.value and record["count"] == c.count
    restored = DataColumn(record["name"], ColumnType(record["dtype"]))
    assert restored.from_json(json.loads(json.dumps(record))) is None
    again = restored.to_json()
    assert list(again) == keys and again == {**record, "approx_count_distinct": 0}


def test_record_values_of_a_learnt_column():
    record = record_of("tails_float").to_json()
    assert record["bin_width"] == 25.0 and type(record["bin_width"]) is float
    assert (record["sparse"], record["skip_learning"], record["is_tails_discarded"]) == (False, False, True)
    assert record["percentiles"] == [2.0, 5.0, 8.0] and record["tail_thresholds"] == {"1%": 0.0, "99%": 100.0}
    assert record["approx_count_distinct"] == 40 and record["min"] == -1000.0
    integer = record_of("integer").to_json()
    assert integer["bin_width"] == 5 and type(integer["bin_width"]) is int
    assert record_of("sparse").to_json()["skip_learning_reason"] == SPARSE
    assert record_of("too_many").to_json()["skip_learning_reason"] == TOO_MANY.format(500, 50)
    assert record_of("learner_skipped").to_json()["count"] == 12


def test_record_is_new_and_leaves_the_column_unchanged():
    c = record_of("tails_float")
    before = dict(vars(c))
    first = c.to_json()
    assert c.to_json() is not first and c.to_json() == first
    first["percentiles"].append(1)
    assert vars(c) == before and len(c.percentiles) == 3


def test_numeric_block_only_for_the_continuous_member_itself():
    c = record_of("tails_float")
    c.dtype = ND
    assert list(c.to_json()) == COMMON


def test_from_json_fills_a_discrete_column_with_nones():
    c = DataColumn("d", ND)
    c.from_json({"name": "d", "dtype": "numeric_discrete", "count": 4, "sparse": False, "skip_learning": False})
    assert (c.min, c.max, c.mean, c.std, c.percentiles, c.count_actual) == (None,) * 6
    assert list(c.to_json()) == COMMON and c.count == 4


def test_from_json_defaults_and_what_it_does_not_read():
    c = DataColumn("x", NC)
    c.skip_learning_reason, c.is_tails_discarded, c.approx_count_distinct = "old", True, 9
    c.from_json({"name": "other", "dtype": "categorical", "count": 3, "bin_width": 2.0, "min": 1, "max": 2,
                 "mean": 1.5, "std": 0.5, "percentiles": [1, 1.5, 2], "approx_count_distinct": 7,
                 "count_actual": 11})
    assert (c.name, c.dtype, c.approx_count_distinct) == ("x", NC, 9)
    assert (c.is_tails_discarded, c.skip_learning_reason, c.tail_thresholds) == (False, None, None)
    assert (c.skip_learning, c.sparse, c.count_actual) == (None, None, 11)
    record = c.to_json()  # skip_learning None counts as false for the numeric block
    assert record["skip_learning"] is None and record["bin_width"] == 2.0 and "min" in record
    assert c.splits == [] and c.is_integer is False and c.summary is None and not hasattr(c, "value_counts")


def test_from_json_keeps_bin_width_and_tails_when_the_record_lacks_them():
    c = record_of("tails_float")
    c.from_json({"count": 1, "sparse": True, "skip_learning": True})
    assert c.bin_width == 25.0 and c.tail_thresholds == {"1%": 0.0, "99%": 100.0}


@pytest.mark.parametrize("flags", [{}, {"skip_learning": False, "sparse": False}, {"skip_learning": None},
                                   {"skip_learning": 0, "sparse": ""}])
def test_from_json_refuses_a_continuous_record_without_bin_width(flags):
    c = record_of("integer")
    before = dict(vars(c))
    record = {"name": "x", "dtype": "numeric_continuous", "count": 1, "min": 0, **flags}
    with pytest.raises(ValueError, match=r"'x'.*'bin_width'"):
        c.from_json(record)
    assert vars(c) == before


@pytest.mark.parametrize("dtype, flags", [(NC, {"skip_learning": True}), (NC, {"sparse": True}),
                                          (ND, {}), (CAT, {})])
def test_records_without_bin_width_that_can_be_written_again(dtype, flags):
    c = DataColumn("x", dtype)
    c.from_json({"count": 1, "min": 0, "max": 1, "mean": 0.5, "std": 0.1, "percentiles": [0, 0.5, 1], **flags})
    assert "bin_width" not in c.to_json()


def test_tail_labels_are_held_while_the_summary_reads_them(isolated_dev):
    # a label whose hash empties the list the labels came from
    out = isolated_dev("""
        import pandas as pd
        from norvane_pelqa_utils.drift.batch.constraints import column as module
        from norvane_pelqa_utils.drift.batch.constraints.column import DataColumn
        from norvane_pelqa_utils.drift.batch.util.constants import ColumnType

        names = []

        class Label(str):
            def __hash__(self):
                names.clear()
                return str.__hash__(self)

        def thresholds(t):
            names[:] = [Label("1%"), Label("99%")]
            return names

        module.get_tail_thresholds = thresholds
        c = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
        c.summary = pd.Series({"count": 10, "mean": 5, "stddev": 1, "min": 0, "max": 10, "25%": 2, "50%": 5,
                               "75%": 8, "1%": 0.5, "99%": 9.5, "bin_width": 2.5, "bins": 4.3}, dtype=float)
        c.set_numeric_stats(50, 0.01)
        print(c.tail_thresholds)
    """)
    assert out.strip() == "{'1%': 0.5}"
