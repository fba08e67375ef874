import copy
import json
import types
import uuid
from collections import OrderedDict

import pytest

from norvane_pelqa_utils.drift.batch.constraints import entity
from norvane_pelqa_utils.drift.batch.constraints.column import DataColumn
from norvane_pelqa_utils.drift.batch.constraints.entity import DataConstraintSet
from norvane_pelqa_utils.drift.batch.constraints.group_span_rule import CategoricalNumericRangeConstraint
from norvane_pelqa_utils.drift.batch.constraints.label_mix_rule import CategoricalDistributionConstraint
from norvane_pelqa_utils.drift.batch.constraints.pair_mix_rule import CatCatDistributionConstraint
from norvane_pelqa_utils.drift.batch.constraints.value_span_rule import NumericRangeConstraint
from norvane_pelqa_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

LABEL, SPAN = ConstraintName.LABEL_MIX_RULE, ConstraintName.VALUE_SPAN_RULE
GROUP, PAIR = ConstraintName.CAT_NUM_RANGE_CONSTRAINT, ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT
SINGLE, TWO = ConstraintKind.SINGLE_COLUMN, ConstraintKind.TWO_COLUMN


class Stub:
    """A constraint as the set sees it."""

    def __init__(self, id, name=LABEL, kind=SINGLE, columns=("a",), learned=True, entry=None):
        self.id, self.name, self.kind, self.columns = id, name, kind, list(columns)
        self.constraint_learned = learned
        self.entry = entry

    def to_json(self):
        return self.entry


def filled(*constraints):
    s = DataConstraintSet()
    for c in constraints:
        s.add_ctr(c)
    return s


# ------------------------------------------------------------------ new set and its maps


def test_new_set():
    a, b = DataConstraintSet(), DataConstraintSet()
    assert isinstance(a.id, uuid.UUID) and a.id.version == 4 and a.id != b.id
    assert a.version == "0.02_batch" and a.summary_stats is None
    assert type(a.columns) is OrderedDict and type(a.constraints) is OrderedDict
    assert (a.columns, a.constraints, a.user_inputs) == ({}, {}, {})
    assert a.user_inputs is not b.user_inputs and a.constraints is not b.constraints


@pytest.mark.parametrize("learned, kept", [(True, True), (1, True), ("yes", True), (False, False), (None, False),
                                           (0, False), ("", False)])
def test_add_ctr_keeps_only_learnt_constraints(learned, kept):
    c = Stub("x", learned=learned)
    s = filled(c)
    assert list(s.constraints.items()) == ([("x", c)] if kept else [])


def test_add_ctr_needs_the_learnt_flag():
    class NoFlag:
        id = "x"

    s = DataConstraintSet()
    with pytest.raises(AttributeError):
        s.add_ctr(NoFlag())
    assert s.constraints == {}


@pytest.mark.parametrize("add, attr, make", [
    ("add_ctr", "constraints", lambda key, tag: Stub(key, entry=tag)),
    ("add_cl", "columns", lambda key, tag: DataColumn(key, ColumnType(tag))),
])
def test_a_repeated_key_replaces_the_entry_in_its_place(add, attr, make):
    s = DataConstraintSet()
    first, other, second = make("k", "categorical"), make("z", "categorical"), make("k", "numeric_discrete")
    for item in (first, other, second):
        getattr(s, add)(item)
    assert list(getattr(s, attr).items()) == [("k", second), ("z", other)]


@pytest.mark.parametrize("delete, attr", [("del_ctr", "constraints"), ("del_cl", "columns")])
def test_delete(delete, attr):
    s = filled(Stub("a"), Stub("b"))
    s.add_cl(DataColumn("a", ColumnType.CATEGORICAL))
    s.add_cl(DataColumn("b", ColumnType.CATEGORICAL))
    getattr(s, delete)("a")
    assert list(getattr(s, attr)) == ["b"]
    with pytest.raises(KeyError) as e:
        getattr(s, delete)("a")
    assert e.value.args == ("a",) and list(getattr(s, attr)) == ["b"]


# ------------------------------------------------------------------ kind and name queries


@pytest.fixture
def four():
    """One constraint of each kind, in the order value range, cat-num range, label, cat-cat, and two whose
    name and kind are the members' texts."""
    return filled(Stub("span", SPAN, SINGLE, ["x"]), Stub("group", GROUP, TWO, ["c", "x"]),
                  Stub("label", LABEL, SINGLE, ["c"]), Stub("text", "label_mix_rule", "single_column", ["c"]),
                  Stub("pair", PAIR, TWO, ["c", "d"]), Stub("text2", "pair_mix_rule", "two_column", ["C"]))


@pytest.mark.parametrize("query, ids", [
    ("single_column_constraints", ["span", "label"]),
    ("two_column_constraints", ["group", "pair"]),
    ("get_label_mix_rules", ["label"]),
    ("get_value_span_rules", ["span"]),
    ("get_pair_mix_rules", ["pair"]),
    ("get_group_span_rules", ["group"]),
])
def test_kind_and_name_queries_select_the_members_themselves(four, query, ids):
    result = getattr(four, query)()
    assert type(result) is dict and list(result) == ids
    assert all(result[k] is four.constraints[k] for k in ids)


@pytest.mark.parametrize("name, query", [(LABEL, "get_label_mix_rules"), (SPAN, "get_value_span_rules"),
                                         (GROUP, "get_group_span_rules"), (PAIR, "get_pair_mix_rules")])
def test_get_constraints_for_name_dispatches_every_member(four, name, query):
    assert four.get_constraints_for_name(name) == getattr(four, query)()


class EqualsAll:
    def __eq__(self, other):
        return True


class EqualsGroup:
    def __eq__(self, other):
        return other is GROUP


@pytest.mark.parametrize("name, ids", [
    ("label_mix_rule", None), ("pair_mix_rule", None), (None, None), (SINGLE, None),
    (EqualsGroup(), ["group"]),
    (EqualsAll(), ["label"]),  # the first member tested
])
def test_get_constraints_for_name_tests_equality_in_order(four, name, ids):
    result = four.get_constraints_for_name(name)
    assert (None if result is None else list(result)) == ids


def test_results_are_keyed_by_the_set_and_copy_nothing(four):
    four.constraints["label"].id = "renamed"
    result = four.get_label_mix_rules()
    assert list(result) == ["label"]
    result.clear()
    four.single_column_constraints()["new"] = Stub("new")
    assert list(four.constraints) == ["span", "group", "label", "text", "pair", "text2"]


def test_queries_on_an_empty_set():
    s = DataConstraintSet()
    for query in ("single_column_constraints", "two_column_constraints", "get_label_mix_rules",
                  "get_value_span_rules", "get_pair_mix_rules", "get_group_span_rules"):
        assert getattr(s, query)() == {}
    assert s.get_constraints_for_name(PAIR) == {}
    assert s.get_constraints_for_column(42) == {}  # no constraint to compare with


# ------------------------------------------------------------------ column query


class Shout(str):
    def lower(self):
        return "shouted"


@pytest.mark.parametrize("column, ids", [
    ("x", ["span", "group"]),
    ("X", ["span", "group"]),
    ("c", ["group", "label", "text", "pair", "text2"]),  # either column of a pair
    ("D", ["pair"]),
    ("x ", []), ("xx", []), ("", []),
    ("\u212aelvin", ["kelvin"]),  # KELVIN SIGN lowers to an ASCII k
    ("KELVIN", ["kelvin"]),
    ("STRASSE", []),  # lower(), not casefold()
    ("\u0130", []),  # lowers to two characters
    ("\u00c9t\u00c9", ["accent"]),
    ("shouted", ["shout"]),  # an entry's own lower()
    (Shout("anything"), ["shout"]),
])
def test_get_constraints_for_column_ignores_letter_case_only(four, column, ids):
    for c in (Stub("kelvin", columns=["Kelvin"]), Stub("accent", columns=["\u00e9t\u00e9"]),
              Stub("strasse", columns=["stra\u00dfe"]), Stub("shout", columns=[Shout("A")])):
        four.add_ctr(c)
    assert list(four.get_constraints_for_column(column)) == ids


class Lowering:
    def __init__(self, text):
        self.text, self.calls = text, 0

    def lower(self):
        self.calls += 1
        return self.text


def test_column_query_lowers_a_non_text_argument_once_per_constraint(four):
    column = Lowering("d")
    assert list(four.get_constraints_for_column(column)) == ["pair"]
    assert column.calls == len(four.constraints)


def test_column_query_stops_at_the_first_equal_entry():
    s = filled(Stub("a", columns=["A", 7]))
    assert list(s.get_constraints_for_column("a")) == ["a"]
    with pytest.raises(AttributeError):
        s.get_constraints_for_column("b")
    with pytest.raises(AttributeError):
        filled(Stub("a", columns=[])).get_constraints_for_column(42)


def test_column_query_reads_columns_anew():
    c = Stub("a", columns=["a"])
    s = filled(c)
    c.columns = ("b", "c")
    assert list(s.get_constraints_for_column("B")) == ["a"]
    assert list(s.get_constraints_for_column("a")) == []


@pytest.mark.parametrize("mutate", [lambda d: d.move_to_end("a"), lambda d: d.move_to_end("c", last=False)])
def test_queries_follow_the_ordered_dictionary_order(mutate):
    s = filled(*(Stub(k, columns=["x"]) for k in "abc"))
    mutate(s.constraints)
    order = list(s.constraints)
    assert list(s.get_constraints_for_column("x")) == order
    assert list(s.get_label_mix_rules()) == order


@pytest.mark.parametrize("mapping", [dict, OrderedDict, types.MappingProxyType])
def test_queries_walk_any_mapping_in_its_order(mapping):
    stubs = [Stub("b", SPAN, columns=["x"]), Stub("a", LABEL, columns=["X", "y"]), Stub("c", LABEL, columns=["z"])]
    s = DataConstraintSet()
    s.constraints = mapping({c.id: c for c in stubs})
    assert list(s.get_label_mix_rules()) == ["a", "c"]
    assert list(s.single_column_constraints()) == ["b", "a", "c"]
    assert list(s.get_constraints_for_column("x")) == ["b", "a"]


@pytest.mark.parametrize("mapping", [dict, OrderedDict])
def test_a_query_reports_a_set_changed_while_it_runs(mapping):
    class Growing(Stub):
        @property
        def columns(self):
            s.constraints["late"] = Stub("late")
            return ["x"]

        @columns.setter
        def columns(self, value):
            pass

    s = DataConstraintSet()
    s.constraints = mapping(a=Growing("a"), b=Stub("b"))
    with pytest.raises(RuntimeError):
        s.get_constraints_for_column("x")


# ------------------------------------------------------------------ document


def test_document_of_a_new_set():
    s = DataConstraintSet()
    doc = s.to_json()
    assert list(doc) == ["id", "version", "columns", "constraints", "user_inputs"]
    assert doc == {"id": str(s.id), "version": "0.02_batch", "columns": [], "constraints": [], "user_inputs": {}}
    assert doc["user_inputs"] is s.user_inputs


def test_document_leaves_out_constraints_without_entry_and_copies_nothing():
    entries = [{"name": "label_mix_rule", "id": "a"}, None, {"name": "pair_mix_rule", "id": "c"}]
    s = filled(*(Stub(k, entry=e) for k, e in zip("abc", entries)))
    s.user_inputs = {"max_distinct_categories": 10}
    doc = s.to_json()
    assert doc["constraints"] == [entries[0], entries[2]]
    assert doc["constraints"][0] is entries[0] and doc["user_inputs"] is s.user_inputs


COLUMNS = [
    {"name": "city", "dtype": "categorical", "count": 6, "approx_count_distinct": 0, "sparse": False,
     "skip_learning": False},
    {"name": "age", "dtype": "numeric_continuous", "count": 6, "approx_count_distinct": 0, "sparse": False,
     "skip_learning": False, "min": 18.0, "max": 64.0, "mean": 40.5, "std": 15.2,
     "percentiles": [25.0, 39.0, 55.0], "bin_width": 5.0, "is_tails_discarded": False,
     "tail_thresholds": ["1%", "99%"]},
    {"name": "kids", "dtype": "numeric_discrete", "count": 6, "approx_count_distinct": 0, "sparse": False,
     "skip_learning": True, "skip_learning_reason": "too many distinct values"},
]
CONSTRAINTS = [
    {"name": "value_span_rule", "id": "s1", "kind": "single_column", "columns": ["age"],
     "content": {"ranges": [{"min": 18.0, "max": 40.0, "count": 4}, {"min": 55.0, "max": 64.0, "count": 2}]}},
    {"name": "label_mix_rule", "id": "l1", "kind": "single_column", "columns": ["city"],
     "content": {"frequency_distribution": {"Oslo": 4, "Rome": 2}}},
    {"name": "group_span_rule", "id": "g1", "kind": "two_column", "columns": ["city", "age"],
     "content": {"source_column": "city", "target_column": "age",
                 "ranges": {"Oslo": [{"min": 18.0, "max": 40.0, "count": 4}]}}},
    {"name": "pair_mix_rule", "id": "p1", "kind": "two_column", "columns": ["city", "kids"],
     "content": {"source_column": "city", "target_column": "kids",
                 "rare_combinations": [{"source_value": "Rome", "target_values": ["3"]}]}},
]


def document(**changes):
    doc = {"id": "5b2f7e4c-0000-4000-8000-000000000001", "version": "0.02_batch",
           "columns": copy.deepcopy(COLUMNS), "constraints": copy.deepcopy(CONSTRAINTS),
           "user_inputs": {"enable_two_col_learner": True}}
    doc.update(changes)
    return doc


def read(doc, into=None):
    s = into or DataConstraintSet()
    assert s.from_json(doc) is None
    return s


def test_reading_a_document_with_every_kind():
    s = read(document())
    assert s.id == "5b2f7e4c-0000-4000-8000-000000000001" and s.version == "0.02_batch"
    assert s.user_inputs == {"enable_two_col_learner": True} and s.summary_stats is None
    assert [(k, type(c), c.dtype) for k, c in s.columns.items()] == [
        ("city", DataColumn, ColumnType.CATEGORICAL), ("age", DataColumn, ColumnType.NUMERIC_CONTINUOUS),
        ("kids", DataColumn, ColumnType.NUMERIC_DISCRETE)]
    assert s.columns["age"].bin_width == 5.0 and s.columns["kids"].skip_learning is True
    assert [(k, type(c)) for k, c in s.constraints.items()] == [
        ("s1", NumericRangeConstraint), ("l1", CategoricalDistributionConstraint),
        ("g1", CategoricalNumericRangeConstraint), ("p1", CatCatDistributionConstraint)]
    assert all(c.constraint_learned for c in s.constraints.values())
    assert list(s.single_column_constraints()) == ["s1", "l1"]
    assert list(s.two_column_constraints()) == ["g1", "p1"]
    assert [list(s.get_constraints_for_name(n)) for n in ConstraintName] == [["l1"], ["s1"], ["g1"], ["p1"]]
    assert list(s.get_constraints_for_column("CITY")) == ["l1", "g1", "p1"]
    assert (s.constraints["g1"].source_column, s.constraints["g1"].target_column) == ("city", "age")


def test_document_round_trip():
    doc = document()
    back = read(json.loads(json.dumps(doc))).to_json()
    assert json.loads(json.dumps(back)) == doc
    assert list(back) == ["id", "version", "columns", "constraints", "user_inputs"]
    # a learnt set keeps its UUID object and writes its text
    s = DataConstraintSet()
    assert read(s.to_json()).to_json() == s.to_json() and isinstance(s.id, uuid.UUID)


@pytest.mark.parametrize("version", ["0.02_batch", "batch", "0.03-batch"])
def test_versions_ending_in_batch_are_read(version):
    assert read(document(version=version)).version == version


@pytest.mark.parametrize("version, shown", [("0.02_BATCH", "0.02_BATCH"), ("0.02_batch ", "0.02_batch "),
                                            ("0.02", "0.02"), ("batch_0.02", "batch_0.02"), (None, "None")])
def test_other_versions_are_refused_and_leave_the_set(version, shown):
    doc = document()
    if version is None:
        del doc["version"]
    else:
        doc["version"] = version
    s = DataConstraintSet()
    before = s.to_json()
    with pytest.raises(Exception) as e:
        s.from_json(doc)
    assert type(e.value) is Exception
    assert str(e.value) == "This version of constraints json - {} - is not supported.".format(shown)
    assert s.to_json() == before


@pytest.mark.parametrize("version", [None, 2])
def test_a_version_that_is_not_text_fails_the_ending_test(version):
    s = DataConstraintSet()
    with pytest.raises(AttributeError):
        s.from_json(document(version=version))
    assert s.constraints == {} and isinstance(s.id, uuid.UUID)


def test_a_document_with_only_a_version():
    s = read({"version": "0.02_batch"})
    assert (s.id, s.columns, s.constraints, s.user_inputs) == (None, {}, {}, {})
    assert s.to_json()["id"] == "None"


def test_repeated_entries_keep_the_first_place_and_the_last_content():
    later_column = dict(COLUMNS[0], count=9)
    later_constraint = dict(CONSTRAINTS[1], content={"frequency_distribution": {"Oslo": 1}})
    s = read(document(columns=COLUMNS + [later_column], constraints=CONSTRAINTS + [later_constraint]))
    assert list(s.columns) == ["city", "age", "kids"] and s.columns["city"].count == 9
    assert list(s.constraints) == ["s1", "l1", "g1", "p1"]
    assert s.constraints["l1"].content == {"frequency_distribution": {"Oslo": 1}}


def test_reading_merges_into_what_the_set_holds():
    s = read(document())
    second = document(id="second", version="1_batch", user_inputs={"x": 1}, columns=[COLUMNS[0]],
                      constraints=[dict(CONSTRAINTS[0], id="s2")])
    read(second, into=s)
    assert (s.id, s.version, s.user_inputs) == ("second", "1_batch", {"x": 1})
    assert list(s.columns) == ["city", "age", "kids"]
    assert list(s.constraints) == ["s1", "l1", "g1", "p1", "s2"]


@pytest.mark.parametrize("entries, error, kept_columns, kept_constraints", [
    # a bad column entry ends the call before any constraint is read
    ([dict(COLUMNS[0], name="ok"), dict(COLUMNS[0], dtype="text")], ValueError, ["ok"], []),
    ([dict(COLUMNS[0], name=3)], TypeError, [], []),
])
def test_a_failing_column_entry_keeps_what_was_read(entries, error, kept_columns, kept_constraints):
    s = DataConstraintSet()
    with pytest.raises(error):
        s.from_json(document(columns=entries))
    assert s.id == "5b2f7e4c-0000-4000-8000-000000000001"
    assert list(s.columns) == kept_columns and list(s.constraints) == kept_constraints


def test_a_constraint_entry_with_an_unknown_name_ends_the_call():
    s = DataConstraintSet()
    with pytest.raises(ValueError):
        s.from_json(document(constraints=[CONSTRAINTS[0], dict(CONSTRAINTS[1], name="nope"), CONSTRAINTS[2]]))
    assert list(s.constraints) == ["s1"]


def test_a_constraint_not_restored_as_learnt_is_dropped(monkeypatch):
    class Forgetful(NumericRangeConstraint):
        def from_json(self, json_obj):
            super().from_json(json_obj)
            self.constraint_learned = False

    monkeypatch.setattr(entity, "NumericRangeConstraint", Forgetful)
    assert list(read(document()).constraints) == ["l1", "g1", "p1"]


@pytest.mark.parametrize("member", ["columns", "constraints"])
def test_null_lists_fail_while_absent_ones_are_empty(member):
    with pytest.raises(TypeError):
        read(document(**{member: None}))
    doc = document()
    del doc[member]
    assert getattr(read(doc), member) == {}
    del doc["user_inputs"]
    assert read(doc).user_inputs == {}


# ------------------------------------------------------------------ learnt set end to end


def test_a_learnt_set_survives_its_document_and_lays_out_its_schema(spark):
    import pandas as pd
    from pyspark.ml.feature import Bucketizer

    from norvane_pelqa_utils.drift.batch.constraints.schema import DriftedTransactionsSchema

    # Rome with gold and Lima with basic are rare pairs
    cities = ["Oslo"] * 600 + ["Rome"] * 300 + ["Lima"] * 100
    plans = ["basic"] * 400 + ["gold"] * 200 + ["basic"] * 295 + ["gold"] * 5 + ["basic"] * 5 + ["gold"] * 95
    ages = [18.0 + (i * 7) % 40 for i in range(1000)]
    local = pd.DataFrame({"city": cities, "plan": plans, "age": ages})
    frame = spark.createDataFrame(list(local.itertuples(index=False)), "city string, plan string, age double")
    age = DataColumn("age", ColumnType.NUMERIC_CONTINUOUS)
    age.summary = pd.Series({"count": 1000.0, "mean": 37.0, "stddev": 11.0, "min": 18.0, "max": 57.0, "25%": 28.0,
                             "50%": 37.0, "75%": 47.0, "1%": 18.0, "99%": 57.0, "bin_width": 5.0, "bins": 7.8})
    city, plan = DataColumn("city", ColumnType.CATEGORICAL), DataColumn("plan", ColumnType.CATEGORICAL)
    age.compute_stats(frame, 1000, 50)
    for column in (city, plan):  # the statistics the frequency job gives
        column.value_counts = local[column.name].value_counts().sort_index()
        column.count = 1000
    frame = Bucketizer(splits=age.splits, inputCol="age", outputCol="age_buckets", handleInvalid="keep").transform(frame)

    learnt = DataConstraintSet()
    learnt.user_inputs = {"max_distinct_categories": 100000}
    for column in (city, plan, age):
        learnt.add_cl(column)
    span, label, group, pair = (NumericRangeConstraint(), CategoricalDistributionConstraint(),
                                CategoricalNumericRangeConstraint(), CatCatDistributionConstraint())
    span.learn_constraints(age, frame)
    label.learn_constraints(city, frame)
    group.learn_constraints(source_column=city, target_column=age, training_data=frame, total_rows=None)
    pair.learn_constraints(source_column=city, target_column=plan, training_data=frame, total_rows=1000)
    for c in (span, label, group, pair):
        learnt.add_ctr(c)
    assert [type(c) for c in learnt.constraints.values()] == [type(span), type(label), type(group), type(pair)]

    text = json.dumps(learnt.to_json())
    read = DataConstraintSet()
    read.from_json(json.loads(text))
    assert json.dumps(read.to_json()) == text and read.id == str(learnt.id)
    for query in ("single_column_constraints", "two_column_constraints", "get_label_mix_rules",
                  "get_value_span_rules", "get_pair_mix_rules", "get_group_span_rules"):
        assert list(getattr(read, query)()) == list(getattr(learnt, query)())
    assert list(read.get_constraints_for_column("City")) == [label.id, group.id, pair.id]

    payload = pd.DataFrame({"city": ["Oslo", "Paris", "Rome"], "plan": ["basic", "basic", "gold"],
                            "age": [30.0, 30.0, 99.0]})
    flags = []
    for s in (learnt, read):
        result = pd.DataFrame({k: 0 for k in s.constraints}, index=payload.index)
        for c in list(s.single_column_constraints().values()) + list(s.two_column_constraints().values()):
            c.check_violations(payload, result)
        flags.append(result.astype(int).values.tolist())
    assert flags[0] == flags[1] and any(map(any, flags[0]))

    schema = DriftedTransactionsSchema(2)
    schema.generate("scoring_id", "scoring_timestamp", read)
    document = json.loads(json.dumps(schema.to_json()))
    assert document["id"] == str(learnt.id)
    assert document["bitmap"] == {"label_mix_rule": [label.id], "value_span_rule": [span.id],
                                  "pair_mix_rule": [pair.id], "group_span_rule": [group.id]}
