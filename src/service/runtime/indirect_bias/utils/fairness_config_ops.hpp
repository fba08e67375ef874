// IndirectBiasUtil operations on the caller's fairness configuration: the
// protected attributes and their feature entries, the run decision, stored
// correlation checks and configuration changes. Documents are read with the
// interpreter's semantics (`[]`, `.get`, `in`, `==`) and written in place.
#pragma once

#include "cell_match.hpp"
#include "kit.hpp"

namespace fairness_config {
namespace py = pybind11;
using cell_match::test;
using break_ranges::steal;

using kit::contains;
// Wraps a C-string key in a Python str so that it is looked up the same way as the object keys
// handled by the kit overload brought in above.
inline bool contains(const py::handle& container, const char* key) { return kit::contains(container, py::str(key)); }

// Uses the mapping's own get, so a missing key gives None instead of the KeyError that `[]` would
// raise.
inline py::object get(const py::handle& mapping, const char* key) { return mapping.attr("get")(key); }

// None and a zero-length sequence both count as empty; any other object must support len.
inline bool none_or_empty(const py::handle& seq) { return seq.is_none() || kit::len(seq) == 0; }

// get_protected_attributes, get_feature_details, is_protected_attr_config_modified
inline void add_feature_lookups(kit::Class& c) {
    // Walks config["features"] in order and keeps a feature name when the first schema field with
    // that name has metadata whose modeling_role equals "meta-field", so the result follows the
    // features' order.
    c.class_method("get_protected_attributes", "cls, fairness_config, subscription",
                   [](py::object, py::object config, py::object subscription) {
                       py::list result;
                       // Both reads use `[]`: a missing "features" key, or any missing level on
                       // the way to the schema fields, raises before anything is collected.
                       py::object features = config["features"];
                       py::object fields =
                           subscription["entity"]["asset_properties"]["output_data_schema"]["fields"];
                       for (py::handle feature : features) {
                           py::object name = feature["feature"];
                           for (py::handle field : fields) {
                               // Only the first field with a matching name is examined: the loop
                               // breaks after it whether or not it qualifies, so a later field
                               // with the same name is never consulted.
                               if (!test(field["name"], name, Py_EQ)) continue;
                               // Metadata is optional: a field with no metadata, or with None, is
                               // passed over without error.
                               py::object metadata = get(field, "metadata");
                               if (!metadata.is_none() && test(get(metadata, "modeling_role"), py::str("meta-field"), Py_EQ))
                                   result.append(name);
                               break;
                           }
                       }
                       return result;
                   });

    // Linear search that returns the first entry whose "feature" equals the attribute, or None.
    // The entry is returned as the same object, so a caller that writes to it changes the
    // configuration in place.
    c.class_method("get_feature_details", "cls, attribute, features",
                   [](py::object, py::object attribute, py::object features) -> py::object {
                       for (py::handle entry : features)
                           if (test(entry["feature"], attribute, Py_EQ)) return py::reinterpret_borrow<py::object>(entry);
                       return py::none();
                   });

    // Reports whether the protected attributes or any of their majority/minority groups differ
    // from what existing_config stores. It also edits its inputs: it may delete the stored list,
    // and it copies stored keys into the new feature entries.
    c.class_method(
        "is_protected_attr_config_modified", "cls, existing_config, new_config, protected_attributes",
        [](py::object cls, py::object existing, py::object fresh, py::object names) {
            // With no protected attributes, any stored list is deleted from existing_config and
            // the answer is "not modified", even if a list was stored before.
            if (none_or_empty(names)) {
                if (contains(existing, "protected_attributes")) existing.attr("__delitem__")("protected_attributes");
                return false;
            }
            if (!contains(existing, "protected_attributes")) return true;
            py::object stored = existing["protected_attributes"];
            // Lengths are compared before sets so that duplicates count. For example, stored ["a",
            // "a"] and new ["a"] have equal sets but lengths 2 and 1, so this reports a change.
            if (kit::len(stored) != kit::len(names)) return true;
            // Items must be hashable for PySet_New. With equal lengths, ["a", "b"] and ["b", "a"]
            // give equal sets, so a change of order alone is not a modification.
            if (test(steal(PySet_New(stored.ptr())), steal(PySet_New(names.ptr())), Py_NE)) return true;
            // Looked up through cls, so an override of get_feature_details on the class is
            // honoured.
            py::object lookup = cls.attr("get_feature_details");
            for (py::handle name : names) {
                // Each name needs an entry in both feature lists: otherwise the lookup gives None,
                // and indexing it below raises.
                py::object before = lookup(name, existing["features"]);
                py::object after = lookup(name, fresh["features"]);
                // Both entries must carry "majority" and "minority", since `[]` raises on a
                // missing key. Any inequality for any name ends the check with True.
                for (const char* key : {"majority", "minority"})
                    if (test(after[key], before[key], Py_NE)) return true;
                // Keys that only the existing entry has are copied into the new entry, which lives
                // inside new_config["features"], so new_config is completed in place. Names after
                // an early True return are not completed.
                for (py::handle key : before)
                    if (!contains(after, key)) after[key] = before[key];
            }
            return false;
        });
}

// is_protected_attribute, co_related_attributes_exist, skip_perturbation
inline void add_attribute_queries(kit::Class& c) {
    // True only when parameters holds a "protected_attributes" collection containing the
    // attribute. A configuration without "parameters" raises KeyError.
    c.class_method("is_protected_attribute", "cls, fairness_configuration, fairness_attribute",
                   [](py::object, py::object config, py::object attribute) {
                       py::object parameters = config["parameters"];
                       if (!contains(parameters, "protected_attributes")) return false;
                       return contains(parameters["protected_attributes"], attribute);
                   });

    c.class_method("co_related_attributes_exist",
                   "cls, fairness_configuration, fairness_attribute, feature_details=None",
                   [](py::object cls, py::object config, py::object attribute, py::object details) {
                       // A missing or falsy feature_details (None or an empty dict) is replaced by
                       // a lookup in the configuration's parameters.
                       if (!kit::truthy(details))
                           details = cls.attr("get_feature_details")(attribute, config["parameters"]["features"]);
                       // No entry, or an entry without the key, means there are no correlated
                       // attributes. An empty list also gives False through the length test.
                       if (details.is_none() || !contains(details, "correlated_attributes")) return false;
                       return kit::len(details["correlated_attributes"]) > 0;
                   });

    c.class_method("skip_perturbation", "cls, fairness_configuration, fairness_attribute, feature_details=None",
                   [](py::object cls, py::object config, py::object attribute, py::object details) {
                       // Only protected attributes can be skipped, and only when they have no
                       // correlated attributes. feature_details is passed through so that the
                       // entry is looked up at most once.
                       if (!kit::truthy(cls.attr("is_protected_attribute")(config, attribute))) return false;
                       return !kit::truthy(cls.attr("co_related_attributes_exist")(
                           config, attribute, py::arg("feature_details") = details));
                   });
}

// process_indirect_bias and the checks of stored correlation information
inline void add_stored_correlation_checks(kit::Class& c) {
    // Returns True at once when parameters["process_indirect_bias"] reads as "true" in any letter
    // case; str() lets both True and "TRUE" qualify. Otherwise it derives the protected attributes
    // and returns True as soon as one lacks valid stored correlation information.
    c.class_method("process_indirect_bias", "cls, fairness_config, subscription",
                   [](py::object cls, py::object config, py::object subscription) {
                       py::object parameters = config["parameters"];
                       if (contains(parameters, "process_indirect_bias") &&
                           test(py::str(parameters["process_indirect_bias"]).attr("lower")(), py::str("true"), Py_EQ))
                           return true;
                       // parameters, not the whole config, is passed, so get_protected_attributes
                       // reads parameters["features"].
                       py::object names = cls.attr("get_protected_attributes")(parameters, subscription);
                       if (none_or_empty(names)) return false;
                       // The derived names are written into the caller's parameters in place,
                       // replacing any stored list, before the per-name checks run.
                       parameters["protected_attributes"] = names;
                       for (py::handle name : names) {
                           // Each name came from parameters["features"], so an entry is always
                           // found here.
                           py::object entry = cls.attr("get_feature_details")(name, parameters["features"]);
                           // The entry is flagged in place. Names after an early True return are
                           // left unflagged.
                           entry["is_protected_attribute"] = true;
                           if (!kit::truthy(cls.attr("does_correlation_information_exist")(entry))) return true;
                       }
                       return false;
                   });

    // Accepts an empty correlated list without looking at the mappings. A non-empty list must be
    // valid, and both the majority and the minority mappings must cover their groups with exactly
    // these correlated features.
    c.class_method("does_correlation_information_exist", "cls, attribute_details",
                   [](py::object cls, py::object details) {
                       py::object correlated = get(details, "correlated_attributes");
                       if (!kit::truthy(cls.attr("validate_correlated_attributes")(correlated))) return false;
                       if (kit::len(correlated) == 0) return true;
                       py::object check = cls.attr("validate_maj_min_mapping");
                       if (!kit::truthy(check(get(details, "correlated_majority"), get(details, "majority"), correlated)))
                           return false;
                       return kit::truthy(check(get(details, "correlated_minority"), get(details, "minority"), correlated));
                   });

    c.class_method("validate_correlated_attributes", "cls, correlated_attributes", [](py::object, py::object correlated) {
        if (correlated.is_none()) return false;
        // Entries must be exact dicts, so dict subclasses fail, and each needs a non-None
        // correlation_value. None fails; an empty list passes because the loop finds nothing to
        // reject.
        for (py::handle entry : correlated)
            if (!PyDict_CheckExact(entry.ptr()) || get(entry, "correlation_value").is_none()) return false;
        return true;
    });

    // Each group value in maj_min needs a mapping entry whose correlations match the correlated
    // features. For example, correlated [{"feature": "zip"}] with groups ["M", "F"] needs two
    // mapping entries, "M" and "F", each listing one correlation with feature "zip".
    c.class_method("validate_maj_min_mapping", "cls, correlated_maj_min, maj_min, correlated_attributes",
                   [](py::object cls, py::object mapping, py::object groups, py::object correlated) {
                       if (mapping.is_none()) return false;
                       if (kit::len(mapping) != kit::len(groups)) return false;
                       py::object lookup = cls.attr("get_correlations_for_maj_min_group");
                       for (py::handle group : groups) {
                           py::object correlations = lookup(mapping, group);
                           if (correlations.is_none()) return false;
                           Py_ssize_t found = kit::len(correlations), wanted = kit::len(correlated);
                           if (found != wanted) return false;
                           Py_ssize_t mapped = 0;
                           // Counts the correlated attributes that appear at least once among the
                           // group's correlations. Together with the equal-length test above, a
                           // group passes only when every correlated feature is found.
                           for (py::handle attribute : correlated) {
                               py::object feature = get(attribute, "feature");
                               for (py::handle entry : correlations) {
                                   if (test(feature, get(entry, "feature"), Py_EQ)) {
                                       ++mapped;
                                       break;
                                   }
                               }
                           }
                           if (mapped != wanted) return false;
                       }
                       return true;
                   });

    c.class_method("get_correlations_for_maj_min_group", "cls, correlated_maj_min, maj_min_group",
                   [](py::object, py::object mapping, py::object group) -> py::object {
                       if (mapping.is_none()) return py::none();
                       // Returns the "correlations" of the first entry whose feature_value equals
                       // the group. It gives None when no entry matches, or when the matching
                       // entry lacks the key.
                       for (py::handle entry : mapping)
                           if (test(get(entry, "feature_value"), group, Py_EQ)) return get(entry, "correlations");
                       return py::none();
                   });
}

}  // namespace fairness_config
