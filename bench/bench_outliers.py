"""Vectorised outlier test against per-value calls and against plain NumPy.

1,000,000 float64 values checked against a normal distribution record:
- distribution_outlier_mask(values, record): bounds formed once, native loop;
- a loop of is_distribution_outlier(v, record) over the values (what a
  constraint does value by value);
- the same bounds test written in NumPy: (values < lo) | (values > hi).
"""
import numpy as np

from common import report, timed
from service.core.constraints.util import distribution_outlier_mask, is_distribution_outlier

N = 1_000_000
rng = np.random.RandomState(0)
values = rng.normal(0.0, 3.0, N)
values[rng.randint(0, N, 1000)] = np.nan
record = {"name": "norm", "parameters": {"loc": np.float64(0.1), "scale": np.float64(0.5)}, "p-value": 0.4}
loc, scale = record["parameters"]["loc"], record["parameters"]["scale"]


def ours():
    return distribution_outlier_mask(values, record)


def per_value():
    as_list = values.tolist()
    return np.fromiter((bool(is_distribution_outlier(v, record)) for v in as_list), dtype=bool, count=N)


def numpy_form():
    lo, hi = loc - 6 * scale, loc + 6 * scale
    return (values < lo) | (values > hi)


t_ours, m_ours = timed(ours, repeat=20)
t_loop, m_loop = timed(per_value, repeat=1)
t_np, m_np = timed(numpy_form, repeat=20)
assert np.array_equal(m_ours, m_loop) and np.array_equal(m_ours, m_np)

print(f"{'values':>12} {N:,}  (outliers: {int(m_ours.sum()):,})")
print(f"{'form':<28}{'seconds':>12}{'vs ours':>10}")
print(f"{'distribution_outlier_mask':<28}{t_ours:>12.5f}{1.0:>10.1f}")
print(f"{'loop of per-value calls':<28}{t_loop:>12.5f}{t_loop / t_ours:>10.1f}")
print(f"{'NumPy bounds test':<28}{t_np:>12.5f}{t_np / t_ours:>10.1f}")

report([
    {"benchmark": "outlier mask vs per-value loop (1M)", "ours": f"{t_ours:.5f}s",
     "reference": f"{t_loop:.5f}s", "ratio": t_loop / t_ours, "target": ">= 20"},
    {"benchmark": "outlier mask vs NumPy (1M)", "ours": f"{t_ours:.5f}s",
     "reference": f"{t_np:.5f}s", "ratio": t_np / t_ours, "target": ">= 1"},
])
