// Shared vocabulary of the service-core distribution constraints.
#include "kit.hpp"

namespace py = pybind11;

PYBIND11_MODULE(constants, m) {
    kit::Module M(m);
    M.import_from("enum", {"Enum"});

    M.set("RANGE_BUFFER_CONSTANT", py::float_(0.05));
    // Member values are the "kind" text written to JSON; the constraint set's entry check requires
    // one column for "single_column" and two for "two_column", and leaves any other kind
    // unchecked.
    M.enumeration("ConstraintKind", {{"SINGLE_COLUMN", "single_column"}, {"TWO_COLUMN", "two_column"}});
    M.enumeration("ColumnType", {{"NUMERIC_DISCRETE", "numeric_discrete"},
                                 {"NUMERIC_CONTINUOUS", "numeric_continuous"},
                                 {"CATEGORICAL", "categorical"}});
    // The values, not the member names, are what a constraint's JSON "name" holds and what the
    // constraint set dispatches on when loading, so CAT_NUM_DISTRIBUTION_CONSTRAINT is read back
    // as "group_spread_rule".
    M.enumeration("ConstraintName", {{"VALUE_SPREAD_RULE", "value_spread_rule"},
                                     {"VALUE_SPAN_RULE", "value_span_rule"},
                                     {"LABEL_MIX_RULE", "label_mix_rule"},
                                     {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "pair_mix_rule"},
                                     {"CAT_NUM_DISTRIBUTION_CONSTRAINT", "group_spread_rule"},
                                     {"CAT_NUM_RANGE_CONSTRAINT", "group_span_rule"}});
}
