// Categorical-categorical distribution constraint: combinations of a source
// and a target value that occur far less often in training than the two
// values' own frequencies lead one to expect.
#include "constraint_record.hpp"
#include "kit.hpp"
#include "key_match.hpp"

namespace py = pybind11;

namespace {

const char* const DOC = "Class responsible to generate categorical - categorical constraint";

// `mapping.get(key)`, which yields None for a dict that lacks the key.
py::object get(const py::handle& mapping, const char* key) { return mapping.attr("get")(key); }

// A dictionary item, held: Python code run while it is used may remove it
// from the dictionary.
struct Entry {
    py::object key, value;
    explicit Entry(const std::pair<py::handle, py::handle>& item)
        : key(py::reinterpret_borrow<py::object>(item.first)), value(py::reinterpret_borrow<py::object>(item.second)) {}
};

// Rows holding one of the rare pairs, compared as pandas compares them.
py::array pair_rows_by_masks(const py::object& src, const py::object& trgt,
                             const std::vector<std::pair<py::object, py::object>>& pairs) {
    // The mask starts all false, and each rare pair ORs its own matching rows into it.
    py::array_t<bool> rows(static_cast<py::ssize_t>(kit::len(src)));
    bool* out = rows.mutable_data();
    std::fill(out, out + rows.size(), false);
    for (const auto& p : pairs) {
        // Both equalities use pandas semantics, and their `&` gives a per-row mask. A missing
        // comparison result is read as false through `na_value`.
        py::object m = kit::steal(PyNumber_And(kit::eq(src, p.first).ptr(), kit::eq(trgt, p.second).ptr()));
        auto mb = key_match::column_buffer<bool>(
            m.attr("to_numpy")(py::arg("dtype") = kit::builtin("bool"), py::arg("na_value") = false));
        // A mask of another length would make the OR loop read past its buffer, so the sizes must
        // match first.
        key_match::check_size(mb.size(), rows.size());
        const bool* mp = mb.data();
        const py::ssize_t n = rows.size();
        // The OR loop touches only the two C buffers.
        kit::NoGil nogil(static_cast<size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) out[i] = out[i] || mp[i];
    }
    return rows;
}

}  // namespace

PYBIND11_MODULE(pair_mix_rule, m) {
    kit::Module M(m);
    M.import_from("collections", {"OrderedDict"});
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("service.core.constraints.column", {"DataColumn"});
    M.import_from("service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});
    M.import_from("service.core.constraints.base_rule", {"DataConstraint"});
    // This factor scales the independence-based expected counts down before the rare test.
    M.set("CATEGORY_PROPORTION_THRESHOLD", py::float_(0.1));

    kit::Class c(M, "CatCatDistributionConstraint", {M.g("DataConstraint")}, DOC);
    // `rare_combinations` starts as an empty `OrderedDict`, and `learn_constraints` replaces it
    // with a list.
    c.method("__init__", "self", [](const kit::Ctx& M, py::object self) {
        M.super(self).attr("__init__")(M.g("ConstraintName").attr("CAT_CAT_DISTRIBUTION_CONSTRAINT"),
                                       M.g("ConstraintKind").attr("TWO_COLUMN"));
        self.attr("src_col_name") = py::none();
        self.attr("trgt_col_name") = py::none();
        self.attr("rare_combinations") = M.g("OrderedDict")();
    });

    // This is reached below as `_CatCatDistributionConstraint__get_support`.
    c.method("__get_support", "self, category_counts: dict, totals_rows",
             [](py::object, py::object counts, py::object total) {
                 py::dict support;
                 for (auto item : py::reinterpret_borrow<py::dict>(counts)) {
                     Entry e(item);
                     // Each value's support is its count over all rows. For example, 250 of 1000
                     // gives 0.25.
                     support[e.key] = kit::steal(PyNumber_TrueDivide(e.value.ptr(), total.ptr()));
                 }
                 return support;
             });

    c.method("__get_lift", "self, src_col_support: dict, trgt_col_support: dict",
             [](py::object, py::object src, py::object trgt) {
                 py::dict lift;
                 for (auto si : py::reinterpret_borrow<py::dict>(src)) {
                     Entry s(si);
                     py::dict row;
                     for (auto ti : py::reinterpret_borrow<py::dict>(trgt)) {
                         Entry t(ti);
                         // The product of the two supports is the share of rows the pair would
                         // have if the two columns were independent.
                         row[t.key] = kit::steal(PyNumber_Multiply(s.value.ptr(), t.value.ptr()));
                     }
                     lift[s.key] = row;
                 }
                 return lift;
             });

    c.method("__get_expected_joint_counts", "self, src_unique_counts: dict, trgt_unique_counts: dict, total_rows",
             [](const kit::Ctx& M, py::object self, py::object src_counts, py::object trgt_counts, py::object total) {
                 py::object support = self.attr("_CatCatDistributionConstraint__get_support");
                 py::object src = support(src_counts, total);
                 py::object trgt = support(trgt_counts, total);
                 py::object lift = self.attr("_CatCatDistributionConstraint__get_lift")(src, trgt);
                 py::object to_int = kit::builtin("int");
                 py::dict expected;
                 for (auto si : py::reinterpret_borrow<py::dict>(lift)) {
                     Entry s(si);
                     py::dict row;
                     for (auto ti : py::reinterpret_borrow<py::dict>(s.value)) {
                         Entry t(ti);
                         // Example: 1000 rows, a source count of 400 and a target count of 250
                         // give supports 0.4 and 0.25. That makes a lift of 0.1, a share of about
                         // 0.01, and an expected count of int(≈10) = 10.
                         py::object share = t.value * M.g("CATEGORY_PROPORTION_THRESHOLD");
                         row[t.key] = to_int(share * total);
                     }
                     expected[s.key] = row;
                 }
                 return expected;
             });

    c.method("learn_constraints", "self, source_column, target_column, training_data",
             [](const kit::Ctx& M, py::object self, py::object source, py::object target, py::object training_data) {
                 py::object src = source.attr("name");
                 py::object trgt = target.attr("name");
                 self.attr("src_col_name") = src;
                 self.attr("trgt_col_name") = trgt;
                 py::list columns;
                 columns.append(src);
                 columns.append(trgt);
                 // The order [source, target] is the one that `to_json` and the violation info
                 // report.
                 self.attr("columns") = columns;

                 Py_ssize_t n_rows = kit::len(training_data);
                 py::int_ total(n_rows);
                 py::object src_values = training_data[src].attr("dropna")();
                 py::object trgt_column = training_data[trgt];
                 // The counts are sorted by value, so expected rows, and targets within them, are
                 // visited in value order.
                 py::object src_counts = source.attr("value_counts").attr("sort_index")().attr("to_dict")();
                 py::object trgt_counts = target.attr("value_counts").attr("sort_index")().attr("to_dict")();
                 if (n_rows == 0) {
                     // no rows: nothing to learn (and no shares to divide)
                     self.attr("rare_combinations") = py::list();
                     return;
                 }
                 py::object expected =
                     self.attr("_CatCatDistributionConstraint__get_expected_joint_counts")(src_counts, trgt_counts, total);

                 // each kept row with its own target, by position: row labels may repeat
                 py::object pairs = M.g("pd").attr("DataFrame")();
                 pairs[src] = src_values;
                 py::object has_source = training_data[src].attr("notna")().attr("to_numpy")();
                 // The target values are taken as a bare array so pandas assigns them by position.
                 // Aligning on row labels would be wrong, because the labels may repeat.
                 pairs[trgt] = trgt_column[has_source].attr("array");
                 py::object groups = pairs.attr("groupby")(src);

                 // A pair is considered only when its expected count is strictly between 2 and
                 // int(2% of rows). With 1000 rows that means 3 to 19.
                 py::int_ lower_threshold(2);
                 py::object upper_threshold = kit::builtin("int")(py::float_(0.02 * static_cast<double>(n_rows)));
                 py::list rare;
                 // The list is attached first and then filled in place, so the attribute sees
                 // every entry appended below.
                 self.attr("rare_combinations") = rare;
                 py::object sorted = kit::builtin("sorted");
                 for (auto group : groups) {
                     py::tuple g = py::reinterpret_borrow<py::tuple>(group);
                     py::object s = g[0];
                     // `value_counts` leaves out missing targets, so those rows add to no pair
                     // count.
                     py::object joint = g[1][trgt].attr("value_counts")().attr("to_dict")();
                     py::object row = expected[s];
                     py::list rare_targets;
                     for (auto item : py::reinterpret_borrow<py::dict>(row)) {
                         Entry t(item);
                         const py::object& e = t.value;
                         // A target never seen with this source has a joint count of 0.
                         py::object j = joint.attr("get")(t.key, 0);
                         // With the example above, an expected count of 10 (between 2 and 20 for
                         // 1000 rows) is rare when the training data holds the pair 9 times or
                         // fewer.
                         if (kit::truthy(kit::gt(e, lower_threshold)) && kit::truthy(kit::lt(e, upper_threshold)) && kit::truthy(kit::lt(j, e))) rare_targets.append(t.key);
                     }
                     if (kit::len(rare_targets) > 0) {
                         py::dict entry;
                         entry["source_value"] = s;
                         entry["target_values"] = sorted(rare_targets);
                         rare.append(entry);
                     }
                 }
                 // `constraint_learned` and `content` are set only when at least one source value
                 // has rare targets.
                 if (kit::len(rare) > 0) {
                     self.attr("constraint_learned") = true;
                     py::object content = self.attr("content");
                     content["source_column"] = src;
                     content["target_column"] = trgt;
                     py::cpp_function by_source([](py::object e) { return e["source_value"]; });
                     // The stored entries are ordered by source value, and each entry's targets
                     // are already sorted.
                     content["rare_combinations"] = sorted(rare, py::arg("key") = by_source);
                 }
             });

    c.method("to_json", "self",
             [](py::object self) { return constraint_record::make(self, self.attr("columns")); });

    // Keys absent from the content dict restore as None.
    c.method("from_json", "self, json_obj: dict", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        M.super(self).attr("from_json")(json_obj);
        py::object content = self.attr("content");
        self.attr("src_col_name") = get(content, "source_column");
        self.attr("trgt_col_name") = get(content, "target_column");
        self.attr("rare_combinations") = get(content, "rare_combinations");
    });

    c.method("_check_violations", "self, payload, result_df",
             [](const kit::Ctx& M, py::object self, py::object payload, py::object result_df) -> py::object {
        std::vector<std::pair<py::object, py::object>> pairs;
        for (auto entry : self.attr("rare_combinations")) {
            py::object s = get(entry, "source_value");
            py::object targets = get(entry, "target_values");
            // a text would be read character by character
            if (PyUnicode_Check(targets.ptr()) || PyBytes_Check(targets.ptr()))
                kit::raise(PyExc_TypeError, kit::fmt("\"target_values\" must be a list of values, not {}",
                                                     py::str(Py_TYPE(targets.ptr())->tp_name)));
            // The entries are flattened into one (source value, target value) pair per rare
            // target.
            for (auto t : targets) pairs.emplace_back(s, py::reinterpret_borrow<py::object>(t));
        }
        // With no rare pairs, nothing is marked and no info is returned.
        if (pairs.empty()) return py::dict();
        py::object src_name = self.attr("src_col_name"), trgt_name = self.attr("trgt_col_name");
        py::object src = payload[src_name];
        py::object trgt = payload[trgt_name];
        py::object scoring_ids = payload["scoring_id"];
        // The two payload columns must be the same length before any row-wise pairing.
        key_match::check_same_length(src, src_name, trgt, trgt_name);

        std::vector<py::object> src_keys, trgt_keys;
        for (const auto& p : pairs) {
            src_keys.push_back(p.first);
            trgt_keys.push_back(p.second);
        }
        // The table path is taken only when `make_classes` reports both key sets as exact.
        // Otherwise the pandas masks decide equality.
        key_match::Classes sc = key_match::make_classes(M, src_keys);
        key_match::Classes tc = key_match::make_classes(M, trgt_keys);
        py::array rows;
        bool any = false;
        if (sc.exact && tc.exact) {
            // one pass over the payload against the table of rare class pairs
            const size_t ns = sc.reps.size(), nt = tc.reps.size();
            // The rare table is flattened row-major by source class and then target class. For
            // example, with 4 target classes, source class 1 and target class 2 sit in cell 1·4+2
            // = 6. A key with a negative class index is not entered.
            std::vector<char> rare(ns * nt, 0);
            for (size_t k = 0; k < pairs.size(); ++k)
                if (sc.of_key[k] >= 0 && tc.of_key[k] >= 0) rare[sc.of_key[k] * nt + tc.of_key[k]] = 1;
            key_match::Codes s_codes = key_match::classify(M, src, sc);
            key_match::Codes t_codes = key_match::classify(M, trgt, tc);
            key_match::check_size(t_codes.size(), s_codes.size());
            py::array_t<bool> hit(s_codes.size());
            const int32_t* sp = s_codes.data();
            const int32_t* tp = t_codes.data();
            bool* out = hit.mutable_data();
            const size_t n = static_cast<size_t>(hit.size());
            {
                kit::NoGil nogil(n);
                for (size_t i = 0; i < n; ++i) {
                    // A row is a hit only when both of its values fall in some key class and that
                    // class pair is marked rare. Negative codes never hit.
                    bool r = sp[i] >= 0 && tp[i] >= 0 && rare[sp[i] * nt + tp[i]];
                    out[i] = r;
                    any = any || r;
                }
            }
            rows = hit;
        } else {
            rows = pair_rows_by_masks(src, trgt, pairs);
            any = kit::truthy(rows.attr("any")());
        }
        // Nothing is marked unless some row holds a rare pair.
        if (!any) return py::dict();
        // `key_match::mark` receives the record ids, the row mask and this constraint's id, which
        // names its column in the result frame.
        key_match::mark(result_df, scoring_ids, rows, self.attr("id"));
        // The violation info is built from the rule's message code and the [source, target]
        // columns.
        return self.attr("get_violation_info")("QZTDD9001E", self.attr("columns"));
    });

    c.finish();
}
