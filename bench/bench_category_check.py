"""Categorical distribution check against the same pandas steps written out.

1,000,000 payload rows of text categories (about 2 % unseen) checked against
1,000 stored keys. Both do one astype(str) of the column, one isin against the
keys' texts, one negation and one fillna(True); the check is bound by those
pandas calls, so the target is at least 0.85 of the written-out form.
"""
import numpy as np
import pandas as pd

from common import interleaved, report
from norvane_pelqa_utils.drift.batch.constraints.label_mix_rule import CategoricalDistributionConstraint

N, KEYS = 1_000_000, 1_000
rng = np.random.RandomState(3)
keys = [f"cat_{i}" for i in range(KEYS)]
values = np.array(keys + [f"new_{i}" for i in range(20)], dtype=object)[rng.randint(0, KEYS + 20, N)]
payload = pd.DataFrame({"x": values})

c = CategoricalDistributionConstraint()
c.from_json({"id": "cd", "kind": "single_column", "columns": ["x"],
             "content": {"frequency_distribution": {k: 1 for k in keys}}})


def ours():
    result = pd.DataFrame({"cd": np.zeros(N, dtype=int)})
    c._check_violations(payload, result)
    return result


def literal():
    result = pd.DataFrame({"cd": np.zeros(N, dtype=int)})
    texts = [str(k) for k in c.content["frequency_distribution"].keys()]
    result["cd"] = ~payload["x"].astype(str).isin(texts)
    result["cd"] = result["cd"].fillna(True)
    return result


t_ours, t_lit, r_ours, r_lit = interleaved(ours, literal, rounds=9)
assert r_ours["cd"].equals(r_lit["cd"])

print(f"{'rows':>12} {N:,}  keys {KEYS:,}  (flagged: {int(r_ours['cd'].sum()):,})")
print(f"{'form':<28}{'seconds':>12}{'vs ours':>10}")
print(f"{'_check_violations':<28}{t_ours:>12.5f}{1.0:>10.2f}")
print(f"{'literal pandas steps':<28}{t_lit:>12.5f}{t_lit / t_ours:>10.2f}")

report([
    {"benchmark": "categorical check vs literal pandas (1M rows, 1k keys)", "ours": f"{t_ours:.5f}s",
     "reference": f"{t_lit:.5f}s", "ratio": t_lit / t_ours, "target": ">= 0.85"},
])
