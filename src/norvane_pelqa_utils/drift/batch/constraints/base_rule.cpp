// Base class of the batch data constraints.
#include "../../../../service/core/constraints/payload_columns.hpp"
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(base_rule, m) {
    m.doc() =
        "Base class of the batch data constraints.\n"
        "\n"
        "DataConstraint(name, kind) keeps the ConstraintName and ConstraintKind members\n"
        "themselves. A new constraint has `id` None (generate_id() sets a uuid4 text),\n"
        "its own new empty `columns` list and `content` dictionary, and\n"
        "`constraint_learned` False. from_json(json_obj) restores `id`, `columns` and\n"
        "`content` as the entry holds them (None where absent), keeps `name` and `kind`,\n"
        "and sets `constraint_learned` True.\n"
        "\n"
        "check_violations(payload, result_df) hands the kind's _check_violations the\n"
        "payload's constraint columns, payload[columns], with every row (none is dropped,\n"
        "the row labels kept), and the result frame itself; it returns None. A payload\n"
        "with more than one column of a label in `columns` raises ValueError first. The kind\n"
        "marks its own column of the result frame, labelled by `id`, matching rows by label.";
    kit::Module M(m);
    // Stored in the module namespace as `uuid`; generate_id finds it through M.g at each call, so
    // a test that patches the module's `uuid` changes the ids produced.
    M.import("uuid");

    kit::Class c(M, "DataConstraint", {}, "Base of the batch data constraint kinds.");
    c.method("__init__", "self, name, kind", [](py::object self, py::object name, py::object kind) {
        self.attr("name") = name;
        self.attr("kind") = kind;
        self.attr("id") = py::none();
        // Made inside the body, so each instance gets its own list and dictionary; a default in
        // the parameter text would be evaluated once and shared.
        self.attr("columns") = py::list();
        self.attr("content") = py::dict();
        self.attr("constraint_learned") = false;
    });
    c.method("generate_id", "self", [](const kit::Ctx& M, py::object self) {
        self.attr("id") = py::str(M.g("uuid").attr("uuid4")());
    }, "Gives the constraint a new unique id.");
    c.method("from_json", "self, json_obj", [](py::object self, py::object json_obj) {
        // The entry needs only a `get` method; values are stored as returned, not copied, so the
        // constraint shares the entry's columns list and content dictionary.
        py::object get = json_obj.attr("get");
        self.attr("id") = get("id");
        self.attr("columns") = get("columns");
        self.attr("content") = get("content");
        self.attr("constraint_learned") = true;
    }, "Restores id, columns and content from a constraint entry; the constraint is then learnt.");
    // Both abstract operations raise NotImplementedError without a message until a kind overrides
    // them.
    c.method("to_json", "self", kit::abstract);
    c.method("_check_violations", "self, payload, result_df", kit::abstract);
    c.method("check_violations", "self, payload, result_df",
             [](py::object self, py::object payload, py::object result_df) {
                 py::object columns = self.attr("columns");
                 // Runs before indexing, so repeated labels fail with ValueError instead of
                 // payload[columns] handing over extra columns; both steps use the `columns`
                 // object read once above.
                 payload_columns::Repeats(payload).check_all(columns);
                 // Looked up on the instance, so the subclass's override runs.
                 self.attr("_check_violations")(payload[columns], result_df);
             },
             "Marks, in the result frame's column labelled by the constraint's id, the payload rows that "
             "violate the constraint.");
    // Comes after every method is added: it builds the class, gives the bodies their class context
    // and stores it in the module.
    c.finish();
}
