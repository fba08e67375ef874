"""Learning a constraint set from a 200,000-row Spark frame: 10 categorical and 10
continuous columns, two-column learning on.

Ours: DataConstraintLearner.learn_constraints. The reference, in the same Spark
session, is the same Spark queries written out in plain PySpark one after another:
the summary (with its derived rows in pandas), the row count, the approximate
distinct counts, the value counts of every categorical column, the chain of
Bucketizer transforms, the bucket counts of every range constraint, the grouped
counts of every categorical-numeric pair and of every categorical-categorical
pair that can hold a rare combination. What the queries depend on (column types,
splits, qualifying categories, candidate pairs) is taken from our learnt set, so
the reference times the Spark work alone. Jobs are counted per job group through
the status tracker.
"""
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import common  # noqa: E402

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
from pyspark.ml.feature import Bucketizer  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

from norvane_pelqa_utils.drift.batch.constraints.learner import DataConstraintLearner  # noqa: E402
from norvane_pelqa_utils.drift.batch.util.constants import ColumnType  # noqa: E402
from norvane_pelqa_utils.drift.batch.util.constraint_utils import get_tail_thresholds  # noqa: E402

ROWS = 200_000
CATEGORICAL = ["c%d" % i for i in range(10)]
CONTINUOUS = ["x%d" % i for i in range(10)]
PARAMS = dict(enable_two_col_learner=True, categorical_unique_threshold=0.8, max_distinct_categories=100000,
              max_ranges_modifier=0.01, tail_discard_threshold=0.01)


def training_frame(spark):
    """Categorical columns of 3 to 12 categories; continuous ones uniform, normal and skewed."""
    columns = []
    for i, name in enumerate(CATEGORICAL):
        k = 3 + i
        cats = ", ".join("'%s%d'" % (name, j) for j in range(k))
        columns.append("element_at(array(%s), int(floor(rand(%d) * %d)) + 1) AS %s" % (cats, 100 + i, k, name))
    for i, name in enumerate(CONTINUOUS):
        kind = i % 3
        expr = ["rand(%d) * 1000" % (200 + i), "randn(%d) * 50 + 100" % (200 + i), "exp(randn(%d))" % (200 + i)][kind]
        columns.append("%s AS %s" % (expr, name))
    return spark.range(ROWS, numPartitions=4).selectExpr(*columns)


def ours(frame):
    learner = DataConstraintLearner(frame, CATEGORICAL + CONTINUOUS, CATEGORICAL, lambda *a, **k: None)
    return learner.learn_constraints(**PARAMS)


def reference(frame, learnt):
    """The run's Spark queries, one after another, with the decisions of the learnt set."""
    numerical = sorted(CONTINUOUS)
    stats = ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max"] + list(get_tail_thresholds(0.01))
    table = frame.select(numerical).summary(stats).toPandas().set_index("summary").astype(float)
    table.loc["width"] = table.loc["max"] - table.loc["min"]
    table.loc["iqr"] = table.loc["75%"] - table.loc["25%"]
    table.loc["bin_width"] = table.loc["iqr"] * 2 / np.power(table.loc["count"], 0.3333333333333333) / 3
    table.loc["bins"] = table.loc["width"] / table.loc["bin_width"]
    table.loc["expected"] = np.round(table.loc["count"] / (10 * table.loc["bins"]))
    total = frame.count()
    features = sorted(CATEGORICAL + CONTINUOUS)
    frame.select([F.approx_count_distinct(c).alias(c) for c in features]).toPandas().transpose()

    columns = learnt.columns
    types = (ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE)
    value_counts = {}
    for name in features:
        if columns[name].dtype in types and not columns[name].skip_learning:
            counts = (frame.groupBy(name).count().dropna().sort(name).withColumnRenamed("count", "frequency")
                      .toPandas())
            value_counts[name] = counts.set_index(name)["frequency"]

    bucketed = frame
    learnable = [c for c in columns.values() if not c.sparse and not c.skip_learning]
    continuous = sorted(c.name for c in learnable if c.dtype not in types)
    categorical = sorted(c.name for c in learnable if c.dtype in types)
    for name in continuous:
        bucketed = Bucketizer(splits=columns[name].splits, inputCol=name, outputCol=name + "_buckets",
                              handleInvalid="keep").transform(bucketed)
    for name in continuous:
        b = name + "_buckets"
        bucketed.groupBy(b).count().dropna(subset=[b]).sort([b]).toPandas()
    for source in categorical:
        counts = value_counts[source]
        frequent = counts[counts >= 0.02 * int(counts.sum())].index.tolist()
        for target in continuous:
            if not frequent:
                continue
            b = target + "_buckets"
            (bucketed.where(bucketed[source].isin(frequent)).groupBy(source, b).count().dropna(subset=[b])
             .sort([source, b]).toPandas())
    for i, a in enumerate(categorical):
        for b in categorical[i + 1:]:
            if can_be_rare(value_counts[a], value_counts[b], total):
                bucketed.groupBy(a, b).count().dropna(subset=[a, b]).collect()
    return table


def can_be_rare(source, target, n):
    upper = int(0.02 * n)
    for cs in source.tolist():
        for ct in target.tolist():
            e = int(((cs / n) * (ct / n) * 0.1) * n)
            if 2 < e < upper:
                return True
    return False


def in_group(sc, group, fn):
    sc.setJobGroup(group, group)
    try:
        t = time.perf_counter()
        result = fn()
        return time.perf_counter() - t, len(sc.statusTracker().getJobIdsForGroup(group)), result
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)


def main():
    spark = (SparkSession.builder.master("local[4]").appName("bench-learner")
             .config("spark.sql.shuffle.partitions", "4").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.bindAddress", "127.0.0.1").config("spark.driver.host", "127.0.0.1")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    sc = spark.sparkContext
    frame = training_frame(spark)
    # the reference needs the decisions of one learnt set; then rounds in alternating order,
    # so neither side always runs on a cold JVM
    _, jobs_ours, learnt = in_group(sc, "decisions", lambda: ours(frame))
    best_ours, best_ref = float("inf"), float("inf")
    for rnd in range(2):
        for side in (("reference", "ours") if rnd % 2 == 0 else ("ours", "reference")):
            if side == "ours":
                t_ours, jobs_ours, learnt = in_group(sc, "ours-%d" % rnd, lambda: ours(frame))
                best_ours = min(best_ours, t_ours)
            else:
                t_ref, jobs_ref, _ = in_group(sc, "reference-%d" % rnd, lambda: reference(frame, learnt))
                best_ref = min(best_ref, t_ref)
        print(f"round {rnd}: ours {t_ours:7.2f} s, {jobs_ours} jobs   reference {t_ref:7.2f} s, {jobs_ref} jobs")
    print(f"constraints learnt: {len(learnt.constraints)}")
    ratio = best_ours / best_ref
    job_ratio = jobs_ours / jobs_ref
    print(f"learning run, 200k rows x 20 columns: ours {best_ours:.2f} s, reference {best_ref:.2f} s, "
          f"time ratio {ratio:.2f} (target <= 1.2), job ratio {job_ratio:.2f} ({jobs_ours}/{jobs_ref}, target <= 1)")
    common.report([
        {"benchmark": "constraint learning, 200k rows x 20 columns (wall time)", "ours": f"{best_ours:.2f} s",
         "reference": f"{best_ref:.2f} s", "ratio": ratio, "target": "<= 1.2"},
        {"benchmark": "constraint learning, 200k rows x 20 columns (Spark jobs)", "ours": str(jobs_ours),
         "reference": str(jobs_ref), "ratio": job_ratio, "target": "<= 1"},
    ])
    spark.stop()


if __name__ == "__main__":
    main()
