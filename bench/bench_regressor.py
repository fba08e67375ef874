"""Positive-coefficients regressor: one LIME-like local fit, 5,000 x 10.

The rows are LIME-like perturbations (standard normal around a zero instance),
the targets the probabilities of a logistic model whose negative weights
dominate, the weights LIME's default kernel of the distances. Ours:
PositiveCoefficientsRegressor.fit, with and without the constraint. Reference:
the same formulation written literally in Python with CVXPY (sparse diagonal
weighting, a fresh problem, a default solve). The solve dominates both, so the
target is parity: ours at most 10% slower.
"""
import time

import cvxpy as cp
import numpy as np
from scipy import sparse
from sklearn.utils.extmath import safe_sparse_dot

from common import report
from norvane_pelqa_utils.explainability.explainers.lime.regressors.upbeat_fitter import PositiveCoefficientsRegressor

ROWS, COLS, REPEAT = 5_000, 10, 5

rng = np.random.RandomState(0)
X = rng.normal(size=(ROWS, COLS))
X[0] = 0.0
true_w = np.linspace(-1.5, 0.5, COLS)
y = 1 / (1 + np.exp(-(X @ true_w)))
width = np.sqrt(COLS) * 0.75
distances = np.linalg.norm(X - X[0], axis=1)
weights = np.sqrt(np.exp(-(distances ** 2) / width ** 2))


def reference(use_constraint):
    """The literal formulation; returns (coef, intercept) and the split of its three stages."""
    t0 = time.perf_counter()
    sw = np.sqrt(np.asarray(weights))
    sw_matrix = sparse.dia_matrix((sw, 0), shape=(ROWS, ROWS))
    Xw, yw = safe_sparse_dot(sw_matrix, X), safe_sparse_dot(sw_matrix, y)
    t1 = time.perf_counter()
    np.random.seed(10)
    p, q, b = cp.Variable(COLS, nonneg=True), cp.Variable(COLS, nonneg=True), cp.Variable(1)
    objective = cp.Minimize(cp.pnorm(cp.matmul(Xw, p - q) - yw + b, p=2) ** 2 + 1 * cp.pnorm(p - q, p=2) ** 2)
    prob = cp.Problem(objective, [cp.sum(p) >= cp.sum(q)]) if use_constraint else cp.Problem(objective)
    t2 = time.perf_counter()
    prob.solve()
    t3 = time.perf_counter()
    assert prob.value is not None
    return (p.value - q.value, b.value[0]), (t1 - t0, t2 - t1, t3 - t2)


def ours(use_constraint):
    r = PositiveCoefficientsRegressor(use_constraint)
    r.fit(X, y, sample_weight=weights)
    return r.coef_, r.intercept_


def ours_split(use_constraint):
    """The same three stages through the regressor's own hooks."""
    r = PositiveCoefficientsRegressor(use_constraint)
    t0 = time.perf_counter()
    Xw, yw = r._rescale_data(X, y, weights)
    t1 = time.perf_counter()
    p, q, b = cp.Variable(COLS, nonneg=True), cp.Variable(COLS, nonneg=True), cp.Variable(1)
    objective = cp.Minimize(r.objective_fn(Xw, yw, p, q, b))
    prob = cp.Problem(objective, [cp.sum(p) >= cp.sum(q)]) if use_constraint else cp.Problem(objective)
    t2 = time.perf_counter()
    prob.solve()
    t3 = time.perf_counter()
    return t1 - t0, t2 - t1, t3 - t2


rows = []
print(f"{ROWS:,} x {COLS} rows, kernel weights, best of {REPEAT} (runs interleaved)")
print(f"{'':<34}{'weighting':>11}{'building':>11}{'solving':>11}{'fit':>11}")
for use_constraint in (True, False):
    best_ours = best_ref = float("inf")
    split_ref = split_ours = None
    for _ in range(REPEAT):
        t = time.perf_counter()
        coef, intercept = ours(use_constraint)
        best_ours = min(best_ours, time.perf_counter() - t)
        t = time.perf_counter()
        (ref_coef, ref_intercept), split = reference(use_constraint)
        elapsed = time.perf_counter() - t
        if elapsed < best_ref:
            best_ref, split_ref = elapsed, split
        s = ours_split(use_constraint)
        if split_ours is None or sum(s) < sum(split_ours):
            split_ours = s
    np.testing.assert_allclose(coef, ref_coef, atol=1e-9)
    assert abs(intercept - ref_intercept) < 1e-9
    if use_constraint:
        assert coef.sum() >= -1e-6
    label = "constrained" if use_constraint else "unconstrained"
    print(f"{'ours, ' + label:<34}{split_ours[0]:>11.4f}{split_ours[1]:>11.4f}{split_ours[2]:>11.4f}{best_ours:>11.4f}")
    print(f"{'literal CVXPY, ' + label:<34}{split_ref[0]:>11.4f}{split_ref[1]:>11.4f}{split_ref[2]:>11.4f}{best_ref:>11.4f}")
    ratio = best_ref / best_ours
    print(f"{'ratio (literal / ours)':<34}{ratio:>44.3f}")
    rows.append({"benchmark": f"regressor fit, {label} (5000x10)", "ours": f"{best_ours:.4f}s",
                 "reference": f"{best_ref:.4f}s", "ratio": ratio, "target": ">= 0.9"})

report(rows)
