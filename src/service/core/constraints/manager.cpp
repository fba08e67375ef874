// Service-core constraint manager: learns the distribution constraints of a
// pandas training frame and checks payload records against them.
#include "kit.hpp"
#include "payload_columns.hpp"

#include <vector>

namespace py = pybind11;

namespace {

// One learning job. `kind` is looked up by name among the module globals when the job runs.
// `two_column` picks both the override kind and whether the learner gets one column's statistics
// or two. `columns` holds one or two original labels.
struct Task {
    const char* kind;  // constraint class name in the module namespace
    bool two_column;
    std::vector<py::object> columns;
};

bool in_list(const py::list& names, const py::handle& name) { return kit::contains(names, name); }

// Columns of pandas' extension dtypes as the NumPy columns of their values;
// nullable numbers as float64, missing values or not.
py::object plain_data(const py::object& frame) { return kit::plain_frame(frame, kit::NullableInts::Float64); }

// The payload as the constraints read it: plain columns, but the record ids
// as the caller gave them (nullable integers beyond 2**53 stay exact, a
// missing id stays missing), since records are matched by their ids.
py::object payload_for_checks(const kit::Module& M, const py::object& payload) {
    // The ids are read from the caller's frame before conversion, so the put-back below restores
    // the values exactly as given.
    py::object ids = payload["scoring_id"];
    // `plain_data` may hand back the same frame when nothing needed converting. The ids are put
    // back only when a new frame was made and the caller's id column has a dtype that is not a
    // NumPy dtype.
    py::object plain = plain_data(payload);
    // a converted id column is the plain frame's own: put the caller's back
    if (!plain.is(payload) && !py::isinstance(kit::attr_or_none(ids, "dtype"), M.g("np").attr("dtype")))
        plain["scoring_id"] = ids;
    return plain;
}

}  // namespace

// Each import below becomes a module global, and the methods reach it through `M.g` by name. That
// includes the learner classes that `Task::kind` names.
PYBIND11_MODULE(manager, m) {
    kit::Module M(m);
    M.import("time");
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("tqdm", {"tqdm"});
    M.import_from("service.core.constraints.constants", {"ConstraintKind"});
    M.import_from("service.core.constraints.column", {"DataColumn"});
    M.import_from("service.core.constraints.util", {"check_user_override"});
    M.import_from("service.core.constraints.value_spread_rule", {"NumericDistributionConstraint"});
    M.import_from("service.core.constraints.group_spread_rule", {"CategoricalNumericDistributionConstraint"});
    M.import_from("service.core.constraints.pair_mix_rule", {"CatCatDistributionConstraint"});
    M.import_from("service.core.constraints.entity", {"DataConstraintSet"});

    kit::Class c(M, "DataConstraintMgr", {},
                 "Learns the distribution constraints of a pandas training frame and checks payload records "
                 "against them.");

    c.method(
        "learn_constraints",
        "self, training_data, feature_columns: list, categorical_columns: list = None, progress_bar=True, "
        "enable_two_col_learner=True, categorical_unique_threshold=0.8, debug=False, user_overrides=[]",
        [](const kit::Ctx& M, py::object, py::object frame, py::object features, py::object categorical_columns,
           py::object progress_bar, py::object enable_two_col_learner, py::object categorical_unique_threshold,
           py::object debug_flag, py::object overrides) {
            // Replacing the frame here means every later read (`nunique`, `quantile` and the
            // learners themselves) sees NumPy columns.
            frame = plain_data(frame);
            // None becomes an empty list, so no feature is treated as categorical.
            py::list categorical_input = kit::is_none(categorical_columns) ? py::list() : py::list(categorical_columns);
            bool debug = kit::truthy(debug_flag);
            py::object types = M.g("pd").attr("api").attr("types");
            py::object frame_columns = frame.attr("columns");
            Py_ssize_t rows = kit::len(frame);

            // Columns in feature order, each once: categorical ones with few
            // enough distinct values, and numeric ones.
            py::list categorical, numeric, seen;
            for (auto name : features) {
                // `seen` also records names missing from the frame, so a repeated feature name
                // yields at most one task set.
                if (in_list(seen, name)) continue;
                seen.append(name);
                if (!kit::contains(frame_columns, name)) continue;
                py::object column = frame[name];
                if (in_list(categorical_input, name)) {
                    // Example: with 1000 rows, 50 distinct values give a share of 0.05, which is
                    // kept under the 0.8 default. 900 distinct values give 0.9, and the column is
                    // skipped. An empty frame never yields a categorical column.
                    Py_ssize_t distinct = py::int_(column.attr("nunique")()).cast<Py_ssize_t>();
                    double share = rows ? static_cast<double>(distinct) / static_cast<double>(rows) : 1.0;
                    if (rows && !kit::truthy(kit::gt(py::float_(share), categorical_unique_threshold))) {
                        categorical.append(name);
                    } else if (debug) {
                        kit::print(kit::fmt("Skipping column '{}': {} unique values in {} rows.", name, distinct, rows));
                    }
                } else if (kit::truthy(types.attr("is_numeric_dtype")(column)) &&
                           !kit::truthy(types.attr("is_bool_dtype")(column))) {
                    numeric.append(name);
                }
            }

            std::vector<Task> tasks;
            // Iterating a `py::list` yields borrowed handles, so each label is given its own
            // reference before it is stored in a `Task`.
            for (auto n : numeric) tasks.push_back({"NumericDistributionConstraint", false, {py::reinterpret_borrow<py::object>(n)}});
            if (kit::truthy(enable_two_col_learner)) {
                // With c categorical and n numeric columns, this makes c·n pair jobs plus c(c−1)/2
                // categorical pairs. For categoricals a, b, c, the latter run in the order (a,b),
                // (a,c), (b,c).
                for (auto s : categorical)
                    for (auto t : numeric)
                        tasks.push_back({"CategoricalNumericDistributionConstraint", true,
                                         {py::reinterpret_borrow<py::object>(s), py::reinterpret_borrow<py::object>(t)}});
                Py_ssize_t n = kit::len(categorical);
                for (Py_ssize_t i = 0; i < n; ++i)
                    for (Py_ssize_t j = i + 1; j < n; ++j)
                        tasks.push_back({"CatCatDistributionConstraint", true, {categorical[i], categorical[j]}});
            }

            // Only what the user overrides allow: all three kinds are distribution constraints.
            // Overrides name columns by text, so labels of other types are asked for by their text.
            py::object kinds = M.g("ConstraintKind");
            std::vector<Task> allowed;
            for (auto& task : tasks) {
                py::list names;
                // Only the names sent to `check_user_override` are stringified. `task.columns`
                // keeps the original labels for reading the frame.
                for (auto& col : task.columns) names.append(PyUnicode_Check(col.ptr()) ? col : py::str(col));
                py::object kind = (task.two_column ? kinds.attr("TWO_COLUMN") : kinds.attr("SINGLE_COLUMN")).attr("value");
                py::tuple answer = py::tuple(M.g("check_user_override")(py::arg("column_names") = names,
                                                                        py::arg("constraint_kind") = kind,
                                                                        py::arg("user_overrides") = overrides));
                // Only the first item of the override answer decides whether the job is kept.
                if (kit::truthy(answer[0])) allowed.push_back(task);
            }

            py::object result = M.g("DataConstraintSet")();
            // The bar is hidden whenever debug lines are printed, so the two outputs do not
            // interleave.
            bool hide = debug || !kit::truthy(progress_bar);
            py::object bar = M.g("tqdm")(py::arg("total") = allowed.size(),
                                         py::arg("desc") = "Learning data constraints...",
                                         py::arg("disable") = hide);
            py::object stats = py::dict();
            // Statistics of each column, computed once: quartiles of the numeric
            // columns, category counts of the categorical ones.
            auto column_stats = [&](const py::object& name) -> py::object {
                if (!kit::contains(stats, name)) {
                    py::object series = frame[name];
                    if (in_list(categorical, name))
                        stats[name] = M.g("DataColumn")(name, py::arg("value_counts") = series.attr("value_counts")());
                    else
                        stats[name] = M.g("DataColumn")(
                            name, py::arg("percentiles") =
                                      series.attr("quantile")(py::make_tuple(0.25, 0.5, 0.75)).attr("tolist")());
                }
                return stats[name];
            };
            kit::closing(bar, [&] {
                for (auto& task : allowed) {
                    double start = M.g("time").attr("time")().cast<double>();
                    // Each job gets a fresh constraint instance of the class named by `task.kind`.
                    py::object constraint = M.g(task.kind)();
                    if (task.two_column)
                        constraint.attr("learn_constraints")(column_stats(task.columns[0]),
                                                             column_stats(task.columns[1]), frame);
                    else
                        constraint.attr("learn_constraints")(column_stats(task.columns[0]), frame);
                    // A learner that found nothing still counts toward the bar but stays out of
                    // the set.
                    bool learnt = kit::truthy(constraint.attr("constraint_learned"));
                    if (learnt) result.attr("add_constraint")(constraint);
                    if (debug) {
                        double ms = (M.g("time").attr("time")().cast<double>() - start) * 1000.0;
                        py::list names;
                        for (auto& col : task.columns) names.append(col);
                        kit::print(kit::fmt("{} {}: {} ({} ms)", constraint.attr("name").attr("value"), names,
                                            learnt ? "learnt" : "nothing learnt", kit::round(py::float_(ms), 1)));
                    }
                    // The bar advances once per allowed job, matching the `total` given above.
                    bar.attr("update")(1);
                }
            });
            return result;
        },
        "Learn a numeric distribution constraint per numeric feature and, when enable_two_col_learner is true, "
        "a categorical-numeric one per pair of a categorical and a numeric feature and a categorical-categorical "
        "one per pair of categorical features, as the user overrides allow. Categorical columns whose share of "
        "distinct values exceeds categorical_unique_threshold are skipped. Returns a DataConstraintSet.");

    c.method(
        "check_violations", "self, constraint_set, payload",
        [](const kit::Ctx& M, py::object, py::object constraint_set, py::object payload) {
            // the set as it stands now, for every step: other threads may
            // change its list while the checks let them run
            py::list constraints = kit::steal(PySequence_List(constraint_set.ptr()));
            // every column read is one column, before any result is made
            payload_columns::Repeats repeats(payload);
            // The repeat checks run on the caller's labels before any conversion. A payload of
            // unique labels skips them entirely.
            if (repeats.any()) {
                repeats.check(py::str("scoring_id"));
                for (auto constraint : constraints) repeats.check_all(constraint.attr("columns"));
            }
            // Conversion comes only after every label has been checked.
            payload = payload_for_checks(M, payload);
            py::dict init;
            init["scoring_id"] = payload["scoring_id"];
            // The result starts with one row per payload record, and each constraint id column
            // starts at 0. Each constraint's own check marks the violating records in this same
            // frame.
            py::object result = M.g("pd").attr("DataFrame")(init);
            for (auto constraint : constraints) result[constraint.attr("id")] = 0;
            py::dict violations;
            for (auto constraint : constraints)
                violations.attr("update")(constraint.attr("check_violations")(payload, result));
            return py::make_tuple(result, violations);
        },
        "Check payload records (with a \"scoring_id\" column) against a constraint set, as the set stands when the "
        "call starts. Returns the result frame (the payload's \"scoring_id\" column as given, and one column per "
        "constraint id, 1 where the record violates it) and the violation information of every violated "
        "constraint. \"scoring_id\" or a constraint's column naming more than one payload column raises ValueError "
        "before anything is checked.");

    c.finish();
}
