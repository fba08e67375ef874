// Attributes correlated with a protected attribute: a model of the protected
// attribute on all other attributes, whose coefficient sizes are the
// correlation strengths.
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "break_ranges.hpp"
#include "kit.hpp"

namespace py = pybind11;
using break_ranges::as_count;
using break_ranges::as_double;
using break_ranges::holds;
using break_ranges::steal;

namespace {

// The frame's column labels less the first protected attribute and the first
// target among them.
py::list model_attributes(const py::object& frame, const py::object& protected_attribute, const py::object& target) {
    // remove drops only the first occurrence of a label. The remaining names keep the frame's
    // column order, which is the order of the model's coefficients when it is fitted on
    // dataset[names].
    py::list names(frame.attr("columns"));
    if (kit::contains(names, protected_attribute)) names.attr("remove")(protected_attribute);
    if (kit::contains(names, target)) names.attr("remove")(target);
    return names;
}

// Absolute values of a coefficient vector, as plain floats.
py::list absolute(const py::handle& coefficients) {
    // Reads the coefficients as doubles, one output float per coefficient, in the same order.
    auto a = kit::as_f64(coefficients);
    py::list out;
    const double* p = a.data();
    for (py::ssize_t i = 0; i < a.size(); ++i) out.append(py::float_(std::fabs(p[i])));
    return out;
}

// The rows whose value of `column` is not missing, selected by position.
py::object known_rows(const kit::Module& M, const py::object& frame, const py::object& column) {
    // A duplicated label selects several columns as a 2-D frame. A row then counts as missing if
    // any of those columns is missing.
    py::object missing = frame[column].attr("isna")();
    if (as_count(missing.attr("ndim")) == 2) missing = missing.attr("any")(py::arg("axis") = 1);
    py::object flags = missing.attr("to_numpy")(py::arg("dtype") = "bool");
    // Without missing values the frame itself is returned, not a selection of it.
    if (!kit::truthy(flags.attr("any")())) return frame;
    // Rows are selected by position through iloc with the negated mask, so the index labels need
    // not be unique.
    return frame.attr("iloc")[M.g("np").attr("logical_not")(flags)];
}

// A protected attribute without values, or a categorical one with a single
// value, leaves the correlation model nothing to tell apart: refused naming
// the attribute (and the value) rather than with the fitting library's words.
void check_groups(const py::object& cls, const py::object& dataset, const py::object& protected_attribute,
                  const py::object& obj_df_headers) {
    py::object column = dataset[protected_attribute];
    // Only a single column is checked; a duplicated label is left to the model.
    if (as_count(column.attr("ndim")) != 1) return;
    // pandas hashes texts with the GIL released: it gets a private copy of an object column
    py::object values = kit::own_objects(column).attr("unique")();
    Py_ssize_t n = kit::len(values);
    // The caller drops rows without a value before this check, so zero distinct values means no
    // row had a value at all.
    if (n == 0)
        kit::raise(PyExc_ValueError,
                   kit::fmt("Protected attribute {!r} has no values.", protected_attribute));
    // A single value is refused only for a categorical (object) attribute. A continuous attribute
    // with one value goes on to the model.
    if (n == 1 && holds(cls.attr("category_finder")(protected_attribute, obj_df_headers), py::str("categorical"),
                        Py_EQ))
        kit::raise(PyExc_ValueError,
                   kit::fmt("Protected attribute {!r} holds only the value {!r} (rows without a value left out); "
                            "at least two values are needed to find its correlated attributes.",
                            protected_attribute, values[py::int_(0)]));
}

// The model takes the protected attribute only as an int64, float64 or object
// column (the others are not among the prepared columns): refused naming the
// caller's dtype and how to pass it, rather than with a bare missing-key error.
void check_protected_dtype(const kit::Module& M, const py::object& dataset, const py::object& given,
                           const py::object& protected_attribute) {
    py::object column = dataset[protected_attribute];
    if (as_count(column.attr("ndim")) != 1) return;
    py::object dtype = column.attr("dtype");
    py::object np_dtype = M.g("np").attr("dtype");
    if (!py::isinstance(dtype, np_dtype)) return;  // left to the model, as before
    // int64, float64 and object columns pass; any other NumPy dtype is refused. Example: int32 has
    // kind "i" and gets the float64 advice, while bool has kind "b" and gets the object advice.
    for (const char* taken : {"int64", "float64", "O"})
        if (break_ranges::equal(dtype, np_dtype(taken))) return;
    std::string kind = py::str(dtype.attr("kind"));
    bool number = kind == "i" || kind == "u" || kind == "f";
    // Doubled braces are literal in the format, so for attribute "age" the example reads {'age':
    // 'float64'}.
    py::str advice =
        number ? kit::fmt("Pass it as an int64 or float64 column, for example frame.astype({}), to map its values as "
                          "ranges, or as an object column to map them as categories.",
                          kit::fmt("{{{!r}: 'float64'}}", protected_attribute))
               : kit::fmt("Pass it as an object column, for example frame.astype({}), to map its values as "
                          "categories.",
                          kit::fmt("{{{!r}: object}}", protected_attribute));
    // The message names the dtype of the caller's column, which may be an extension dtype, while
    // the check itself ran on the plain frame's dtype.
    kit::raise(PyExc_ValueError,
               kit::fmt("Protected attribute {!r} has dtype {}; its correlated attributes are found only for "
                        "int64, float64 and object columns. {}",
                        protected_attribute, py::str(given[protected_attribute].attr("dtype")), advice));
}

// The model takes no missing values: the columns it would be given that hold
// any are named, rather than left to the fitting library's words.
void check_missing_values(const py::object& prepared, const py::object& protected_attribute, const py::object& target) {
    // One flag per column of the prepared frame, in column order, telling whether that column
    // holds any missing value.
    auto missing = kit::as_array<bool>(prepared.attr("isna")().attr("any")().attr("to_numpy")(py::arg("dtype") = "bool"));
    py::list labels(prepared.attr("columns"));
    // Flags and labels are paired by position, so their counts must agree.
    if (missing.size() != kit::len(labels)) kit::raise(PyExc_ValueError, "missing flags do not fit the columns");
    py::list named;
    for (Py_ssize_t i = 0; i < kit::len(labels); ++i) {
        py::object label = labels[py::int_(i)];
        // The protected attribute and the target are not reported, and a duplicated label is named
        // only once.
        if (!missing.data()[i] || break_ranges::equal(label, protected_attribute) ||
            break_ranges::equal(label, target) || kit::contains(named, label))
            continue;
        named.append(label);
    }
    if (kit::len(named) == 0) return;
    py::list texts;
    // repr quotes each label, so the message lists, for example, 'income', 'age'.
    for (py::handle label : named) texts.append(py::repr(label));
    kit::raise(PyExc_ValueError,
               kit::fmt("Attributes {} hold missing values, which the correlation model cannot take: fill them, "
                        "or leave these columns out of the frame.",
                        py::str(", ").attr("join")(texts)));
}

// The threshold is read from the imported proxy_skew_values module on each call and converted to a
// double.
double threshold_of(const kit::Module& M, const char* name) {
    return as_double(M.g("proxy_skew_values").attr(name));
}

}  // namespace

PYBIND11_MODULE(linkage_kit, m) {
    kit::Module M(m);
    M.import("pandas", "pd");
    M.import("statistics");
    M.import("numpy", "np");
    M.import("service.runtime.indirect_bias.utils.proxy_skew_values", "proxy_skew_values");
    M.import_from("sklearn.linear_model", {"LogisticRegression", "LinearRegression"});
    M.import_from("sklearn.model_selection", {"train_test_split"});
    M.import_from("sklearn", {"metrics"});

    kit::Class c(M, "CoRelationsUtil", {},
                 "Class for utility methods related to finding co-related attributes of a given protected attribute");

    // Splits the frame into its int64, float64 and object columns, in that order, and replaces
    // each object column by category codes. Returns the joined frame, the column names without the
    // target, and the object column names, which later mark categorical attributes.
    c.class_method("pre_processing_df", "cls, dataset, protected_attribute, target",
                   [](const kit::Ctx& M, py::object, py::object dataset, py::object, py::object target) {
                       py::list headers(dataset.attr("columns"));
                       // list.remove raises ValueError when the target is not a column, and
                       // removes only the first occurrence.
                       headers.attr("remove")(target);
                       // columns of pandas' extension dtypes count as the NumPy columns of their values,
                       // category columns as the object columns of theirs
                       dataset = break_ranges::plain_frame(M, dataset);
                       // Each selection is copied, so replacing its columns does not write into
                       // dataset.
                       auto select = [&](const char* dtype) {
                           py::list include;
                           include.append(dtype);
                           return dataset.attr("select_dtypes")(py::arg("include") = include).attr("copy")();
                       };
                       // Columns of any other dtype are dropped. The joined frame orders the
                       // int64, then float64, then object columns, and the model's attribute order
                       // is taken from this frame.
                       py::object ints = select("int64"), floats = select("float64"), objects = select("object");
                       py::list obj_df_headers(objects.attr("columns"));
                       py::object names = kit::iter(obj_df_headers);  // each name held while its column is replaced
                       for (py::object h; kit::next(names, h);)
                           objects.attr("__setitem__")(h, objects[h].attr("astype")("category").attr("cat").attr("codes"));
                       py::list parts;
                       parts.append(ints);
                       parts.append(floats);
                       parts.append(objects);
                       // Concatenation along axis 1 aligns the three parts on the row index.
                       py::object joined = M.g("pd").attr("concat")(parts, py::arg("axis") = 1);
                       return py::make_tuple(joined, headers, obj_df_headers);
                   });

    c.class_method("category_finder", "cls, protected_attribute, obj_df_headers",
                   [](py::object, py::object protected_attribute, py::object obj_df_headers) {
                       // An attribute is categorical exactly when it was an object column; int64
                       // and float64 attributes are continuous.
                       return py::str(kit::contains(obj_df_headers, protected_attribute) ? "categorical"
                                                                                           : "continuous");
                   });

    c.class_method(
        "find_correlation_coefficient", "cls, dataset, protected_attribute, target, pa_type",
        [](const kit::Ctx& M, py::object, py::object dataset, py::object protected_attribute, py::object target,
            py::object pa_type) -> py::object {
            py::object X = dataset[model_attributes(dataset, protected_attribute, target)];
            py::object Y = dataset[protected_attribute];
            // With shuffle=False the test set is the last 20% of rows by position (for 100 rows,
            // the last 20), so random_state has no effect.
            py::object parts = M.g("train_test_split")(X, Y, py::arg("test_size") = 0.2, py::arg("random_state") = 0,
                                                       py::arg("shuffle") = false);
            if (kit::len(parts) != 4) kit::raise(PyExc_ValueError, "expected 4 values to unpack");
            py::object x_train = parts[py::int_(0)], x_test = parts[py::int_(1)];
            py::object y_train = parts[py::int_(2)], y_test = parts[py::int_(3)];
            py::object metrics = M.g("metrics");
            if (holds(pa_type, py::str("categorical"), Py_EQ)) {
                // fitted on every row; the test rows are among them
                py::object model = M.g("LogisticRegression")();
                model.attr("fit")(X, Y);
                // For two classes coef_ has a single row. With more classes, only the first
                // class's row of coefficients is used.
                py::list coefficients = absolute(model.attr("coef_")[py::int_(0)]);
                py::object y_pred = model.attr("predict")(x_test);
                // The accuracy is measured on the test rows, which were also part of the fit.
                return py::make_tuple(coefficients, metrics.attr("accuracy_score")(y_test, y_pred));
            }
            if (holds(pa_type, py::str("continuous"), Py_EQ)) {
                py::object model = M.g("LinearRegression")();
                model.attr("fit")(x_train, y_train);
                py::list coefficients = absolute(model.attr("coef_"));
                py::object y_pred = model.attr("predict")(x_test);
                // The quality is RMSE over the sample deviation of the test labels. For example,
                // an RMSE of 2.0 with a deviation of 4.0 gives 0.5. statistics.stdev needs at
                // least two test rows.
                py::object rmse = M.g("np").attr("sqrt")(metrics.attr("mean_squared_error")(y_test, y_pred));
                py::object deviation = M.g("statistics").attr("stdev")(y_test);
                return py::make_tuple(coefficients, steal(PyNumber_TrueDivide(rmse.ptr(), deviation.ptr())));
            }
            return py::none();
        },
        "Builds logistic regression for categorical protected_attribute and linear regression for numerical "
        "protected_attribute and returns co-relation coefficients of all the features");

    c.class_method(
        "co_related_attributes_identifier", "cls, final_dataset, headers, obj_df_headers, protected_attribute, target",
        [](const kit::Ctx& M, py::object cls, py::object final_dataset, py::object, py::object obj_df_headers,
            py::object protected_attribute, py::object target) -> py::object {
            py::object pa_type = cls.attr("category_finder")(protected_attribute, obj_df_headers);
            auto [coefficient_list, quality] = kit::unpack2(
                cls.attr("find_correlation_coefficient")(final_dataset, protected_attribute, target, pa_type));
            // A categorical model below MODEL_ACCURACY_THRESHOLD, or a continuous one whose
            // normalised error exceeds 1, yields no correlated attributes.
            if (holds(pa_type, py::str("categorical"), Py_EQ)) {
                if (holds(quality, M.g("proxy_skew_values").attr("MODEL_ACCURACY_THRESHOLD"), Py_LT))
                    return py::list();
            } else if (holds(quality, py::int_(1), Py_GT)) {
                return py::list();
            }

            // Weights are normalised to sum to 1: absolute coefficients [3, 1] become [0.75,
            // 0.25]. If every coefficient is 0, then 0/0 makes each weight NaN and nothing passes.
            std::vector<double> weights = break_ranges::doubles(coefficient_list);
            double total = 0;
            for (double w : weights) total += w;
            bool missing = false;
            for (double& w : weights) {
                w /= total;
                missing = missing || std::isnan(w);
            }
            py::list names = model_attributes(final_dataset, protected_attribute, target);

            // An attribute passes above the mean less one sample deviation (or
            // plus one, when that is not positive). A single attribute has no
            // spread: it passes when its weight is a number. Missing weights
            // make the mean missing, and then nothing passes.
            py::object statistics = M.g("statistics");
            std::function<bool(double)> pass = [](double) { return false; };
            if (weights.empty()) {
                statistics.attr("stdev")(py::list());  // raises: no data points
            } else if (weights.size() == 1) {
                pass = [](double w) { return !std::isnan(w); };
            } else if (!missing) {
                py::list values;
                for (double w : weights) values.append(py::float_(w));
                double mean = as_double(statistics.attr("mean")(values));
                double spread = as_double(statistics.attr("stdev")(values));
                // For weights [0.5, 0.3, 0.2], the mean is 0.333 and the deviation 0.153, so the
                // threshold is 0.180 and all three pass. For [0.9, 0.05, 0.05], mean less
                // deviation is negative, so the threshold is 0.333 + 0.491 = 0.824 and only 0.9
                // passes.
                double threshold = mean - spread > 0 ? mean - spread : mean + spread;
                pass = [threshold](double w) { return w > threshold; };
            }

            py::dict passing;
            // Names and weights are paired by position, since both come from the frame the model
            // was fitted on. A duplicated name keeps its last passing weight in the dict.
            for (size_t i = 0; i < static_cast<size_t>(kit::len(names)); ++i) {
                if (i >= weights.size()) kit::raise(PyExc_IndexError, "list index out of range");
                if (pass(weights[i])) passing[names[i]] = py::float_(weights[i]);
            }
            std::vector<std::pair<py::object, double>> ranked;
            for (auto item : passing)
                ranked.emplace_back(py::reinterpret_borrow<py::object>(item.first), as_double(item.second));
            // A stable sort keeps column order among equal weights. At most five attributes are
            // kept, and rounding to four places happens only after ranking.
            std::stable_sort(ranked.begin(), ranked.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            if (ranked.size() > 5) ranked.resize(5);
            for (auto& r : ranked) r.second = as_double(kit::round(py::float_(r.second), 4));

            py::dict selection;
            // First choice: every ranked attribute whose weight is at least
            // CO_RELATED_ATTR_COEFF_THRESHOLD.
            double strong = threshold_of(M, "CO_RELATED_ATTR_COEFF_THRESHOLD");
            for (auto& [name, w] : ranked)
                if (w >= strong) selection[name] = py::float_(w);
            // Otherwise attributes are taken from the strongest down until their sum reaches
            // CUMULATIVE_CO_RELATION_COEFF_THRESHOLD. Were that threshold 0.5, ranked [0.3, 0.25,
            // 0.2] would select the first two. If the kept attributes never reach it, nothing is
            // selected.
            if (selection.size() == 0) {
                double needed = threshold_of(M, "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD");
                double running = 0;
                for (auto& [name, w] : ranked) {
                    running += w;
                    selection[name] = py::float_(w);
                    if (running >= needed) break;
                }
                if (running < needed) selection = py::dict();
            }
            // Formatted through cls, so an override of get_co_relation_information applies.
            return cls.attr("get_co_relation_information")(selection);
        },
        "A model is built to identify co-related attributes for given protected attribute, with all the attributes "
        "as features and protected attribute as the label column\n"
        "Co-related attributes based on their co_relation coefficient in the model built.");

    // Turns the name-to-weight dict into a list of {"feature", "correlation_value"} dicts in the
    // dict's order, which is strongest first when called from the identifier.
    c.class_method("get_co_relation_information", "cls, co_related_features",
                   [](py::object, py::object co_related_features) {
                       py::list out;
                       if (kit::len(co_related_features) > 0) {
                           for (py::handle item : co_related_features.attr("items")()) {
                               auto [name, weight] = kit::unpack2(item);
                               py::dict entry;
                               entry["feature"] = name;
                               entry["correlation_value"] = weight;
                               out.append(entry);
                           }
                       }
                       return out;
                   });

    c.class_method("get_co_related_attributes_list", "cls, correlations", [](py::object, py::object correlations) {
        py::list out;
        // get gives None for an entry without "feature".
        for (py::handle entry : correlations) out.append(entry.attr("get")("feature"));
        return out;
    });

    c.class_method("find_co_related_attributes", "cls, dataset, protected_attribute, target",
                   [](const kit::Ctx& M, py::object cls, py::object dataset, py::object protected_attribute,
                      py::object target) {
                       py::object given = dataset;
                       // All checks run on the plain frame; given is kept only to name the
                       // caller's dtype in errors.
                       dataset = break_ranges::plain_frame(M, dataset);
                       // the model learns the protected attribute's own groups: rows without a value are left out
                       bool known = kit::contains(py::list(dataset.attr("columns")), protected_attribute);
                       // The checks on the protected attribute run only when it is a column;
                       // otherwise the failure surfaces later, in preparation or in the model.
                       if (known) check_protected_dtype(M, dataset, given, protected_attribute);
                       if (known) dataset = known_rows(M, dataset, protected_attribute);
                       py::object prepared = cls.attr("pre_processing_df")(dataset, protected_attribute, target);
                       if (kit::len(prepared) != 3) kit::raise(PyExc_ValueError, "expected 3 values to unpack");
                       // Needs the object column names from preparation to tell whether the
                       // attribute is categorical, and runs on the frame whose rows without a
                       // value were already dropped.
                       if (known) check_groups(cls, dataset, protected_attribute, prepared[py::int_(2)]);
                       // Checked on the prepared frame, where only int64 and float64 columns can
                       // still hold missing values.
                       check_missing_values(prepared[py::int_(0)], protected_attribute, target);
                       return cls.attr("co_related_attributes_identifier")(
                           prepared[py::int_(0)], prepared[py::int_(1)], prepared[py::int_(2)], protected_attribute,
                           target);
                   });

    c.finish();
}
