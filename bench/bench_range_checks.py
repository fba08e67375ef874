"""Checking 1,000,000 payload rows against a categorical-numeric range constraint.

50 stored categories with two ranges each, and payload rows of 10 categories
that have no key. The reference, measured in the same run, is the check
written out: per stored key one `astype(str) ==` over the source column, one
`between` per range, and one OR into the result column.
"""
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import common  # noqa: E402

from norvane_pelqa_utils.drift.batch.constraints.group_span_rule import CategoricalNumericRangeConstraint  # noqa: E402
from norvane_pelqa_utils.drift.batch.util.constraint_utils import get_limits_with_buffer  # noqa: E402

ROWS = 1_000_000
STORED, FOREIGN = 50, 10
rng = np.random.default_rng(11)


def reference(c, payload, result_df):
    source, target = c.columns
    for key, ranges in c.content["ranges"].items():
        flag = payload[source].astype(str) == key
        for r in ranges:
            lo, hi = get_limits_with_buffer(r["min"], r["max"])
            flag = flag & ~payload[target].between(lo, hi)
        result_df[c.id] = result_df[c.id] | flag


def constraint(categories, source):
    ranges = {}
    for i, cat in enumerate(categories[:STORED]):
        lo = float(i % 7) * 10
        ranges[str(cat)] = [{"min": lo, "max": lo + 20, "count": 100}, {"min": lo + 50, "max": lo + 60, "count": 10}]
    c = CategoricalNumericRangeConstraint()
    c.from_json({"name": "group_span_rule", "id": "catnum", "kind": "two_column", "columns": [source, "x"],
                 "content": {"source_column": source, "target_column": "x", "ranges": ranges}})
    return c


def payload_frame():
    x = rng.uniform(-10, 140, ROWS)
    x[rng.random(ROWS) < 0.01] = np.nan
    codes = rng.integers(0, STORED + FOREIGN, ROWS)
    text = np.array([f"cat{i:02d}" for i in range(STORED + FOREIGN)], dtype=object)
    return pd.DataFrame({"c": text[codes], "c_int": codes * 3 + 1, "x": x}), list(text), list(range(1, 3 * (STORED + FOREIGN), 3))


def compare(label, c, payload, target):
    ours_res = pd.DataFrame({c.id: np.zeros(len(payload), dtype=np.int64)})
    ref_res = ours_res.copy()
    t_ours, _ = common.timed(lambda: c.check_violations(payload, ours_res))
    t_ref, _ = common.timed(lambda: reference(c, payload, ref_res), repeat=1)
    assert ours_res[c.id].equals(ref_res[c.id]), label
    ratio = t_ref / t_ours
    print(f"{label:<62} ours {t_ours * 1e3:8.1f} ms   reference {t_ref * 1e3:9.1f} ms   {ratio:6.1f}x"
          f"   (target {target}x; flagged {int(ours_res[c.id].sum())})")
    return {"benchmark": label, "ours": f"{t_ours * 1e3:.1f} ms", "reference": f"{t_ref * 1e3:.1f} ms",
            "ratio": ratio, "target": f">= {target}"}


def main():
    payload, text, ints = payload_frame()
    rows = [
        compare("categorical-numeric range check, 1M rows, text source", constraint(text, "c"), payload, 10),
        # the written-out check converts an integer column slowly: a fifth of the rows
        compare("categorical-numeric range check, 200k rows, integer source", constraint(ints, "c_int"),
                payload.iloc[: ROWS // 5], 10),
    ]
    common.report(rows)


if __name__ == "__main__":
    main()
