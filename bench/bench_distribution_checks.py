"""Checking 1,000,000 payload rows against the distribution constraints.

Each figure is printed beside a reference measured in the same run: the
straightforward pandas form of the same check (row dropping, the per-value test
through `Series.apply`, selection by label, marking through `isin`; for the
categorical-categorical kind one mask per rare pair).
"""
import pathlib
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import common  # noqa: E402

from service.core.constraints.group_spread_rule import CategoricalNumericDistributionConstraint  # noqa: E402
from service.core.constraints.pair_mix_rule import CatCatDistributionConstraint  # noqa: E402
from service.core.constraints.util import distribution_outlier_mask, is_distribution_outlier  # noqa: E402
from service.core.constraints.value_spread_rule import NumericDistributionConstraint  # noqa: E402

ROWS = 1_000_000
rng = np.random.default_rng(7)


# ------------------------------------------------------------------ references


def ref_numeric(c, payload, result_df):
    payload = payload.dropna(subset=c.columns)
    if len(payload) == 0:
        return {}
    column = c.columns[0]
    flags = payload[column].apply(lambda v: is_distribution_outlier(v, c.content.get("distribution")))
    if flags.sum() == 0:
        return {}
    violations = payload.drop(flags[flags == False].index)  # noqa: E712
    result_df.loc[result_df["scoring_id"].isin(violations["scoring_id"]), c.id] = 1
    return c.get_violation_info("QZTDD9002E", c.columns)


def ref_cat_num(c, payload, result_df):
    payload = payload.dropna(subset=c.columns)
    if len(payload) == 0:
        return {}
    stored = c.content.get("distribution", {})
    found = False
    for key in stored:
        candidate = key
        dtype = payload[c.source_column].dtype
        if np.issubdtype(dtype, np.integer):
            candidate = int(key)
        elif np.issubdtype(dtype, np.number):
            candidate = float(key)
        part = payload[payload[c.source_column] == candidate].copy()
        if part.empty:
            continue
        flags = part[c.target_column].apply(lambda v: is_distribution_outlier(v, stored[key]))
        if flags.sum() == 0:
            continue
        outliers = part.drop(flags[flags == False].index)  # noqa: E712
        result_df.loc[result_df["scoring_id"].isin(outliers["scoring_id"]), c.id] = 1
        found = True
    return c.get_violation_info("QZTDD9004E", c.columns) if found else {}


def ref_cat_cat(c, payload, result_df):
    payload = payload.dropna(subset=c.columns)
    if len(payload) == 0:
        return {}
    matches = []
    for entry in c.rare_combinations:
        s = entry.get("source_value")
        for t in entry.get("target_values"):
            rows = payload[(payload[c.src_col_name] == s) & (payload[c.trgt_col_name] == t)]
            ids = rows["scoring_id"].copy()
            if len(ids) > 0:
                result_df.loc[result_df["scoring_id"].isin(ids), c.id] = 1
                matches.append(ids)
    return c.get_violation_info("QZTDD9001E", c.columns) if matches else {}


# ------------------------------------------------------------------ data


def numeric_constraint():
    c = NumericDistributionConstraint()
    c.from_json({"id": "num", "kind": "single_column", "columns": ["x"],
                 "content": {"distribution": {"name": "norm", "parameters": {"loc": 10.0, "scale": 0.4},
                                              "p-value": 0.5}}})
    return c


def cat_num_constraint(categories):
    c = CategoricalNumericDistributionConstraint()
    names = ["uniform", "expon", "norm"]
    dist = {str(cat): {"name": names[i % 3], "parameters": {"loc": 0.0 + i % 5, "scale": 10.0 + i % 4},
                       "p-value": 0.3} for i, cat in enumerate(categories)}
    c.from_json({"id": "catnum", "kind": "two_column", "columns": ["c", "x"],
                 "content": {"source_column": "c", "target_column": "x", "distribution": dist}})
    return c


def cat_cat_constraint(sources, targets, n_pairs):
    c = CatCatDistributionConstraint()
    pairs = [(s, t) for s in sources for t in targets]
    chosen = sorted(rng.choice(len(pairs), n_pairs, replace=False))
    by_source = {}
    for i in chosen:
        s, t = pairs[i]
        by_source.setdefault(s, []).append(t)
    rare = [{"source_value": s, "target_values": sorted(ts)} for s, ts in sorted(by_source.items())]
    c.from_json({"id": "catcat", "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t", "rare_combinations": rare}})
    return c


def payload_frame():
    x = rng.normal(10.0, 2.0, ROWS)
    x[rng.random(ROWS) < 0.01] = np.nan
    cats = np.array([f"cat{i:02d}" for i in range(20)], dtype=object)
    sources = np.array([f"s{i}" for i in range(10)], dtype=object)
    targets = np.array([f"t{i}" for i in range(20)], dtype=object)
    ci = rng.integers(0, 20, ROWS)
    return pd.DataFrame({
        "scoring_id": np.arange(ROWS, dtype=np.int64),
        "x": x,
        "c": cats[ci],
        "c_int": ci,
        "s": sources[rng.integers(0, 10, ROWS)],
        "t": targets[rng.integers(0, 20, ROWS)],
        "other": rng.random(ROWS),
    }), list(cats), list(sources), list(targets)


def result_frame(payload, cid):
    return pd.DataFrame({"scoring_id": payload["scoring_id"].to_numpy(), cid: 0})


# ------------------------------------------------------------------ runs


def compare(label, ours_fn, ref_fn, c, payload, target, ref_repeat=1):
    ours_res, ref_res = result_frame(payload, c.id), result_frame(payload, c.id)
    t_ours, info_ours = common.timed(lambda: ours_fn(payload, ours_res))
    t_ref, info_ref = common.timed(lambda: ref_fn(c, payload, ref_res), repeat=ref_repeat)
    assert info_ours == info_ref, (info_ours, info_ref)
    assert ours_res.equals(ref_res), label
    ratio = t_ref / t_ours
    print(f"{label:<58} ours {t_ours * 1e3:9.1f} ms   reference {t_ref * 1e3:9.1f} ms   {ratio:6.1f}x"
          f"   (target {target}x; marked {int(ours_res[c.id].sum())})")
    return {"benchmark": label, "ours": f"{t_ours * 1e3:.1f} ms", "reference": f"{t_ref * 1e3:.1f} ms",
            "ratio": ratio, "target": f">= {target}"}


def split(label, c, payload):
    dropped, t_drop = None, 0.0
    t_drop, dropped = common.timed(lambda: payload.dropna(subset=c.columns))
    res = result_frame(payload, c.id)
    t_kind, _ = common.timed(lambda: c._check_violations(dropped, res))
    print(f"{'  split: ' + label:<58} row dropping {t_drop * 1e3:7.1f} ms   kind's own check {t_kind * 1e3:7.1f} ms")


def main():
    payload, cats, sources, targets = payload_frame()
    rows = []

    num = numeric_constraint()
    values = payload["x"].dropna()
    dist = num.content["distribution"]
    t_mask, mask = common.timed(lambda: distribution_outlier_mask(values.to_numpy(), dist))
    t_apply, flags = common.timed(lambda: values.apply(lambda v: is_distribution_outlier(v, dist)), repeat=1)
    assert (mask == flags.to_numpy(dtype=bool)).all()
    ratio = t_apply / t_mask
    print(f"{'value test, 990k values (mask vs Series.apply)':<58} ours {t_mask * 1e3:9.1f} ms   "
          f"reference {t_apply * 1e3:9.1f} ms   {ratio:6.1f}x   (target 20x)")
    rows.append({"benchmark": "value test (mask vs Series.apply)", "ours": f"{t_mask * 1e3:.1f} ms",
                 "reference": f"{t_apply * 1e3:.1f} ms", "ratio": ratio, "target": ">= 20"})

    rows.append(compare("numeric check_violations, 1M rows", num.check_violations, ref_numeric, num, payload, 5))
    split("numeric", num, payload)

    catnum = cat_num_constraint(cats)
    rows.append(compare("categorical-numeric check_violations, 1M rows, 20 categories",
                        catnum.check_violations, ref_cat_num, catnum, payload, 5))
    split("categorical-numeric (text categories)", catnum, payload)

    catnum_int = cat_num_constraint(range(20))
    catnum_int.columns = ["c_int", "x"]
    catnum_int.source_column = "c_int"
    rows.append(compare("categorical-numeric, integer source column, 1M rows",
                        catnum_int.check_violations, ref_cat_num, catnum_int, payload, 5))

    catcat = cat_cat_constraint(sources, targets, 50)
    rows.append(compare("categorical-categorical check_violations, 1M rows, 50 pairs",
                        catcat.check_violations, ref_cat_cat, catcat, payload, 5))
    split("categorical-categorical", catcat, payload)
    common.report(rows)


if __name__ == "__main__":
    main()
