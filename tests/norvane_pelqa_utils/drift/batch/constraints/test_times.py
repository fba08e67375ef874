"""Date and time categories learnt over Spark: whatever the machine's and the session's time zones, the two
instants of a fall-back hour, far days and times, durations beyond pandas' range, NumPy column names."""
import datetime
import functools
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from norvane_pelqa_utils.drift.batch.constraints.entity import DataConstraintSet
from norvane_pelqa_utils.drift.batch.constraints.manager import DataConstraintMgr
from norvane_pelqa_utils.drift.batch.util.constants import ConstraintName

LABEL, GROUP = ConstraintName.LABEL_MIX_RULE, ConstraintName.CAT_NUM_RANGE_CONSTRAINT
PAIR = ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT

MACHINE_ZONES = ["UTC", "America/New_York", "Asia/Kolkata"]
SESSION_ZONES = ["UTC", "America/New_York", "Asia/Kolkata"]
TYPES = ["timestamp", "timestamp_ntz"]
FALL_BACK = "2024-11-03 01:30:00"  # 05:30Z and 06:30Z in America/New_York

# Run in a fresh interpreter (its own JVM) whose machine zone is TZ: learns the same rows with the
# category column t as a time of each type in each session zone, and as its text; then the
# fall-back hour of America/New_York. Prints one JSON document.
CHILD = r"""
import datetime, json, os, sys, time
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
from pyspark.sql import SparkSession
from norvane_pelqa_utils.drift.batch.constraints.manager import DataConstraintMgr

spark = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
         .config("spark.sql.shuffle.partitions", "1").config("spark.default.parallelism", "1")
         .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.host", "127.0.0.1").getOrCreate())
spark.sparkContext.setLogLevel("ERROR")

def learnt(frame):
    s = DataConstraintMgr.learn_constraints(frame, ["t", "c", "v"], ["t", "c"], lambda *a, **k: None,
                                            max_ranges_modifier=1.0)
    return sorted([c.name.value, c.columns, c.content] for c in s.constraints.values())

# three times (one with a fraction of a second), 200 rows each; c is "b" on half the rows of the last two
# times only (a rare pair); v lies apart per time
texts = ["2024-01-01 09:30:00", "2024-01-01 10:30:00", "2024-01-01 11:30:00.500000"]
rows = [(texts[i % 3], "b" if i % 2 == 0 and i % 3 != 0 else "a", 10.0 * (i % 3) + (i * 0.618) % 1)
        for i in range(600)]
base = spark.createDataFrame(rows, "t string, c string, v double")
out = {"machine": time.strftime("%z"), "jvm": spark._jvm.java.util.TimeZone.getDefault().getID(),
       "text": learnt(base), "cases": {}}
for zone in ZONES:
    spark.conf.set("spark.sql.session.timeZone", zone)
    for kind in TYPES:
        out["cases"][zone + " " + kind] = learnt(base.selectExpr(f"cast(t as {kind}) AS t", "c", "v"))

# the fall-back hour: two instants of one text, 200 rows each, and 03:30 EST; c is "b" on half the rows
# of 03:30 only (the fall-back hour and "b" a rare pair)
spark.conf.set("spark.sql.session.timeZone", "America/New_York")
instants = [1730611800, 1730615400, 1730622600]  # 2024-11-03 05:30Z, 06:30Z, 08:30Z
rows = [(instants[i % 3], "b" if i % 2 == 0 and i % 3 == 2 else "a", 10.0 * (i % 3) + (i * 0.618) % 1)
        for i in range(600)]
times = spark.createDataFrame(rows, "s bigint, c string, v double").selectExpr("timestamp_seconds(s) AS t", "c", "v")
out["fall_back"] = {"time": learnt(times), "text": learnt(times.selectExpr("cast(t as string) AS t", "c", "v"))}
print(json.dumps(out))
"""


@functools.lru_cache(maxsize=None)
def children():
    """One child per machine zone (TZ, read by Python and the JVM at start), all started at once."""
    source = f"ZONES = {SESSION_ZONES!r}\nTYPES = {TYPES!r}\n" + textwrap.dedent(CHILD)
    started = {}
    for zone in MACHINE_ZONES:
        env = dict(os.environ, TZ=zone, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        started[zone] = subprocess.Popen([sys.executable, "-c", source], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
    return started


@pytest.fixture(scope="module", autouse=True)
def no_child_left():
    yield
    if children.cache_info().currsize:
        for proc in children().values():
            if proc.poll() is None:
                proc.kill()
                proc.communicate()


@functools.lru_cache(maxsize=None)
def learnt_in(machine_zone):
    """What the child learns on a machine whose zone is `machine_zone`."""
    proc = children()[machine_zone]
    try:
        stdout, stderr = proc.communicate(timeout=900)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise
    assert proc.returncode == 0, stderr[-3000:]
    return json.loads(stdout.strip().splitlines()[-1])


def by_name(learnt, name, columns):
    return [content for n, c, content in learnt if n == name.value and c == columns]


OFFSETS = {"UTC": "+0000", "America/New_York": "-0500", "Asia/Kolkata": "+0530"}


@pytest.mark.parametrize("machine_zone", MACHINE_ZONES)
@pytest.mark.parametrize("session_zone", SESSION_ZONES)
@pytest.mark.parametrize("kind", TYPES)
def test_times_learn_as_their_texts_whatever_the_machine_and_session_zones(machine_zone, session_zone, kind):
    out = learnt_in(machine_zone)
    # the machine's zone really is the one asked for, for Python and for the JVM
    assert out["machine"] == OFFSETS[machine_zone] and out["jvm"] == machine_zone
    learnt = out["cases"][f"{session_zone} {kind}"]
    [group] = by_name(learnt, GROUP, ["t", "v"])
    assert list(group["ranges"]) == ["2024-01-01 09:30:00", "2024-01-01 10:30:00", "2024-01-01 11:30:00.500000"]
    assert [sum(r["count"] for r in ranges) for ranges in group["ranges"].values()] == [200, 200, 200]
    assert by_name(learnt, PAIR, ["c", "t"]), "the rare pair is learnt"
    # every kind learns what the same times as texts learn: keys, ranges, counts, rare pairs
    assert learnt == out["text"]


@pytest.mark.parametrize("machine_zone", ["UTC", "America/New_York"])
def test_a_fall_back_hour_is_one_category_holding_the_rows_of_both_instants(machine_zone):
    out = learnt_in(machine_zone)["fall_back"]
    learnt = out["time"]
    [label] = by_name(learnt, LABEL, ["t"])
    assert label["frequency_distribution"] == {FALL_BACK: 400, "2024-11-03 03:30:00": 200}
    [group] = by_name(learnt, GROUP, ["t", "v"])
    # the values of both instants, each a range of its own, under the one text
    assert [(r["count"], r["min"] < 5) for r in group["ranges"][FALL_BACK]] == [(200, True), (200, False)]
    [pair] = by_name(learnt, PAIR, ["c", "t"])
    assert {"source_value": "b", "target_values": [FALL_BACK]} in pair["rare_combinations"]
    assert learnt == out["text"]


def test_a_fall_back_category_checks_the_values_of_both_instants(spark):
    before = spark.conf.get("spark.sql.session.timeZone")
    spark.conf.set("spark.sql.session.timeZone", "America/New_York")
    try:
        rows = [(1730611800 + 3600 * (i % 2), 10.0 * (i % 2) + (i * 0.618) % 1) for i in range(400)]
        frame = spark.createDataFrame(rows, "s bigint, v double").selectExpr("timestamp_seconds(s) AS t", "v")
        s = DataConstraintMgr.learn_constraints(frame, ["t", "v"], ["t"], lambda *a, **k: None,
                                                max_ranges_modifier=1.0)
    finally:
        spark.conf.set("spark.sql.session.timeZone", before)
    [group] = [c for c in s.constraints.values() if c.name is GROUP]
    part = pd.DataFrame({"rid": range(3), "t": pd.to_datetime([FALL_BACK] * 3), "v": [0.5, 10.5, 5.0]})
    result = DataConstraintMgr.check_violations(0, s, part, type("C", (), {"add": lambda self, c: None})(), "rid")
    assert result[group.id].tolist() == [False, False, True]


# ------------------------------------------------------------------ far days and times


FAR = {
    "date 0001-01-01": ("date", datetime.date(1, 1, 1), "0001-01-01"),
    "timestamp 0001-01-01": ("timestamp", datetime.datetime(1, 1, 1), "0001-01-01 00:00:00"),
    "timestamp 9999-12-31": ("timestamp", datetime.datetime(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59"),
    "date 9999-12-31": ("date", datetime.date(9999, 12, 31), "9999-12-31"),
}


def far_frame(spark, kind):
    spark_type, far, _ = FAR[kind]

    def day(i):
        value = datetime.datetime(2024, 1, 1 + i % 3)
        return value if spark_type == "timestamp" else value.date()

    rng = np.random.RandomState(0)
    rows = [(far if i % 4 == 0 else day(i), float(x), "abc"[i % 3]) for i, x in enumerate(rng.normal(50, 5, 600))]
    return spark.createDataFrame(rows, f"d {spark_type}, v double, c string")


def contents(s, without=None):
    """(name, columns, content) of every constraint, those reading `without` left out."""
    return sorted(json.dumps([c.name.value, c.columns, c.to_json()["content"]], sort_keys=True)
                  for c in s.constraints.values() if without not in c.columns)


@pytest.mark.parametrize("kind", list(FAR))
def test_far_days_and_times_are_learnt_under_their_texts_and_the_rest_as_without_them(spark, kind):
    frame = far_frame(spark, kind)
    s = DataConstraintMgr.learn_constraints(frame, ["d", "v", "c"], ["d", "c"], lambda *a, **k: None,
                                            max_ranges_modifier=1.0)
    alone = DataConstraintMgr.learn_constraints(frame.drop("d"), ["v", "c"], ["c"], lambda *a, **k: None,
                                                max_ranges_modifier=1.0)
    assert contents(s, without="d") == contents(alone)
    assert s.columns["d"].skip_learning is False
    key = FAR[kind][2]
    [label] = [c for c in s.constraints.values() if c.name is LABEL and c.columns == ["d"]]
    assert label.content["frequency_distribution"][key] == 150 and len(label.content["frequency_distribution"]) == 4
    [group] = [c for c in s.constraints.values() if c.name is GROUP and c.columns == ["d", "v"]]
    assert key in group.content["ranges"]

    # a payload's far value, as the value itself or its text, matches its category; the set read back too
    again = DataConstraintSet()
    again.from_json(json.loads(json.dumps(s.to_json())))
    far = FAR[kind][1]
    part = pd.DataFrame({"rid": range(4), "d": pd.Series([far, key, far, "0002-01-01"], dtype=object),
                         "v": [50.0, 50.0, 5000.0, 50.0], "c": ["a"] * 4})
    for constraints in (s, again):
        result = DataConstraintMgr.check_violations(0, constraints, part,
                                                    type("C", (), {"add": lambda self, c: None})(), "rid")
        assert result[label.id].tolist() == [False, False, False, True]
        assert result[group.id].tolist() == [False, False, True, False]


# ------------------------------------------------------------------ durations beyond pandas' range


def test_a_duration_column_beyond_pandas_range_is_skipped_naming_the_value(spark):
    rows = [(datetime.timedelta(days=200000) if i % 4 == 0 else datetime.timedelta(days=i % 3), float(i % 7),
             "abc"[i % 3]) for i in range(600)]
    frame = spark.createDataFrame(rows, "w interval day to second, v double, c string")
    s = DataConstraintMgr.learn_constraints(frame, ["w", "v", "c"], ["w", "c"], lambda *a, **k: None)
    alone = DataConstraintMgr.learn_constraints(frame.drop("w"), ["v", "c"], ["c"], lambda *a, **k: None)
    column = s.columns["w"]
    assert column.skip_learning is True and column.count == 600
    assert column.skip_learning_reason == (
        "Column w holds the duration 200000 days, 0:00:00, beyond the durations pandas can hold "
        "(-106752 days +00:12:43.145224193 to 106751 days 23:47:16.854775807). Skipped learning.")
    assert not [c for c in s.constraints.values() if "w" in c.columns]
    assert contents(s) == contents(alone)


@pytest.mark.parametrize("days", [-106752, 106751])
def test_durations_at_the_ends_of_pandas_range_are_learnt(spark, days):
    edge = datetime.timedelta(days=days, seconds=43200)
    rows = [(edge if i % 2 else datetime.timedelta(0), "ab"[i % 2]) for i in range(100)]
    s = DataConstraintMgr.learn_constraints(spark.createDataFrame(rows, "w interval day to second, c string"),
                                            ["w", "c"], ["w", "c"], lambda *a, **k: None)
    [label] = [c for c in s.constraints.values() if c.name is LABEL and c.columns == ["w"]]
    assert label.content["frequency_distribution"] == {str(pd.Timedelta(0)): 50, str(pd.Timedelta(edge)): 50}


# ------------------------------------------------------------------ NumPy column names


def test_numpy_string_names_learn_the_set_plain_names_learn(spark):
    rng = np.random.RandomState(0)
    frame = spark.createDataFrame([("abc"[i % 3], float(x)) for i, x in enumerate(rng.normal(50, 5, 600))],
                                  "c string, v double")
    names = np.array(["c", "v"])
    s = DataConstraintMgr.learn_constraints(frame, list(names), [names[0]], lambda *a, **k: None,
                                            max_ranges_modifier=1.0)
    plain = DataConstraintMgr.learn_constraints(frame, ["c", "v"], ["c"], lambda *a, **k: None,
                                                max_ranges_modifier=1.0)
    assert contents(s) == contents(plain) and len(contents(s)) == 3
    assert all(type(name) is str for name in s.columns)
    assert all(type(name) is str for c in s.constraints.values() for name in c.columns)
    assert json.dumps(s.to_json())  # the document holds plain texts
