// Entry point of explainability: keeps the explainers that accept a
// configuration and runs each over a batch of rows.
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(explainer, m) {
    m.doc() =
        "Explainer(explain_config): a plain class that stores the configuration, by reference, as `explain_config`\n"
        "and, once, as `explainers`, the supported explainers (LimeTabularExplainer, looked up in this module at\n"
        "construction) built for it that accept it: every supported explainer is built before any is_valid() is\n"
        "asked. explain(data_rows, scoring_response) returns a new list with, per kept explainer and in order, what\n"
        "its explain(data_rows, scoring_response) returns, itself; the arguments are passed on positionally and\n"
        "never read. Nothing is caught: an error of an explainer's construction, of is_valid() or of explain()\n"
        "reaches the caller.";
    kit::Module M(m);
    M.import_from("norvane_pelqa_utils.explainability.entity.explain_config", {"ExplainConfig"});
    M.import_from("norvane_pelqa_utils.explainability.explainers.lime.grid_teller", {"LimeTabularExplainer"});

    kit::Class c(M, "Explainer");
    // mangle gives the name Python would give `__get_explainers` inside the class, so the lookup
    // in __init__ reaches the method registered below.
    const std::string get_explainers = c.mangle("__get_explainers");

    c.method("__init__", "self, explain_config", [get_explainers](py::object self, py::object explain_config) {
        self.attr("explain_config") = explain_config;
        // The list is built once here; changing explain_config afterwards neither rebuilds nor
        // refilters it.
        self.attr("explainers") = self.attr(get_explainers.c_str())();
    });

    c.method(
        "explain", "self, data_rows, scoring_response",
        [](py::object self, py::object data_rows, py::object scoring_response) {
            py::list explanations;
            // An exception from any explainer propagates, and no partial list is returned.
            for (py::handle explainer : self.attr("explainers"))
                explanations.append(explainer.attr("explain")(data_rows, scoring_response));
            return explanations;
        },
        "One result per kept explainer, in order: exactly what that explainer's explain returns.");

    c.method(
        "__get_explainers", "self",
        [M](py::object self) {
            py::object config = self.attr("explain_config");
            py::list supported;
            // Every supported explainer is built before any is asked is_valid(), so a constructor
            // error surfaces even for a configuration another would reject.
            supported.append(M.g("LimeTabularExplainer")(config));
            py::list valid;
            for (py::handle explainer : supported)
                if (kit::truthy(explainer.attr("is_valid")())) valid.append(explainer);
            return valid;
        },
        "The supported explainers, built for the configuration, that accept it.");

    py::object cls = c.finish();
    py::dict annotations;
    annotations["explain_config"] = M.g("ExplainConfig");
    // The annotation is only metadata for introspection; the argument's type is not checked.
    cls.attr("__init__").attr("__annotations__") = annotations;
}
