// Common base of the explainers: holds the configuration and fixes the
// calling template.
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(root_teller, m) {
    m.doc() =
        "BaseExplainer(explain_config): a plain class (not built through abc's metaclass) that stores the\n"
        "configuration, by reference, as `config`. explain(data_rows, scoring_response) calls\n"
        "self.initialize() and then self.explain_data(data_rows=..., scoring_response=...) and returns what\n"
        "that gives; it catches nothing. The hooks is_supported, validate, initialize and explain_data carry\n"
        "abc's abstract mark, which enforces nothing here: in the base they do nothing and return None.";
    kit::Module M(m);
    M.import_from("abc", {"abstractmethod"});
    M.import_from("norvane_pelqa_utils.explainability.entity.explain_config", {"ExplainConfig"});

    // One do-nothing body shared by the three hooks that take only self.
    auto nothing = [](py::object) {};
    kit::Class c(M, "BaseExplainer");
    c.method("__init__", "self, explain_config",
             [](py::object self, py::object explain_config) { self.attr("config") = explain_config; });
    // Hooks for subclasses; calling any of them on the base gives None.
    c.abstract_method("is_supported", "self", nothing);
    c.abstract_method("validate", "self", nothing);
    c.abstract_method("initialize", "self", nothing);
    c.abstract_method("explain_data", "self, data_rows, scoring_response", [](py::object, py::object, py::object) {});
    // Every call runs initialize first, so per-call setup belongs there. An exception from
    // initialize stops explain before explain_data runs.
    c.method("explain", "self, data_rows, scoring_response",
             [](py::object self, py::object data_rows, py::object scoring_response) {
                 self.attr("initialize")();
                 // Arguments are passed by keyword, so an override must keep the parameter names
                 // data_rows and scoring_response.
                 return self.attr("explain_data")(py::arg("data_rows") = data_rows,
                                                  py::arg("scoring_response") = scoring_response);
             });
    py::object cls = c.finish();
    // Replaces the annotations of __init__ with one that names ExplainConfig as the type of
    // explain_config. It is a hint only, and Python does not check it.
    py::dict annotations;
    annotations["explain_config"] = M.g("ExplainConfig");
    cls.attr("__init__").attr("__annotations__") = annotations;
}
