import collections
import copy
import inspect

import pytest

from service.runtime.indirect_bias.utils.proxy_skew_kit import IndirectBiasUtil

OPERATIONS = [
    ("get_protected_attributes", "fairness_config, subscription"),
    ("get_feature_details", "attribute, features"),
    ("is_protected_attr_config_modified", "existing_config, new_config, protected_attributes"),
    ("get_formatted_range", "range"),
    ("is_protected_attribute", "fairness_configuration, fairness_attribute"),
    ("co_related_attributes_exist", "fairness_configuration, fairness_attribute, feature_details=None"),
    ("skip_perturbation", "fairness_configuration, fairness_attribute, feature_details=None"),
    ("compute_correlated_attr_distribution",
     "data, fairness_configuration, inputs, fairness_attribute, maj_min, is_majority=False"),
    ("get_attr_value_disribution", "df, attr_value, label, label_column, is_favourable, total_rows_percent"),
    ("get_numerical_range", "range_str"),
    ("get_numeric_value", "value"),
    ("process_indirect_bias", "fairness_config, subscription"),
    ("does_correlation_information_exist", "attribute_details"),
    ("validate_correlated_attributes", "correlated_attributes"),
    ("validate_maj_min_mapping", "correlated_maj_min, maj_min, correlated_attributes"),
    ("get_correlations_for_maj_min_group", "correlated_maj_min, maj_min_group"),
    ("get_distinct_attribute_values", "df, attribute"),
    ("get_num_of_zeros_after_decimal", "value"),
]


def test_eighteen_class_methods_in_order():
    assert [n for n in vars(IndirectBiasUtil) if not n.startswith("__")] == [n for n, _ in OPERATIONS]
    for name, params in OPERATIONS:
        assert isinstance(inspect.getattr_static(IndirectBiasUtil, name), classmethod)
        assert str(inspect.signature(getattr(IndirectBiasUtil, name))) == f"({params})"


# ---------------------------------------------------------------- documents


def field(name, role=None, **extra):
    f = {"name": name, **extra}
    if role is not None:
        f["metadata"] = {"modeling_role": role}
    return f


def subscription(*fields):
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": list(fields)}}}}


CORRELATED = [{"feature": "plan", "correlation_value": 0.4}, {"feature": "income", "correlation_value": 0.3}]


def group_entry(value, features=("plan", "income")):
    return {"feature_value": value, "correlations": [{"feature": f, "values": []} for f in features]}


def valid_entry(name, majority=("F",), minority=("M",)):
    """A feature entry whose stored correlation information is complete."""
    return {
        "feature": name, "majority": list(majority), "minority": list(minority),
        "correlated_attributes": copy.deepcopy(CORRELATED),
        "correlated_majority": [group_entry(g) for g in majority],
        "correlated_minority": [group_entry(g) for g in minority],
    }


# ---------------------------------------------------------------- feature lookup


def test_feature_details_is_the_first_entry_itself():
    first, second = {"feature": "a", "n": 1}, {"feature": "a", "n": 2}
    features = [{"feature": "b"}, first, second, {"other": 1}]
    assert IndirectBiasUtil.get_feature_details("a", features) is first
    assert IndirectBiasUtil.get_feature_details(attribute="c", features=[]) is None
    with pytest.raises(KeyError):
        IndirectBiasUtil.get_feature_details("a", [{"other": 1}, first])
    with pytest.raises(TypeError):
        IndirectBiasUtil.get_feature_details("a", None)


# ---------------------------------------------------------------- protected attributes


@pytest.mark.parametrize("fields, protected", [
    ([field("sex", "meta-field")], True),
    ([field("sex")], False),
    ([{"name": "sex", "metadata": {}}], False),
    ([{"name": "sex", "metadata": None}], False),
    ([field("sex", "feature")], False),
    ([field("sex", "META-FIELD")], False),
    ([field("age", "meta-field")], False),
    ([field("sex", "feature"), field("sex", "meta-field")], False),
    ([field("sex", "meta-field"), {"no": "name"}], True),
])
def test_protected_attribute_is_a_meta_field_of_the_schema(fields, protected):
    config = {"features": [{"feature": "sex"}]}
    assert IndirectBiasUtil.get_protected_attributes(config, subscription(*fields)) == (["sex"] if protected else [])


def test_protected_attributes_follow_the_features():
    config = {"features": [{"feature": "b"}, {"feature": "x"}, {"feature": "a"}, {"feature": "b"}]}
    sub = subscription(field("a", "meta-field"), field("b", "meta-field"), field("x", "feature"))
    assert IndirectBiasUtil.get_protected_attributes(config, sub) == ["b", "a", "b"]


@pytest.mark.parametrize("config, sub, error", [
    ({}, subscription(), KeyError),
    ({"features": []}, {"entity": {}}, KeyError),
    ({"features": [{"name": "a"}]}, subscription(field("a")), KeyError),
    ({"features": [{"feature": "a"}]}, subscription({"no": "name"}), KeyError),
    ({"features": None}, subscription(), TypeError),
])
def test_protected_attributes_of_malformed_documents(config, sub, error):
    with pytest.raises(error):
        IndirectBiasUtil.get_protected_attributes(config, sub)


# ---------------------------------------------------------------- stored correlation information


@pytest.mark.parametrize("correlated, valid", [
    (None, False),
    ([], True),
    ([{"feature": "a", "correlation_value": 0}], True),
    ([{"correlation_value": "weak"}], True),
    ([{"feature": "a"}], False),
    ([{"feature": "a", "correlation_value": None}], False),
    ([{"feature": "a", "correlation_value": 1}, "a"], False),
    ([collections.OrderedDict(feature="a", correlation_value=1)], False),
])
def test_validate_correlated_attributes(correlated, valid):
    assert IndirectBiasUtil.validate_correlated_attributes(correlated) is valid


def test_correlations_of_a_group_are_the_stored_list():
    first, second = group_entry([18, 25]), group_entry([18, 25])
    mapping = [group_entry("x"), first, second, {"feature_value": "bare"}]
    assert IndirectBiasUtil.get_correlations_for_maj_min_group(mapping, [18.0, 25.0]) is first["correlations"]
    assert IndirectBiasUtil.get_correlations_for_maj_min_group(mapping, "bare") is None
    assert IndirectBiasUtil.get_correlations_for_maj_min_group(mapping, "[18, 25]") is None
    assert IndirectBiasUtil.get_correlations_for_maj_min_group(None, "x") is None
    assert IndirectBiasUtil.get_correlations_for_maj_min_group([{"correlations": 1}], None) == 1


def without(entry, *keys):
    return {k: v for k, v in entry.items() if k not in keys}


def with_(entry, **changes):
    return {**entry, **changes}


V = valid_entry("sex")


@pytest.mark.parametrize("entry, exists", [
    (V, True),
    (without(V, "correlated_attributes"), False),
    (with_(V, correlated_attributes=None), False),
    ({"correlated_attributes": []}, True),
    (with_(V, correlated_attributes=[{"feature": "plan"}]), False),
    (without(V, "correlated_majority"), False),
    (without(V, "correlated_majority", "majority"), False),
    (with_(V, majority=["F", "X"]), False),
    (with_(V, correlated_majority=[group_entry("F", ("plan", "tenure"))]), False),
    (with_(V, correlated_majority=[group_entry("F", ("plan",))]), False),
    (with_(V, correlated_majority=[{"feature_value": "F"}]), False),
    # two correlated attributes naming one feature are both matched by it
    (with_(V, correlated_attributes=[{"feature": "plan", "correlation_value": 1}] * 2,
           correlated_majority=[group_entry("F")], correlated_minority=[group_entry("M")]), True),
    # a group configured twice finds the same entry twice
    (with_(V, majority=["F", "F"], correlated_majority=[group_entry("F"), group_entry("G")]), True),
    (with_(valid_entry("age", [[18, 25]], [[26, 90]]),
           correlated_majority=[group_entry([18.0, 25.0])]), True),
    (with_(V, majority=[], correlated_majority=[]), True),
    # the minority side is not looked at once the majority side fails
    (without(with_(V, majority=["X"]), "minority"), False),
    (without(V, "correlated_minority", "minority"), False),
])
def test_does_correlation_information_exist(entry, exists):
    snapshot = copy.deepcopy(entry)
    assert IndirectBiasUtil.does_correlation_information_exist(entry) is exists
    assert entry == snapshot


@pytest.mark.parametrize("entry, error", [
    (["correlated_attributes"], AttributeError),
    (without(V, "majority"), TypeError),
    (with_(V, correlated_majority=["F"]), AttributeError),
    (with_(V, correlated_attributes=[{"correlation_value": 1}, {"correlation_value": 2}],
           correlated_majority=[{"feature_value": "F", "correlations": ["a", "b"]}]), AttributeError),
    (with_(V, correlated_majority=7), TypeError),
])
def test_malformed_correlation_information_raises(entry, error):
    with pytest.raises(error):
        IndirectBiasUtil.does_correlation_information_exist(entry)


def test_correlation_checks_go_through_the_class():
    calls = []

    class Recording(IndirectBiasUtil):
        @classmethod
        def get_correlations_for_maj_min_group(cls, correlated_maj_min, maj_min_group):
            calls.append(maj_min_group)
            return super().get_correlations_for_maj_min_group(correlated_maj_min, maj_min_group)

    entry = valid_entry("sex", ["F", "G", "H"])
    entry["correlated_majority"][1]["correlations"].pop()
    assert Recording.does_correlation_information_exist(entry) is False
    assert calls == ["F", "G"]


# ---------------------------------------------------------------- decision


def fairness(*entries, **parameters):
    return {"parameters": {"features": list(entries), **parameters}}


SCHEMA = subscription(field("sex", "meta-field"), field("age", "meta-field"), field("race", "meta-field"),
                      field("plan"))


@pytest.mark.parametrize("flag", [True, "true", "TRUE", "True"])
def test_forced_decision_writes_nothing(flag):
    config = fairness({"feature": "sex"}, process_indirect_bias=flag)
    snapshot = copy.deepcopy(config)
    assert IndirectBiasUtil.process_indirect_bias(config, SCHEMA) is True
    assert config == snapshot


@pytest.mark.parametrize("flag", [False, "yes", 1, None])
def test_decision_not_forced(flag):
    config = fairness(valid_entry("sex"), {"feature": "plan"}, process_indirect_bias=flag)
    assert IndirectBiasUtil.process_indirect_bias(config, SCHEMA) is False
    assert config["parameters"]["protected_attributes"] == ["sex"]
    assert config["parameters"]["features"][0]["is_protected_attribute"] is True
    assert "is_protected_attribute" not in config["parameters"]["features"][1]


def test_no_protected_attributes_keep_an_earlier_list():
    earlier = ["old"]
    config = fairness({"feature": "plan"}, protected_attributes=earlier)
    assert IndirectBiasUtil.process_indirect_bias(config, SCHEMA) is False
    assert config["parameters"]["protected_attributes"] is earlier
    assert config["parameters"]["features"] == [{"feature": "plan"}]


def test_decision_stops_at_the_first_attribute_without_correlations():
    sex, age, race = valid_entry("sex"), {"feature": "age", "majority": [[18, 25]]}, valid_entry("race")
    config = fairness(sex, age, race, protected_attributes=["old"])
    assert IndirectBiasUtil.process_indirect_bias(config, SCHEMA) is True
    assert config["parameters"]["protected_attributes"] == ["sex", "age", "race"]
    assert [e.get("is_protected_attribute") for e in (sex, age, race)] == [True, True, None]


def test_complete_correlations_decide_false_and_mark_every_entry():
    sex, age = valid_entry("sex"), {"feature": "age", "correlated_attributes": []}
    twin = valid_entry("sex")
    config = fairness(sex, age, twin)
    assert IndirectBiasUtil.process_indirect_bias(fairness_config=config, subscription=SCHEMA) is False
    assert sex["is_protected_attribute"] is True and age["is_protected_attribute"] is True
    # only the first entry of a name is looked up
    assert "is_protected_attribute" not in twin
    assert config["parameters"]["protected_attributes"] == ["sex", "age", "sex"]


def test_decision_asks_the_class():
    asked = []

    class Strict(IndirectBiasUtil):
        @classmethod
        def does_correlation_information_exist(cls, attribute_details):
            asked.append(attribute_details["feature"])
            return attribute_details["feature"] != "age"

    config = fairness({"feature": "sex"}, {"feature": "age"}, {"feature": "race"})
    assert Strict.process_indirect_bias(config, SCHEMA) is True
    assert asked == ["sex", "age"]


@pytest.mark.parametrize("config, error", [
    ({}, KeyError),
    ({"parameters": {}}, KeyError),
    # a protected attribute without an entry of its own
    ({"parameters": {"features": [valid_entry("sex"), {"feature": "age"}]}}, TypeError),
])
def test_decision_errors_keep_what_was_written(config, error):
    class Lookup(IndirectBiasUtil):
        @classmethod
        def get_feature_details(cls, attribute, features):
            return features[0] if attribute == "sex" else None

    with pytest.raises(error):
        Lookup.process_indirect_bias(config, SCHEMA)
    if "features" in config.get("parameters", {}):
        assert config["parameters"]["protected_attributes"] == ["sex", "age"]
        assert config["parameters"]["features"][0]["is_protected_attribute"] is True


# ---------------------------------------------------------------- protected attribute queries


CONFIG = fairness(
    {"feature": "sex", "correlated_attributes": CORRELATED},
    {"feature": "age", "correlated_attributes": []},
    {"feature": "race"},
    {"feature": "plan", "correlated_attributes": CORRELATED},
    protected_attributes=["sex", "age", "race"],
)


@pytest.mark.parametrize("attribute, protected, correlated, skip", [
    ("sex", True, True, False),
    ("age", True, False, True),
    ("race", True, False, True),
    ("plan", False, True, False),
    ("city", False, False, False),
])
def test_protected_attribute_queries(attribute, protected, correlated, skip):
    assert IndirectBiasUtil.is_protected_attribute(CONFIG, attribute) is protected
    assert IndirectBiasUtil.co_related_attributes_exist(CONFIG, attribute) is correlated
    assert IndirectBiasUtil.skip_perturbation(CONFIG, attribute) is skip


def test_given_feature_details_replace_the_lookup():
    entry = {"feature": "other", "correlated_attributes": CORRELATED}
    assert IndirectBiasUtil.co_related_attributes_exist(CONFIG, "age", feature_details=entry) is True
    assert IndirectBiasUtil.skip_perturbation(CONFIG, "age", feature_details=entry) is False
    # an empty entry counts as none given
    assert IndirectBiasUtil.co_related_attributes_exist(CONFIG, "sex", {}) is True
    assert IndirectBiasUtil.co_related_attributes_exist({}, "sex", feature_details=entry) is True


def test_protected_attribute_queries_without_a_list_or_entries():
    config = fairness({"feature": "sex"})
    assert IndirectBiasUtil.is_protected_attribute(config, "sex") is False
    assert IndirectBiasUtil.skip_perturbation(config, "sex") is False
    with pytest.raises(KeyError):
        IndirectBiasUtil.is_protected_attribute({}, "sex")
    with pytest.raises(TypeError):
        IndirectBiasUtil.co_related_attributes_exist(CONFIG, "x", {"correlated_attributes": None})


def test_skip_perturbation_passes_the_details_by_name():
    seen = []

    class Recording(IndirectBiasUtil):
        @classmethod
        def co_related_attributes_exist(cls, fairness_configuration, fairness_attribute, **kw):
            seen.append(kw)
            return False

    entry = {"feature": "sex"}
    assert Recording.skip_perturbation(CONFIG, "sex", entry) is True
    assert seen == [{"feature_details": entry}] and seen[0]["feature_details"] is entry


# ---------------------------------------------------------------- configuration changes


def stored_and_new(names=("sex", "age")):
    stored = {"protected_attributes": list(names), "features": [
        with_(valid_entry("sex"), is_protected_attribute=True, note="kept"),
        with_(valid_entry("age", [[18, 25]], [[26, 90]]), is_protected_attribute=True),
    ]}
    new = {"features": [
        {"feature": "sex", "majority": ["F"], "minority": ["M"]},
        {"feature": "age", "majority": [[18, 25]], "minority": [[26, 90]]},
    ]}
    return stored, new


@pytest.mark.parametrize("names", [None, []])
def test_no_protected_attributes_drop_the_stored_list(names):
    stored, new = stored_and_new()
    new_copy = copy.deepcopy(new)
    assert IndirectBiasUtil.is_protected_attr_config_modified(stored, new, names) is False
    assert "protected_attributes" not in stored and new == new_copy
    assert IndirectBiasUtil.is_protected_attr_config_modified(stored, new, names) is False


@pytest.mark.parametrize("stored_names, names, modified", [
    (None, ["sex"], True),
    (["sex", "age"], ["sex"], True),
    (["sex", "age"], ["sex", "race"], True),
    (["sex", "sex", "age"], ["sex", "age", "age"], False),
    (["age", "sex"], ["sex", "age"], False),
])
def test_changed_protected_attribute_names(stored_names, names, modified):
    stored, new = stored_and_new()
    stored["features"].append({"feature": "race", "majority": [], "minority": []})
    new["features"].append({"feature": "race", "majority": [], "minority": []})
    if stored_names is None:
        del stored["protected_attributes"]
    else:
        stored["protected_attributes"] = stored_names
    assert IndirectBiasUtil.is_protected_attr_config_modified(stored, new, names) is modified
    if modified:
        assert all("correlated_attributes" not in e for e in new["features"])


def test_unchanged_groups_carry_the_stored_keys_over():
    stored, new = stored_and_new()
    new["features"][0]["correlated_attributes"] = own = []
    before = copy.deepcopy(stored)
    assert IndirectBiasUtil.is_protected_attr_config_modified(stored, new, ["age", "sex"]) is False
    sex, age = new["features"]
    assert list(sex) == ["feature", "majority", "minority", "correlated_attributes", "correlated_majority",
                         "correlated_minority", "is_protected_attribute", "note"]
    assert sex["correlated_attributes"] is own
    assert sex["correlated_majority"] is stored["features"][0]["correlated_majority"]
    assert age["correlated_minority"] is stored["features"][1]["correlated_minority"]
    assert stored == before


@pytest.mark.parametrize("key, value", [
    ("minority", [[26, 80]]),
    ("majority", [[18, 25], [26, 90]]),
    ("minority", [[26.0, 90.0], [18, 25]]),
])
def test_a_later_changed_group_leaves_earlier_entries_filled(key, value):
    stored, new = stored_and_new()
    new["features"][1][key] = value
    assert IndirectBiasUtil.is_protected_attr_config_modified(stored, new, ["sex", "age"]) is True
    assert new["features"][0]["correlated_majority"] is stored["features"][0]["correlated_majority"]
    assert "correlated_majority" not in new["features"][1]


def test_groups_in_another_order_are_a_change_but_equal_numbers_are_not():
    stored, new = stored_and_new()
    new["features"][0]["majority"] = ["M", "F"]
    stored["features"][0]["majority"] = ["F", "M"]
    assert IndirectBiasUtil.is_protected_attr_config_modified(stored, new, ["sex", "age"]) is True
    stored, new = stored_and_new()
    new["features"][1]["majority"] = [[18.0, 25.0]]
    assert IndirectBiasUtil.is_protected_attr_config_modified(stored, new, ["sex", "age"]) is False


@pytest.mark.parametrize("change, error", [
    (lambda stored, new: new["features"].pop(), TypeError),
    (lambda stored, new: new.pop("features"), KeyError),
    (lambda stored, new: new["features"][1].pop("minority"), KeyError),
])
def test_configuration_change_errors_keep_the_copied_keys(change, error):
    stored, new = stored_and_new()
    change(stored, new)
    with pytest.raises(error):
        IndirectBiasUtil.is_protected_attr_config_modified(stored, new, ["sex", "age"])
    if new.get("features"):
        assert "correlated_attributes" in new["features"][0]
