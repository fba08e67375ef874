"""pandas hashes the texts of an object column with the GIL released, so while it does, another thread may replace
the caller's cells and free what is being read. The operations hand pandas private copies of such columns."""
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils.banding_kit import MappingUtil
from service.runtime.indirect_bias.utils.linkage_kit import CoRelationsUtil
from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil


def texts(n=200, seed=0):
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"city": rng.choice(["north", "south", "east"], n).astype(object),
                          "income": rng.normal(50, 9, n), "y": rng.choice(["yes", "no"], n).astype(object)})
    frame["housing"] = np.where(frame["income"] + rng.normal(0, 3, n) > 50, "owner", "renter").astype(object)
    return frame


CONFIG = {"parameters": {"features": [{"feature": "housing", "correlated_minority": [
    {"feature_value": "renter", "correlations": [{"feature": "city", "values": []},
                                                 {"feature": "y", "values": [{"feature_value": "yes"}]}]}]}]}}
INPUTS = {"class_label": "y", "favourable_class": ["yes"], "unfavourable_class": ["no"]}

OPERATIONS = {
    "label distribution": lambda f: IndirectBiasUtil.compute_correlated_attr_distribution(
        f, CONFIG, INPUTS, "housing", "renter"),
    "distinct values": lambda f: IndirectBiasUtil.get_distinct_attribute_values(f, "city"),
    "correlation entries": lambda f: MappingUtil.get_mapping_for_co_related_attributes(f, ["city", "y"]),
    "group mapping": lambda f: MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        f, "housing", ["city", "income"], ["owner"], ["renter"]),
    "correlated attributes": lambda f: CoRelationsUtil.find_co_related_attributes(f, "housing", "y"),
}


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=list(OPERATIONS))
def test_pandas_hashes_private_copies_of_object_columns(operation, monkeypatch):
    frame = texts().copy()  # one block per dtype already: the operations do not consolidate it under the spy
    callers = [frame[c].to_numpy() for c in frame.columns if frame[c].dtype == object]
    hashed = []

    def spy(name):
        original = getattr(pd.Series, name)

        def hashing(self, *args, **kwargs):
            if self.dtype == object:
                hashed.append(any(np.shares_memory(self.to_numpy(), a) for a in callers))
            return original(self, *args, **kwargs)

        monkeypatch.setattr(pd.Series, name, hashing)

    spy("factorize")
    spy("unique")
    expected = operation(frame.copy())
    hashed.clear()
    assert operation(frame) == expected
    assert hashed and not any(hashed)
