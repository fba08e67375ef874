"""The constraint manager's queries on a batch constraint set, for one payload part.

Over 10,000 constraints: the four per-name queries through
`get_constraints_for_name`, both kind queries and `get_constraints_for_column`
for 200 feature names. The reference is the same scan written in Python
(identity tests on `kind`/`name`, `lower()` of both sides for the column query).
"""
import pathlib
import random
import sys
from collections import OrderedDict

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import common  # noqa: E402

from norvane_pelqa_utils.drift.batch.constraints.entity import DataConstraintSet  # noqa: E402
from norvane_pelqa_utils.drift.batch.util.constants import ConstraintKind, ConstraintName  # noqa: E402

CONSTRAINTS = 10_000
FEATURES = 200


class Ref:
    """The scans in Python."""

    def __init__(self, constraints):
        self.constraints = constraints

    def single_column_constraints(self):
        return {k: c for k, c in self.constraints.items() if c.kind is ConstraintKind.SINGLE_COLUMN}

    def two_column_constraints(self):
        return {k: c for k, c in self.constraints.items() if c.kind is ConstraintKind.TWO_COLUMN}

    def _by_name(self, member):
        return {k: c for k, c in self.constraints.items() if c.name is member}

    def get_constraints_for_name(self, name):
        if name == ConstraintName.LABEL_MIX_RULE:
            return self._by_name(ConstraintName.LABEL_MIX_RULE)
        if name == ConstraintName.VALUE_SPAN_RULE:
            return self._by_name(ConstraintName.VALUE_SPAN_RULE)
        if name == ConstraintName.CAT_NUM_RANGE_CONSTRAINT:
            return self._by_name(ConstraintName.CAT_NUM_RANGE_CONSTRAINT)
        if name == ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT:
            return self._by_name(ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT)
        return None

    def get_constraints_for_column(self, column):
        out = {}
        for key, ct in self.constraints.items():
            lowered = column.lower()
            for name in ct.columns:
                if name.lower() == lowered:
                    out[key] = ct
                    break
        return out


class Stub:
    def __init__(self, i, name, kind, columns):
        self.id = "c%05d" % i
        self.name, self.kind, self.columns = name, kind, columns
        self.constraint_learned = True


def build():
    rng = random.Random(5)
    features = ["Feature_%03d" % i for i in range(FEATURES)]
    stubs = []
    for i, f in enumerate(features):
        name = ConstraintName.VALUE_SPAN_RULE if i % 2 else ConstraintName.LABEL_MIX_RULE
        stubs.append(Stub(i, name, ConstraintKind.SINGLE_COLUMN, [f]))
    while len(stubs) < CONSTRAINTS:
        a, b = rng.sample(features, 2)
        name = ConstraintName.CAT_NUM_RANGE_CONSTRAINT if len(stubs) % 2 else ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT
        stubs.append(Stub(len(stubs), name, ConstraintKind.TWO_COLUMN, [a, b]))
    # the manager names the features as the payload spells them
    queried = [f.lower() if i % 3 == 0 else f for i, f in enumerate(features)]
    return stubs, queried


def payload_part(s, features):
    out = [s.get_constraints_for_name(name) for name in ConstraintName]
    out.append(s.single_column_constraints())
    out.append(s.two_column_constraints())
    out.extend(s.get_constraints_for_column(f) for f in features)
    return out


def main():
    stubs, features = build()
    ours = DataConstraintSet()
    for c in stubs:
        ours.add_ctr(c)
    ref = Ref(OrderedDict((c.id, c) for c in stubs))
    # interleaved rounds, best of each: both sides see the same machine load
    t_ours = t_ref = float("inf")
    for _ in range(7):
        t, r_ours = common.timed(lambda: payload_part(ours, features), repeat=1)
        t_ours = min(t_ours, t)
        t, r_ref = common.timed(lambda: payload_part(ref, features), repeat=1)
        t_ref = min(t_ref, t)
    assert [list(d) for d in r_ours] == [list(d) for d in r_ref]
    ratio = t_ref / t_ours
    print(f"queries for one payload part over {CONSTRAINTS} constraints, {FEATURES} features: "
          f"native {t_ours * 1e3:.1f} ms, Python scan {t_ref * 1e3:.1f} ms, {ratio:.1f}x")
    common.report([{"benchmark": "constraint set queries (one payload part)", "ours": f"{t_ours * 1e3:.1f} ms",
                    "reference": f"{t_ref * 1e3:.1f} ms", "ratio": ratio, "target": ">= 2"}])


if __name__ == "__main__":
    main()
