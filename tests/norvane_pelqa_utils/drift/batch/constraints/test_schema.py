import json
import sys
import uuid
from collections import OrderedDict

import numpy as np
import pytest

from norvane_pelqa_utils.drift.batch.constraints.entity import DataConstraintSet
from norvane_pelqa_utils.drift.batch.constraints.schema import DriftedTransactionsSchema, TableColumn
from norvane_pelqa_utils.drift.batch.util.constants import ConstraintKind, ConstraintName, DriftTableColumnType

LABEL, SPAN = "label_mix_rule", "value_span_rule"
PAIR, GROUP = "pair_mix_rule", "group_span_rule"
KINDS = [LABEL, SPAN, PAIR, GROUP]  # bitmap order
FIXED = ["rid", "constraints_generation_id", "run_id", "is_model_drift", "drift_model_confidence", "is_data_drift"]
HELPER = "_DriftedTransactionsSchema__set_constraints_helper"
TYPE_ERROR = "Argument '{}' has incorrect type (expected str, got {})"


class StubSet:
    """The query side of a constraint set: ids per kind."""

    def __init__(self, id="set-id", **ids):
        self.id = id
        self.ids = {k: ids.get(k, []) for k in KINDS}
        self.calls = []

    def _get(self, kind):
        self.calls.append(kind)
        return {i: object() for i in self.ids[kind]}

    def get_label_mix_rules(self):
        return self._get(LABEL)

    def get_value_span_rules(self):
        return self._get(SPAN)

    def get_pair_mix_rules(self):
        return self._get(PAIR)

    def get_group_span_rules(self):
        return self._get(GROUP)


def ids(n, prefix="c"):
    return ["%s%d" % (prefix, i) for i in range(n)]


def generated(m=None, *args, **kwargs):
    s = DriftedTransactionsSchema() if m is None else DriftedTransactionsSchema(m)
    assert s.generate(*args, **kwargs) is None
    return s


def names(schema):
    return [c.name for c in schema.columns]


# ------------------------------------------------------------------ table column


@pytest.mark.parametrize("kwargs, inner", [
    ({}, {"type": "string", "not_null": False, "unique": False}),
    ({"length": 0}, {"type": "string", "not_null": False, "unique": False, "length": 0}),
    ({"default_value": False}, {"type": "string", "not_null": False, "unique": False, "default": False}),
    ({"length": 40, "not_null": True, "unique": True, "default_value": "x"},
     {"type": "string", "not_null": True, "unique": True, "length": 40, "default": "x"}),
])
def test_table_column_entry(kwargs, inner):
    entry = TableColumn("c", DriftTableColumnType.STRING, **kwargs).to_json()
    assert entry == {"c": inner} and list(entry["c"]) == list(inner)


@pytest.mark.parametrize("name, given", [(3, "int"), (type("Text", (str,), {})("c"), "Text"), (b"c", "bytes")])
def test_table_column_name_must_be_text(name, given):
    with pytest.raises(TypeError) as e:
        TableColumn(name)
    assert str(e.value) == TYPE_ERROR.format("name", given)


def test_table_column_named_none_and_without_type():
    c = TableColumn(None, DriftTableColumnType.FLOAT)
    assert c.to_json() == {None: {"type": "float", "not_null": False, "unique": False}}
    with pytest.raises(AttributeError):
        TableColumn("c").to_json()


def test_table_column_from_json():
    c = TableColumn("c")
    assert c.from_json({"type": "boolean", "default": False}) is None
    assert (c.name, c.type, c.length, c.not_null, c.unique, c.default_value) == (
        "c", DriftTableColumnType.BOOLEAN, None, None, None, False)
    assert c.to_json() == {"c": {"type": "boolean", "not_null": None, "unique": None, "default": False}}
    with pytest.raises(ValueError):
        c.from_json({"type": "text", "length": 3})
    assert c.type is DriftTableColumnType.BOOLEAN and c.length is None


# ------------------------------------------------------------------ generation


def test_new_schema():
    s = DriftedTransactionsSchema()
    assert (s.id, s.max_constraints_per_column, s.columns, s.bitmap) == (None, 1000000, [], {})
    assert (s.categorical_distribution_columns, s.numeric_range_columns, s.catcat_distribution_columns,
            s.catnum_range_columns) == ([], [], [], [])


@pytest.mark.parametrize("timestamp, columns", [(None, FIXED), ("", FIXED), ("ts", FIXED[:1] + ["ts"] + FIXED[1:])])
def test_fixed_columns(timestamp, columns):
    s = generated(None, "rid", timestamp)
    assert names(s)[:-4] == columns
    got = {c.name: (c.type, c.length, c.not_null, c.unique, c.default_value) for c in s.columns}
    T = DriftTableColumnType
    assert got["rid"] == (T.STRING, 1024, True, True, None)
    assert got["constraints_generation_id"] == got["run_id"] == (T.STRING, 40, True, False, None)
    assert got["is_model_drift"] == got["is_data_drift"] == (T.BOOLEAN, None, True, False, False)
    assert got["drift_model_confidence"] == (T.FLOAT, None, False, False, None)
    if timestamp:
        assert got["ts"] == (T.TIMESTAMP, None, True, False, None)


def test_without_a_set_every_kind_gets_one_empty_bitmap_column():
    s = generated(7, "rid")
    assert isinstance(s.id, uuid.UUID) and s.id.version == 4
    assert names(s)[6:] == KINDS
    assert all((c.type, c.length) == (DriftTableColumnType.STRING, 7) for c in s.columns[6:])
    assert s.bitmap == {k: [] for k in KINDS} and list(s.bitmap) == KINDS


@pytest.mark.parametrize("count, columns", [
    (0, [GROUP]),
    (2, [GROUP]),  # m - 1
    (3, [GROUP]),  # m
    (4, [GROUP + "_000", GROUP + "_001"]),  # m + 1
    (6, [GROUP + "_000", GROUP + "_001"]),  # 2m
    (7, [GROUP + "_000", GROUP + "_001", GROUP + "_002"]),
])
def test_bitmap_columns_of_a_kind(count, columns):
    kind_ids = ids(count)
    s = generated(3, "rid", None, StubSet(group_span_rule=kind_ids))
    assert names(s)[9:] == columns
    assert all((c.type, c.length, c.not_null, c.unique) == (DriftTableColumnType.STRING, 3, False, False)
               for c in s.columns[6:])
    assert list(s.bitmap)[3:] == columns
    assert [s.bitmap[n] for n in columns] == [kind_ids[i:i + 3] for i in range(0, max(count, 1), 3)]


def test_bitmap_of_every_kind_in_set_order():
    stub = StubSet("the-id", label_mix_rule=["l1", "l0"], value_span_rule=ids(3, "v"), pair_mix_rule=[],
                   group_span_rule=ids(7, "g"))
    s = generated(3, "rid", "ts", stub)
    assert s.id == "the-id" and stub.calls == KINDS
    assert s.bitmap == {LABEL: ["l1", "l0"], SPAN: ["v0", "v1", "v2"], PAIR: [],
                        GROUP + "_000": ["g0", "g1", "g2"], GROUP + "_001": ["g3", "g4", "g5"], GROUP + "_002": ["g6"]}
    assert list(s.bitmap) == names(s)[7:]


def test_one_constraint_per_column_with_1001_ids():
    kind_ids = ids(1001)
    s = generated(1, "rid", None, StubSet(label_mix_rule=kind_ids))
    bitmap_columns = names(s)[6:6 + 1001]
    assert bitmap_columns[0] == LABEL + "_000" and bitmap_columns[999] == LABEL + "_999"
    assert bitmap_columns[-1] == LABEL + "_1000"
    assert [s.bitmap[n] for n in bitmap_columns] == [[i] for i in kind_ids]


def test_schema_takes_the_set_id_object():
    cs = DataConstraintSet()
    doc = cs.to_json()
    read = DataConstraintSet()
    read.from_json(doc)
    for source in (cs, read):
        s = generated(None, "rid", None, source)
        assert s.id is source.id
        assert s.to_json()["id"] == doc["id"]


class Stub:
    def __init__(self, id, name, kind):
        self.id, self.name, self.kind, self.columns, self.constraint_learned = id, name, kind, ["a"], True


def test_generated_from_a_real_set():
    cs = DataConstraintSet()
    N, K = ConstraintName, ConstraintKind
    for i, (name, kind) in enumerate([(N.CAT_NUM_RANGE_CONSTRAINT, K.TWO_COLUMN), (N.LABEL_MIX_RULE, K.SINGLE_COLUMN),
                                      (N.CAT_NUM_RANGE_CONSTRAINT, K.TWO_COLUMN)]):
        cs.add_ctr(Stub("id%d" % i, name, kind))
    s = generated(None, "rid", None, cs)
    assert s.bitmap == {LABEL: ["id1"], SPAN: [], PAIR: [], GROUP: ["id0", "id2"]}


def test_a_second_generation_appends():
    s = generated(2, "rid", None, StubSet(value_span_rule=ids(3)))
    first = s.id
    s.generate("rid2", None, StubSet(value_span_rule=ids(1)))
    assert names(s)[11:13] == ["rid2", "constraints_generation_id"] and len(s.columns) == 21
    assert s.id == "set-id" and first == "set-id"
    assert s.bitmap[SPAN] == ["c0"] and s.bitmap[SPAN + "_000"] == ["c0", "c1"]


@pytest.mark.parametrize("args, argname, given", [
    ((5,), "record_id_column", "int"),
    (("rid", 5), "record_timestamp_column", "int"),
    ((type("Text", (str,), {})("rid"),), "record_id_column", "Text"),
])
def test_column_names_must_be_text(args, argname, given):
    s = DriftedTransactionsSchema()
    with pytest.raises(TypeError) as e:
        s.generate(*args)
    assert str(e.value) == TYPE_ERROR.format(argname, given)
    assert (s.id, s.columns, s.bitmap) == (None, [], {})


def test_record_id_column_none():
    assert generated(None, None).columns[0].name is None


def test_a_failing_set_keeps_what_was_appended():
    class Broken(StubSet):
        def get_pair_mix_rules(self):
            raise KeyError("boom")

    s = DriftedTransactionsSchema(3)
    with pytest.raises(KeyError):
        s.generate("rid", None, Broken())
    assert s.id == "set-id" and names(s)[6:] == [LABEL, SPAN] and list(s.bitmap) == [LABEL, SPAN]


def test_more_itertools_is_needed_only_for_a_kind_with_constraints(monkeypatch):
    monkeypatch.setitem(sys.modules, "more_itertools", None)
    assert generated(3, "rid", None, StubSet()).bitmap == {k: [] for k in KINDS}
    s = DriftedTransactionsSchema(3)
    with pytest.raises(ImportError):
        s.generate("rid", None, StubSet(value_span_rule=["a"]))
    assert names(s)[6:] == [LABEL, SPAN] and list(s.bitmap) == [LABEL]


# ------------------------------------------------------------------ private per-kind operation


def test_per_kind_operations_append_after_existing_columns():
    s = DriftedTransactionsSchema(2)
    s.set_pair_mix_rules(StubSet(pair_mix_rule=ids(3)))
    s.set_label_mix_rules(constraint_set=None)
    getattr(s, HELPER)(ConstraintName.VALUE_SPAN_RULE, {"x": 1})
    assert names(s) == [PAIR + "_000", PAIR + "_001", LABEL, SPAN]
    assert s.bitmap == {PAIR + "_000": ["c0", "c1"], PAIR + "_001": ["c2"], LABEL: [], SPAN: ["x"]}


@pytest.mark.parametrize("constraints", [OrderedDict(a=1), [("a", 1)], None])
def test_helper_takes_a_plain_dictionary(constraints):
    s = DriftedTransactionsSchema()
    with pytest.raises(TypeError):
        getattr(s, HELPER)(ConstraintName.LABEL_MIX_RULE, constraints)
    assert (s.columns, s.bitmap) == ([], {})


# ------------------------------------------------------------------ limit per bitmap column


@pytest.mark.parametrize("limit, error", [(0, ValueError), (-3, ValueError), (np.int64(0), ValueError),
                                          (2.0, TypeError), ("3", TypeError), (True, TypeError),
                                          (np.bool_(True), TypeError), (None, TypeError)])
def test_limit_must_be_a_positive_integer(limit, error):
    with pytest.raises(error, match="max_constraints_per_column"):
        DriftedTransactionsSchema(limit)


@pytest.mark.parametrize("limit", [np.int64(3), np.uint8(3), 3])
def test_numpy_integer_limit_is_stored_as_int(limit):
    s = DriftedTransactionsSchema(max_constraints_per_column=limit)
    assert type(s.max_constraints_per_column) is int
    s.generate("rid", None, StubSet(label_mix_rule=ids(4)))
    json.dumps(s.to_json())
    assert s.columns[-4].length == 3 and type(s.columns[-4].length) is int


@pytest.mark.parametrize("limit, error", [(0, ValueError), (1.5, TypeError)])
def test_limit_is_checked_again_where_it_is_used(limit, error):
    s = DriftedTransactionsSchema()
    s.max_constraints_per_column = limit
    with pytest.raises(error):
        s.generate("rid", None, StubSet(label_mix_rule=ids(2)))
    assert (s.id, s.columns, s.bitmap) == (None, [], {})
    with pytest.raises(error):
        getattr(s, HELPER)(ConstraintName.LABEL_MIX_RULE, {"a": 1})
    assert (s.columns, s.bitmap) == ([], {})


def test_a_limit_beyond_the_native_range_gives_one_column():
    s = generated(10 ** 30, "rid", None, StubSet(pair_mix_rule=ids(3)))
    assert s.bitmap[PAIR] == ids(3) and s.columns[-2].length == 10 ** 30


# ------------------------------------------------------------------ document


def test_document_round_trip():
    s = generated(2, "rid", "ts", StubSet(label_mix_rule=ids(3), pair_mix_rule=["p"]))
    doc = s.to_json()
    assert list(doc) == ["id", "columns", "bitmap"] and doc["bitmap"] is s.bitmap
    assert list(doc["columns"]) == names(s)
    assert doc["columns"]["rid"] == {"type": "string", "not_null": True, "unique": True, "length": 1024}
    assert doc["columns"]["is_data_drift"] == {"type": "boolean", "not_null": True, "unique": False, "default": False}
    text = json.loads(json.dumps(doc))
    back = DriftedTransactionsSchema()
    assert back.from_json(text) is None
    assert back.to_json() == text and back.id == "set-id"
    assert [(c.name, c.type, c.length) for c in back.columns] == [(c.name, c.type, c.length) for c in s.columns]


def test_document_of_a_new_schema():
    assert DriftedTransactionsSchema().to_json() == {"id": "None", "columns": {}, "bitmap": {}}
    uid = generated(None, "rid")
    assert uid.to_json()["id"] == str(uid.id)


def test_repeated_column_names_merge_into_one_entry():
    s = DriftedTransactionsSchema()
    s.columns = [TableColumn("a", DriftTableColumnType.STRING), TableColumn("b", DriftTableColumnType.FLOAT),
                 TableColumn("a", DriftTableColumnType.BOOLEAN, not_null=True)]
    doc = s.to_json()
    assert doc["columns"] == {"a": {"type": "boolean", "not_null": True, "unique": False},
                              "b": {"type": "float", "not_null": False, "unique": False}}
    assert list(doc["columns"]) == ["a", "b"]
    back = DriftedTransactionsSchema()
    back.from_json(doc)
    assert names(back) == ["a", "b"]


def test_reading_appends_to_generated_columns_and_replaces_id_and_bitmap():
    s = generated(None, "rid")
    s.from_json({"id": "doc", "columns": {"x": {"type": "float"}}})
    assert s.id == "doc" and s.bitmap is None and names(s)[-1] == "x" and len(s.columns) == 11
    assert s.to_json()["bitmap"] is None


@pytest.mark.parametrize("doc", [{"id": "doc"}, {"id": "doc", "columns": [["x", {}]]}])
def test_reading_without_a_columns_object_fails_after_the_id(doc):
    s = DriftedTransactionsSchema()
    with pytest.raises(AttributeError):
        s.from_json(doc)
    assert (s.id, s.columns, s.bitmap) == ("doc", [], {})


def test_a_failing_column_entry_keeps_the_columns_before_it():
    s = DriftedTransactionsSchema()
    with pytest.raises(ValueError):
        s.from_json({"columns": {"a": {"type": "string"}, "b": {"type": "nope"}}, "bitmap": {"a": []}})
    assert names(s) == ["a"] and s.bitmap == {}
