// Enumerations of the explanation configuration.
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(constants, m) {
    m.doc() =
        "Enumerations of the explanation configuration.\n\n"
        "Members are compared by identity: a text equal to a member's value is not the member.\n\n"
        "- ProblemType: REGRESSION, BINARY, MULTICLASS.\n"
        "- InputDataType: STRUCTURED (tabular rows), UNSTRUCTURED_TEXT.\n"
        "- ExplanationType: LIME, CONTRASTIVE; the value of LIME names the target of an error record.\n"
        "- FeatureSelection: LIME's feature-selection methods, each member's value being the text LIME\n"
        "  takes (\"auto\", \"forward_selection\", \"highest_weights\", \"lasso_path\", \"none\").";
    kit::Module M(m);
    M.enumeration("ProblemType", {{"REGRESSION", "regression"}, {"BINARY", "binary"}, {"MULTICLASS", "multiclass"}});
    // InputDataType.STRUCTURED is the default input_data_type of ExplainConfig.
    M.enumeration("InputDataType", {{"STRUCTURED", "structured"}, {"UNSTRUCTURED_TEXT", "unstructured_text"}});
    // ExplanationType.LIME is the single default entry of each new ExplainConfig's
    // explanation_types.
    M.enumeration("ExplanationType", {{"LIME", "lime"}, {"CONTRASTIVE", "contrastive"}});
    // ExplainConfig stores feature_selection as FeatureSelection(value), so these values are the
    // texts it accepts. NONE is a member whose value is the text 'none', not Python's None.
    M.enumeration("FeatureSelection", {{"AUTO", "auto"},
                                       {"FORWARD_SELECTION", "forward_selection"},
                                       {"HIGHEST_WEIGHTS", "highest_weights"},
                                       {"LASSO_PATH", "lasso_path"},
                                       {"NONE", "none"}});
}
