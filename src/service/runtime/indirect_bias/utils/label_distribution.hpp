// IndirectBiasUtil.compute_correlated_attr_distribution and
// get_attr_value_disribution: how the labels of one group's rows spread over
// the values of its correlated attributes. The group is selected once; each
// correlated attribute is then counted value by value and label by label
// over its own cells (native intervals for numbers, distinct values else).
#pragma once

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "cell_match.hpp"
#include "fairness_config_ops.hpp"
#include "kit.hpp"

namespace label_distribution {
namespace py = pybind11;
using break_ranges::Kind;
using cell_match::Cells;
using cell_match::test;
using cell_match::Match;

// The group value as the protected attribute's dtype reads it: its text for
// "object", a flag for the texts "True" and "False" of "bool", a parsed
// literal for a text elsewhere (a text that is no literal stays a text, but
// for int64 and float64 columns, whose groups must be ranges).
inline py::object normalise_group(const kit::Module& M, const py::handle& dtype, Kind kind, py::object group) {
    if (test(dtype, py::str("object"), Py_EQ)) return py::str(group);
    if (test(dtype, py::str("bool"), Py_EQ)) {
        if (test(group, py::str("True"), Py_EQ)) return py::bool_(true);
        if (test(group, py::str("False"), Py_EQ)) return py::bool_(false);
        return group;
    }
    if (!PyUnicode_CheckExact(group.ptr())) return group;
    py::object parse = M.g("ast").attr("literal_eval");
    if (kind != Kind::Other) return parse(group);
    try {
        return parse(group);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_SyntaxError) || e.matches(PyExc_TypeError)) return group;
        throw;
    }
}

// Whether a dtype other than NumPy's holds texts: string, or categories
// that are texts.
inline bool holds_texts(const kit::Module& M, const py::object& dtype) {
    py::object pd = M.g("pd");
    if (py::isinstance(dtype, pd.attr("StringDtype"))) return true;
    return py::isinstance(dtype, pd.attr("CategoricalDtype")) &&
           test(dtype.attr("categories").attr("inferred_type"), py::str("string"), Py_EQ);
}

// Rows of the protected attribute in the group: a range [lo, hi] for int64
// and float64 columns whatever the group's type, equality elsewhere (a list
// equals no cell there).
inline Match group_match(Cells& cells, const py::object& group) {
    if (cells.numeric()) {
        py::object lo = group[py::int_(0)];
        py::object hi = group[py::int_(1)];
        return cells.range(lo, hi);
    }
    if (PyList_Check(group.ptr())) return {};
    return cells.equal(group);
}

// Cells of a correlated attribute with one stored value: a list is a range
// on int64 and float64 columns and equals no cell elsewhere.
inline Match value_match(Cells& cells, const py::object& value) {
    if (PyList_Check(value.ptr())) {
        if (!cells.numeric()) return {};
        py::object lo = value[py::int_(0)];
        py::object hi = value[py::int_(1)];
        return cells.range(lo, hi);
    }
    return cells.equal(value);
}

// Label cells: a list label is a range on any column.
inline Match label_match(Cells& cells, const py::object& label) {
    if (PyList_Check(label.ptr())) {
        py::object lo = label[py::int_(0)];
        py::object hi = label[py::int_(1)];
        return cells.range(lo, hi);
    }
    return cells.equal(label);
}

inline py::dict entry(const py::handle& value, int64_t count, const py::handle& label, const py::handle& percent,
                      const py::handle& favourable) {
    py::dict e;
    e["correlated_feature_value"] = value;
    e["count"] = py::int_(count);
    e["label"] = label;
    e["total_rows_percent"] = percent;
    e["is_favourable"] = favourable;
    return e;
}

// 100 * round(rows / group rows, 2), as the interpreter computes it.
inline py::object percent(int64_t rows, size_t group) {
    py::object share = kit::round(py::float_(static_cast<double>(rows) / static_cast<double>(group)), 2);
    return py::float_(100.0 * break_ranges::steal(PyNumber_Float(share.ptr())).cast<double>());
}

struct Value {
    py::object value;
    Match match;
    int64_t rows = 0;
    std::vector<int64_t> per_label;
};

struct Attribute {
    py::object name;
    std::optional<Cells> cells;
    std::vector<Value> values;
};

inline py::object distribution(const kit::Module& M, const py::object& cls, bool native_entries,
                               const py::object& given, const py::object& configuration, const py::object& inputs,
                               const py::object& attribute, const py::object& maj_min, const py::object& is_majority) {
    py::object label_column = inputs["class_label"];
    py::object favourable = inputs["favourable_class"];
    py::object unfavourable = inputs["unfavourable_class"];

    // Rows are read from the NumPy columns of the values; the group is read
    // as the caller's column dtype names it.
    py::object data = break_ranges::plain_frame(M, given);
    py::object column = data[attribute];
    py::object dtype = (data.is(given) ? column : given[attribute]).attr("dtype");
    Cells protected_cells(M, column);
    py::object group = normalise_group(M, dtype, protected_cells.kind(), maj_min);
    // A column of texts is matched by texts, as its object column is: a group
    // text that parses to no text (the text 1) stays that text.
    if (PyUnicode_Check(maj_min.ptr()) && !PyUnicode_Check(group.ptr()) && holds_texts(M, dtype)) group = maj_min;
    std::vector<int64_t> rows = protected_cells.positions(group_match(protected_cells, group));
    if (rows.empty()) return py::dict();

    py::object features = configuration["parameters"]["features"];
    py::object details = cls.attr("get_feature_details")(attribute, features);
    py::dict result;
    const char* side = kit::truthy(is_majority) ? "correlated_majority" : "correlated_minority";
    if (details.is_none() || !fairness_config::contains(details, side)) return result;
    py::object correlations = cls.attr("get_correlations_for_maj_min_group")(details[side], group);
    // no stored correlations for the group: nothing to count
    if (correlations.is_none()) return result;

    py::array_t<int64_t> positions(static_cast<py::ssize_t>(rows.size()), rows.data());
    py::object group_rows;
    auto group_frame = [&]() {
        if (!group_rows) group_rows = data.attr("take")(positions);
        return group_rows;
    };

    // A class of the caller's that makes the entries gets each value's rows,
    // attribute by attribute.
    auto entries_by_class = [&](Attribute& at) {
        py::object make = cls.attr("get_attr_value_disribution");
        py::list out;
        for (Value& v : at.values) {
            if (v.rows == 0) continue;
            std::vector<int64_t> picked = at.cells->positions(v.match);
            py::object value_rows =
                group_frame().attr("take")(py::array_t<int64_t>(static_cast<py::ssize_t>(picked.size()), picked.data()));
            py::object pct = percent(v.rows, rows.size());
            for (auto [labels, flag] : {std::pair{favourable, true}, std::pair{unfavourable, false}}) {
                for (py::handle label : labels) {
                    py::object e = make(value_rows, v.value, label, label_column, py::bool_(flag), pct);
                    if (!e.is_none()) out.append(e);
                }
            }
        }
        result[at.name] = out;
    };

    std::vector<Attribute> attributes;
    bool any_rows = false;
    for (py::handle correlation : correlations) {
        Attribute& at = attributes.emplace_back();
        at.name = fairness_config::get(correlation, "feature");
        py::object values = fairness_config::get(correlation, "values");
        py::object cells = data[at.name].attr("take")(positions);
        at.cells.emplace(M, cells);
        if (at.cells->size() != rows.size()) kit::raise(PyExc_ValueError, "attribute column differs in length");
        // Values derived from a group with too few finite values for ranges are
        // counted by value, the finite ones only: infinite cells lie in no range.
        bool finite_only = false;
        if (values.is_none() || !kit::truthy(values)) {
            values = cls.attr("get_distinct_attribute_values")(group_frame(), at.name);
            finite_only = break_ranges::few_for_ranges(M, cells, at.cells->kind());
        }
        for (py::handle stored : values) {
            Value v;
            v.value = fairness_config::get(stored, "feature_value");
            if (finite_only && PyFloat_Check(v.value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(v.value.ptr()))) continue;
            v.match = value_match(*at.cells, v.value);
            v.rows = at.cells->count(v.match);
            any_rows = any_rows || v.rows > 0;
            at.values.push_back(std::move(v));
        }
        if (!native_entries) entries_by_class(at);
    }
    if (!native_entries) return result;

    std::vector<std::pair<py::object, bool>> labels;
    if (any_rows) {
        for (py::handle label : favourable) labels.emplace_back(py::reinterpret_borrow<py::object>(label), true);
        for (py::handle label : unfavourable) labels.emplace_back(py::reinterpret_borrow<py::object>(label), false);
    }
    if (!labels.empty()) {
        Cells label_cells(M, data[label_column].attr("take")(positions));
        for (size_t l = 0; l < labels.size(); ++l) {
            std::vector<uint8_t> flagged = label_cells.flags(label_match(label_cells, labels[l].first));
            cell_match::Flags flags{&flagged, static_cast<int>(l)};
            for (Attribute& at : attributes)
                for (Value& v : at.values)
                    if (v.rows > 0) v.per_label.push_back(at.cells->count(v.match, flags));
        }
    }
    for (Attribute& at : attributes) {
        py::list out;
        for (Value& v : at.values) {
            if (v.rows == 0) continue;
            py::object pct = percent(v.rows, rows.size());
            for (size_t l = 0; l < v.per_label.size(); ++l)
                if (v.per_label[l] > 0)
                    out.append(entry(v.value, v.per_label[l], labels[l].first, pct, py::bool_(labels[l].second)));
        }
        result[at.name] = out;
    }
    return result;
}

// Whether `cls` still resolves get_attr_value_disribution to the class's own
// operation, so that entries may be counted natively.
inline bool own_entries(const kit::Ctx& M, const py::handle& cls) {
    py::object bound = cls.attr("get_attr_value_disribution");
    return PyMethod_Check(bound.ptr()) &&
           kit::is_ours(bound, M.name.c_str(), "IndirectBiasUtil.get_attr_value_disribution");
}

// compute_correlated_attr_distribution, get_attr_value_disribution
inline void add(kit::Class& c) {
    c.class_method("compute_correlated_attr_distribution",
                   "cls, data, fairness_configuration, inputs, fairness_attribute, maj_min, is_majority=False",
                   [](const kit::Ctx& M, py::object cls, py::object data, py::object configuration, py::object inputs,
                      py::object attribute, py::object maj_min, py::object is_majority) {
                       return distribution(M, cls, own_entries(M, cls), data, configuration, inputs, attribute,
                                           maj_min, is_majority);
                   });
    c.class_method("get_attr_value_disribution",
                   "cls, df, attr_value, label, label_column, is_favourable, total_rows_percent",
                   [](const kit::Ctx& M, py::object, py::object df, py::object attr_value, py::object label,
                      py::object label_column, py::object is_favourable, py::object total_rows_percent) -> py::object {
                       Cells cells(M, df[label_column]);
                       int64_t n = cells.count(label_match(cells, label));
                       if (n == 0) return py::none();
                       return entry(attr_value, n, label, total_rows_percent, is_favourable);
                   });
}

}  // namespace label_distribution
