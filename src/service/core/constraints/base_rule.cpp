// Base class of the service-core data constraints and their violation records.
#include "kit.hpp"
#include "payload_columns.hpp"

namespace py = pybind11;

namespace {

// Message templates keyed by violation code; str.format fills {0} and {1} from the parameters
// list. The table is built afresh on each call to get_violation_info.
py::dict message_table() {
    py::dict t;
    t["QZTDD9001E"] = "The values of the {0} and {1} features rarely occur together.";
    t["QZTDD9002E"] = "The {0} feature value falls outside of the training data distribution.";
    t["QZTDD9003E"] = "The {0} feature values are typically between the range of {1}.";
    t["QZTDD9004E"] =
        "For the {0} feature the value of {1} feature falls outside of the training data distribution.";
    t["QZTDD9005E"] =
        "For the {0} feature the value of the {1} feature is outside of its typical value ranges.";
    t["QZTDD9006E"] = "The {0} feature value is unexpected.";
    t["QZTDD9007E"] =
        "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large "
        "impact on drift. The {1} feature has some impact on drift. The feature values are similar to "
        "those in the training data, but the model is known to provide incorrect predictions for "
        "similar transactions in the training data.";
    t["QZTDD9008E"] =
        "Review the {0} and {1} feature values to determine why the model may be providing incorrect "
        "predictions. Supplement the training data with similar records with corrected predictions and "
        "retrain the model.";
    t["QZTDD9009E"] =
        "The {0} and {1} feature values are unexpected compared to the training data. The feature "
        "values exhibit the following inconsistencies.";
    t["QZTDD9010E"] =
        "These transactions are not causing drift so no action may be needed. Review the {0} and {1} "
        "features to determine why their values are not consistent with the training data. If a value "
        "is unexpected, a data entry or data processing problem may exist or the type of data the model "
        "is processing may be slowly changing.";
    return t;
}

}  // namespace

PYBIND11_MODULE(base_rule, m) {
    kit::Module M(m);
    M.import("uuid");
    M.import_from("abc", {"abstractmethod"});
    M.import("pandas", "pd");
    M.import_from("service.core.constraints.constants", {"ConstraintKind", "ConstraintName"});

    kit::Class c(M, "DataConstraint");
    c.method("__init__", "self, name=None, kind=None",
             [](const kit::Ctx& M, py::object self, py::object name, py::object kind) {
                 self.attr("name") = name;
                 // A fresh random id for each instance, held as a string; from_json replaces it
                 // with the stored one.
                 self.attr("id") = py::str(M.g("uuid").attr("uuid4")());
                 self.attr("kind") = kind;
                 // Both start empty; subclasses or from_json fill them.
                 self.attr("columns") = py::list();
                 self.attr("content") = py::dict();
                 // In this class only from_json sets it to true.
                 self.attr("constraint_learned") = false;
             });
    c.method("learn_constraints", "self", kit::abstract);
    c.method("to_json", "self", kit::abstract);
    // Drops payload rows that have a missing value in any of this constraint's columns.
    // check_violations reaches it under the name _DataConstraint__preprocess.
    c.method("__preprocess", "self, payload", [](py::object self, py::object payload) {
        return payload.attr("dropna")(py::arg("subset") = self.attr("columns"));
    });
    c.method("_check_violations", "self, payload, result_df", kit::abstract);
    c.method("check_violations", "self, payload, result_df",
             [](py::object self, py::object payload, py::object result_df) -> py::object {
                 // the kinds read their columns and the record ids
                 payload_columns::Repeats repeats(payload);
                 // These checks run on the payload as given, before any rows are dropped.
                 repeats.check_all(self.attr("columns"));
                 repeats.check(py::str("scoring_id"));
                 // The rest of the work happens on the reduced frame.
                 py::object payload_df = self.attr("_DataConstraint__preprocess")(payload);
                 // When every row had a gap in the constraint's columns, no check runs and the
                 // result is an empty dict.
                 if (kit::len(payload_df) == 0) return py::dict();
                 return self.attr("_check_violations")(payload_df, result_df);
             });
    // It has a body despite the abstract mark, so a subclass can restore the shared fields through
    // super and then add its own. name is not restored, and kind is rebuilt as a ConstraintKind
    // from the stored value.
    c.abstract_method("from_json", "self, json_obj", [](const kit::Ctx& M, py::object self, py::object json_obj) {
        // With a dict, any missing key reads as None.
        py::object get = json_obj.attr("get");
        self.attr("id") = get("id");
        self.attr("kind") = M.g("ConstraintKind")(get("kind"));
        self.attr("columns") = get("columns");
        self.attr("content") = get("content");
        self.attr("constraint_learned") = true;
    });
    c.method("get_violation_info", "self, code: str, parameters: list",
             [](py::object self, py::object code, py::object parameters) {
                 py::dict messages = message_table();
                 py::object id = self.attr("id");
                 py::dict info;
                 // Reads self.name.value, so name must hold an object with a value attribute.
                 info["name"] = self.attr("name").attr("value");
                 info["code"] = code;
                 info["parameters"] = parameters;
                 info["columns"] = self.attr("columns");
                 // Parameters fill the placeholders in order: code QZTDD9001E with ["age",
                 // "income"] gives "The values of the age and income features rarely occur
                 // together."
                 info["message"] = messages.attr("get")(code, py::none()).attr("format")(*parameters);
                 py::dict out;
                 // The result is a one-entry dict keyed by this constraint's id.
                 out[id] = info;
                 return out;
             });
    c.finish();
}
