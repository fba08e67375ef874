"""Chunked client scoring: 1,000,000 rows x 10 classes in batches of 5,000.

Ours: DriftDetectionModel._split_and_score (one preallocated array filled chunk
by chunk, range check in the same native pass). Reference: the straightforward
form, stacking a growing array after every chunk and checking each chunk with
NumPy.
"""
import numpy as np
import pandas as pd

import common
from service.core.entity.shift_gauge import DriftDetectionModel, DriftException

ROWS, CLASSES, BATCH = 1_000_000, 10, 5_000

rng = np.random.RandomState(0)
PROBA = rng.dirichlet(np.ones(CLASSES), size=ROWS)
LABELS = np.arange(CLASSES)
PREDS = PROBA.argmax(axis=1)
FRAME = pd.DataFrame({"a": np.arange(ROWS), "b": rng.rand(ROWS)})


def score(chunk):
    start = chunk.index[0]
    stop = start + len(chunk)
    return PROBA[start:stop], PREDS[start:stop]


def reference(score, input_df, batch_size, labels):
    n = len(input_df)
    probabilities = predictions = None
    start, end = 0, min(n, batch_size)
    while start < n:
        p, y = score(input_df.iloc[start:end])
        if not isinstance(p, np.ndarray) or p.shape != (end - start, len(labels)):
            raise Exception("bad probabilities")
        p = p.astype(float)
        if not ((p >= 0) & (p <= 1)).all():
            raise Exception("The probabilities output of score function does not lie between 0 and 1.")
        if not isinstance(y, np.ndarray) or y.shape != (end - start,):
            raise Exception("bad predictions")
        y = y.astype(np.array(labels).dtype.name)
        for c in np.unique(y):
            if c not in labels:
                raise DriftException("bad class")
        if probabilities is None:
            probabilities, predictions = p, y
        else:
            probabilities = np.vstack((probabilities, p))
            predictions = np.hstack((predictions, y))
        start, end = end, min(n, end + batch_size)
    return probabilities, predictions


model = DriftDetectionModel("y", ["a", "b"])
model.training_labels = LABELS


def ours():
    return model._split_and_score(score, FRAME, BATCH, False)


def ref():
    return reference(score, FRAME, BATCH, LABELS)


t_ours, (p1, y1) = common.timed(ours, repeat=3)
t_ref, (p2, y2) = common.timed(ref, repeat=1)
assert np.array_equal(p1, p2) and np.array_equal(y1, y2)
m_ours = common.peak_memory(ours)
m_ref = common.peak_memory(ref)
final = p1.nbytes

print(f"{'':28}{'ours':>12}{'reference':>12}")
print(f"{'time (s)':28}{t_ours:12.3f}{t_ref:12.3f}")
print(f"{'peak memory (MB)':28}{m_ours / 1e6:12.1f}{m_ref / 1e6:12.1f}")
print(f"final array {final / 1e6:.1f} MB; speed-up {t_ref / t_ours:.1f}x (target >= 3x); "
      f"our peak {m_ours / final:.2f}x the final array (target < 2x)")
common.report([
    {"benchmark": "split_and_score time (s)", "ours": round(t_ours, 3), "reference": round(t_ref, 3),
     "ratio": t_ref / t_ours, "target": ">= 3"},
    # a bound on our own peak: the ratio is our peak over the final array
    {"benchmark": "split_and_score peak / final array", "ours": round(m_ours / final, 2),
     "reference": round(m_ref / final, 2), "ratio": m_ours / final, "target": "< 2"},
])
