// Drift trainer: validates the drift input, trains the drift detection model
// with its quality check, learns the data constraints and writes the archive.
#include "kit.hpp"

namespace py = pybind11;

namespace {

const char* const kTrainerDoc =
    "Wrapper for use in notebooks: validates the training data and the drift input, and provides the\n"
    "methods to train the drift detection model, learn the data constraints and archive both.";

const char* const kGenerateDoc =
    "Train the drift detection model on a copy of the training data.\n\n"
    "score: the client model's scoring function; optimise: tune the model by random search;\n"
    "callback: progress callback called with the training stages; progress_bar: show progress bars;\n"
    "batch_size: rows scored per call of score; check_for_ddm_quality: drop the model when its\n"
    "predicted accuracy differs from the client model's accuracy by more than\n"
    "ddm_quality_check_threshold.";

const char* const kLearnDoc =
    "Learn the data constraints of the training data.\n\n"
    "progress_bar: show a progress bar;\n"
    "two_column_learner_limit: column limit for learning two-column constraints;\n"
    "categorical_unique_threshold: between 0 and 1, discards columns with a large number of unique\n"
    "values relative to the number of rows;\n"
    "debug: print debug information; when True the progress bar is hidden;\n"
    "user_overrides: overrides which constraints are learnt on single columns and on pairs of columns.";

const char* const kArchiveDoc =
    "Write the drift archive (model, properties and constraints) as path_prefix/file_name.";

const char* const kDeprecatedDoc = "Deprecated: use create_archive.";

// When the quality check in generate_shift_gauge fails, this text is stored in ddm_message, copied
// into ddm_properties and issued as a UserWarning.
const char* const kQualityMessage =
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected.";

// Every validation and archive failure here raises a plain Exception carrying the message, so
// callers can tell them apart only by text.
[[noreturn]] void fail(const py::object& message) { kit::raise(PyExc_Exception, message); }

// Exact type test: a tuple or a list subclass is refused, not only a non-list.
bool is_exact_list(const py::handle& o) { return Py_TYPE(o.ptr()) == &PyList_Type; }

// set(names) - set(allowed), as a list.
py::list missing_names(const py::handle& names, const py::handle& allowed) {
    // Duplicates collapse and the result follows set order, so the names in an error message may
    // appear in any order.
    py::object set = kit::builtin("set");
    return py::list(set(names).attr("difference")(set(allowed)));
}

py::object constraints_document(const py::object& constraints) {
    // Any constraints whose truth value is false, None included, give None, so the archive is
    // written without a constraints document.
    if (kit::truthy(constraints)) return constraints.attr("to_json")();
    return py::none();
}

}  // namespace

PYBIND11_MODULE(shift_coach, m) {
    kit::Module M(m);
    M.import("logging");
    M.import("warnings");
    M.import_from("service.core.constraints.manager", {"DataConstraintMgr"});
    M.import_from("service.core.constraints.entity", {"DataConstraintSet"});
    M.import_from("service.core.entity.shift_gauge", {"DriftDetectionModel"});

    kit::Class c(M, "DriftTrainer", {}, kTrainerDoc);

    c.method("__init__", "self, training_dataframe, drift_detection_input",
             [](const kit::Ctx& M, py::object self, py::object frame, py::object input) {
                 py::object root = M.g("logging").attr("getLogger")();
                 py::object initial_level = root.attr("getEffectiveLevel")();
                 py::object updated_level = root.attr("getEffectiveLevel")();
                 if (!initial_level.equal(updated_level))
                     M.g("logging").attr("basicConfig")(py::arg("level") = initial_level);

                 // Both flags start false because _validate_drift_input only ever switches them
                 // on, and it raises when neither ends up true.
                 self.attr("_enable_model_drift") = false;
                 self.attr("_enable_data_drift") = false;
                 // Validation runs before any input is stored, so a rejected input leaves no
                 // training frame or column attributes behind.
                 self.attr("_validate_drift_input")(frame, input);
                 self.attr("training_data_frame") = frame;
                 // Absent keys read as None through get. For the label and the features,
                 // validation has already refused that.
                 py::object get = input.attr("get");
                 self.attr("label_column") = get("label_column");
                 self.attr("feature_columns") = get("feature_columns");
                 self.attr("categorical_columns") = get("categorical_columns");
                 // The results start empty. generate_shift_gauge fills shift_gauge and the ddm
                 // fields, learn_constraints fills constraints, and create_archive needs
                 // shift_gauge or constraints to be set.
                 self.attr("shift_gauge") = py::none();
                 self.attr("constraints") = py::none();
                 self.attr("ddm_message") = py::none();
                 self.attr("ddm_properties") = py::none();
             });

    c.method("_validate_drift_input", "self, training_data_frame, drift_detection_input",
             [](py::object self, py::object frame, py::object input) {
                 // Model drift is for classification only, while data drift also covers
                 // regression. 'regression' enables data drift alone, and any other type, such as
                 // 'clustering', raises.
                 py::list model_types;
                 model_types.append("binary");
                 model_types.append("multiclass");
                 py::list data_types;
                 data_types.append("binary");
                 data_types.append("multiclass");
                 data_types.append("regression");

                 py::object get = input.attr("get");
                 py::object problem_type = get("problem_type");
                 if (kit::contains(model_types, problem_type)) {
                     self.attr("_enable_model_drift") = true;
                     // This attribute is set only on the model-drift path. generate_shift_gauge
                     // reads its own check_for_ddm_quality argument rather than this attribute.
                     self.attr("check_for_ddm_quality") = get("check_for_ddm_quality");
                 }
                 if (kit::contains(data_types, problem_type)) self.attr("_enable_data_drift") = true;
                 if (!kit::truthy(self.attr("_enable_model_drift")) && !kit::truthy(self.attr("_enable_data_drift")))
                     fail(kit::fmt("Drift detection is not supported for {}. Supported types for model drift are: {}. "
                                   "Supported types for data drift are: {}",
                                   problem_type, model_types, data_types));

                 // The frame's column labels as a list. The label and every feature must be among
                 // them.
                 py::list columns(frame.attr("columns").attr("values"));

                 py::object label = get("label_column");
                 if (!kit::contains(columns, label)) fail(kit::fmt("'label_column':{} missing in training data", label));

                 py::object features = get("feature_columns");
                 if (!is_exact_list(features) || kit::len(features) == 0)
                     fail(py::str("'feature_columns should be a non empty list"));
                 py::list missing = missing_names(features, columns);
                 if (kit::len(missing) > 0)
                     fail(kit::fmt("Feature columns missing in training data.Details:{}", missing));

                 py::object categorical = get("categorical_columns");
                 // None and an empty list are both accepted as no categorical columns. Otherwise
                 // each one must also be a feature column, not merely a column of the frame.
                 if (kit::is_none(categorical)) return;
                 if (!is_exact_list(categorical)) fail(py::str("'categorical_columns' should be a list of values"));
                 if (kit::len(categorical) == 0) return;
                 py::list strangers = missing_names(categorical, features);
                 if (kit::len(strangers) > 0)
                     fail(kit::fmt("'categorical_columns' should be subset of feature columns.Details:{}", strangers));
             });

    c.method(
        "generate_shift_gauge",
        "self, score, optimise=True, callback=None, progress_bar=True, batch_size=5000, "
        "check_for_ddm_quality=True, ddm_quality_check_threshold=0.3",
        [](const kit::Ctx& M, py::object self, py::object score, py::object optimise, py::object callback,
           py::object progress_bar, py::object batch_size, py::object check_quality, py::object threshold) {
            // Does nothing for regression, and nothing after a failed quality check, since that
            // check turns model drift off. A second call therefore cannot retrain.
            if (!kit::truthy(self.attr("_enable_model_drift"))) return;
            // The model is trained on a copy, so it cannot alter the frame that learn_constraints
            // later reads.
            py::object frame = self.attr("training_data_frame").attr("copy")();
            py::object model = M.g("DriftDetectionModel")(self.attr("label_column"), self.attr("feature_columns"),
                                                          self.attr("categorical_columns"));
            model.attr("generate")(score, frame, optimise, callback, progress_bar, batch_size);
            // Kept only once trained: a failed training leaves the earlier model in place.
            self.attr("shift_gauge") = model;
            if (!kit::truthy(check_quality)) return;

            py::object client = model.attr("base_client_accuracy");
            py::object predicted = model.attr("base_predicted_accuracy");
            py::object gap = kit::builtin("abs")(client - predicted);
            // Example: a client accuracy of 0.90 and a predicted accuracy of 0.55 differ by 0.35,
            // above the default 0.3, so the model is dropped. A gap of exactly 0.3 keeps the
            // model, since the test is strictly greater.
            if (!kit::truthy(kit::gt(gap, threshold))) return;

            py::str message(kQualityMessage);
            self.attr("ddm_message") = message;
            // Properties are recorded only when data drift stays on, because only then can
            // constraints still be learnt and archived. The flag is stored as the text 'false'.
            if (kit::truthy(self.attr("_enable_data_drift"))) {
                py::dict properties;
                properties["model_drift_enabled"] = "false";
                properties["base_model_accuracy"] = client;
                properties["base_predicted_accuracy"] = predicted;
                properties["message"] = self.attr("ddm_message");
                self.attr("ddm_properties") = properties;
            }
            self.attr("shift_gauge") = py::none();
            self.attr("_enable_model_drift") = false;
            // The model is discarded and model drift switched off before the warning, so the state
            // is already updated even when warnings are turned into errors.
            kit::warn(PyExc_UserWarning, self.attr("ddm_message"));
        },
        kGenerateDoc);

    c.method(
        "learn_constraints",
        "self, progress_bar=True, two_column_learner_limit=200, categorical_unique_threshold=0.8, debug=False, "
        "user_overrides=[]",
        [](const kit::Ctx& M, py::object self, py::object progress_bar, py::object two_column_limit,
           py::object categorical_unique_threshold, py::object debug, py::object user_overrides) {
            // Every type that enables model drift also enables data drift, so after a successful
            // construction this skips only if the flag was changed afterwards.
            if (!kit::truthy(self.attr("_enable_data_drift"))) return;
            py::object manager = M.g("DataConstraintMgr")();
            py::object features = self.attr("feature_columns");
            py::int_ count(kit::len(features));
            // Two-column learning is enabled only when the feature count is within the limit: 200
            // features with the default limit of 200 enable it, and 201 disable it.
            bool two_columns = kit::truthy(kit::le(count, two_column_limit));
            py::object result = manager.attr("learn_constraints")(
                self.attr("training_data_frame"), features, self.attr("categorical_columns"), progress_bar,
                py::arg("enable_two_col_learner") = py::bool_(two_columns),
                py::arg("categorical_unique_threshold") = categorical_unique_threshold,
                py::arg("debug") = debug, py::arg("user_overrides") = user_overrides);
            // Each call replaces any earlier constraints.
            self.attr("constraints") = result;
        },
        kLearnDoc);

    c.method(
        "create_archive", "self, path_prefix='.', file_name='shift_gauge.tar.gz'",
        [](const kit::Ctx& M, py::object self, py::object path_prefix, py::object file_name) {
            py::object model = self.attr("shift_gauge");
            // Either part alone is enough. A missing model is passed on as None, and missing
            // constraints become a None document.
            if (!kit::truthy(model) && !kit::truthy(self.attr("constraints")))
                fail(py::str("Archive creation cannot proceed as drift detection model or constraints json does not "
                             "exist"));
            py::object document = constraints_document(self.attr("constraints"));
            // ddm_properties is None unless a quality check failed while data drift was on.
            M.g("DriftDetectionModel")
                .attr("create_model_tar")(model, document, self.attr("ddm_properties"), path_prefix, file_name);
        },
        kArchiveDoc);

    c.static_method(
        "create_model_tar", "shift_gauge, constraints=None, path_prefix='.', file_name='shift_gauge.tar.gz'",
        [](const kit::Ctx& M, py::object model, py::object constraints, py::object path_prefix, py::object file_name) {
            // Unlike create_archive, this path checks nothing and never passes ddm properties.
            kit::warn(PyExc_DeprecationWarning,
                      py::str("Call to deprecated method. This method will be removed in the next release."));
            py::object document = constraints_document(constraints);
            M.g("DriftDetectionModel")
                .attr("create_model_tar")(model, document, py::none(), path_prefix, file_name);
        },
        kDeprecatedDoc);

    c.finish();
}
