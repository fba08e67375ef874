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
     "ours": f"{t_ours:.5f}s", "reference": f"{t_lit:.5f}s", "ratio": t_lit / t_ours, "target": ">= 3"},
])


# ---------------------------------------------------------------- label distribution
# compute_correlated_attr_distribution for one group of an int64 protected
# attribute: 1,000,000 rows, the group [0, 49] holds half of them; two text
# attributes with 8 stored values each, two float64 attributes with 4 stored
# ranges each; labels "yes" and "no". The literal form selects the group,
# then masks and selects the rows of each value and masks them per label.
# Target: at least 5 times faster, same result.

from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil  # noqa: E402

people = pd.DataFrame({"age": rng.randint(0, 100, N).astype("int64")})
correlations = []
for i in range(2):
    people[f"t{i}"] = texts(f"t{i}", 8)
    correlations.append({"feature": f"t{i}", "values": [{"feature_value": f"t{i}_{k}"} for k in range(8)]})
for i in range(2):
    people[f"f{i}"] = rng.normal(50.0, 10.0, N)
    cuts = [-1000.0, 40.0, 50.0, 60.0, 1000.0]
    correlations.append({"feature": f"f{i}", "values": [{"feature_value": [cuts[k] + (0.01 if k else 0), cuts[k + 1]]}
                                                        for k in range(4)]})
people["y"] = np.where(rng.rand(N) < 0.6, "yes", "no").astype(object)
fairness = {"parameters": {"features": [{"feature": "age", "correlated_majority": [
    {"feature_value": [0, 49], "correlations": correlations}]}]}}
inputs = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": ["no"]}


def ours_distribution():
    return IndirectBiasUtil.compute_correlated_attr_distribution(people, fairness, inputs, "age", [0, 49], True)


def literal_distribution():
    column = people["age"]
    rows = people[(column >= 0) & (column <= 49)]
    result = {}
    for correlation in correlations:
        out = []
        for stored in correlation["values"]:
            v = stored["feature_value"]
            cells = rows[correlation["feature"]]
            value_rows = rows[(cells >= v[0]) & (cells <= v[1])] if isinstance(v, list) else rows[cells == v]
            if len(value_rows) == 0:
                continue
            percent = 100 * round(len(value_rows) / len(rows), 2)
            for labels, flag in ((inputs["favourable_class"], True), (inputs["unfavourable_class"], False)):
                for label in labels:
                    count = int((value_rows["y"] == label).sum())
                    if count:
                        out.append({"correlated_feature_value": v, "count": count, "label": label,
                                    "total_rows_percent": percent, "is_favourable": flag})
        result[correlation["feature"]] = out
    return result


t_ours, t_lit, r_ours, r_lit = interleaved(ours_distribution, literal_distribution, rounds=5)
assert r_ours == r_lit and sum(len(v) for v in r_ours.values()) == 48

print()
print(f"{'rows':>12} {N:,}  group rows {int(((people['age'] >= 0) & (people['age'] <= 49)).sum()):,}"
      f"  attributes 2 text (8 values), 2 float64 (4 ranges)")
print(f"{'form':<34}{'seconds':>12}{'vs ours':>10}")
print(f"{'label distribution':<34}{t_ours:>12.5f}{1.0:>10.2f}")
print(f"{'literal masks and selections':<34}{t_lit:>12.5f}{t_lit / t_ours:>10.2f}")

report([
    {"benchmark": "label distribution vs literal pandas (1M rows, int64 group of half, 2 text + 2 float64 attributes)",
     "ours": f"{t_ours:.5f}s", "reference": f"{t_lit:.5f}s", "ratio": t_lit / t_ours, "target": ">= 5"},
])
