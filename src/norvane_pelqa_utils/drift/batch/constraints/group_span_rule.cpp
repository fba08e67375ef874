// Categorical-numeric range constraint: for every frequent category of a
// source column, the merged value ranges that a numeric continuous target
// column takes within it, learnt over Spark data; payload records of a stored
// category whose target value lies outside all of its ranges are violations
// (a payload number also being the category whose key is the text of the same
// number).
#include "../../../../service/core/constraints/constraint_record.hpp"
#include "../../../../service/core/constraints/payload_columns.hpp"
#include "bucket_ranges.hpp"
#include "category_columns.hpp"
#include "category_keys.hpp"
#include "kit.hpp"
#include "spark_names.hpp"

#include <cstdint>
#include <vector>

namespace py = pybind11;

namespace {

using Limits = bucket_ranges::Limits;

// Flags of the rows whose key has ranges none of which holds the target
// value, tested natively over float64 values.
py::array_t<bool> native_flags(const std::vector<int32_t>& codes, const std::vector<std::vector<Limits>>& per_key,
                               const kit::carray<double>& values) {
    // Codes are per-row key numbers, negative for a row whose category has no stored key; values
    // must hold exactly one float64 per code, since x is read at every index below n.
    size_t n = codes.size();
    if (static_cast<size_t>(values.size()) != n) kit::raise(PyExc_ValueError, "payload columns differ in length");
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    bool* o = out.mutable_data();
    const double* x = values.data();
    // The loop reads only native buffers and no Python objects, which is why it can run under
    // kit::NoGil.
    kit::NoGil nogil(n);
    for (size_t i = 0; i < n; ++i) {
        int32_t k = codes[i];
        // A row with no stored key is never flagged. A keyed row stays flagged unless some range
        // holds its value, with both bounds inclusive. For example, with ranges [1, 5] and [8, 9],
        // the value 5 passes and 6 is flagged. NaN fails every comparison, so it is flagged, and
        // so is any row of a key whose range list is empty.
        bool flagged = k >= 0;
        if (flagged) {
            for (const Limits& l : per_key[static_cast<size_t>(k)]) {
                if (l.dlo <= x[i] && x[i] <= l.dhi) {
                    flagged = false;
                    break;
                }
            }
        }
        o[i] = flagged;
    }
    return out;
}

// The same flags through pandas' `between`, for target columns without an
// exact float64 form (or limits that are no floats); a missing target lies in
// no range, nullable dtypes included.
py::array_t<bool> pandas_flags(const std::vector<int32_t>& codes, const std::vector<std::vector<Limits>>& per_key,
                               const py::object& target) {
    // inside[i] ends up 1 once any range of row i's own key holds its target value.
    size_t n = codes.size();
    std::vector<char> inside(n, 0);
    // Each range makes one pandas between() call over the whole column. Only the rows coded with
    // that range's key take its result, so pandas work grows with the total number of stored
    // ranges.
    for (size_t k = 0; k < per_key.size(); ++k) {
        for (const Limits& l : per_key[k]) {
            // na_value=false turns a missing target into "not inside", so such a row of a stored
            // key ends up flagged.
            auto test = kit::as_array<bool>(target.attr("between")(l.lo, l.hi).attr("to_numpy")(
                py::arg("dtype") = kit::builtin("bool"), py::arg("na_value") = false));
            // Each between() result must match the code vector row for row, because t[i] is paired
            // with codes[i].
            if (static_cast<size_t>(test.size()) != n) kit::raise(PyExc_ValueError, "payload columns differ in length");
            const bool* t = test.data();
            kit::NoGil nogil(n);
            for (size_t i = 0; i < n; ++i)
                if (codes[i] == static_cast<int32_t>(k) && t[i]) inside[i] = 1;
        }
    }
    py::array_t<bool> out(static_cast<py::ssize_t>(n));
    bool* o = out.mutable_data();
    kit::NoGil nogil(n);
    // The rule matches native_flags: a row is flagged when it has a key and no range of that key
    // holds its value.
    for (size_t i = 0; i < n; ++i) o[i] = codes[i] >= 0 && !inside[i];
    return out;
}

}  // namespace

PYBIND11_MODULE(group_span_rule, m) {
    kit::Module M(m);
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.column", {"DataColumn"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.span_kit", {"Range", "merge_ranges"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.base_rule", {"DataConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ConstraintKind", "ConstraintName"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constraint_utils",
                  {"get_limits_with_buffer", "get_processed_key"});

    kit::Class c(M, "CategoricalNumericRangeConstraint", {M.g("DataConstraint")},
                 "Value ranges of a numeric continuous column per frequent category of another column;\n"
                 "payload records of a stored category outside all of its ranges are violations.");

    // The content dict is created fresh for each instance, so learnt ranges are never shared
    // between constraints.
    c.method("__init__", "self", [](const kit::Ctx& M, py::object self) {
        M.super(self).attr("__init__")(M.g("ConstraintName").attr("CAT_NUM_RANGE_CONSTRAINT"),
                                                M.g("ConstraintKind").attr("TWO_COLUMN"));
        self.attr("source_column") = py::none();
        self.attr("target_column") = py::none();
        self.attr("content") = py::dict();
    });

    // The total_rows argument is accepted to fit the learner's call but is not used.
    c.method(
        "learn_constraints", "self, source_column, target_column, training_data, total_rows",
        [](const kit::Ctx& M, py::object self, py::object source_column, py::object target_column, py::object training_data,
            py::object) {
            py::object source = source_column.attr("name"), target = target_column.attr("name");
            self.attr("source_column") = source;
            self.attr("target_column") = target;
            py::list columns;
            columns.append(source);
            columns.append(target);
            self.attr("columns") = columns;
            self.attr("generate_id")();
            py::object content = self.attr("content");
            content["source_column"] = source;
            content["target_column"] = target;

            // categories holding at least 2 % of the source's counted rows
            py::object frequencies = source_column.attr("value_counts");
            // The cut-off scales with the source's counted rows. For example, a count of 1000
            // gives 20, so a category with 19 rows is left out.
            py::object least = py::float_(0.02) * source_column.attr("count");
            py::object frequent = frequencies[kit::ge(frequencies, least)];
            py::list categories = frequent.attr("index").attr("tolist")();
            // With no frequent category, the method returns before any Spark job and before
            // constraint_learned is set. The content then holds the two column names but no
            // "ranges" entry.
            if (categories.size() == 0) return;

            py::object bucket = bucket_ranges::column_name(target);
            py::list pairs = bucket_ranges::pairs(target_column.attr("splits"));
            py::list by;
            by.append(source);
            by.append(bucket);
            // A date or time column is selected and grouped by the text of its
            // values, the categories by their keys.
            bool texts = false;
            // category_columns::counted may set texts. When it does, the frame is narrowed to the
            // converted source expression and the bucket column, and the source is then read back
            // under its own name.
            py::object counted = category_columns::counted(M, training_data, source, texts);
            py::object frame = training_data;
            if (texts) frame = training_data.attr("select")(counted, training_data[spark_names::quoted(bucket)]);
            counted = frame[spark_names::quoted(source)];
            // The frequent categories are turned into the same keys, so that isin compares text
            // with text.
            if (texts) {
                py::object key_of = M.g("get_processed_key");
                py::list keys;
                for (py::handle category : categories) keys.append(key_of(category));
                categories = keys;
            }
            // Only rows of frequent categories reach the grouped count, which gives rows per pair
            // of category and target bucket.
            py::object selected = frame.attr("where")(counted.attr("isin")(categories));
            py::object counts = bucket_ranges::counts(selected, by, bucket);
            // Times and durations as pandas boxes them, so that a category's key
            // is the text the categorical constraints store for it.
            py::object categories_column = counts[source];
            py::object values = categories_column.attr("to_numpy")();
            // Datetime ('M') and timedelta ('m') arrays are re-read as object arrays, so each
            // category is a pandas Timestamp or Timedelta rather than a raw numpy value.
            if (py::isinstance<py::array>(values)) {
                const char kind = values.cast<py::array>().dtype().kind();
                if (kind == 'M' || kind == 'm')
                    values = categories_column.attr("to_numpy")(py::arg("dtype") = kit::builtin("object"));
            }
            py::list index = counts[bucket].attr("tolist")();
            py::list rows = counts["count"].attr("tolist")();

            // discarded tails: the first and last buckets hold no range
            bool tails = kit::truthy(target_column.attr("is_tails_discarded"));
            // last is the highest bucket number before any slicing. For example, 5 pairs give
            // buckets 0 to 4, so last is 4.
            py::object last = py::int_(static_cast<Py_ssize_t>(pairs.size()) - 1);
            // When tails are discarded, the first and last pairs are removed. In the 5-pair
            // example, buckets 1 to 3 then map to the remaining pairs 0 to 2.
            if (tails) pairs = pairs[py::slice(1, -1, 1)];

            py::object as_int = kit::builtin("int");
            py::object make_range = M.g("Range");
            py::object zero = py::int_(0), one = py::int_(1);
            py::dict groups;  // category -> its ranges, in order of first appearance
            content["ranges"] = py::dict();
            size_t i = 0;
            // values, index and rows come from the same counts frame, so position i refers to one
            // grouped row in all three.
            for (py::handle category : values) {
                py::object k = index[i];
                py::object count = rows[i];
                ++i;
                if (tails) {
                    // Tail buckets (0 and last) contribute no range. Every other bucket is shifted
                    // down by one to index the sliced pairs, so bucket 3 uses pairs[2].
                    if (k.equal(zero) || k.equal(last)) continue;
                    k = k - one;
                }
                // A Range is built from the bucket's pair of bounds and the number of training
                // rows in that bucket.
                py::object r = make_range(pairs.attr("__getitem__")(as_int(k)), as_int(count));
                // Categories that compare equal share one group. A lookup failure other than "not
                // found" is re-raised, not treated as a missing key.
                PyObject* found = PyDict_GetItemWithError(groups.ptr(), category.ptr());
                if (!found && PyErr_Occurred()) throw py::error_already_set();
                if (found) {
                    py::reinterpret_borrow<py::list>(found).append(r);
                } else {
                    py::list group;
                    group.append(r);
                    groups[category] = group;
                }
            }

            py::object ranges = content["ranges"];
            py::object merge = M.g("merge_ranges"), key_of = M.g("get_processed_key");
            py::object is_integer = target_column.attr("is_integer");
            // Groups are visited in the order their categories first appeared, and each one is
            // merged separately.
            for (auto item : groups) {
                py::object category = py::reinterpret_borrow<py::object>(item.first);
                py::object group = py::reinterpret_borrow<py::object>(item.second);
                // merge_ranges receives the target's is_integer flag and discard=true. Only its
                // JSON output is stored, under the category's processed key.
                py::object merged = merge(group, py::arg("is_integer") = is_integer, py::arg("discard") = true);
                py::list stored;
                for (py::handle r : merged) stored.append(r.attr("to_json")());
                ranges[key_of(category)] = stored;
            }
            // This point is reached even when every bucket was a tail. The ranges dict is then
            // empty, and _check_violations returns early for it.
            self.attr("constraint_learned") = true;
        },
        "Learns the merged target ranges of each source category that holds at least 2 % of the\n"
        "source's rows, in one Spark job; with no such category the constraint stays unlearnt.");

    c.method(
        "_check_violations", "self, payload, result_df",
        [](const kit::Ctx& M, py::object self, py::object payload, py::object result_df) {
            py::object stored = self.attr("content")["ranges"];
            // With no stored ranges, the result column is left untouched.
            if (kit::len(stored) == 0) return;
            py::object columns = self.attr("columns");
            py::object source = payload[columns[py::int_(0)]];

            category_keys::Table keys(M);
            std::vector<std::vector<Limits>> per_key;
            bool any_range = false, exact = true;
            for (py::handle item : stored.attr("items")()) {
                auto [key, list] = kit::unpack2(item);
                // keys.add returns the key's table index. A new key gets the next index, which is
                // why comparing it with per_key.size() tells whether a slot must be appended.
                const size_t k = static_cast<size_t>(keys.add(key));
                if (k == per_key.size()) per_key.emplace_back();
                std::vector<Limits> limits;
                for (py::handle r : list) {
                    limits.push_back(bucket_ranges::limits(M, r["min"], r["max"]));
                    exact = exact && limits.back().exact;
                }
                // exact stays true only when every stored limit is exact, and that is the only
                // case in which the native float64 path is tried.
                any_range = any_range || !limits.empty();
                per_key[k] = std::move(limits);  // a key named again keeps its later ranges
            }
            // codes holds one entry per payload row, negative where the row's source value matches
            // no stored key.
            std::vector<int32_t> codes = keys.rows(M, source);

            py::array_t<bool> flags;
            // No stored key has a range, so every keyed row is flagged without reading the target
            // column.
            if (!any_range) {
                // stored keys without ranges: every row of theirs is flagged
                flags = py::array_t<bool>(static_cast<py::ssize_t>(codes.size()));
                bool* o = flags.mutable_data();
                kit::NoGil nogil(codes.size());
                for (size_t i = 0; i < codes.size(); ++i) o[i] = codes[i] >= 0;
            } else {
                py::object name = columns[py::int_(1)];
                py::object given = payload[name];
                py::object target = kit::plain_column(given);  // categories as the column of their values
                // The pandas path is used when some limit is not exact or the target has no
                // float64 form. Both paths produce the same flags.
                auto values = exact ? bucket_ranges::as_float64(M, target) : std::nullopt;
                flags = values ? native_flags(codes, per_key, *values)
                               : payload_columns::comparing(name, given, [&] { return pandas_flags(codes, per_key, target); });
            }
            py::object id = self.attr("id");
            py::object current = result_df[id];
            // The new flags are ORed in by payload row label, so violations already recorded in
            // the column are kept.
            result_df[id] = current | M.g("pd").attr("Series")(flags, py::arg("index") = payload.attr("index"));
        },
        "ORs into the constraint's result column, by row label, the payload records of a stored\n"
        "category whose target value lies in none of its ranges.");

    c.method("to_json", "self", [](py::object self) {
        py::list columns;
        columns.append(self.attr("source_column"));
        columns.append(self.attr("target_column"));
        return constraint_record::make(self, columns);
    });

    // The base class restores the stored state first. The two column names are then read back from
    // content, and get gives None for an absent entry.
    c.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        M.super(self).attr("from_json")(json_obj);
        py::object content = self.attr("content");
        self.attr("source_column") = content.attr("get")("source_column");
        self.attr("target_column") = content.attr("get")("target_column");
    });

    c.finish();
}
