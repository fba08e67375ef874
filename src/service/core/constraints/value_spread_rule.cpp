// Numeric distribution constraint: the distribution (uniform, exponential or
// normal) that one numeric training column follows once its interquartile
// outliers are set aside, and the payload records outside it.
#include "constraint_record.hpp"
#include "kit.hpp"
#include "key_match.hpp"
#include "payload_columns.hpp"
#include "value_flags.hpp"

namespace py = pybind11;

PYBIND11_MODULE(value_spread_rule, m) {
    kit::Module M(m);
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("service.core.constraints.column", {"DataColumn"});
    M.import_from("service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});
    M.import_from("service.core.constraints.base_rule", {"DataConstraint"});
    // These names are read as module globals when each method runs.
    M.import_from("service.core.constraints.util",
                  {"get_best_distribution", "is_distribution_outlier", "remove_outliers", "distribution_outlier_mask"});

    kit::Class c(M, "NumericDistributionConstraint", {M.g("DataConstraint")});
    c.method("__init__", "self", [](const kit::Ctx& M, py::object self) {
        M.super(self).attr("__init__")(M.g("ConstraintName").attr("VALUE_SPREAD_RULE"),
                                       M.g("ConstraintKind").attr("SINGLE_COLUMN"));
        // The dict is replaced by learn_constraints, which may set it to None, and by from_json.
        self.attr("distribution") = py::dict();
    });

    c.method("learn_constraints", "self, column, training_data",
             [](const kit::Ctx& M, py::object self, py::object column, py::object training_data) {
                 // The column list is set before any early return, so it exists even when nothing
                 // is learnt.
                 py::object name = column.attr("name");
                 py::list columns;
                 columns.append(name);
                 self.attr("columns") = columns;
                 // Extension dtypes become NumPy numbers, with pd.NA as NaN, and missing values
                 // are then dropped. If nothing remains, the constraint stays unlearnt.
                 py::object values = value_flags::plain_numbers(training_data[name]).attr("dropna")();
                 if (kit::len(values) == 0) return;
                 values = M.g("remove_outliers")(values, column.attr("percentiles"));
                 py::object distribution = M.g("get_best_distribution")(values);
                 self.attr("distribution") = distribution;
                 // If no family passes the fit test, the distribution stays None, and content and
                 // constraint_learned are left unchanged.
                 if (distribution.is_none()) return;
                 self.attr("content")["distribution"] = distribution;
                 self.attr("constraint_learned") = true;
             });

    c.method("_check_violations", "self, payload, result_df",
             [](const kit::Ctx& M, py::object self, py::object payload, py::object result_df) -> py::object {
                 py::object columns = self.attr("columns");
                 // Only the first of `columns` is checked.
                 py::object column = columns[py::int_(0)];
                 py::object distribution = self.attr("content").attr("get")("distribution");
                 py::object series = payload[column];
                 // A numeric column is tested as a whole through distribution_outlier_mask. Any
                 // other column is tested value by value with is_distribution_outlier.
                 value_flags::Values values = value_flags::read(M, series);
                 py::array_t<bool> outliers = payload_columns::comparing(
                     column, series, [&] { return value_flags::flags(M, values, distribution); });
                 // With no outliers, an empty dict is returned and result_df is not touched.
                 if (!value_flags::any(outliers)) return py::dict();
                 // Flagged rows are marked in result_df by their scoring_id, under this
                 // constraint's id.
                 key_match::mark(result_df, payload["scoring_id"], outliers, self.attr("id"));
                 return self.attr("get_violation_info")("QZTDD9002E", columns);
             });

    c.method("to_json", "self",
             [](py::object self) { return constraint_record::make(self, self.attr("columns")); });

    c.method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        M.super(self).attr("from_json")(json_obj);
        // The base class restores `content` first. The distribution then mirrors its entry, or
        // None when that entry is absent.
        self.attr("distribution") = self.attr("content").attr("get")("distribution");
    });

    c.finish();
}
