// One feature entry of an explanation from LIME's (description, weight) pair.
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(feature_object_parser_util, m) {
    m.doc() =
        "FeatureObjectParserUtil.get_feature_object(weighted_feature=, is_categorical=,\n"
        "discretize_continuous=) gives an ExplanationFeature with the pair's weight and a feature_name:\n"
        "for a categorical feature (LIME describes it as name=value) the text before the first '=',\n"
        "trimmed; otherwise the whole description, whether LIME gave the column name or, when it\n"
        "discretises, a condition on it.";
    kit::Module M(m);
    M.import_from("norvane_pelqa_utils.explainability.entity.explain_response", {"ExplanationFeature"});

    kit::Class c(M, "FeatureObjectParserUtil", {}, "Builds the feature entries of an explanation.");
    c.static_method(
        "get_feature_object", "weighted_feature, is_categorical, discretize_continuous",
        [](const kit::Ctx& M, py::object weighted_feature, py::object is_categorical, py::object) {
            // The pair must hold exactly two items: the description text, then the weight.
            auto [description, weight] = kit::unpack2(weighted_feature);
            // Non-categorical descriptions are kept whole and untrimmed, for example "age <=
            // 30.00".
            py::object name = description;
            if (kit::truthy(is_categorical))
                name = description.attr("split")("=", 1)[py::int_(0)].attr("strip")();
            // Arguments are positional, name first and weight second, and the weight is passed
            // through unconverted.
            return M.g("ExplanationFeature")(name, weight);
        },
        "The feature entry of one weighted feature.");
    c.finish();
}
