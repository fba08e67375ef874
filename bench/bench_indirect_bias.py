"""Categorical group mapping against the same pandas steps written out.

1,000,000 rows, a text protected attribute with 20 groups (10 majority, 10
minority) and 4 text correlated attributes (3 to 40 values). The literal form selects each
group's rows with a mask and counts each attribute's values in them; ours reads
every column once. Target: at least 3 times faster, same result.
"""
import numpy as np
import pandas as pd

from common import interleaved, report
from service.runtime.indirect_bias.utils.banding_kit import MappingUtil

N, GROUPS = 1_000_000, 20
rng = np.random.RandomState(5)


def texts(prefix, count):
    # distinct frequencies, so that no two values of a group tie
    p = np.arange(1, count + 1, dtype=float) ** 1.5
    return np.array([f"{prefix}_{i}" for i in range(count)], dtype=object)[rng.choice(count, N, p=p / p.sum())]


frame = pd.DataFrame({"group": texts("g", GROUPS)})
attributes = []
for i, count in enumerate([3, 8, 15, 40]):
    frame[f"a{i}"] = texts(f"a{i}", count)
    attributes.append(f"a{i}")
groups = [f"g_{i}" for i in range(GROUPS)]
majority, minority = groups[:10], groups[10:]


def ours():
    return MappingUtil.get_indirect_majority_minority_for_categorical_attr(frame, "group", attributes, majority,
                                                                         minority)


def literal():
    cut = frame[["group"] + attributes]

    def entries(values):
        out = []
        for g in values:
            rows = cut.loc[cut["group"] == g]
            correlations = []
            for a in attributes:
                shares = (rows[a].value_counts() / len(rows)).sort_values(ascending=False)[:10].round(4)
                correlations.append({"feature": a, "values": [{"feature_value": v, "relative_weight": w}
                                                              for v, w in shares.items() if w > 0]})
            out.append({"feature_value": g, "correlations": correlations})
        return out

    return entries(majority), entries(minority)


def normalised(result):
    """Values of equal weight in one order: the order among equal counts is free."""
    return [[{**entry, "correlations": [{**c, "values": sorted(c["values"], key=lambda v: (-v["relative_weight"],
                                                                                         str(v["feature_value"])))}
                                        for c in entry["correlations"]]} for entry in side] for side in result]


t_ours, t_lit, r_ours, r_lit = interleaved(ours, literal, rounds=5)
assert normalised(r_ours) == normalised(r_lit)

print(f"{'rows':>12} {N:,}  groups {GROUPS}  text attributes {len(attributes)}")
print(f"{'form':<34}{'seconds':>12}{'vs ours':>10}")
print(f"{'categorical group mapping':<34}{t_ours:>12.5f}{1.0:>10.2f}")
print(f"{'literal mask, selection, counts':<34}{t_lit:>12.5f}{t_lit / t_ours:>10.2f}")

report([
    {"benchmark": "categorical group mapping vs literal pandas (1M rows, 20 groups, 4 text attributes)",
     "ours": f"{t_ours:.5f}s", "reference": f"{t_lit:.5f}s", "ratio": round(t_lit / t_ours, 2), "target": ">= 3"},
])
