// Constraint learner: learns a batch constraint set from a Spark training
// frame. One summary of the numeric columns, the row count and one
// approximate distinct count per column; then each column's type, statistics
// and buckets, and the single-column and two-column constraints.
#include "category_columns.hpp"
#include "kit.hpp"
#include "learning_params.hpp"
#include "spark_names.hpp"
#include "tail_threshold.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

namespace py = pybind11;

namespace {

const char* const MODULE_DOC =
    "Constraint learner of the batch data constraints.\n"
    "\n"
    "DataConstraintLearner(training_data, feature_columns, categorical_columns, callback)\n"
    "keeps sorted copies of the two lists and the numeric columns (features not listed\n"
    "as categorical). learn_constraints(enable_two_col_learner,\n"
    "categorical_unique_threshold, max_distinct_categories, max_ranges_modifier,\n"
    "tail_discard_threshold, user_overrides=[]) first checks, before any Spark job,\n"
    "enable_two_col_learner (a truth value: no text but the empty one),\n"
    "categorical_unique_threshold (between 0 and 1, both excluded), max_distinct_categories\n"
    "(a finite number above 0), max_ranges_modifier (a positive number, or a dictionary of\n"
    "column names to positive numbers), tail_discard_threshold (from 0 up to, not\n"
    "including, 0.25), the form of every user override entry, and that no column is listed\n"
    "twice; then runs, in this order:\n"
    "one Spark summary of the numeric columns of a numeric Spark type, the row count (a\n"
    "frame without rows raises Exception), the column statistics (ColStatsComputer: one\n"
    "approximate distinct count job over the feature columns, none when there are none;\n"
    "a column skipped by its Spark type takes part in no job: one neither numeric nor\n"
    "listed as categorical, one of a type that cannot be a category (arrays, maps,\n"
    "structs, binary...) whether listed or not; it and one without any value but nulls\n"
    "and NaN are skipped with their reasons), a Bucketizer column\n"
    "'<name>_buckets' per learnable numeric continuous column (an uncached chain of\n"
    "transforms on frames derived from the caller's), the single-column constraints\n"
    "(SingleColCtrLearner) and, when enabled, the two-column constraints\n"
    "(TwoColCtrLearner); it records the parameters in the set's user_inputs (NumPy\n"
    "numbers, also in a modifier dictionary or an override entry, as Python ones) and\n"
    "returns the new DataConstraintSet.\n"
    "\n"
    "The callback is called with status='Data Drift: ...' texts and, once per feature\n"
    "column, with 'Computing stats for column: <name>' as its one positional argument.";

const char* const STATS = "Data Drift: ({}/{}) {} columns processed";
const char* const TRY_FEWER = " Try to reduce the number of unique values in the column or ";

void info(const kit::Module& M, const py::object& text) { M.g("logger").attr("info")(text); }

bool compare(const py::handle& a, const py::handle& b, int op) { return kit::truthy(kit::compare(a, b, op)); }

// Marks a column with too many distinct values as not to be learnt: the
// reason is set on the column, extended twice, and logged after its name.
void too_many(const kit::Module& M, py::object& column, const py::object& first, const py::object& closing) {
    column.attr("skip_learning") = true;
    column.attr("skip_learning_reason") = first;
    for (const py::object& piece : {py::object(py::str(TRY_FEWER)), closing})
        column.attr("skip_learning_reason") = py::object(column.attr("skip_learning_reason")) + piece;
    info(M, py::object(column.attr("name")) + py::str(": ") + column.attr("skip_learning_reason"));
}

// `from <module> import <name>`, run at call time through the interpreter's
// own __import__.
py::object import_name(const kit::Module& M, const char* module, const char* name) {
    py::object mod = kit::builtin("__import__")(module, M.ns, py::none(), py::make_tuple(name), 0);
    PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        kit::raise(PyExc_ImportError, kit::fmt("cannot import name '{}' from '{}'", name, module));
    }
    return py::reinterpret_steal<py::object>(v);
}

// Wall-clock time in milliseconds, through the module's `time`.
double now_ms(const kit::Module& M) {
    py::object t = M.g("time").attr("time")();
    double s = PyFloat_AsDouble(t.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return s * 1000;
}

void status(const py::object& self, const py::object& text) { self.attr("callback")(py::arg("status") = text); }

// Status after every fifth entry of a pass.
void every_fifth(const py::object& self, size_t done, size_t total, const char* what) {
    if (done % 5 == 0) status(self, kit::fmt(STATS, done, total, what));
}

// A training frame without rows gives no statistics to learn from.
void require_rows(const py::object& total_rows) {
    if (compare(total_rows, py::int_(0), Py_EQ))
        kit::raise(PyExc_Exception,
                   py::str("The training data has no rows: no constraints can be learnt from it."));
}

// The columns of the set that may be learnt (neither sparse nor skipped),
// split into categorical or numeric discrete ones and all others. `sparse_first`
// picks the order of the two flag tests.
void learnable(const kit::Module& M, const py::object& set, bool sparse_first, py::list& categorical,
               py::list& others) {
    py::object types = M.g("ColumnType");
    py::object cat = types.attr("CATEGORICAL"), discrete = types.attr("NUMERIC_DISCRETE");
    const char* first = sparse_first ? "sparse" : "skip_learning";
    const char* second = sparse_first ? "skip_learning" : "sparse";
    for (py::handle column : set.attr("columns").attr("values")()) {
        if (kit::truthy(column.attr(first)) || kit::truthy(column.attr(second))) continue;
        py::object dtype = column.attr("dtype");
        if (compare(dtype, cat, Py_EQ) || compare(dtype, discrete, Py_EQ))
            categorical.append(column);
        else
            others.append(column);
    }
}

// check_user_override for the names of one column or one pair.
std::pair<py::object, py::object> overrides(const kit::Module& M, const py::list& names, const char* kind,
                                            const py::object& user_overrides) {
    py::object value = M.g("ConstraintKind").attr(kind).attr("value");
    return kit::unpack2(M.g("check_user_override")(py::arg("column_names") = names,
                                                   py::arg("constraint_kind") = value,
                                                   py::arg("user_overrides") = user_overrides));
}

// Whether a summary row holds values of the column's own type: the minimum,
// the maximum and the percentiles (mean and stddev are doubles).
bool own_typed_statistic(const py::handle& label) {
    if (!PyUnicode_Check(label.ptr())) return false;
    const std::string text = py::str(label);
    return text == "min" || text == "max" || (!text.empty() && text.back() == '%');
}

// Spark prints the minimum, maximum and percentiles of a float column as the
// float32 values they are ("84214.945" for 84214.9453125); read as doubles they
// fall short of the values Bucketizer sees, so they are read as float32 here.
void read_float32_statistics(const py::object& texts, const py::object& table, const py::object& selected) {
    py::list types = kit::builtin("list")(selected.attr("dtypes"));
    py::list labels = texts.attr("index").attr("tolist")();
    const size_t width = py::len(texts.attr("columns"));
    if (types.size() != width)
        kit::raise(PyExc_ValueError, kit::fmt("the summary has {} columns for {} selected ones", width, types.size()));
    py::object iat_text = texts.attr("iat"), iat_value = table.attr("iat");
    for (size_t j = 0; j < width; ++j) {
        auto [name, type] = kit::unpack2(types[j]);
        if (!kit::truthy(kit::eq(type, py::str("float")))) continue;
        for (size_t i = 0; i < labels.size(); ++i) {
            if (!own_typed_statistic(labels[i])) continue;
            py::object text = iat_text[py::make_tuple(i, j)];
            if (!PyUnicode_Check(text.ptr())) continue;  // no value
            Py_ssize_t n = 0;
            const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
            if (!s) throw py::error_already_set();
            float f = 0;
            auto read = std::from_chars(s, s + n, f);
            if (read.ec != std::errc() || read.ptr != s + n || !std::isfinite(f)) continue;
            iat_value[py::make_tuple(i, j)] = py::float_(static_cast<double>(f));
        }
    }
}

// Whether a column's summary has NaN for its minimum: Spark orders NaN above
// every number, so the column holds nothing but nulls and NaN.
bool nan_minimum(const py::object& summary) {
    if (summary.is_none()) return false;
    py::object minimum = summary.attr("get")("min");
    if (!PyFloat_Check(minimum.ptr())) return false;
    return std::isnan(PyFloat_AS_DOUBLE(minimum.ptr()));
}

// Spark type texts the numeric summary takes: integers, floats and decimals.
bool numeric_spark_type(const py::handle& type) {
    if (!PyUnicode_Check(type.ptr())) return false;
    const std::string t = py::str(type);
    for (const char* plain : {"tinyint", "smallint", "int", "bigint", "float", "double"})
        if (t == plain) return true;
    return t.rfind("decimal(", 0) == 0;
}

// Spark type texts a column listed as categorical learns from, besides the
// numeric ones: texts, booleans, dates and times, and day-time intervals
// (durations). Their values group, sort and come to pandas as categories.
bool category_spark_type(const std::string& t) {
    for (const char* plain : {"string", "boolean", "date", "timestamp", "timestamp_ntz"})
        if (t == plain) return true;
    if (t.rfind("char(", 0) == 0 || t.rfind("varchar(", 0) == 0) return true;
    // "interval day to second" and the like; not "interval year to month",
    // whose values reach pandas as plain numbers, nor "interval"
    return t.rfind("interval ", 0) == 0 && t.find("year") == std::string::npos &&
           t.find("month") == std::string::npos;
}

// Why a feature is skipped by its Spark type alone, or a null object: a
// column of no values (void), one that is neither numeric nor of a category
// type (arrays, maps, structs, binary and others), and one not listed as
// categorical that is not numeric.
py::object skipped_by_type(const py::handle& name, const py::handle& type, bool categorical) {
    if (numeric_spark_type(type)) return py::object();
    const std::string t = py::str(type);
    if (t == "void") return kit::fmt("Column {} has no values. Skipped learning.", name);
    if (!category_spark_type(t))
        return kit::fmt("Column {} of type {} can be learnt neither as numeric nor as categorical. Skipped learning.",
                        name, type);
    if (categorical) return py::object();
    return kit::fmt("Column {} of type {} is not numeric; list it as categorical to learn it. Skipped learning.", name,
                    type);
}

// The Spark type text of every column of a frame, by name; read from its
// schema, no Spark job.
py::dict spark_types(const py::object& frame) {
    py::dict types;
    for (py::handle item : py::iter(frame.attr("dtypes"))) {
        auto [name, type] = kit::unpack2(item);
        types[name] = type;
    }
    return types;
}

const char* const MODIFIER_RULE = "a positive number or a dictionary of column names to positive numbers";
const char* const UNIQUE_THRESHOLD_RULE = "between 0 and 1 (both excluded)";
const char* const MAX_DISTINCT_RULE = "greater than 0 (a finite number)";
const char* const FLAG_RULE = "True or False";
const char* const OVERRIDE_FLAG_RULE = "True, False or None";

// Whether to learn two-column constraints: a truth value (a boolean, a number,
// None, or the empty text). Any other text reads as true whatever it says
// ("False"), and other objects have no plain truth value: both are refused.
void check_flag(const kit::Module& M, const py::handle& value) {
    PyObject* v = value.ptr();
    py::str what("enable_two_col_learner");
    const bool empty_text = PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 0;
    if (v == Py_None || PyBool_Check(v) || empty_text || py::isinstance(value, M.g("np").attr("bool_"))) return;
    if (!learning_params::real(M, value)) learning_params::wrong_type(what, py::str(FLAG_RULE), value);
    if (!learning_params::finite(value) && !kit::truthy(kit::eq(value, value)))  // NaN
        learning_params::wrong_value(what, py::str(FLAG_RULE), value);
}

// A column name in an override entry: a text.
void check_override_name(const py::handle& name, const py::object& what) {
    if (!PyUnicode_Check(name.ptr())) learning_params::wrong_type(what, py::str("a column name (a text)"), name);
}

// A list (or tuple) in an override entry; anything else, a text included
// (whose letters would be read as names), is refused.
py::list override_items(const py::handle& value, const py::object& what, const char* rule) {
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        learning_params::wrong_type(what, py::str(rule), value);
    return kit::builtin("list")(value);
}

// One user override entry, as the override check reads it: "constraint_type"
// "single" with "features" a list of column names, or "double" with a list of
// lists of one or two names; the two flags absent, None, True or False (1 and
// 0 read as such). An entry of another form would fail in the middle of the
// run, or be ignored, or be read otherwise than it says.
void check_override(const kit::Module& M, const py::handle& entry, size_t i) {
    py::object where = kit::fmt("user_overrides[{}]", i);
    if (!PyDict_Check(entry.ptr()))
        learning_params::wrong_type(where, py::str("an override entry (a dictionary)"), entry);
    py::object get = entry.attr("get");
    py::object kind = get("constraint_type");
    py::object what = where + py::str("['constraint_type']");
    py::str kinds("'single' or 'double'");
    if (!PyUnicode_Check(kind.ptr())) learning_params::wrong_type(what, kinds, kind);
    const std::string k = py::str(kind);
    if (k != "single" && k != "double") learning_params::wrong_value(what, kinds, kind);

    py::object features_what = where + py::str("['features']");
    if (k == "single") {
        py::list names = override_items(get("features"), features_what, "a list of column names");
        for (size_t j = 0; j < names.size(); ++j) check_override_name(names[j], kit::fmt("{}[{}]", features_what, j));
    } else {
        const char* rule = "a list of one or two column names";
        py::list lists = override_items(get("features"), features_what, "a list of lists of one or two column names");
        for (size_t j = 0; j < lists.size(); ++j) {
            py::object list_what = kit::fmt("{}[{}]", features_what, j);
            py::list names = override_items(lists[j], list_what, rule);
            if (names.size() < 1 || names.size() > 2) learning_params::wrong_value(list_what, py::str(rule), lists[j]);
            for (size_t n = 0; n < names.size(); ++n) check_override_name(names[n], kit::fmt("{}[{}]", list_what, n));
        }
    }

    for (const char* flag : {"learn_distribution_constraint", "learn_range_constraint"}) {
        py::object value = get(flag);
        py::object flag_what = kit::fmt("{}['{}']", where, flag);
        PyObject* v = value.ptr();
        if (v == Py_None || PyBool_Check(v) || py::isinstance(value, M.g("np").attr("bool_"))) continue;
        py::str rule(OVERRIDE_FLAG_RULE);
        if (!learning_params::real(M, value)) learning_params::wrong_type(flag_what, rule, value);
        if (!kit::truthy(kit::eq(value, py::int_(0))) && !kit::truthy(kit::eq(value, py::int_(1))))
            learning_params::wrong_value(flag_what, rule, value);
    }
}

// A name listed twice in a sorted list of column names: refused.
void check_listed_once(const py::object& sorted_names, const char* parameter) {
    py::list names = kit::builtin("list")(sorted_names);
    for (size_t i = 1; i < names.size(); ++i)
        if (kit::truthy(kit::eq(names[i - 1], names[i])))
            kit::raise(PyExc_ValueError, kit::fmt("Column {!r} is listed more than once in {}; list each column once.",
                                                  names[i], parameter));
}

// The learning parameters, checked before any Spark job: each would
// otherwise fail in the middle of the run, or be taken silently. NumPy
// numbers come back as Python ones (the set records them for its document).
struct Checked {
    py::float_ unique_threshold, tail_threshold;
    py::object flag, max_distinct, modifier, overrides;
};

// The override entries with their NumPy values made Python ones: a new list
// when any entry changes (the caller's entries are left as they are), else
// the given one.
py::object python_overrides(const kit::Module& M, const py::object& overrides) {
    if (overrides.is_none()) return overrides;
    py::list entries = kit::builtin("list")(overrides);
    bool changed = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        py::object entry = learning_params::python_values(M, entries[i]);
        changed = changed || !entry.is(entries[i]);
        entries[i] = entry;
    }
    return changed ? py::object(entries) : overrides;
}

Checked check_learning_params(const kit::Module& M, const py::object& self, const py::object& enable_two_col_learner,
                              const py::object& categorical_unique_threshold,
                              const py::object& max_distinct_categories, const py::object& max_ranges_modifier,
                              const py::object& tail_discard_threshold, const py::object& user_overrides) {
    check_flag(M, enable_two_col_learner);

    py::str unique_what("categorical_unique_threshold"), unique_rule(UNIQUE_THRESHOLD_RULE);
    py::float_ unique = learning_params::as_float(categorical_unique_threshold, unique_what, unique_rule);
    const double u = PyFloat_AS_DOUBLE(unique.ptr());
    if (!(u > 0 && u < 1)) learning_params::wrong_value(unique_what, unique_rule, categorical_unique_threshold);

    learning_params::check_positive(M, max_distinct_categories, py::str("max_distinct_categories"),
                                    py::str(MAX_DISTINCT_RULE));

    if (!PyDict_Check(max_ranges_modifier.ptr())) {
        learning_params::check_positive(M, max_ranges_modifier, py::str("max_ranges_modifier"), py::str(MODIFIER_RULE));
    } else {
        py::list items = py::reinterpret_borrow<py::dict>(max_ranges_modifier).attr("items")();
        for (py::handle item : items) {
            auto [name, value] = kit::unpack2(item);
            learning_params::check_positive(M, value, kit::fmt("max_ranges_modifier[{!r}]", name),
                                            py::str("a positive number"));
        }
    }

    py::float_ tail = tail_threshold::checked(tail_discard_threshold);

    // as the override check takes them: a list, or None for none
    if (!user_overrides.is_none()) {
        if (!PyList_CheckExact(user_overrides.ptr()))
            learning_params::wrong_type(py::str("user_overrides"), py::str("a list of override entries"),
                                        user_overrides);
        py::list entries = kit::builtin("list")(user_overrides);
        for (size_t i = 0; i < entries.size(); ++i) check_override(M, entries[i], i);
    }

    check_listed_once(self.attr("feature_columns"), "feature_columns");
    check_listed_once(self.attr("categorical_columns"), "categorical_columns");
    py::object modifier = learning_params::python_values(M, max_ranges_modifier);
    return {unique,
            tail,
            learning_params::python_scalar(M, enable_two_col_learner),
            learning_params::python_scalar(M, max_distinct_categories),
            modifier,
            python_overrides(M, user_overrides)};
}

// The names of a list, each text as its plain text (a NumPy string is a
// text of another type); other values as they are. None stays None.
py::object plain_names(const py::object& names) {
    if (names.is_none()) return names;
    py::list out;
    for (py::handle name : names) {
        if (PyUnicode_Check(name.ptr()) && !PyUnicode_CheckExact(name.ptr()))
            out.append(kit::steal(PyUnicode_FromObject(name.ptr())));
        else
            out.append(name);
    }
    return out;
}

// Adds the bucket column of `key` to `frame`. Bucketizer reads its input
// column by a name that Spark parses, so a name that would read as anything
// else (a dot, a back-quote, a star) is bucketized under a plain temporary
// name and then given back. A column of the frame that already bears the
// bucket column's name is dropped first, unless it is a feature: the
// constraints read both by that one name, so that is refused.
py::object bucketized(const py::object& bucketizer_cls, const py::object& frame, const py::object& splits,
                      const py::object& key, const py::object& features) {
    py::object output = kit::fmt("{}_buckets", key);
    const bool plain = spark_names::plain(key);
    py::object input = key, source = frame;
    if (kit::contains(frame.attr("columns"), output)) {
        if (kit::contains(features, output))
            kit::raise(PyExc_ValueError,
                       kit::fmt("Feature column {} bears the name of the bucket column of column {}; rename it to "
                                "learn both.",
                                output, key));
        source = frame.attr("drop")(output);  // a name, not an expression: taken as it is
    }
    if (!plain) {
        py::object columns = source.attr("columns");
        std::string temporary = "bucket_input";
        while (kit::contains(columns, py::str(temporary))) temporary += "_";
        input = py::str(temporary);
        source = source.attr("withColumnRenamed")(key, input);
    }
    py::object bucketizer = bucketizer_cls(py::arg("splits") = splits, py::arg("inputCol") = input,
                                           py::arg("outputCol") = output, py::arg("handleInvalid") = "keep");
    py::object result = bucketizer.attr("transform")(source);
    return plain ? result : result.attr("withColumnRenamed")(input, key);
}

}  // namespace

PYBIND11_MODULE(learner, m) {
    m.doc() = MODULE_DOC;
    kit::Module M(m);
    M.import("logging");
    M.import("time");
    M.import_from("itertools", {"product"});
    M.import_from("typing", {"Union"});
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.pair_mix_rule", {"CatCatDistributionConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.label_mix_rule", {"CategoricalDistributionConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.group_span_rule", {"CategoricalNumericRangeConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.column", {"DataColumn"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.entity", {"DataConstraintSet"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.value_span_rule", {"NumericRangeConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ColumnType", "ConstraintKind"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constraint_utils",
                  {"check_user_override", "get_max_bins_for_column", "get_tail_thresholds"});
    M.logger();

    // ------------------------------------------------------------ learner

    kit::Class base(M, "DataConstraintLearner");

    base.method("__init__", "self, training_data, feature_columns: list, categorical_columns: list, callback",
                [](const kit::Ctx& M, py::object self, py::object training_data, py::object feature_columns,
                   py::object categorical_columns, py::object callback) {
                    py::object sorted = kit::builtin("sorted");
                    self.attr("training_data") = training_data;
                    py::object features = sorted(plain_names(feature_columns));
                    self.attr("feature_columns") = features;
                    py::object categorical = sorted(plain_names(categorical_columns));
                    self.attr("categorical_columns") = categorical;
                    self.attr("callback") = callback;
                    py::list numerical;
                    for (py::handle name : features)
                        if (!kit::contains(self.attr("categorical_columns"), name)) numerical.append(name);
                    py::object ordered = sorted(numerical);
                    self.attr("numerical_columns") = ordered;
                    info(M, kit::fmt("******** Numerical Columns [{}]: {} ********", kit::len(ordered), ordered));
                });

    base.method(
        "__compute_summary_df", "self, tail_discard_threshold: float = 0.01",
        [](const kit::Ctx& M, py::object self, py::object threshold) -> py::object {
            py::object numerical = self.attr("numerical_columns");
            if (kit::len(numerical) == 0) return M.g("pd").attr("DataFrame")();
            // Only the columns of a numeric Spark type: the column statistics skip the others.
            py::object frame = self.attr("training_data");
            py::dict types = spark_types(frame);
            py::list numeric;
            for (py::handle name : py::iter(numerical)) {
                PyObject* type = PyDict_GetItemWithError(types.ptr(), name.ptr());
                if (!type && PyErr_Occurred()) throw py::error_already_set();
                if (!type || numeric_spark_type(type)) numeric.append(name);  // one the frame lacks: Spark says so
            }
            if (numeric.size() == 0) return M.g("pd").attr("DataFrame")();
            py::object tabulate = import_name(M, "tabulate", "tabulate");

            py::list stats;
            for (const char* s : {"count", "mean", "stddev", "min", "25%", "50%", "75%", "max"}) stats.append(s);
            for (py::handle s : M.g("get_tail_thresholds")(threshold)) {
                // a repeated statistic would fail inside Spark
                if (kit::contains(stats, s)) tail_threshold::refuse(threshold);
                stats.append(s);
            }
            // Spark's summary reads its columns' names unquoted: a name that is not
            // plain is summarised under a plain temporary name.
            // A column named "summary" would meet the summary's own label column;
            // when any is renamed, all are, so that no name meets a temporary one.
            bool renamed = false;
            for (py::handle name : numeric)
                renamed = renamed || !spark_names::plain(name) || kit::truthy(kit::eq(name, py::str("summary")));
            py::list selection;
            for (size_t i = 0; i < numeric.size(); ++i) {
                py::object name = numeric[i];
                selection.append(renamed ? frame[spark_names::quoted(name)].attr("alias")(kit::fmt("summary_column_{}", i))
                                         : name);
            }
            py::object selected = frame.attr("select")(selection);
            py::object texts = selected.attr("summary")(stats).attr("toPandas")().attr("set_index")("summary");
            if (renamed) texts.attr("columns") = numeric;
            py::object table = texts.attr("astype")(kit::builtin("float"));
            read_float32_statistics(texts, table, selected);
            py::object loc = table.attr("loc");
            auto row = [&](const char* label) -> py::object { return loc[py::str(label)]; };
            auto log_table = [&]() {
                py::object text = tabulate(table, py::arg("headers") = table.attr("columns"));
                info(M, py::str("\n") + text);
            };
            loc[py::str("width")] = row("max") - row("min");
            loc[py::str("iqr")] = row("75%") - row("25%");
            py::object root = M.g("np").attr("power")(row("count"), 0.3333333333333333);
            loc[py::str("bin_width")] = row("iqr") * py::int_(2) / root / py::int_(3);
            log_table();
            loc[py::str("bins")] = row("width") / row("bin_width");
            loc[py::str("expected")] = M.g("np").attr("round")(row("count") / (py::int_(10) * row("bins")));
            log_table();
            return table;
        });

    base.method(
        "learn_constraints",
        "self, enable_two_col_learner, categorical_unique_threshold, max_distinct_categories, "
        "max_ranges_modifier, tail_discard_threshold, user_overrides=[]",
        [](const kit::Ctx& M, py::object self, py::object enable_two_col_learner,
           py::object categorical_unique_threshold, py::object max_distinct_categories,
           py::object max_ranges_modifier, py::object threshold, py::object overrides_list) -> py::object {
            Checked checked = check_learning_params(M, self, enable_two_col_learner, categorical_unique_threshold,
                                                    max_distinct_categories, max_ranges_modifier, threshold,
                                                    overrides_list);
            categorical_unique_threshold = checked.unique_threshold;
            threshold = checked.tail_threshold;
            enable_two_col_learner = checked.flag;
            max_distinct_categories = checked.max_distinct;
            max_ranges_modifier = checked.modifier;
            overrides_list = checked.overrides;

            self.attr("summary_df") = self.attr("_DataConstraintLearner__compute_summary_df")(threshold);
            status(self, py::str("Data Drift: Summary Stats Calculated"));

            self.attr("constraint_set") = M.g("DataConstraintSet")();
            py::object set = self.attr("constraint_set");
            set.attr("summary_stats") = self.attr("summary_df");

            info(M, py::str("[SPARK-OP] Counting rows in training data."));
            py::object total_rows = self.attr("training_data").attr("count")();
            info(M, kit::fmt("[SPARK-OP] {} rows in training data.", total_rows));
            require_rows(total_rows);

            M.g("ColStatsComputer")(set, self.attr("training_data"), self.attr("summary_df"),
                                    self.attr("feature_columns"), self.attr("categorical_columns"),
                                    self.attr("callback"))
                .attr("compute_stats")(total_rows, categorical_unique_threshold, max_distinct_categories,
                                       max_ranges_modifier, threshold);

            info(M, py::str("Adding bucketed columns to training data"));
            py::object types = M.g("ColumnType");
            py::object bucketizer_cls;  // looked up at the first column that needs it
            for (py::handle item : set.attr("columns").attr("items")()) {
                auto [key, column] = kit::unpack2(item);
                py::object dtype = column.attr("dtype");
                if (compare(dtype, types.attr("CATEGORICAL"), Py_EQ) ||
                    compare(dtype, types.attr("NUMERIC_DISCRETE"), Py_EQ))
                    continue;
                if (kit::truthy(column.attr("sparse")) || kit::truthy(column.attr("skip_learning"))) continue;
                if (!bucketizer_cls) bucketizer_cls = import_name(M, "pyspark.ml.feature", "Bucketizer");
                self.attr("training_data") =
                    bucketized(bucketizer_cls, self.attr("training_data"), column.attr("splits"), key,
                               self.attr("feature_columns"));
                info(M, kit::fmt(" - Added column {} buckets transformation.", column.attr("name")));
            }

            M.g("SingleColCtrLearner")(set, self.attr("training_data"), self.attr("feature_columns"),
                                       self.attr("categorical_columns"), self.attr("callback"))
                .attr("learn_constraints")(py::arg("user_overrides") = overrides_list);

            if (kit::truthy(enable_two_col_learner)) {
                M.g("TwoColCtrLearner")(set, self.attr("training_data"), self.attr("feature_columns"),
                                        self.attr("categorical_columns"), self.attr("callback"))
                    .attr("learn_constraints")(py::arg("total_rows") = total_rows,
                                               py::arg("max_distinct_categories") = max_distinct_categories,
                                               py::arg("user_overrides") = overrides_list);
            }

            py::dict inputs;
            inputs["enable_two_col_learner"] = enable_two_col_learner;
            inputs["categorical_unique_threshold"] = categorical_unique_threshold;
            inputs["max_distinct_categories"] = max_distinct_categories;
            inputs["max_ranges_modifier"] = max_ranges_modifier;
            inputs["tail_discard_threshold"] = threshold;
            inputs["user_overrides"] = overrides_list;
            set.attr("user_inputs") = inputs;
            return self.attr("constraint_set");
        });

    base.finish();
    py::object learner_cls = M.g("DataConstraintLearner");

    // ------------------------------------------------------------ column statistics

    kit::Class stats(M, "ColStatsComputer", {learner_cls},
                     "\n    Class to compute column information from training data\n    ");

    stats.method("__init__",
                 "self, ctrset, training_data, summary_df, feature_columns: list, categorical_columns: list, callback",
                 [](py::object self, py::object ctrset, py::object training_data, py::object summary_df,
                    py::object feature_columns, py::object categorical_columns, py::object callback) {
                     self.attr("constraint_set") = ctrset;
                     self.attr("training_data") = training_data;
                     self.attr("summary_df") = summary_df;
                     self.attr("feature_columns") = feature_columns;
                     self.attr("categorical_columns") = categorical_columns;
                     self.attr("callback") = callback;
                 });

    stats.method(
        "compute_stats",
        "self, total_rows, categorical_unique_threshold: float, max_distinct_categories, max_ranges_modifier, "
        "tail_discard_threshold: float",
        [](const kit::Ctx& M, py::object self, py::object total_rows, py::object unique_threshold,
           py::object max_distinct, py::object max_ranges_modifier, py::object tail_discard_threshold) {
            py::object features = self.attr("feature_columns");
            require_rows(total_rows);

            // Features skipped by their Spark type (read from the frame's
            // schema), with their reasons; they are left out of every job.
            // A feature not listed as categorical that the summary has is numeric.
            py::dict by_type;  // name -> reason
            {
                py::object summary_columns;
                py::dict types;
                bool typed = false;
                for (py::handle name : py::iter(features)) {
                    const bool categorical = kit::contains(self.attr("categorical_columns"), name);
                    if (!categorical) {
                        if (!summary_columns) summary_columns = self.attr("summary_df").attr("columns");
                        if (kit::contains(summary_columns, name)) continue;
                    }
                    if (!typed) {
                        types = spark_types(self.attr("training_data"));
                        typed = true;
                    }
                    PyObject* type = PyDict_GetItemWithError(types.ptr(), name.ptr());
                    if (!type && PyErr_Occurred()) throw py::error_already_set();
                    if (!type) continue;  // one the frame lacks: Spark says so
                    py::object reason = skipped_by_type(name, type, categorical);
                    if (reason) by_type[name] = reason;
                }
            }
            py::list counted;
            for (py::handle name : py::iter(features))
                if (!by_type.contains(name)) counted.append(name);

            // One aggregation over the counted feature columns; none without such columns.
            py::dict approx_count;
            if (counted.size() > 0) {
                info(M, py::str("[SPARK-OP] Calculating approx distinct count in feature columns."));
                py::object distinct = import_name(M, "pyspark.sql.functions", "approx_count_distinct");
                py::list aggregates;
                // date and time columns by the texts of their values, as their categories
                py::object frame = self.attr("training_data");
                py::dict types = spark_types(frame);
                bool texts = false;
                for (py::handle name : counted) {
                    PyObject* type = PyDict_GetItemWithError(types.ptr(), name.ptr());
                    if (!type && PyErr_Occurred()) throw py::error_already_set();
                    const std::string t = type && PyUnicode_Check(type) ? std::string(py::str(type)) : std::string();
                    aggregates.append(distinct(category_columns::counted(M, frame, name, t, texts)).attr("alias")(name));
                }
                py::object counts = self.attr("training_data").attr("select")(aggregates).attr("toPandas")().attr(
                    "transpose")();
                py::object mapping = counted.size() == 1 ? counts.attr("to_dict")()[py::int_(0)]
                                                         : counts.attr("squeeze")().attr("to_dict")();
                py::object as_int = kit::builtin("int");
                for (py::handle item : mapping.attr("items")()) {
                    auto [name, count] = kit::unpack2(item);
                    approx_count[name] = as_int(count);
                }
                info(M, kit::fmt("[SPARK-OP] Calculated approx distinct count in feature columns. {}", approx_count));
            }

            py::object types = M.g("ColumnType");
            py::object cat = types.attr("CATEGORICAL"), discrete = types.attr("NUMERIC_DISCRETE");
            py::object limit;  // the discrete limit, 5 * round(log2(total_rows)), computed once
            for (py::handle item : features) {
                py::object name = py::reinterpret_borrow<py::object>(item);
                if (by_type.contains(name)) {
                    const bool categorical = kit::contains(self.attr("categorical_columns"), name);
                    py::object column = M.g("DataColumn")(name, categorical ? cat : types.attr("NUMERIC_CONTINUOUS"));
                    column.attr("skip_learning") = true;
                    column.attr("skip_learning_reason") = by_type[name];
                    info(M, column.attr("skip_learning_reason"));
                    self.attr("callback")(kit::fmt("Computing stats for column: {}", column.attr("name")));
                    column.attr("compute_stats")(self.attr("training_data"), total_rows, py::none(),
                                                 tail_discard_threshold);  // records the row count only
                    self.attr("constraint_set").attr("add_cl")(column);
                    continue;
                }
                py::object column_type, column_summary = py::none();
                if (kit::contains(self.attr("categorical_columns"), name)) {
                    column_type = cat;
                } else {
                    if (!limit) limit = py::int_(5) * kit::builtin("round")(M.g("np").attr("log2")(total_rows));
                    bool is_discrete = compare(py::object(approx_count[name]), limit, Py_LE);
                    column_type = is_discrete ? discrete : types.attr("NUMERIC_CONTINUOUS");
                    column_summary = self.attr("summary_df")[name];
                }
                py::object column = M.g("DataColumn")(name, column_type);
                column.attr("summary") = column_summary;
                column.attr("approx_count_distinct") = approx_count[column.attr("name")];

                // No value but nulls or NaN (a summary minimum of NaN): nothing to
                // learn, of any constraint.
                const bool empty = compare(column.attr("approx_count_distinct"), py::int_(0), Py_EQ) ||
                                   nan_minimum(column_summary);
                if (empty) {
                    column.attr("skip_learning") = true;
                    column.attr("skip_learning_reason") =
                        kit::fmt("Column {} has no values. Skipped learning.", column.attr("name"));
                    info(M, column.attr("skip_learning_reason"));
                }

                if (compare(column_type, cat, Py_EQ) || compare(column_type, discrete, Py_EQ)) {
                    self.attr("_ColStatsComputer__validate_params")(unique_threshold, max_distinct);
                    py::object distinct = column.attr("approx_count_distinct");
                    if (!empty && compare(distinct / total_rows, unique_threshold, Py_GT))
                        too_many(M, column,
                                 kit::fmt("The number of unique values[{}] is too high for total count [{}].", distinct,
                                          total_rows),
                                 kit::fmt("increase the categorical_unique_threshold [{}].", unique_threshold));
                    else if (!empty && compare(distinct, max_distinct, Py_GT))
                        too_many(M, column, kit::fmt("The number of unique values[{}] is too high.", distinct),
                                 kit::fmt("increase the max_distinct_categories [{}].", max_distinct));
                }

                self.attr("callback")(kit::fmt("Computing stats for column: {}", column.attr("name")));
                py::object max_bins = M.g("get_max_bins_for_column")(name, approx_count, max_ranges_modifier);
                column.attr("compute_stats")(self.attr("training_data"), total_rows, max_bins,
                                             tail_discard_threshold);
                self.attr("constraint_set").attr("add_cl")(column);
            }
            status(self, py::str("Data Drift: Column Stats calculated."));
        });

    stats.method("__validate_params", "self, categorical_unique_threshold, max_distinct_categories",
                 [](py::object, py::object threshold, py::object max_distinct) {
                     if (compare(threshold, py::int_(0), Py_LE) || compare(threshold, py::int_(1), Py_GE))
                         kit::raise(PyExc_ValueError, py::str("categorical_unique_threshold must be between 0 and 1"));
                     if (compare(max_distinct, py::int_(0), Py_LE))
                         kit::raise(PyExc_ValueError, py::str("max_distinct_categories must be greater than 0"));
                 });

    stats.finish();

    // ------------------------------------------------------------ single-column constraints

    const char* const five = "self, ctrset, training_data, feature_columns: list, categorical_columns: list, callback";
    auto store_five = [](py::object self, py::object ctrset, py::object training_data, py::object feature_columns,
                         py::object categorical_columns, py::object callback) {
        self.attr("constraint_set") = ctrset;
        self.attr("training_data") = training_data;
        self.attr("feature_columns") = feature_columns;
        self.attr("categorical_columns") = categorical_columns;
        self.attr("callback") = callback;
    };

    kit::Class single(M, "SingleColCtrLearner", {learner_cls},
                      "\n    Class to learn single column constraints from training data\n    ");
    single.method("__init__", five, store_five);

    single.method("_learn_constraints_helper", "self, column, constraint, is_learn_constraint",
                  [](py::object self, py::object column, py::object constraint, py::object flag) {
                      if (kit::truthy(flag)) {
                          constraint.attr("learn_constraints")(column, self.attr("training_data"));
                          self.attr("constraint_set").attr("add_ctr")(constraint);
                      }
                      return constraint;
                  });

    single.method(
        "learn_constraints", "self, user_overrides=[]",
        [](const kit::Ctx& M, py::object self, py::object user_overrides) {
            py::list cat_columns, num_range_columns;
            learnable(M, self.attr("constraint_set"), true, cat_columns, num_range_columns);

            struct Pass {
                const py::list& columns;
                bool distribution;
                const char* constraint;  // the class, also named in the status texts
            };
            const Pass passes[] = {
                {cat_columns, true, "CategoricalDistributionConstraint"},
                {num_range_columns, false, "NumericRangeConstraint"},
            };
            for (const Pass& pass : passes) {
                size_t total = pass.columns.size();
                info(M, py::str("(#/total) : Column,Constraint,Time(ms)"));
                for (size_t idx = 0; idx < total; ++idx) {
                    py::object column = pass.columns[idx];
                    double start = now_ms(M);
                    py::list names;
                    names.append(column.attr("name"));
                    auto flags = overrides(M, names, "SINGLE_COLUMN", user_overrides);
                    py::object constraint = self.attr("_learn_constraints_helper")(
                        py::arg("column") = column, py::arg("constraint") = M.g(pass.constraint)(),
                        py::arg("is_learn_constraint") = pass.distribution ? flags.first : flags.second);
                    double elapsed = now_ms(M) - start;
                    info(M, kit::fmt("({}/{}) : {},{},{}", idx + 1, total, column.attr("name"),
                                     constraint.attr("name").attr("value"), py::float_(elapsed)));
                    every_fifth(self, idx + 1, total, pass.constraint);
                }
                status(self, kit::fmt(STATS, total, total, pass.constraint));
            }
        },
        "Learns/mines single column constraints from a dataset");

    single.finish();

    // ------------------------------------------------------------ two-column constraints

    kit::Class two(M, "TwoColCtrLearner", {learner_cls},
                   "\n    Class to learn two column constraints from training data\n    ");
    two.method("__init__", five, store_five);

    two.method("_learn_constraints_helper",
               "self, src_col, tgt_col, constraint, total_rows=None, is_learn_constraint=False",
               [](py::object self, py::object src_col, py::object tgt_col, py::object constraint,
                  py::object total_rows, py::object is_learn_constraint) {
                   if (!kit::truthy(is_learn_constraint)) return constraint;
                   py::object set = self.attr("constraint_set");
                   py::object source = set.attr("columns")[src_col];
                   py::object target = set.attr("columns")[tgt_col];
                   constraint.attr("learn_constraints")(
                       py::arg("source_column") = source, py::arg("target_column") = target,
                       py::arg("training_data") = self.attr("training_data"), py::arg("total_rows") = total_rows);
                   set.attr("add_ctr")(constraint);
                   return constraint;
               });

    two.method(
        "learn_constraints", "self, total_rows, max_distinct_categories, user_overrides=[]",
        [](const kit::Ctx& M, py::object self, py::object total_rows_arg, py::object max_distinct_categories,
           py::object user_overrides) {
            py::object set = self.attr("constraint_set");
            py::object sorted = kit::builtin("sorted");

            py::list cat_cols, num_cols;
            learnable(M, set, false, cat_cols, num_cols);
            py::list cat_names, num_names;
            // Items are held by the iterator while their attributes run code.
            for (py::handle c : py::iter(cat_cols)) cat_names.append(c.attr("name"));
            for (py::handle c : py::iter(num_cols)) num_names.append(c.attr("name"));
            py::list categorical = sorted(cat_names), numerical = sorted(num_names);

            // Learns the constraints of `pairs` with the class `kind` (also named in the
            // status texts): `range` picks the override flag (the range one, else the
            // distribution one), `pass_rows` hands on total_rows.
            auto learn = [&](const py::list& pairs, const char* kind, bool range, bool pass_rows) {
                size_t total = pairs.size();
                info(M, py::str("(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"));
                for (size_t idx = 0; idx < total; ++idx) {
                    auto [source, target] = kit::unpack2(pairs[idx]);
                    double start = now_ms(M);
                    py::list names;
                    names.append(source);
                    names.append(target);
                    auto flags = overrides(M, names, "TWO_COLUMN", user_overrides);
                    py::object flag = range ? flags.second : flags.first;
                    py::object fresh = M.g(kind)();
                    py::object helper = self.attr("_learn_constraints_helper");
                    py::object constraint =
                        pass_rows ? helper(py::arg("src_col") = source, py::arg("tgt_col") = target,
                                           py::arg("constraint") = fresh, py::arg("total_rows") = total_rows_arg,
                                           py::arg("is_learn_constraint") = flag)
                                  : helper(py::arg("src_col") = source, py::arg("tgt_col") = target,
                                           py::arg("constraint") = fresh, py::arg("is_learn_constraint") = flag);
                    double elapsed = now_ms(M) - start;
                    info(M, kit::fmt("({}/{}) : {},{},{},{}", idx + 1, total, source, target,
                                     constraint.attr("name").attr("value"), py::float_(elapsed)));
                    every_fifth(self, idx + 1, total, kind);
                }
                status(self, kit::fmt(STATS, total, total, kind));
            };

            py::list catnum = kit::builtin("list")(M.g("product")(categorical, numerical));
            info(M, kit::fmt("******** CatNum Range Columns [{}]: {} ********", catnum.size(), catnum));
            learn(catnum, "CategoricalNumericRangeConstraint", true, false);

            // Each unordered pair of two different names once, first name first in order.
            py::list candidates;
            py::set seen;
            for (py::handle pair : M.g("product")(categorical, categorical)) {
                auto [first, second] = kit::unpack2(pair);
                if (compare(first, second, Py_EQ)) continue;
                int found = PySet_Contains(seen.ptr(), py::make_tuple(second, first).ptr());
                if (found < 0) throw py::error_already_set();
                if (found) continue;
                py::tuple kept = py::make_tuple(first, second);
                seen.add(kept);
                candidates.append(kept);
            }
            info(M, kit::fmt("******** CatCat Distribution Columns [{}]: {} ********", candidates.size(), candidates));

            py::list catcat;
            py::object columns = set.attr("columns");
            for (py::handle pair : py::iter(candidates)) {
                auto [first, second] = kit::unpack2(pair);
                py::object product = columns[first].attr("approx_count_distinct") *
                                     columns[second].attr("approx_count_distinct");
                if (compare(product, max_distinct_categories, Py_GT)) {
                    info(M, kit::fmt("Skipping combination '{}' from constraint learning process as it has {} "
                                     "unique values.",
                                     pair, product));
                    continue;
                }
                catcat.append(pair);
            }
            info(M, kit::fmt("******** CatCat Distribution Columns [{}]: {} ********", catcat.size(), catcat));
            learn(catcat, "CatCatDistributionConstraint", false, true);
        },
        "Method that learns/mines two column constraints from training data");

    two.finish();
}
