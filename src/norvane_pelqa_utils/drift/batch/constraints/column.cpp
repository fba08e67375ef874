// Learnt statistics of one feature column of a batch training set: category
// frequencies of categorical and discrete columns; moments, quartiles, tail
// values and bucket boundaries of continuous ones; and the column's JSON record.
#include "kit.hpp"
#include "category_columns.hpp"
#include "spark_names.hpp"

#include <datetime.h>

#include <cmath>
#include <limits>
#include <vector>

namespace py = pybind11;

namespace {

// Reason stored in skip_learning_reason and logged when set_numeric_stats finds the 25% and 75%
// summary values equal.
const char* const SPARSE_REASON = "Sparse data. 25th and 75th percentiles are same.";

// Looks up the module's "logger" global on every call and passes `text` to its info method. `text`
// may be any Python object, which the logger formats.
void info(const kit::Module& M, const py::object& text) { M.g("logger").attr("info")(text); }

// Uses Python's own == semantics, so NaN never equals NaN. For example, NaN percentiles never
// count as sparse.
bool equals(const py::handle& a, const py::handle& b) {
    // A result below zero means the comparison itself raised, so the pending Python error is
    // rethrown.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Marks the column as not learnt and logs the reason, then `closing` (unless None).
void skip(const kit::Module& M, py::object& self, const py::object& reason, const py::object& closing) {
    // Both attributes are set before anything is logged, so the column is already marked as
    // skipped if logging raises.
    self.attr("skip_learning") = true;
    self.attr("skip_learning_reason") = reason;
    info(M, reason);
    if (!closing.is_none()) info(M, closing);
}

// Whole number of bins not below `raw`; false when `raw` is NaN or infinite.
bool whole_bins(const kit::Module& M, const py::object& raw, py::object& bins) {
    py::object np = M.g("np");
    // The finiteness test must come first: int(ceil(NaN)) and int(ceil(inf)) would raise instead
    // of returning false.
    if (!kit::truthy(np.attr("isfinite")(raw))) return false;
    // Rounds up to a whole number of bins. For example, a raw 12.3 gives 13 and a raw 16.0 gives
    // 16.
    bins = kit::builtin("int")(np.attr("ceil")(raw));
    return true;
}

// The boundaries as the doubles Spark's Bucketizer will see.
std::vector<double> as_doubles(const py::handle& splits) {
    // Copies the converted values into an owned vector, so the result is independent of `v`.
    auto v = kit::as_f64(splits);
    const double* x = v.data();
    return std::vector<double>(x, x + v.size());
}

bool strictly_increasing(const std::vector<double>& s) {
    // Written as !(a < b) so that equal neighbours and any NaN both fail. Vectors of zero or one
    // element pass.
    for (std::size_t i = 1; i < s.size(); ++i)
        if (!(s[i - 1] < s[i])) return false;
    return true;
}

double to_double(const py::handle& v) {
    // PyFloat_AsDouble returns -1.0 on failure, so an error is only assumed when one is actually
    // pending. A genuine -1.0 passes through.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// The first duration among the grouped rows (value, count) that pandas
// cannot hold as a Timedelta (whole microseconds beyond +-(2**63 - 1)
// nanoseconds), or a null object.
py::object beyond_pandas(const py::list& rows) {
    // The datetime C API is imported lazily on first use. If the capsule cannot be loaded, the
    // pointer stays null and the import error is raised.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    // This is (2**63 - 1) nanoseconds cut to whole microseconds: 9223372036854775807 // 1000.
    constexpr __int128 LIMIT = 9223372036854775;  // microseconds
    for (py::handle row : rows) {
        py::object value = row[py::int_(0)];
        // Values that are not timedeltas are ignored rather than rejected.
        if (!PyDelta_Check(value.ptr())) continue;
        // 128-bit arithmetic avoids overflow. For example, 999999999 days is about 8.6e19
        // microseconds, which exceeds the int64 maximum of about 9.2e18. Seconds and microseconds
        // are the normalised non-negative parts, and the sign comes from the days.
        const __int128 micros = (static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(value.ptr())) * 86400 +
                                 PyDateTime_DELTA_GET_SECONDS(value.ptr())) * 1000000 +
                                PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
        // Durations exactly at ±LIMIT are accepted. Only those strictly beyond it are reported.
        if (micros > LIMIT || micros < -LIMIT) return value;
    }
    return py::object();
}

// The counts of the grouped rows (value, count).
py::list rows_counts(const py::list& rows) {
    py::list out;
    // Index 1 of each (value, count) row is its frequency.
    for (py::handle row : rows) out.append(row[py::int_(1)]);
    return out;
}

}  // namespace

PYBIND11_MODULE(column, m) {
    kit::Module M(m);
    M.import("logging");
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ColumnType"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constraint_utils",
                  {"get_primitive_value", "get_tail_thresholds"});
    M.logger();

    kit::Class c(M, "DataColumn", {},
                 "Learnt statistics of one feature column of a batch training set: category frequencies "
                 "(`value_counts`) of categorical and numeric-discrete columns; count, moments, quartiles, "
                 "tail values and bucket boundaries (`splits`, `bin_width`) of numeric-continuous ones.");

    // Sets defaults only. `summary` stays None until the caller supplies the Spark summary that
    // set_numeric_stats reads.
    c.method("__init__", "self, name: str, dtype", [](py::object self, py::object name, py::object dtype) {
        self.attr("name") = name;
        self.attr("dtype") = dtype;
        self.attr("sparse") = false;
        self.attr("skip_learning") = false;
        self.attr("summary") = py::none();
        self.attr("splits") = py::list();
        self.attr("is_integer") = false;
        self.attr("count") = 0;
        self.attr("approx_count_distinct") = 0;
        self.attr("is_tails_discarded") = false;
        self.attr("tail_thresholds") = py::none();
        self.attr("skip_learning_reason") = py::none();
    });

    c.method(
        "compute_stats",
        "self, training_data, total_rows, max_bins_for_range_constraint, tail_discard_threshold: float = 0.01",
        [](const kit::Ctx& M, py::object self, py::object frame, py::object total_rows,
           py::object max_bins_for_range_constraint, py::object tail_discard_threshold) {
            // An already-skipped column computes nothing. It only records total_rows as its count.
            if (kit::truthy(self.attr("skip_learning"))) {
                self.attr("count") = total_rows;
                return;
            }
            py::object name = self.attr("name");
            py::object dtype = self.attr("dtype");
            py::object types = M.g("ColumnType");
            // Categorical and numeric-discrete columns are counted per distinct value in Spark.
            // Every other type goes to the numeric path.
            if (equals(dtype, types.attr("CATEGORICAL")) || equals(dtype, types.attr("NUMERIC_DISCRETE"))) {
                info(M, kit::fmt("[SPARK-OP] Counting values of column {}.", name));
                py::object quoted = spark_names::quoted(name);
                py::list subset;  // the count is never missing
                subset.append(quoted);
                // Stays false unless counted() sets it. When true, the duration check below is
                // bypassed.
                bool texts = false;
                // Groups by the value expression, counts the rows, drops the group whose value is
                // null, orders by value, and renames Spark's "count" column to "frequency".
                py::object grouped = frame.attr("groupBy")(category_columns::counted(M, frame, name, texts))
                                         .attr("count")()
                                         .attr("dropna")(py::arg("subset") = subset)
                                         .attr("sort")(quoted)
                                         .attr("withColumnRenamed")("count", "frequency");
                py::object counts;
                // Duration columns are collected as Python rows instead of going through toPandas.
                // This lets an out-of-range value be caught before pandas converts it.
                if (!texts && category_columns::is_duration(category_columns::spark_type(frame, name))) {
                    // pandas would wrap a duration beyond its range: such a column is skipped
                    py::list rows = grouped.attr("collect")();
                    py::object far = beyond_pandas(rows);
                    if (far) {
                        // The count of a skipped duration column is the total frequency of its
                        // non-null values.
                        self.attr("count") = kit::builtin("sum")(rows_counts(rows));
                        return skip(M, self,
                                    kit::fmt("Column {} holds the duration {}, beyond the durations pandas can hold "
                                             "({} to {}). Skipped learning.",
                                             name, far, M.g("pd").attr("Timedelta").attr("min"),
                                             M.g("pd").attr("Timedelta").attr("max")),
                                    py::none());
                    }
                    py::list labels;
                    labels.append(name);
                    labels.append("frequency");
                    // The columns are labelled like the Spark result, so set_index(name) and
                    // ["frequency"] below work for both branches.
                    counts = M.g("pd").attr("DataFrame").attr("from_records")(rows, py::arg("columns") = labels);
                    // Converts the collected timedeltas to pandas' nanosecond duration type. This
                    // is only reached when every value lies within ±LIMIT.
                    counts[name] = py::object(counts[name]).attr("astype")("timedelta64[ns]");
                } else {
                    counts = grouped.attr("toPandas")();
                }
                // A pandas Series of frequencies indexed by category value, in sorted value order.
                py::object value_counts = counts.attr("set_index")(name)["frequency"];
                self.attr("value_counts") = value_counts;
                // int() turns the numpy sum into a Python int. An empty Series sums to 0.
                self.attr("count") = kit::builtin("int")(value_counts.attr("sum")());
                // nulls and NaN are no categories: a column of nothing else has none
                if (kit::len(value_counts) == 0)
                    skip(M, self, kit::fmt("Column {} has no values. Skipped learning.", name), py::none());
                return;
            }
            // Spark's dtypes is a list of (name, type-string) pairs. The "int" substring matches
            // int, bigint, smallint and tinyint.
            py::object spark_type = py::dict(frame.attr("dtypes"))[name];
            self.attr("is_integer") = py::bool_(kit::contains(spark_type, py::str("int")));
            // Called through the attribute, so an override on the instance or a subclass is used.
            self.attr("set_numeric_stats")(max_bins_for_range_constraint, tail_discard_threshold);
        });

    c.method(
        "set_numeric_stats", "self, max_bins_for_range_constraint, tail_discard_threshold: float",
        [](const kit::Ctx& M, py::object self, py::object limit, py::object threshold) {
            py::object np = M.g("np");
            // Precondition: summary holds count, min, max, mean, stddev, 25%, 50%, 75%, bins,
            // bin_width and every tail label, and supports both [] and .loc.
            py::object summary = self.attr("summary");
            py::object name = self.attr("name");

            self.attr("count") = kit::builtin("int")(summary["count"]);
            self.attr("min") = summary["min"];
            self.attr("max") = summary["max"];
            self.attr("mean") = summary["mean"];
            self.attr("std") = summary["stddev"];
            py::list percentiles;
            for (const char* label : {"25%", "50%", "75%"}) percentiles.append(summary[label]);
            self.attr("percentiles") = percentiles;

            // Equal quartiles mean at least half of the values share one number, so no usable
            // bucket width exists.
            bool sparse = equals(summary["25%"], summary["75%"]);
            self.attr("sparse") = sparse;

            // Plain numbers, so the record holds them unchanged.
            py::list tail_names(M.g("get_tail_thresholds")(threshold));
            py::dict tails;
            py::object plain = M.g("get_primitive_value");
            py::object labels = kit::iter(tail_names);  // each label held while the summary is read
            for (py::object label; kit::next(labels, label);) tails[label] = plain(summary[label]);
            self.attr("tail_thresholds") = tails;

            // Sparsity is checked before any bin arithmetic. Moments, percentiles and tail
            // thresholds are still recorded for such a column.
            if (sparse) {
                self.attr("skip_learning") = true;
                self.attr("skip_learning_reason") = SPARSE_REASON;
                info(M, kit::fmt("{} is sparse. Skipping learning.", name));
                info(M, py::str(SPARSE_REASON));
                return;
            }
            // Honours a skip flag that was already set, so no bins are derived for it.
            if (kit::truthy(self.attr("skip_learning"))) return;

            // NaN or infinite values (or none at all) leave no finite number of bins.
            auto no_bins = [&](const py::object& raw) {
                skip(M, self,
                     kit::fmt("Total bins[{}] is not a finite number: the column holds NaN or infinite values, "
                              "or no values at all.",
                              raw),
                     kit::fmt("Not able to compute bins for column {}. Skipped learning.", name));
            };

            py::object minimum = summary["min"];
            py::object maximum = summary["max"];
            py::object bins;
            // A summary "bins" of 12.3 becomes 13. NaN or infinity ends learning through no_bins.
            if (!whole_bins(M, summary["bins"], bins)) return no_bins(summary["bins"]);
            info(M, kit::fmt("For column {}: bins = {}, min = {}, max = {}", name, bins, minimum, maximum));

            // Too many bins: the range is narrowed to the tail values and bins is recomputed from
            // the summary's bin_width.
            bool discard = bins > limit;
            if (discard) {
                info(M, kit::fmt("Discarding tails for column {} since {} bins > {} limit", name, bins, limit));
                minimum = summary[tail_names[0]];
                maximum = summary[tail_names[1]];
                // For example, tails of 10 and 90 with a bin_width of 5 give raw = 16.0, so 16
                // bins.
                py::object raw = (maximum - minimum) / summary["bin_width"];
                if (!whole_bins(M, raw, bins)) return no_bins(raw);
                info(M, kit::fmt("For column {}: bins = {}, min = {}, max = {}", name, bins, minimum, maximum));
                if (bins > limit) {
                    py::object reason = kit::fmt(
                        "Total bins[{}] are more than the specified limit[{}] even after discarding off tails. ",
                        bins, limit);
                    reason = reason + py::str("Please consider changing the tail_discard_threshold parameter.");
                    return skip(M, self, reason,
                                kit::fmt("Not able to reduce bins for column {}. Skipped learning.", name));
                }
            }

            // Regular splits between minimum and maximum.
            py::object splits, width;
            bool usable;
            if (kit::truthy(self.attr("is_integer"))) {
                // Integer columns ignore `bins`. The width is rounded up, so 2.5 becomes 3, and
                // arange runs to max + width so the last split reaches the maximum. For example,
                // min 0, max 10 and width 3 give [0, 3, 6, 9, 12].
                width = kit::builtin("int")(np.attr("ceil")(summary.attr("loc")["bin_width"]));
                splits = np.attr("arange")(minimum, maximum + width, width, py::arg("dtype") = kit::builtin("int"));
                usable = true;
            } else {
                // linspace with fewer than two points gives no bucket (and no step).
                usable = bins >= py::int_(2);
                if (usable) {
                    // linspace gives `bins` points, which is bins - 1 buckets. For example, (0,
                    // 10, 5) gives [0, 2.5, 5, 7.5, 10] with a step of 2.5.
                    auto [points, step] = kit::unpack2(np.attr("linspace")(minimum, maximum, bins, py::arg("retstep") = true));
                    splits = points;
                    width = step;
                }
            }
            std::vector<double> edges = usable ? as_doubles(splits) : std::vector<double>();
            // Bucketizer needs at least three strictly increasing boundaries; with
            // the tails added, two regular ones are enough.
            usable = edges.size() >= (discard ? 2u : 3u) && strictly_increasing(edges);
            if (!usable) {
                return skip(M, self,
                            kit::fmt("Fewer than two bins can be formed between {} and {} with a bin width of {}.",
                                     minimum, maximum, summary["bin_width"]),
                            kit::fmt("Not able to form bins for column {}. Skipped learning.", name));
            }

            // bin_width is set only on success. to_json reads it for every learnt continuous
            // column that is not sparse.
            self.attr("bin_width") = width;
            if (!discard) {
                self.attr("splits") = splits;
                return;
            }
            // Keep every regular split; only the outer edges move out of the way
            // when the minimum or maximum coincides with (or is overtaken by) them.
            self.attr("is_tails_discarded") = true;
            constexpr double inf = std::numeric_limits<double>::infinity();
            // The real extremes, not the tail values held in `minimum` and `maximum`.
            double lowest = to_double(self.attr("min"));
            double highest = to_double(self.attr("max"));
            // If the true minimum does not lie below the first edge, the nearest double beneath
            // that edge is used instead. This keeps the boundaries strictly increasing. For
            // example, edges [10, …, 90] with a minimum of 2 start with 2.
            py::object first = lowest < edges.front() ? self.attr("min") : py::float_(std::nextafter(edges.front(), -inf));
            py::object last = highest > edges.back() ? self.attr("max") : py::float_(std::nextafter(edges.back(), inf));
            py::list all;
            all.append(first);
            // tolist() turns numpy scalars into plain Python numbers.
            for (auto v : splits.attr("tolist")()) all.append(v);
            all.append(last);
            self.attr("splits") = all;
        });

    c.method("to_json", "self", [](const kit::Ctx& M, py::object self) {
        py::object plain = M.g("get_primitive_value");
        py::dict record;
        record["name"] = self.attr("name");
        // Stores the enum's value, which from_json in the constraint set turns back into a
        // ColumnType member.
        record["dtype"] = self.attr("dtype").attr("value");
        record["count"] = plain(self.attr("count"));
        record["approx_count_distinct"] = plain(self.attr("approx_count_distinct"));
        record["sparse"] = self.attr("sparse");
        record["skip_learning"] = self.attr("skip_learning");
        py::object continuous = M.g("ColumnType").attr("NUMERIC_CONTINUOUS");
        // Compared by identity with the enum member, as in from_json. The full statistics are
        // written only for learnt continuous columns.
        if (!kit::truthy(self.attr("skip_learning")) && self.attr("dtype").ptr() == continuous.ptr()) {
            for (const char* key : {"min", "max", "mean", "std"}) record[key] = plain(self.attr(key));
            py::list percentiles;
            for (auto p : self.attr("percentiles")) percentiles.append(plain(p));
            record["percentiles"] = percentiles;
            // A record read as sparse but not skipped reaches this branch without bin_width, so
            // the key is left out.
            if (!kit::truthy(self.attr("sparse"))) record["bin_width"] = plain(self.attr("bin_width"));
            record["is_tails_discarded"] = self.attr("is_tails_discarded");
            record["tail_thresholds"] = self.attr("tail_thresholds");
        }
        py::object reason = self.attr("skip_learning_reason");
        // The key is written only when a reason exists, and from_json's get restores None when it
        // is absent.
        if (!reason.is_none()) record["skip_learning_reason"] = reason;
        return record;
    });

    c.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        py::object get = json_obj.attr("get");
        py::object types = M.g("ColumnType");
        // Mirrors to_json's condition: such a column would make to_json look up a bin_width
        // attribute it never received.
        bool has_width = json_obj.contains("bin_width");
        // Such a record could not be written again: refuse it before changing anything.
        if (!has_width && self.attr("dtype").ptr() == types.attr("NUMERIC_CONTINUOUS").ptr() &&
            !kit::truthy(get("skip_learning")) && !kit::truthy(get("sparse")))
            kit::raise(PyExc_ValueError,
                       kit::fmt("The record of column {!r} has no 'bin_width', which a numeric continuous column "
                                "that is neither sparse nor skipped needs.",
                                self.attr("name")));
        // Missing keys come back as None through get.
        self.attr("count") = get("count");
        self.attr("sparse") = get("sparse");
        self.attr("skip_learning") = get("skip_learning");
        py::object dtype = self.attr("dtype");
        // Discrete columns also take these keys. Keys the record lacks are set to None.
        if (equals(dtype, types.attr("NUMERIC_CONTINUOUS")) || equals(dtype, types.attr("NUMERIC_DISCRETE"))) {
            for (const char* key : {"min", "max", "mean", "std", "percentiles", "count_actual"})
                self.attr(key) = get(key);
        }
        if (has_width) self.attr("bin_width") = json_obj["bin_width"];
        if (json_obj.contains("tail_thresholds"))
            self.attr("tail_thresholds") = json_obj["tail_thresholds"];
        // Reset first, so an instance reused for a second record does not keep an earlier True.
        self.attr("is_tails_discarded") = false;
        if (json_obj.contains("is_tails_discarded"))
            self.attr("is_tails_discarded") = json_obj["is_tails_discarded"];
        // None when absent, matching the __init__ default.
        self.attr("skip_learning_reason") = get("skip_learning_reason");
    });

    c.finish();
}
