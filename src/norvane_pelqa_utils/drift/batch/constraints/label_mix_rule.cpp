// Categorical distribution constraint of the batch data constraints: the
// categories one column took in training, with their row counts; a payload
// record violates it when its value, as text, is none of them (a number also
// matching the text of the same number, a date or time the text of the same
// instant, a duration the text of the same duration).
#include "kit.hpp"
#include "../../../../service/core/constraints/constraint_record.hpp"
#include "category_keys.hpp"

#include <cstdint>
#include <vector>

namespace py = pybind11;

PYBIND11_MODULE(label_mix_rule, m) {
    kit::Module M(m);
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.column", {"DataColumn"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.base_rule", {"DataConstraint"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants", {"ConstraintKind", "ConstraintName"});
    M.import_from("norvane_pelqa_utils.drift.batch.util.constraint_utils", {"get_processed_key"});

    kit::Class c(M, "CategoricalDistributionConstraint", {M.g("DataConstraint")},
                 "Categories of one column seen in training, with their row counts.");

    c.method("__init__", "self", [](const kit::Ctx& M, py::object self) {
        M.super(self).attr("__init__")(M.g("ConstraintName").attr("LABEL_MIX_RULE"),
                                                M.g("ConstraintKind").attr("SINGLE_COLUMN"));
    });

    // Counts come from the column's statistics; training_data is not read.
    c.method("learn_constraints", "self, column, training_data",
             [](const kit::Ctx& M, py::object self, py::object column, py::object training_data) {
                 (void)training_data;
                 py::list columns;
                 columns.append(column.attr("name"));
                 self.attr("columns") = columns;
                 self.attr("generate_id")();
                 self.attr("constraint_learned") = true;
                 py::object key_of = M.g("get_processed_key");
                 py::object counts = column.attr("value_counts").attr("to_dict")();
                 py::dict distribution;
                 for (py::handle pair : counts.attr("items")()) {
                     auto [category, count] = kit::unpack2(pair);
                     distribution[key_of(category)] = count;
                 }
                 self.attr("content")["frequency_distribution"] = distribution;
                 // no category: the constraint could only flag every record
                 if (distribution.size() == 0) self.attr("constraint_learned") = false;
             },
             "Stores the column's category counts under their keys; a column without categories leaves\n"
             "the constraint unlearnt.");

    // Text against text: each payload value as pandas' astype(str) gives it,
    // the keys through str(); a number, time or duration of no key also by its
    // value. The flags are aligned on the result frame's rows, and rows the
    // payload frame does not cover violate.
    c.method("_check_violations", "self, payload, result_df",
             [](const kit::Ctx& M, py::object self, py::object payload, py::object result_df) {
                 py::object distribution = self.attr("content")[py::str("frequency_distribution")];
                 category_keys::Table keys(M);
                 for (py::handle key : distribution.attr("keys")()) keys.add(py::str(key));
                 py::object name = self.attr("columns")[py::int_(0)];
                 py::object column = payload[name];
                 std::vector<int32_t> classes = keys.rows(M, column);
                 py::array_t<bool> unseen(static_cast<py::ssize_t>(classes.size()));
                 bool* out = unseen.mutable_data();
                 {
                     kit::NoGil nogil(classes.size());
                     for (size_t i = 0; i < classes.size(); ++i) out[i] = classes[i] < 0;
                 }
                 py::object id = self.attr("id");
                 result_df[id] = M.g("pd").attr("Series")(unseen, py::arg("index") = column.attr("index"));
                 result_df[id] = result_df[id].attr("fillna")(true);
             });

    c.method("to_json", "self", [](py::object self) { return constraint_record::make(self, self.attr("columns")); });

    c.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        M.super(self).attr("from_json")(json_obj);
    });
    c.finish();
}
