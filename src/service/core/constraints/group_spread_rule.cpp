// Categorical-numeric distribution constraint: for every frequent category
// of a source column, the distribution that the target column's values of
// that category follow, and the payload records outside it.
#include "constraint_record.hpp"
#include "kit.hpp"
#include "key_match.hpp"
#include "payload_columns.hpp"
#include "value_flags.hpp"

#include <algorithm>
#include <cmath>

namespace py = pybind11;

namespace {

// How a stored key is turned into a payload value before matching; AsStored uses the key
// unchanged.
enum class Conversion { AsStored, Integer, Real, Boolean };

bool is_boolean_text(const py::object& key) {
    return PyUnicode_Check(key.ptr()) && (PyUnicode_CompareWithASCIIString(key.ptr(), "true") == 0 ||
                                          PyUnicode_CompareWithASCIIString(key.ptr(), "false") == 0);
}

// How stored keys are read against a payload source column; a categorical
// column is read by the type of its categories.
Conversion conversion_for(const kit::Module& M, const py::object& source, const std::vector<py::object>& keys) {
    py::object pd = M.g("pd");
    py::object types = pd.attr("api").attr("types");
    py::object dtype = source.attr("dtype");
    // For a categorical column the tests look at its categories, so categories of integers count
    // as Integer; the tests run in order and the first that holds wins.
    py::object of = py::isinstance(dtype, pd.attr("CategoricalDtype")) ? py::object(dtype.attr("categories")) : dtype;
    if (kit::truthy(types.attr("is_integer_dtype")(of))) return Conversion::Integer;
    if (kit::truthy(types.attr("is_float_dtype")(of)) || kit::truthy(types.attr("is_complex_dtype")(of)))
        return Conversion::Real;
    // NumPy bool, pandas' nullable boolean, or categories that are all booleans
    if (kit::truthy(types.attr("is_bool_dtype")(of))) return Conversion::Boolean;
    // an object column of booleans (booleans with missing values): looked at
    // only when a key is a boolean's JSON text
    if (kit::truthy(types.attr("is_object_dtype")(dtype)) && std::any_of(keys.begin(), keys.end(), is_boolean_text) &&
        py::str(types.attr("infer_dtype")(source, py::arg("skipna") = true)).equal(py::str("boolean")))
        return Conversion::Boolean;
    // Any other dtype compares the keys exactly as they were stored.
    return Conversion::AsStored;
}

// Calls fn(arg); a ValueError or TypeError gives a null object.
py::object try_call(const py::object& fn, const py::handle& arg) {
    // The call's new reference is stolen on success; on failure only ValueError and TypeError are
    // swallowed, so float("abc") gives null while any other error propagates.
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}

// The payload value a stored key stands for; null when the column's type
// cannot hold it, so that it matches nothing. Keys that went through JSON
// are texts ("3", "3.0", "true"); integral values are accepted for integer
// columns.
py::object candidate(const kit::Module& M, const py::object& key, Conversion conv) {
    if (conv == Conversion::AsStored) return key;
    if (conv == Conversion::Boolean) {
        if (PyUnicode_Check(key.ptr())) {
            if (PyUnicode_CompareWithASCIIString(key.ptr(), "true") == 0) return py::bool_(true);
            if (PyUnicode_CompareWithASCIIString(key.ptr(), "false") == 0) return py::bool_(false);
        }
        // In a boolean column a key other than the text "true" or "false" is kept as stored, so it
        // matches only an equal value.
        return key;
    }
    py::object to_float = kit::builtin("float");
    // A failed conversion matches nothing; "nan" does convert, and make_classes then drops it as
    // missing.
    if (conv == Conversion::Real) return try_call(to_float, key);
    py::object to_int = kit::builtin("int");
    PyObject* o = key.ptr();
    // bool is an int subclass, so True is excluded here and takes the float route below, giving 1.
    if (PyLong_Check(o) && !PyBool_Check(o)) return key;
    if (py::isinstance(key, M.g("np").attr("integer"))) return to_int(key);
    // Text is tried with int first so "3" keeps full integer precision; text like "3.0" fails int
    // and takes the float route.
    if (PyUnicode_Check(o)) {
        py::object i = try_call(to_int, key);
        if (i) return i;
    }
    py::object f = try_call(to_float, key);
    if (!f) return f;
    double d = f.cast<double>();
    // Only finite, integral floats map to an integer: "3.0" gives 3, while "3.5" or "inf" give
    // null.
    if (!std::isfinite(d) || d != std::trunc(d)) return py::object();
    return to_int(f);
}

}  // namespace

PYBIND11_MODULE(group_spread_rule, m) {
    kit::Module M(m);
    M.import_from("collections", {"OrderedDict"});
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("service.core.constraints.column", {"DataColumn"});
    M.import_from("service.core.constraints.constants", {"ColumnType", "ConstraintKind", "ConstraintName"});
    M.import_from("service.core.constraints.base_rule", {"DataConstraint"});
    M.import_from("service.core.constraints.util",
                  {"get_best_distribution", "is_distribution_outlier", "remove_outliers", "distribution_outlier_mask"});

    kit::Class c(M, "CategoricalNumericDistributionConstraint", {M.g("DataConstraint")});
    // Name and kind go to the base initialiser; the two column names stay None until
    // learn_constraints or from_json sets them.
    c.method("__init__", "self", [](const kit::Ctx& M, py::object self) {
        M.super(self).attr("__init__")(M.g("ConstraintName").attr("CAT_NUM_DISTRIBUTION_CONSTRAINT"),
                                       M.g("ConstraintKind").attr("TWO_COLUMN"));
        self.attr("source_column") = py::none();
        self.attr("target_column") = py::none();
    });

    c.method("learn_constraints", "self, source_column, target_column, training_data",
             [](const kit::Ctx& M, py::object self, py::object source, py::object target, py::object training_data) {
                 py::object src = source.attr("name");
                 self.attr("source_column") = src;
                 py::object trgt = target.attr("name");
                 self.attr("target_column") = trgt;
                 py::list columns;
                 columns.append(src);
                 columns.append(trgt);
                 self.attr("columns") = columns;
                 py::object content = self.attr("content");
                 content["source_column"] = src;
                 content["target_column"] = trgt;

                 // A category is frequent when it covers at least 2% of the training rows: with
                 // 1000 rows the threshold is 20.0, so a category counted 19 times is dropped.
                 py::float_ threshold(static_cast<double>(kit::len(training_data)) * 0.02);
                 py::object counts = source.attr("value_counts");
                 py::object rare = counts[kit::lt(counts, threshold)].attr("index");
                 // Rare categories are dropped by label, leaving the frequent ones with their
                 // counts.
                 py::object frequent = counts.attr("drop")(rare);

                 py::object np = M.g("np");
                 py::object source_values = training_data[src];
                 py::object target_values = value_flags::plain_numbers(training_data[trgt]);
                 py::list quartile_points;
                 quartile_points.append(25);
                 quartile_points.append(50);
                 quartile_points.append(75);
                 py::dict distributions;
                 for (auto item : frequent.attr("items")()) {
                     py::object category = py::reinterpret_borrow<py::tuple>(item)[0];
                     // Missing source values compare as False through na_value, so they belong to
                     // no category.
                     py::object in_category = kit::eq(source_values, category).attr("to_numpy")(
                         py::arg("dtype") = kit::builtin("bool"), py::arg("na_value") = false);
                     py::object values = target_values[in_category].attr("dropna")();
                     // A category whose target values are all missing gets no distribution.
                     if (kit::len(values) == 0) continue;
                     // Quartiles come from all of the category's target values, before outlier
                     // removal, and are handed to remove_outliers.
                     py::object quartiles = np.attr("percentile")(values, quartile_points);
                     values = M.g("remove_outliers")(values, quartiles);
                     py::object record = M.g("get_best_distribution")(values);
                     // A category for which get_best_distribution returns None is left out; the
                     // flag below is set only once some category is kept.
                     if (record.is_none()) continue;
                     distributions[category] = record;
                     self.attr("constraint_learned") = true;
                 }
                 // Written even when empty, in which case _check_violations returns no violations.
                 content["distribution"] = distributions;
             });

    c.method("_check_violations", "self, payload, result_df",
             [](const kit::Ctx& M, py::object self, py::object payload, py::object result_df) -> py::object {
                 py::object stored = self.attr("content").attr("get")("distribution", py::dict());
                 std::vector<py::object> keys, records;
                 // Keys and records are kept as parallel vectors so that a key's index k picks its
                 // distribution below.
                 for (auto key : stored) {
                     keys.push_back(py::reinterpret_borrow<py::object>(key));
                     records.push_back(stored[key]);
                 }
                 if (keys.empty()) return py::dict();
                 py::object source = payload[self.attr("source_column")];
                 Conversion conv = conversion_for(M, source, keys);
                 std::vector<py::object> candidates;
                 for (const py::object& k : keys) candidates.push_back(candidate(M, k, conv));
                 // Keys that convert to equal payload values share a class, e.g. "3" and "3.0" in
                 // an integer column both become 3; exact turns false when a candidate is not a
                 // hashable scalar.
                 key_match::Classes classes = key_match::make_classes(M, candidates);
                 key_match::Codes codes;
                 if (classes.exact) {
                     codes = key_match::classify(M, source, classes);
                 } else {
                     // some key is no plain value: one class per key, compared by pandas
                     classes = key_match::Classes();
                     for (size_t k = 0; k < candidates.size(); ++k) {
                         classes.of_key.push_back(candidates[k] ? static_cast<int32_t>(classes.reps.size()) : -1);
                         if (candidates[k]) classes.reps.push_back(candidates[k]);
                     }
                     codes = key_match::classify_generic(source, classes);
                 }

                 // rows grouped by class (counting sort), in row order within a class
                 const size_t n = static_cast<size_t>(codes.size());
                 const size_t n_classes = classes.reps.size();
                 const int32_t* cp = codes.data();
                 // Example with two classes and codes [1, -1, 0, 1]: the counts make start [0, 1,
                 // 3] and the fill pass writes rows [2, 0, 3], so class 0 owns {2} and class 1
                 // owns {0, 3}; rows coded -1 are left out.
                 std::vector<int64_t> start(n_classes + 1, 0), rows;
                 {
                     kit::NoGil nogil(n);
                     for (size_t i = 0; i < n; ++i)
                         if (cp[i] >= 0) ++start[cp[i] + 1];
                     for (size_t k = 0; k < n_classes; ++k) start[k + 1] += start[k];
                     rows.resize(static_cast<size_t>(start[n_classes]));
                     // fill holds each class's next free slot, beginning at its start offset.
                     std::vector<int64_t> fill(start.begin(), start.end() - 1);
                     for (size_t i = 0; i < n; ++i)
                         if (cp[i] >= 0) rows[fill[cp[i]]++] = static_cast<int64_t>(i);
                 }

                 // every key's outliers first, then one marking step
                 py::array_t<bool> outliers(static_cast<py::ssize_t>(n));
                 bool* out = outliers.mutable_data();
                 std::fill(out, out + n, false);
                 bool found = false;
                 value_flags::Values target;
                 py::object target_name, target_values;
                 bool target_read = false;
                 for (size_t k = 0; k < keys.size(); ++k) {
                     int32_t cl = classes.of_key[k];
                     // Keys that match nothing, or whose class has no payload row, are skipped;
                     // several keys sharing a class each test the same rows against their own
                     // record.
                     if (cl < 0 || start[cl + 1] == start[cl]) continue;
                     // The target column is read at most once, and only when some key has rows, so
                     // a payload holding no stored category never touches it.
                     if (!target_read) {
                         target_name = self.attr("target_column");
                         target_values = payload[target_name];
                         // Lengths are compared before the target is read, and the buffer read is
                         // then checked against the number of codes.
                         key_match::check_same_length(source, self.attr("source_column"), target_values, target_name);
                         target = value_flags::read(M, target_values);
                         key_match::check_size(static_cast<py::ssize_t>(target.size), static_cast<py::ssize_t>(n));
                         target_read = true;
                     }
                     // idx lists this class's payload rows in row order; the flags come back one
                     // per listed row, indexed like idx.
                     const int64_t* idx = rows.data() + start[cl];
                     size_t count = static_cast<size_t>(start[cl + 1] - start[cl]);
                     py::array_t<bool> flags = payload_columns::comparing(
                         target_name, target_values, [&] { return value_flags::flags(M, target, records[k], idx, count); });
                     const bool* f = flags.data();
                     kit::NoGil nogil(count);
                     for (size_t j = 0; j < count; ++j)
                         if (f[j]) {
                             // A row flagged by any key stays flagged; found records that at least
                             // one row was.
                             out[idx[j]] = true;
                             found = true;
                         }
                 }
                 // With no flagged row, result_df is left untouched and no violation is reported.
                 if (!found) return py::dict();
                 // Writes 1 into the column named by this constraint's id for every result row
                 // whose scoring_id belongs to a flagged payload row.
                 key_match::mark(result_df, payload["scoring_id"], outliers, self.attr("id"));
                 return self.attr("get_violation_info")("QZTDD9004E", self.attr("columns"));
             });

    // Columns come from the two name attributes, in source then target order, rather than from
    // self.columns.
    c.method("to_json", "self", [](py::object self) {
        py::list columns;
        columns.append(self.attr("source_column"));
        columns.append(self.attr("target_column"));
        return constraint_record::make(self, columns);
    });

    // The columns argument is accepted and ignored; the base from_json fills content first, and
    // the names are read from it with get, so an absent name stays None.
    c.method("from_json", "self, json_obj, columns={}",
             [](const kit::Ctx& M, py::object self, py::object json_obj, py::object) {
                 M.super(self).attr("from_json")(json_obj);
                 py::object get = self.attr("content").attr("get");
                 self.attr("source_column") = get("source_column");
                 self.attr("target_column") = get("target_column");
             });

    c.finish();
}
