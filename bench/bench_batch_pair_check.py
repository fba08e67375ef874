"""Checking 1,000,000 payload rows against the batch categorical-categorical constraint.

The payload has an integer source column and a text target column, and the
constraint stores 20 rare pairs. The reference is the plain pandas form of the
same rule: each column converted once with astype(str), one mask per stored
pair ORed together, then ORed into the result column.
"""
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import common  # noqa: E402

from norvane_pelqa_utils.drift.batch.constraints.pair_mix_rule import CatCatDistributionConstraint  # noqa: E402

ROWS = 1_000_000
PAIRS = 20
TARGET = 10
rng = np.random.default_rng(12)


def constraint():
    sources = [str(s) for s in range(40)]
    targets = [f"t{t}" for t in range(30)]
    chosen = rng.choice(len(sources) * len(targets), PAIRS, replace=False)
    by_source = {}
    for i in sorted(chosen):
        by_source.setdefault(sources[i // len(targets)], []).append(targets[i % len(targets)])
    rare = [{"source_value": s, "target_values": ts} for s, ts in sorted(by_source.items(), key=lambda e: int(e[0]))]
    c = CatCatDistributionConstraint()
    c.from_json({"name": "pair_mix_rule", "id": "catcat", "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t", "rare_combinations": rare}})
    return c


def payload_frame():
    targets = np.array([f"t{t}" for t in range(30)], dtype=object)
    index = pd.Index(rng.permutation(ROWS) + 5_000_000)
    return pd.DataFrame({"s": rng.integers(0, 40, ROWS), "t": targets[rng.integers(0, 30, ROWS)],
                         "x": rng.random(ROWS)}, index=index)


def reference(c, payload, result_df):
    s = payload[c.columns[0]].astype(str)
    t = payload[c.columns[1]].astype(str)
    flags = pd.Series(False, index=payload.index)
    for entry in c.content["rare_combinations"]:
        for target in entry["target_values"]:
            flags |= (s == entry["source_value"]) & (t == target)
    result_df[c.id] = result_df[c.id] | flags


def main():
    c = constraint()
    payload = payload_frame()
    ours_res = pd.DataFrame({c.id: 0}, index=payload.index)
    ref_res = pd.DataFrame({c.id: 0}, index=payload.index)
    t_ours, _ = common.timed(lambda: c.check_violations(payload, ours_res))
    t_ref, _ = common.timed(lambda: reference(c, payload, ref_res))
    assert ours_res[c.id].equals(ref_res[c.id])
    ratio = t_ref / t_ours
    label = "batch categorical-categorical check, 1M rows, 20 pairs"
    print(f"{label:<58} ours {t_ours * 1e3:9.1f} ms   reference {t_ref * 1e3:9.1f} ms   {ratio:6.1f}x"
          f"   (target {TARGET}x; marked {int(ours_res[c.id].sum())})")
    common.report([{"benchmark": label, "ours": f"{t_ours * 1e3:.1f} ms", "reference": f"{t_ref * 1e3:.1f} ms",
                    "ratio": ratio, "target": f">= {TARGET}"}])


if __name__ == "__main__":
    main()
