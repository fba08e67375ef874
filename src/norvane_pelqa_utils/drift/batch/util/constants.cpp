// Vocabulary of the batch data constraints.
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(constants, m) {
    m.doc() =
        "Vocabulary of the batch data constraints.\n"
        "\n"
        "Every enumeration is a real enum.Enum with text values; calling one with a\n"
        "stored value returns that very member, so documents read back hold the members.\n"
        "\n"
        "- ColumnType: CATEGORICAL 'categorical', NUMERIC_DISCRETE 'numeric_discrete',\n"
        "  NUMERIC_CONTINUOUS 'numeric_continuous'.\n"
        "- ConstraintKind: SINGLE_COLUMN 'single_column', TWO_COLUMN 'two_column'.\n"
        "- ConstraintName: exactly LABEL_MIX_RULE 'label_mix_rule', VALUE_SPAN_RULE\n"
        "  'value_span_rule', CAT_NUM_RANGE_CONSTRAINT 'group_span_rule',\n"
        "  CAT_CAT_DISTRIBUTION_CONSTRAINT 'pair_mix_rule', in this order (drift counts\n"
        "  walk the enumeration in definition order; the values name table columns).\n"
        "- DriftTableColumnType: STRING 'string', TIMESTAMP 'timestamp', BOOLEAN\n"
        "  'boolean', FLOAT 'float'.\n"
        "\n"
        "Constants: CATEGORICAL_UNIQUE_THRESHOLD 0.8 (share of distinct values above\n"
        "which a categorical column is not learnt), MAX_DISTINCT_CATEGORIES 100000,\n"
        "RANGE_BUFFER_CONSTANT 0.05 (share of a learnt range's width added on each side).";
    kit::Module M(m);
    M.import_from("enum", {"Enum"});

    M.enumeration("ColumnType", {{"CATEGORICAL", "categorical"},
                                 {"NUMERIC_DISCRETE", "numeric_discrete"},
                                 {"NUMERIC_CONTINUOUS", "numeric_continuous"}});
    M.enumeration("ConstraintKind", {{"SINGLE_COLUMN", "single_column"}, {"TWO_COLUMN", "two_column"}});
    // Order and values both matter. Drift counts walk these members in definition order and the
    // values name table columns, so reordering or renaming a value changes those tables. For the
    // last two members the names and values differ, so look them up by value, as in
    // ConstraintName('group_span_rule').
    M.enumeration("ConstraintName", {{"LABEL_MIX_RULE", "label_mix_rule"},
                                     {"VALUE_SPAN_RULE", "value_span_rule"},
                                     {"CAT_NUM_RANGE_CONSTRAINT", "group_span_rule"},
                                     {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "pair_mix_rule"}});
    M.enumeration("DriftTableColumnType",
                  {{"STRING", "string"}, {"TIMESTAMP", "timestamp"}, {"BOOLEAN", "boolean"}, {"FLOAT", "float"}});

    // Example: a column of 1000 rows with 850 distinct values has a share of 0.85, which is above
    // 0.8, so it is not learnt as categorical.
    M.set("CATEGORICAL_UNIQUE_THRESHOLD", py::float_(0.8));
    M.set("MAX_DISTINCT_CATEGORIES", py::int_(100000));
    // Read by get_limits_with_buffer. A learnt range of 10 to 30 is 20 wide, so 1.0 is added on
    // each side, giving 9.0 to 31.0.
    M.set("RANGE_BUFFER_CONSTANT", py::float_(0.05));
}
