"""Checking one payload part of 50,000 rows against 1,000 numeric range constraints over 20 columns.

The reference, measured in the same run on the same set, is the check written
out in pandas: one integer zero block of rows x constraints, the record id
copy, every constraint's check, and one `sum(axis=1) > 0` per count (total,
per constraint name, per feature). Its block is copied whole each time a
constraint replaces a column by its flags; ours gives every result column a
block of its own and counts with one OR pass over packed row flags.
"""
import logging
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import common  # noqa: E402

from norvane_pelqa_utils.drift.batch.constraints.entity import DataConstraintSet  # noqa: E402
from norvane_pelqa_utils.drift.batch.constraints.manager import DataConstraintMgr  # noqa: E402
from norvane_pelqa_utils.drift.batch.util.constants import ConstraintName  # noqa: E402

ROWS, COLUMNS, PER_COLUMN = 50_000, 20, 50
FEATURES = ["x%02d" % i for i in range(COLUMNS)]
rng = np.random.default_rng(5)


def constraint_set():
    """Per column, 50 constraints whose bucket keys cover most of the values, now and then with a gap."""
    entries = []
    for column in FEATURES:
        for k in range(PER_COLUMN):
            lo = float(rng.integers(-10, 10))
            keys = np.arange(lo, lo + 90.0, 5.0)
            keys = keys[rng.random(len(keys)) > 0.02]
            ranges = {repr(float(v)): int(rng.integers(1, 100)) for v in keys}
            entries.append({"name": "value_span_rule", "id": "%s-%02d" % (column, k), "kind": "single_column",
                            "columns": [column], "content": {"ranges": ranges}})
    s = DataConstraintSet()
    s.from_json({"id": "bench", "version": "0.02_batch", "columns": [], "constraints": entries, "user_inputs": {}})
    return s


def payload_frame():
    data = {"rid": np.array(["r%d" % i for i in range(ROWS)], dtype=object)}
    for column in FEATURES:
        values = rng.normal(45.0, 15.0, ROWS)
        values[rng.random(ROWS) < 0.01] = np.nan
        data[column] = values
    return pd.DataFrame(data)


class Counter:
    def add(self, counts):
        self.counts = counts


def ours(s, payload):
    counter = Counter()
    result = DataConstraintMgr.check_violations(0, s, payload, counter, "rid", None, FEATURES)
    return result, counter.counts


def reference(s, payload):
    keys = list(s.constraints.keys())
    results_df = pd.DataFrame(np.zeros((len(payload), len(keys)), int), columns=keys)
    results_df["rid"] = payload["rid"].copy()
    for c in s.single_column_constraints().values():
        c.check_violations(payload, results_df)
    for c in s.two_column_constraints().values():
        c.check_violations(payload, results_df)

    def drifted(columns):
        return int((results_df[columns].sum(axis=1) > 0).sum())

    counts = {"count": drifted(keys),
              "constraints": {m.value: drifted(list(s.get_constraints_for_name(m).keys())) for m in ConstraintName},
              "features": {f: drifted(list(s.get_constraints_for_column(f).keys())) for f in FEATURES}}
    return results_df, {"data_drift": counts}


def main():
    logging.getLogger("norvane_pelqa_utils.drift.batch.constraints.manager").setLevel(logging.ERROR)
    s, payload = constraint_set(), payload_frame()
    t_ours, (ours_frame, ours_counts) = common.timed(lambda: ours(s, payload), repeat=3)
    t_ref, (ref_frame, ref_counts) = common.timed(lambda: reference(s, payload), repeat=1)
    assert ours_counts == ref_counts
    pd.testing.assert_frame_equal(ours_frame, ref_frame)
    ratio = t_ref / t_ours
    print(f"violation check, {ROWS} rows x {len(s.constraints)} range constraints: ours {t_ours:.2f} s, "
          f"reference {t_ref:.2f} s, {ratio:.1f}x (target 5x; {ours_counts['data_drift']['count']} rows drifted)")
    common.report([{"benchmark": "violation check with drift counts, 50k rows x 1000 constraints",
                    "ours": f"{t_ours:.2f} s", "reference": f"{t_ref:.2f} s", "ratio": ratio,
                    "target": ">= 5"}])


if __name__ == "__main__":
    main()
