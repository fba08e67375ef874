// Batch categorical-categorical constraint: pairs of a source and a target
// category that occur far less often in training than the two categories'
// own frequencies lead one to expect.
#include "kit.hpp"
#include "../../../../service/core/constraints/constraint_record.hpp"
#include "category_columns.hpp"
#include "category_keys.hpp"
#include "spark_names.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace {

// Module docstring, assigned to m.doc() when the module loads; it states the learning and checking
// rules that the code below carries out.
const char* const MODULE_DOC =
    "Batch categorical-categorical constraint.\n"
    "\n"
    "CatCatDistributionConstraint() has name ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT,\n"
    "kind ConstraintKind.TWO_COLUMN, and `source_column` and `target_column` (column\n"
    "names) None until it learns or is read back.\n"
    "\n"
    "learn_constraints(source_column, target_column, training_data, total_rows): with\n"
    "N = total_rows and cs, ct the counts of a source and a target category in the\n"
    "columns' value_counts, the expected count of the pair is\n"
    "e = int(((cs / N) * (ct / N) * 0.1) * N), evaluated in this order; the pair is rare\n"
    "when 2 < e < int(0.02 * N) and fewer than e training rows hold both categories.\n"
    "The joint counts come from one Spark grouped count of the two columns (rows with a\n"
    "null in either dropped); no Spark job runs when no pair can be rare. A total_rows\n"
    "of 0 learns nothing. When a pair is rare the constraint is learnt, with content\n"
    "{'source_column', 'target_column', 'rare_combinations': [{'source_value',\n"
    "'target_values'}, ...]}: every value stored as its processed key (its text),\n"
    "entries in ascending order of the source value, target values in ascending order,\n"
    "ordered by the original values. Otherwise the content and the learnt flag stay.\n"
    "\n"
    "Check: a payload row violates the constraint when the astype(str) texts of its\n"
    "source and target values form a stored pair, a number whose text is no stored\n"
    "value standing for the stored value that is the text of the same number (a float\n"
    "also for the float32 value it prints as: 0.10000000149011612 is 0.1). The flags are ORed into the result\n"
    "frame's column labelled by `id`, rows matched by label; flags are never cleared.\n"
    "Each column's distinct values are turned into text, not every row.";

const char* const CLASS_DOC = "Rare combinations of the categories of two columns, learnt over Spark data.";

// Scales the product of the two categories' shares: with N = 1000, cs = 500 and ct = 300 the
// expected count is int(0.5 * 0.3 * 0.1 * 1000) = 15.
constexpr double CATEGORY_PROPORTION = 0.1;
// The expected count must stay below int(0.02 * N); with N = 1000 that is 20, so a pair expecting
// 20 or more is never a candidate.
constexpr double UPPER_SHARE = 0.02;
// The expected count must exceed this, so pairs expecting 2 or fewer are never candidates.
constexpr double LOWER_THRESHOLD = 2.0;

// PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only a pending Python
// error tells them apart; that error is rethrown as py::error_already_set.
double as_double(const py::handle& o) {
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// One distinct category of a column with its value_counts count, held as a double.
struct Category {
    py::object value;
    double count;
};

// Sorts the column's value_counts by category with sort_index and reads it through to_dict, whose
// order the loop keeps. The vector therefore holds categories in ascending value order, which
// later gives rare_combinations and their target lists their ascending order.
std::vector<Category> sorted_counts(const py::object& column) {
    py::dict counts(column.attr("value_counts").attr("sort_index")().attr("to_dict")());
    std::vector<Category> out;
    for (auto item : counts) {
        py::object value = py::reinterpret_borrow<py::object>(item.first);
        py::object count = py::reinterpret_borrow<py::object>(item.second);
        out.push_back({value, as_double(count)});
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(pair_mix_rule, m) {
    m.doc() = MODULE_DOC;
    kit::Module M(m);
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.base_rule", {"DataConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ConstraintKind", "ConstraintName"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constraint_utils", {"get_processed_key"});

    kit::Class c(M, "CatCatDistributionConstraint", {M.g("DataConstraint")}, CLASS_DOC);

    c.method("__init__", "self", [](const kit::Ctx& M, py::object self) {
        M.super(self).attr("__init__")(M.g("ConstraintName").attr("CAT_CAT_DISTRIBUTION_CONSTRAINT"),
                                                M.g("ConstraintKind").attr("TWO_COLUMN"));
        self.attr("source_column") = py::none();
        self.attr("target_column") = py::none();
    });

    c.method("learn_constraints", "self, source_column, target_column, training_data, total_rows",
             [](const kit::Ctx& M, py::object self, py::object source_column, py::object target_column,
                py::object training_data, py::object total_rows) {
                 // The names become the constraint's columns and feed generate_id before any
                 // counting, so they are set even when nothing is learnt.
                 py::object src = source_column.attr("name");
                 py::object trgt = target_column.attr("name");
                 self.attr("source_column") = src;
                 self.attr("target_column") = trgt;
                 py::list columns;
                 columns.append(src);
                 columns.append(trgt);
                 self.attr("columns") = columns;
                 self.attr("generate_id")();

                 std::vector<Category> sources = sorted_counts(source_column);
                 std::vector<Category> targets = sorted_counts(target_column);
                 const double n = as_double(total_rows);
                 // The negated test also returns on a NaN row count; by then the columns and the
                 // id are already set.
                 if (!(n > 0)) return;  // no rows: no shares to form
                 const double upper = std::trunc(UPPER_SHARE * n);

                 // Targets by falling count: for one source the expected count
                 // falls with the target's count, so the scan stops at the first
                 // pair that cannot reach the lower threshold.
                 std::vector<size_t> by_count(targets.size());
                 for (size_t i = 0; i < by_count.size(); ++i) by_count[i] = i;
                 // NaN counts sort as minus infinity, so they fall last and the comparator stays a
                 // strict ordering; stable_sort keeps equal counts in ascending category order.
                 auto sort_key = [&](size_t i) {
                     double c = targets[i].count;
                     return std::isnan(c) ? -std::numeric_limits<double>::infinity() : c;
                 };
                 std::stable_sort(by_count.begin(), by_count.end(),
                                  [&](size_t x, size_t y) { return sort_key(x) > sort_key(y); });

                 struct Candidate {
                     size_t target;
                     double expected;
                 };
                 std::vector<std::vector<Candidate>> candidates(sources.size());
                 bool any = false;
                 for (size_t s = 0; s < sources.size(); ++s) {
                     for (size_t t : by_count) {
                         // Same operand order and truncation as the docstring's int(...)
                         // expression, so the result matches it exactly.
                         double e = std::trunc(((sources[s].count / n) * (targets[t].count / n) * CATEGORY_PROPORTION) * n);
                         // Later targets have no larger count, so none of them can pass either; a
                         // NaN expected count also stops the scan.
                         if (!(e > LOWER_THRESHOLD)) break;
                         // An expected count that is too large only skips this target, because
                         // smaller counts further on may still fall below the upper bound.
                         if (e < upper) candidates[s].push_back({t, e});
                     }
                     // Candidates arrive in falling count order; sorting by index restores
                     // ascending target value order for the stored lists.
                     std::sort(candidates[s].begin(), candidates[s].end(),
                               [](const Candidate& x, const Candidate& y) { return x.target < y.target; });
                     any = any || !candidates[s].empty();
                 }
                 // No candidate pair anywhere: return before any Spark job, leaving content and
                 // the learnt flag as they were.
                 if (!any) return;

                 py::list subset;
                 subset.append(spark_names::quoted(src));
                 subset.append(spark_names::quoted(trgt));
                 // date and time columns by the text of their values, as their categories
                 bool texts = false;
                 // One Spark job groups by the two category expressions, counts each group, drops
                 // groups with a null in either key, and collects every group to the driver.
                 py::object rows = training_data
                                       .attr("groupBy")(category_columns::counted(M, training_data, src, texts),
                                                        category_columns::counted(M, training_data, trgt, texts))
                                       .attr("count")()
                                       .attr("dropna")(py::arg("subset") = subset)
                                       .attr("collect")();
                 // Maps each collected (source, target) pair to its count; the lookups below match
                 // value_counts categories by Python equality and hashing.
                 py::dict joint;
                 for (py::handle row : rows) {
                     py::tuple r(py::reinterpret_borrow<py::object>(row));
                     // Each collected row must hold the two keys and the count.
                     if (r.size() != 3) throw std::runtime_error("unexpected row of the grouped count");
                     joint[py::make_tuple(r[0], r[1])] = r[2];
                 }

                 py::object key = M.g("get_processed_key");
                 py::list rare;
                 for (size_t s = 0; s < sources.size(); ++s) {
                     py::list rare_targets;
                     for (const Candidate& cand : candidates[s]) {
                         py::object pair = py::make_tuple(sources[s].value, targets[cand.target].value);
                         // Borrowed lookup; a null without an error means the pair never occurred
                         // together, which counts as 0 and is therefore rare for any candidate.
                         PyObject* j = PyDict_GetItemWithError(joint.ptr(), pair.ptr());
                         if (!j && PyErr_Occurred()) throw py::error_already_set();
                         double joint_count = j ? as_double(j) : 0.0;
                         // Strictly fewer joint rows than expected; the stored target is its
                         // processed key, not the raw value.
                         if (joint_count < cand.expected) rare_targets.append(key(targets[cand.target].value));
                     }
                     if (kit::len(rare_targets) > 0) {
                         py::dict entry;
                         entry["source_value"] = key(sources[s].value);
                         entry["target_values"] = rare_targets;
                         rare.append(entry);
                     }
                 }
                 // No rare pair: the learnt flag and content keep whatever they held.
                 if (kit::len(rare) == 0) return;
                 self.attr("constraint_learned") = true;
                 // The content dict is changed in place.
                 py::object content = self.attr("content");
                 content["source_column"] = src;
                 content["target_column"] = trgt;
                 content["rare_combinations"] = rare;
             },
             "Learns the rare pairs of source and target categories from the Spark training frame.");

    c.method("_check_violations", "self, payload, result_df", [](const kit::Ctx& M, py::object self, py::object payload, py::object result_df) {
        py::object columns = self.attr("columns");
        // The first stored column is the source and the second is the target.
        py::object src_name = columns[py::int_(0)];
        py::object trgt_name = columns[py::int_(1)];
        // Each table gives every distinct stored value a small integer id, and these ids index the
        // pair table below.
        category_keys::Table src_ids(M), trgt_ids(M);
        std::vector<std::pair<int32_t, int32_t>> pairs;
        for (py::handle entry : self.attr("content")["rare_combinations"]) {
            int32_t s = src_ids.add(entry["source_value"]);
            py::object targets = entry["target_values"];
            // a text would be read character by character
            if (PyUnicode_Check(targets.ptr()) || PyBytes_Check(targets.ptr()))
                kit::raise(PyExc_TypeError, kit::fmt("\"target_values\" must be a list of values, not {}",
                                                     py::str(Py_TYPE(targets.ptr())->tp_name)));
            // Every target of an entry forms a pair with the entry's source id; a duplicate pair
            // just sets the same cell again.
            for (py::handle t : targets) pairs.emplace_back(s, trgt_ids.add(t));
        }
        // Nothing stored: result_df is left untouched.
        if (pairs.empty()) return;

        // For each payload row, the id of its value in the table, or a negative number when it
        // matches no stored value.
        std::vector<int32_t> sc = src_ids.rows(M, payload[src_name]);
        std::vector<int32_t> tc = trgt_ids.rows(M, payload[trgt_name]);
        if (sc.size() != tc.size())
            kit::raise(PyExc_ValueError, kit::fmt("Payload columns {!r} and {!r} differ in length: {} and {} values",
                                                  src_name, trgt_name, sc.size(), tc.size()));
        const uint64_t ns = src_ids.size();
        const uint64_t nt = trgt_ids.size();
        // Dense when the table has at most 2**24 cells of one byte each; for example, 300 sources
        // by 500 targets is 150,000 cells. Larger tables keep only the stored cells in a hash set.
        const bool dense = ns * nt <= (uint64_t(1) << 24);
        std::vector<uint8_t> table;
        std::unordered_set<uint64_t> sparse;
        if (dense) table.assign(ns * nt, 0);
        for (const auto& p : pairs) {
            // s * nt + t is unique per pair because t < nt.
            uint64_t cell = static_cast<uint64_t>(p.first) * nt + static_cast<uint64_t>(p.second);
            if (dense) table[cell] = 1;
            else sparse.insert(cell);
        }
        py::array_t<bool> flags(static_cast<py::ssize_t>(sc.size()));
        bool* out = flags.mutable_data();
        {
            // The loop reads only native vectors and the output buffer, so it runs with kit::NoGil
            // in scope.
            kit::NoGil nogil(sc.size());
            for (size_t i = 0; i < sc.size(); ++i) {
                bool hit = false;
                // A row whose source or target matches no stored value is never flagged.
                if (sc[i] >= 0 && tc[i] >= 0) {
                    uint64_t cell = static_cast<uint64_t>(sc[i]) * nt + static_cast<uint64_t>(tc[i]);
                    hit = dense ? table[cell] != 0 : sparse.count(cell) > 0;
                }
                out[i] = hit;
            }
        }
        py::object id = self.attr("id");
        // The flags carry the payload's index so that the OR below aligns rows by label.
        py::object flag_series = M.g("pd").attr("Series")(flags, py::arg("index") = payload.attr("index"));
        // Python's | of the existing column and the flags, so a row already flagged stays flagged.
        py::object marked = kit::steal(PyNumber_Or(py::object(result_df[id]).ptr(), flag_series.ptr()));
        result_df[id] = marked;
    });

    c.method("to_json", "self", [](py::object self) { return constraint_record::make(self, self.attr("columns")); },
             "The constraint entry {'name', 'id', 'kind', 'columns', 'content'}.");

    c.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        // The base class restores the entry first; source_column and target_column are then read
        // from the content and are None when absent.
        M.super(self).attr("from_json")(json_obj);
        py::object get = self.attr("content").attr("get");
        self.attr("source_column") = get("source_column");
        self.attr("target_column") = get("target_column");
    }, "Restores the constraint from its entry; it is then learnt.");

    c.finish();
}
