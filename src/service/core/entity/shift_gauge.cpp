// Drift detection model: a meta-model that learns, from the training data and
// the client model's own scores, whether the client's prediction for a record
// is correct.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit.hpp"
#include "proba_rows.hpp"

namespace py = pybind11;
using kit::Args;

namespace {

// Builds a Python extension module whose DriftDetectionModel trains a gradient-boosting meta-model
// that predicts, for each record, whether a client score function's prediction matches the true
// label. generate does the work in order: it drops incomplete rows and records the training labels
// and categorical classes, then splits train and test. It scores the training part through
// _split_and_score, names the probability columns with _get_predicted_labels and builds features
// with _get_probability_dataframe. It then balances them with _balance_data and fits dd_model, and
// finally scores the test part to set two baseline accuracies. _predict reads categorical_map,
// ddm_features, predicted_labels and dd_model, so it needs generate to have run first.
// CustomRandomSearch evaluates search candidates one at a time with progress reporting,
// create_model_tar writes the archive, and DriftModelStage values label the callback's stages.
const char* const PROBA_TYPE_MSG = "The probabilities output of score function is not of type numpy.ndarray.";
// The {} placeholders are filled by kit::fmt with the shape found and the shape expected.
const char* const PROBA_SHAPE_MSG = "The shape of probabilities output of score function is {} but should be {}";
const char* const PROBA_CAST_MSG =
    "The probabilities output of score function is of type `{}` which can not be cast to float.";
const char* const PROBA_RANGE_MSG = "The probabilities output of score function does not lie between 0 and 1.";
const char* const PRED_TYPE_MSG = "The predictions output of score function is not of type numpy.ndarray.";
const char* const PRED_SHAPE_MSG = "The shape of predictions output of score function is {} but should be {}";
const char* const PRED_CAST_MSG =
    "The predictions output of score function is of type '{}' and can not be cast to training labels' type '{}'.";
const char* const PRED_CLASS_MSG = "The model predictions {} are different from class names {} in the training data";
const char* const OVERFIT_MSG =
    "There are no incorrect predictions from the client model. The client model seems to be over-fitted. "
    "Please retry this configuration after re-training client model.";
const char* const UNDERFIT_MSG =
    "There are no correct predictions from the client model. The client model seems to be under-fitted. "
    "Please retry this configuration after re-training client model.";
// These column names become meta-model features and are recorded in ddm_features, so prediction
// must produce exactly the same names.
const char* const DIFF_COLUMN = "Probability Difference Between Top Two Classes";
const char* const PROBA_COLUMN = "Probability of Class '{}'";

// True only for eight-byte floats in the host's byte order, the layout the kernels read as double.
// '=' means native, '|' means byte order does not apply, and an explicit '<' or '>' counts only
// when it matches the host.
bool is_native_f64(const py::array& a) {
    py::dtype d = a.dtype();
    if (d.kind() != 'f' || d.itemsize() != 8) return false;
    const char order = d.byteorder();
    const std::uint16_t probe = 1;
    // The first byte of the 16-bit value 1 is 1 only on a little-endian host.
    const bool little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
    return order == '=' || order == '|' || order == (little ? '<' : '>');
}

// isinstance(v, np.ndarray), and v truly is one: an object can claim the class
// (through __class__) without the array's layout.
bool is_ndarray(const kit::Module& M, const py::handle& v) {
    // PyObject_IsInstance returns -1 with a Python error set, and that error is rethrown as it is.
    int r = PyObject_IsInstance(v.ptr(), M.g("np").attr("ndarray").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1 && py::isinstance<py::array>(v);
}

// The array's own dimensions, whatever its `shape` attribute says.
py::tuple real_shape(const py::array& a) {
    py::tuple t(a.ndim());
    for (py::ssize_t i = 0; i < a.ndim(); ++i) t[static_cast<size_t>(i)] = py::int_(a.shape()[i]);
    return t;
}

// The probabilities about to be read: a true ndarray whose own dimensions are
// the expected ones (a subclass may report another shape).
py::object readable_probabilities(const py::object& a, const py::tuple& expected) {
    // An object that is no real array, such as an astype result of another type, is reported with
    // the type message.
    if (!py::isinstance<py::array>(a)) kit::raise(PyExc_Exception, std::string(PROBA_TYPE_MSG));
    py::tuple shape = real_shape(py::reinterpret_borrow<py::array>(a));
    // Comparing the real dimensions catches a subclass whose shape attribute matched earlier but
    // whose data has another size.
    if (shape.not_equal(expected)) kit::raise(PyExc_Exception, kit::fmt(PROBA_SHAPE_MSG, shape, expected));
    return a;
}

// Type, shape and cast of the probabilities; returns the array to range-check
// (float64; the input itself when it already is one and `allow_same` holds).
py::object checked_probabilities(const kit::Module& M, const py::object& probabilities, const py::object& expected_rows,
                                Py_ssize_t n_labels, bool allow_same) {
    if (!is_ndarray(M, probabilities)) kit::raise(PyExc_Exception, std::string(PROBA_TYPE_MSG));
    // The shape attribute is checked first, so the error shows the shape the caller sees. For
    // example, 100 rows scored with 3 training labels must give (100, 3).
    py::object shape = probabilities.attr("shape");
    py::tuple expected = py::make_tuple(expected_rows, n_labels);
    if (shape.not_equal(expected)) kit::raise(PyExc_Exception, kit::fmt(PROBA_SHAPE_MSG, shape, expected));
    // On this fast path a native float64 input is returned itself, with no copy, after its real
    // dimensions are checked. _validate_score_probabilities passes false and so always goes
    // through astype.
    if (allow_same && is_native_f64(py::reinterpret_borrow<py::array>(probabilities)))
        return readable_probabilities(probabilities, expected);
    py::object cast;
    try {
        // astype(float) asks NumPy for float64. Only a ValueError, such as from texts that are not
        // numbers, becomes the cast message, chained to the original error; any other error
        // propagates unchanged.
        cast = readable_probabilities(probabilities.attr("astype")(kit::builtin("float")), expected);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        kit::raise_in_context(PyExc_Exception, kit::fmt(PROBA_CAST_MSG, probabilities.attr("dtype").attr("name")), e);
    }
    // the copy reads eight-byte doubles: a subclass's astype may give another dtype
    if (!is_native_f64(py::reinterpret_borrow<py::array>(cast)))
        kit::raise(PyExc_Exception, kit::fmt(PROBA_CAST_MSG, probabilities.attr("dtype").attr("name")));
    return cast;
}

// A raw view of a two-dimensional float64 array for the kernels. data points to the first element,
// and rs and cs are the byte strides between rows and between columns, so non-contiguous arrays
// are read without a copy.
struct StridedF64 {
    const char* data;
    std::ptrdiff_t rs, cs;
    std::size_t rows, cols;
};

// An array that is not two-dimensional gives zero rows and columns, so a kernel reads nothing.
// Both callers pass arrays whose real shape was already checked as (rows, labels).
StridedF64 strided(const py::array& a) {
    StridedF64 s{static_cast<const char*>(a.data()), 0, 8, 0, 0};
    if (a.ndim() == 2) {
        s.rows = static_cast<std::size_t>(a.shape(0));
        s.cols = static_cast<std::size_t>(a.shape(1));
        s.rs = a.strides(0);
        s.cs = a.strides(1);
    }
    return s;
}

// What validating predictions needs of the training labels, worked out once.
struct LabelContext {
    py::object labels;        // the training_labels attribute
    Py_ssize_t count = 0;
    // The NumPy dtype name that predictions are cast to before the membership test.
    py::str classnames_dtype;
    bool text = false;        // compare lower-cased texts
    py::object compare_set;   // lower-cased texts, or the labels themselves
};

LabelContext label_context(const kit::Module& M, const py::object& self) {
    LabelContext c;
    c.labels = self.attr("training_labels");
    c.count = kit::len(c.labels);
    py::object name = M.g("np").attr("array")(c.labels).attr("dtype").attr("name");
    // An object array, as texts from a pandas object column give, maps to 'str', so predictions
    // are cast to strings. Integer labels give e.g. 'int64'.
    c.classnames_dtype = name.equal(py::str("object")) ? py::str("str") : py::str(name);
    // With no labels, text stays false and compare_set stays null; checked_predictions returns
    // before it would read it.
    if (c.count > 0) {
        // pandas reports object dtype for texts and mixed values. Matching is then
        // case-insensitive, so 'Yes' and 'yes' name one class.
        c.text = py::object(M.g("pd").attr("Series")(c.labels).attr("dtype")).equal(py::str("object"));
        if (c.text) {
            py::list lowered;
            for (py::handle l : c.labels) lowered.append(py::str(l).attr("lower")());
            c.compare_set = lowered;
        } else {
            c.compare_set = c.labels;
        }
    }
    return c;
}

py::object checked_predictions(const kit::Module& M, const LabelContext& c, const py::object& predictions,
                               const py::object& expected_rows) {
    if (!is_ndarray(M, predictions)) kit::raise(PyExc_Exception, std::string(PRED_TYPE_MSG));
    py::object shape = predictions.attr("shape");
    // Predictions must be one-dimensional with one entry per scored row, e.g. (5000,) for a full
    // batch.
    py::tuple expected = py::make_tuple(expected_rows);
    if (shape.not_equal(expected)) kit::raise(PyExc_Exception, kit::fmt(PRED_SHAPE_MSG, shape, expected));
    py::object predictions_dtype = predictions.attr("dtype").attr("name");
    py::object cast;
    try {
        // Casting to the labels' dtype makes the membership test below compare like with like.
        // Only a ValueError becomes the cast message; other errors propagate.
        cast = predictions.attr("astype")(c.classnames_dtype);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        kit::raise_in_context(PyExc_Exception, kit::fmt(PRED_CAST_MSG, predictions_dtype, c.classnames_dtype), e);
    }
    // Without training labels there is nothing to test membership against.
    if (c.count == 0) return cast;
    // Membership is tested once per distinct predicted class, not once per row. A single unknown
    // class raises DriftException listing all predicted classes and the training labels.
    py::object predicted_classes = M.g("np").attr("unique")(cast);
    for (py::handle p : predicted_classes) {
        py::object probe = c.text ? py::object(py::str(p).attr("lower")()) : py::reinterpret_borrow<py::object>(p);
        if (!kit::contains(c.compare_set, probe))
            kit::raise(M.g("DriftException"), kit::fmt(PRED_CLASS_MSG, predicted_classes, py::list(c.labels)));
    }
    return cast;
}

// Scoring collects natively only while `self` still uses the class's own
// validators (no override, no patch).
bool own_validators(const kit::Ctx& M, const py::object& self) {
    // kit::is_ours judges each bound method found on self against this module's definition under
    // the given qualified name. If either validator is replaced, split_and_score calls both
    // through Python instead.
    return kit::is_ours(self.attr("_validate_score_probabilities"), M.name.c_str(),
                        "DriftDetectionModel._validate_score_probabilities") &&
           kit::is_ours(self.attr("_validate_score_predictions"), M.name.c_str(),
                        "DriftDetectionModel._validate_score_predictions");
}

py::object split_and_score(const kit::Ctx& M, const py::object& self, const py::object& score,
                           const py::object& input_df, const py::object& batch_obj, const py::object& progress_bar) {
    // PyNumber_Index accepts ints and objects with __index__ but rejects floats such as 5000.0
    // with TypeError. That error is replaced by a message naming the value and its type; other
    // errors propagate.
    PyObject* whole = PyNumber_Index(batch_obj.ptr());
    if (!whole) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        kit::raise(PyExc_TypeError, kit::fmt("batch_size must be an integer, got {!r} ({})", batch_obj,
                                             py::type::of(batch_obj).attr("__name__")));
    }
    py::object index = kit::steal(whole);
    // Sizes beyond the native range clip to its ends: one chunk, or refused.
    const Py_ssize_t batch = PyNumber_AsSsize_t(index.ptr(), nullptr);
    // Zero and negative sizes are refused, and the message shows the value as the caller gave it.
    if (batch < 1) kit::raise(PyExc_ValueError, kit::fmt("batch_size must be at least 1, got {}", batch_obj));
    const Py_ssize_t n = kit::len(input_df);
    // The bar counts rows. A falsy progress_bar disables it but still creates it.
    py::object bar = M.g("tqdm")(py::arg("total") = n, py::arg("desc") = "Scoring training dataframe...",
                                 py::arg("file") = M.g("sys").attr("stdout"), py::arg("unit") = "rows",
                                 py::arg("dynamic_ncols") = true, py::arg("disable") = !kit::truthy(progress_bar));
    py::object probabilities = py::none(), predictions = py::none();
    kit::closing(bar, [&] {
        // Decided once per call, before any scoring, so every chunk takes the same path.
        const bool fast = own_validators(M, self);
        py::object iloc = input_df.attr("iloc");
        LabelContext ctx;
        bool have_ctx = false;
        py::array_t<double> out;
        py::list chunks;
        // Example: n = 12000 and batch = 5000 give chunks [0, 5000), [5000, 10000) and [10000,
        // 12000). With n = 0 the loop never runs and (None, None) is returned.
        Py_ssize_t start = 0, end = n < batch ? n : batch;
        while (start < n) {
            const Py_ssize_t rows = end - start;
            // Each chunk is a positional slice of the input rows, and the score function's result
            // must unpack into two values: probabilities, then predictions.
            py::object result = score(iloc[py::slice(start, end, 1)]);
            auto [first, second] = kit::unpack2(result);
            py::int_ rows_obj(rows);
            if (fast) {
                // Labels are read only after the first score call returns. The output array is
                // allocated once for all n rows, with one column per training label.
                if (!have_ctx) {
                    ctx = label_context(M, self);
                    have_ctx = true;
                    out = py::array_t<double>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(ctx.count)});
                }
                // allow_same lets a native float64 chunk be read in place; other dtypes are copied
                // to float64 first.
                py::object src = checked_probabilities(M, first, rows_obj, ctx.count, true);
                StridedF64 s = strided(py::reinterpret_borrow<py::array>(src));
                // out is C-contiguous, so the chunk's first row begins at element start × count.
                // For example, the second 5000-row chunk with 3 labels starts at element 15000.
                double* dst = out.mutable_data() + static_cast<std::size_t>(start) * static_cast<std::size_t>(ctx.count);
                bool ok;
                {
                    // The copy and range check touch only raw memory, so they run inside the
                    // kit::NoGil scope, which is given the element count.
                    kit::NoGil nogil(s.rows * s.cols);
                    ok = kernels::copy_unit_interval(s.data, s.rs, s.cs, s.rows, s.cols, dst);
                }
                // A false result raises the range message and ends scoring for all chunks.
                if (!ok) kit::raise(PyExc_Exception, std::string(PROBA_RANGE_MSG));
                // Prediction chunks are kept in a list and joined once, after the loop.
                chunks.append(checked_predictions(M, ctx, second, rows_obj));
            } else {
                // Replaced validators are called through self with the chunk's row count. Their
                // results are stacked after each chunk: probabilities row-wise, predictions end to
                // end.
                py::object proba = self.attr("_validate_score_probabilities")(first, rows_obj);
                py::object preds = self.attr("_validate_score_predictions")(second, rows_obj);
                if (probabilities.is_none() && predictions.is_none()) {
                    probabilities = proba;
                    predictions = preds;
                } else {
                    probabilities = M.g("np").attr("vstack")(py::make_tuple(probabilities, proba));
                    predictions = M.g("np").attr("hstack")(py::make_tuple(predictions, preds));
                }
            }
            bar.attr("update")(py::arg("n") = rows);
            start = end;
            // Writing the test as batch < n - end avoids computing end + batch beyond n, which
            // could overflow when batch was clamped to PY_SSIZE_T_MAX.
            end = batch < n - end ? end + batch : n;
        }
        if (fast && have_ctx) {
            probabilities = out;
            // A single chunk is returned as it is; more chunks are joined with np.concatenate.
            predictions = kit::len(chunks) == 1 ? py::object(chunks[0]) : M.g("np").attr("concatenate")(chunks);
        }
    });
    return py::make_tuple(probabilities, predictions);
}

py::object probability_dataframe(const kit::Module& M, const py::object& self, const py::object& probabilities) {
    py::list names;
    // There is one column per predicted label, so the probabilities must have as many columns as
    // predicted_labels has entries.
    for (py::handle label : self.attr("predicted_labels")) names.append(kit::fmt(PROBA_COLUMN, label));
    py::object frame = M.g("pd").attr("DataFrame")(probabilities, py::arg("columns") = names);
    bool native = false;
    if (is_ndarray(M, probabilities)) {
        py::array arr = py::reinterpret_borrow<py::array>(probabilities);
        // The kernel path needs a real, native float64 array with at least two columns; anything
        // else goes through NumPy.
        native = arr.ndim() == 2 && arr.shape(1) >= 2 && is_native_f64(arr);
    }
    if (native) {
        auto p = kit::as_f64(probabilities);
        const std::size_t rows = static_cast<std::size_t>(p.shape(0)), cols = static_cast<std::size_t>(p.shape(1));
        py::array_t<double> gap(static_cast<py::ssize_t>(rows));
        {
            const double* src = p.data();
            double* dst = gap.mutable_data();
            kit::NoGil nogil(rows * cols);
            // top_two_gap writes one value per row into gap. For example, the row [0.1, 0.7, 0.2]
            // gives 0.7 − 0.2 = 0.5.
            kernels::top_two_gap(src, rows, cols, dst);
        }
        frame[DIFF_COLUMN] = gap;
    } else {
        // The fallback sorts each row ascending and subtracts the second-to-last column from the
        // last. Both slices keep a column axis, so the result has shape (rows, 1).
        py::object sorted = M.g("np").attr("sort")(probabilities, py::arg("axis") = -1);
        py::object all = py::slice(py::none(), py::none(), py::none());
        py::object last = sorted[py::make_tuple(all, py::slice(-1, PY_SSIZE_T_MAX, 1))];
        py::object second = sorted[py::make_tuple(all, py::slice(-2, -1, 1))];
        frame[DIFF_COLUMN] = last - second;
    }
    return frame;
}

py::object predicted_labels(const kit::Module& M, const py::object& self, const py::object& probabilities,
                            const py::object& predictions) {
    py::object labels = self.attr("training_labels");
    const Py_ssize_t k = kit::len(labels);
    py::list result;
    // With no training labels, an empty list is returned before any conversion.
    if (k == 0) return result;
    // Converting constructor: a value that is no number raises NumPy's error.
    auto p = kit::as_f64(probabilities);
    // Only a two-dimensional array can be read as rows by columns by the placement kernel.
    if (p.ndim() != 2) kit::raise(PyExc_ValueError, std::string("probabilities must be a two-dimensional array"));
    const std::size_t rows_p = static_cast<std::size_t>(p.shape(0)), cols = static_cast<std::size_t>(p.shape(1));
    // Text labels are compared without regard to letter case.
    const bool text = py::object(M.g("pd").attr("Series")(labels).attr("dtype")).equal(py::str("object"));
    // Predictions coded once: equal values share a code (NaN gets -1). pandas
    // hashes texts with the GIL released, so it reads (and the labels are
    // taken from) a private copy of an object array, never the caller's.
    py::object owned = kit::own_objects(predictions);
    py::tuple factorized = M.g("pd").attr("factorize")(owned);
    // factorize gives one int64 code per prediction, in order of first appearance, plus the
    // distinct values. For example, ['b', 'a', 'b'] gives codes [0, 1, 0] and uniques ['b', 'a'].
    auto codes = kit::as_array<std::int64_t>(factorized[0]);
    std::size_t n_codes = static_cast<std::size_t>(kit::len(factorized[1]));
    const std::int64_t* cd = codes.data();
    // rows with a prediction and a code; each code names one of the uniques
    const std::size_t rows = std::min(rows_p, std::min(static_cast<std::size_t>(kit::len(owned)),
                                                       static_cast<std::size_t>(codes.size())));
    // Every code is checked before the kernel uses codes as indices, not only those of the rows it
    // reads.
    for (py::ssize_t i = 0; i < codes.size(); ++i)
        if (cd[i] < -1 || cd[i] >= static_cast<std::int64_t>(n_codes))
            kit::raise(PyExc_ValueError, std::string("prediction codes out of range"));
    std::vector<std::int64_t> merged;
    if (text) {
        // Predictions that differ only in letter case name one label: they
        // share the code of the first of them.
        py::dict first;
        std::vector<std::int64_t> remap;
        bool same = true;
        // Example: uniques ['Yes', 'yes', 'No'] give keys yes, yes, no and remap [0, 0, 1]. same
        // turns false, code 1 becomes 0, code 2 becomes 1, and n_codes drops from 3 to 2.
        for (py::handle u : factorized[1]) {
            py::object key = py::str(u).attr("lower")();
            if (!kit::contains(first, key)) first[key] = py::int_(static_cast<Py_ssize_t>(first.size()));
            remap.push_back(first[key].cast<std::int64_t>());
            // same stays true only while each unique maps to its own index; in that case the codes
            // are used unchanged.
            same = same && remap.back() == static_cast<std::int64_t>(remap.size() - 1);
        }
        if (!same) {
            const std::size_t m = static_cast<std::size_t>(codes.size());
            merged.resize(m);
            // The -1 code of missing predictions is kept as it is.
            for (std::size_t i = 0; i < m; ++i) merged[i] = cd[i] < 0 ? cd[i] : remap[static_cast<std::size_t>(cd[i])];
            cd = merged.data();
            n_codes = static_cast<std::size_t>(first.size());
        }
    }
    std::vector<std::ptrdiff_t> slot_row;
    kernels::Placement stop;
    {
        const double* src = p.data();
        kit::NoGil nogil(rows * cols);
        // place_labels fills slot_row with, for each label slot, the row position whose prediction
        // fills it, or a negative value. stop reports how placement ended.
        stop = kernels::place_labels(src, rows, cols, static_cast<std::size_t>(k), cd, n_codes, slot_row);
    }
    // Two endings raise IndexError with fixed texts. OneLeft and any other ending go on to fill
    // the slots.
    if (stop.stop == kernels::Placement::NoMaximum)
        kit::raise(PyExc_IndexError, std::string("index 0 is out of bounds for axis 0 with size 0"));
    if (stop.stop == kernels::Placement::OutOfSlots)
        kit::raise(PyExc_IndexError, std::string("list assignment index out of range"));
    std::vector<py::object> slots(static_cast<std::size_t>(k));
    // rows are positions, as the codes are: a Series is read through iloc
    py::object by_position = kit::attr_or_none(owned, "iloc");
    if (by_position.is_none()) by_position = owned;
    for (std::size_t j = 0; j < slots.size(); ++j)
        if (slot_row[j] >= 0) slots[j] = by_position[py::int_(slot_row[j])];
    if (stop.stop == kernels::Placement::OneLeft) {
        // The one empty column takes the first training label not placed yet.
        py::list held;
        for (auto& s : slots)
            if (s) held.append(text ? py::object(py::str(s).attr("lower")()) : s);
        py::object pick;
        for (py::handle label : labels) {
            py::object probe = text ? py::object(py::str(label).attr("lower")()) : py::reinterpret_borrow<py::object>(label);
            if (!kit::contains(held, probe)) {
                pick = py::reinterpret_borrow<py::object>(label);
                break;
            }
        }
        // When every label is already held, nothing is picked and the empty slot falls through to
        // a missing-label name.
        if (pick)
            for (auto& s : slots)
                if (!s) {
                    s = pick;
                    break;
                }
    }
    for (auto& s : slots) {
        // Each unfilled slot gets its own name from a fresh uuid4, so two such columns never share
        // a name.
        if (!s) s = kit::fmt("Missing Label {}", M.g("uuid").attr("uuid4")());
        result.append(s);
    }
    return result;
}

py::object balance_data(const kit::Module& M, const py::object& train, const py::object& train_y) {
    py::object pd = M.g("pd");
    // Labels are 1 for a correct client prediction and 0 for a wrong one, as correctness produces
    // them.
    const long long correct = py::int_(kit::eq(train_y, py::int_(1)).attr("sum")());
    const long long incorrect = py::int_(kit::eq(train_y, py::int_(0)).attr("sum")());
    // A class with no rows cannot be balanced. With both counts zero, this over-fit message is the
    // one raised, since it is checked first.
    if (incorrect == 0) kit::raise(M.g("DriftException"), std::string(OVERFIT_MSG));
    if (correct == 0) kit::raise(M.g("DriftException"), std::string(UNDERFIT_MSG));
    long long minority, big, small;
    // The smaller class is the minority. With equal counts the minority is 1, repeat_num is 1 and
    // remaining_num is 0, so no rows are added.
    if (correct > incorrect) {
        minority = 0, big = correct, small = incorrect;
    } else {
        minority = 1, big = incorrect, small = correct;
    }
    py::object mask = kit::eq(train_y, py::int_(minority));
    // These are the rows of the minority class. The labels' index values are used as positions,
    // and they match because both inputs carry fresh 0-based indexes.
    py::object supplemental_set = train.attr("iloc")[train_y[mask].attr("index")];
    py::list values;
    for (long long i = 0; i < small; ++i) values.append(minority);
    // A label Series as long as supplemental_set, with every entry set to the minority value.
    py::object supplemental_set_y = pd.attr("Series")(values);
    // Example: correct = 10 and incorrect = 3 give repeat_num 3 and remaining_num 1. One sampled
    // minority row plus two more full copies of the 3 minority rows bring class 0 to 3 + 1 + 6 =
    // 10.
    const long long repeat_num = static_cast<long long>(static_cast<double>(big) / static_cast<double>(small));
    const long long remaining_num = big - small * repeat_num;
    py::object new_train =
        train.attr("append")(supplemental_set.attr("sample")(remaining_num), py::arg("ignore_index") = true);
    py::object new_train_y =
        train_y.attr("append")(supplemental_set_y.attr("sample")(remaining_num), py::arg("ignore_index") = true);
    // With repeat_num 1, only the sampled remainder is added.
    if (repeat_num > 1) {
        py::list copies, copies_y;
        for (long long i = 0; i < repeat_num - 1; ++i) {
            copies.append(supplemental_set);
            copies_y.append(supplemental_set_y);
        }
        new_train = new_train.attr("append")(copies, py::arg("ignore_index") = true);
        new_train_y = new_train_y.attr("append")(copies_y, py::arg("ignore_index") = true);
    }
    return py::make_tuple(new_train, new_train_y);
}

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

bool object_dtype(const py::handle& values) {
    py::object dtype = kit::attr_or_none(values, "dtype");
    return !dtype.is_none() && py::object(dtype.attr("kind")).equal(py::str("O"));
}

// Replaces each listed categorical column of `frame` by its codes among the
// classes learnt in training (a new LabelEncoder fitted on those classes).
// Columns are matched by their values: against classes learnt from an object
// column, a column of another dtype (booleans, integers) is read as the
// Python objects of its values, which the encoder looks up as it does an
// object column's (its numeric path cannot compare with object classes).
void encode_categoricals(const kit::Module& M, const py::object& self, py::object& frame) {
    py::object categorical_map = self.attr("categorical_map");
    for (py::handle name : self.attr("categorical_columns")) {
        py::object encoder = M.g("LabelEncoder")();
        // The encoder is refitted from the stored classes on every call, so training and
        // prediction use the same codes. A value not among those classes makes transform raise.
        encoder.attr("fit")(categorical_map[name]);
        py::object column = kit::plain_column(frame[name]);
        if (object_dtype(encoder.attr("classes_")) && !object_dtype(column))
            column = column.attr("astype")(kit::builtin("object"));
        // Assigning through loc writes into frame itself, which the caller sees; generate
        // therefore scores its rows before this call.
        frame.attr("loc")[py::make_tuple(all_rows(), name)] = encoder.attr("transform")(column);
    }
}

py::object stage_value(const kit::Module& M, const char* member) {
    // Each DriftModelStage member's value equals its name, so this yields e.g. the text
    // 'CREATE_DRIFT_MODEL'.
    return M.g("DriftModelStage").attr(member).attr("value");
}

py::object predict(const kit::Module& M, const py::object& self, const py::object& input_df,
                   const py::object& probability_column_name) {
    py::object pd = M.g("pd"), np = M.g("np");
    // Rows missing any feature are dropped. The index is then reset in place, so the
    // concatenations below align rows by position with the probability frame's 0-based index.
    py::object kept = input_df.attr("dropna")(py::arg("subset") = self.attr("feature_columns"));
    kept.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
    // the meta-model reads extension dtypes as the NumPy columns of their values
    py::object encoded = kit::plain_frame(kept.attr("copy")());
    encode_categoricals(M, self, encoded);
    // Each cell of the probability column holds one row of class probabilities; np.stack turns
    // them into a rows × labels array.
    py::object probabilities = np.attr("stack")(encoded[probability_column_name]);
    py::object probability_df = self.attr("_get_probability_dataframe")(probabilities);
    py::object features = pd.attr("concat")(py::make_tuple(encoded, probability_df), py::arg("axis") = 1);
    // The returned frame keeps the input's own values, not the encoded ones, plus the probability
    // columns.
    py::object result = pd.attr("concat")(py::make_tuple(kept.attr("copy")(), probability_df), py::arg("axis") = 1);
    // Columns are selected in the order recorded in ddm_features, the order dd_model was fitted
    // with.
    py::object model_input = features[self.attr("ddm_features")];
    py::object dd_model = self.attr("dd_model");
    result["prediction"] = dd_model.attr("predict")(model_input);
    result["prediction_confidence"] =
        np.attr("max")(dd_model.attr("predict_proba")(model_input), py::arg("axis") = 1);
    return result;
}

// Lower-cased text forms of the values (an object column may hold values
// that are no texts, booleans for one).
py::object lowered_texts(const kit::Module& M, const py::object& values) {
    // astype(str) turns True into 'True', so after lowering it compares equal to a prediction
    // 'true'.
    return M.g("pd").attr("Series")(values).attr("astype")(kit::builtin("str")).attr("str").attr("lower")();
}

// 1 where the client's prediction equals the label (labels of an object
// column by their texts, without regard to case), else 0.
py::object correctness(const kit::Module& M, const py::object& predictions, const py::object& labels) {
    py::object pd = M.g("pd");
    py::object equal;
    // Only the labels' dtype chooses the comparison mode. The predictions are lowered as well, so
    // both sides match.
    if (py::object(labels.attr("dtype")).equal(py::str("object"))) {
        equal = pd.attr("Series")(kit::eq(lowered_texts(M, predictions), lowered_texts(M, labels)));
    } else {
        equal = pd.attr("Series")(kit::eq(predictions, labels));
    }
    py::dict mapping;
    mapping[py::bool_(true)] = 1;
    mapping[py::bool_(false)] = 0;
    // The boolean results are mapped to the 1 and 0 codes that _balance_data counts.
    return equal.attr("replace")(py::arg("to_replace") = mapping);
}

void generate(const kit::Module& M, const py::object& self, const py::object& score, const py::object& input_df,
              const py::object& optimise, const py::object& callback, const py::object& progress_bar,
              const py::object& batch_size) {
    // Only a truthy score function is accepted; it is called later with slices of rows.
    if (!kit::truthy(score))
        kit::raise(PyExc_Exception, std::string("The score function is invalid. Please send a valid function in input."));
    py::object pd = M.g("pd"), np = M.g("np");
    py::object random_state = M.g("DriftDetectionModel").attr("RANDOM_STATE");
    py::object feature_columns = self.attr("feature_columns");
    py::object label_column = self.attr("label_column");
    const bool report = kit::truthy(callback);

    // Columns of pandas' extension dtypes are read as the NumPy columns of
    // their values; the client still scores its own rows, as it gave them.
    py::object plain = kit::plain_frame(input_df);
    // converted is true when plain_frame returned an object other than input_df. The meta-model
    // then trains on plain, while the client scores input_df's rows.
    const bool converted = !plain.is(input_df);

    // Rows missing a feature value or the label are unusable.
    py::list subset = kit::builtin("list")(feature_columns);
    subset.append(label_column);
    py::object new_input, client_input;
    if (converted) {
        // by position: row labels may repeat
        py::object keep = plain[subset].attr("notna")().attr("all")(py::arg("axis") = 1).attr("to_numpy")();
        new_input = plain[keep];
        client_input = input_df[keep][feature_columns];
    } else {
        // Without conversion, the client scores the very rows the meta-model trains on.
        new_input = input_df.attr("dropna")(py::arg("subset") = subset);
    }
    if (kit::truthy(new_input.attr("empty")))
        kit::raise(M.g("DriftException"),
                   std::string("There are no rows left in the training data after dropping missing values. "
                               "Please fix the missing values in the training data."));

    py::object train_df = new_input[feature_columns];
    py::object train_y_df = new_input[label_column];
    // np.unique sorts the labels. Their count is the column count required of the client's
    // probabilities.
    py::object labels = np.attr("unique")(train_y_df);
    // With a single class every client prediction is right: there is nothing to learn.
    if (kit::len(labels) < 2)
        kit::raise(M.g("DriftException"),
                   kit::fmt("The label column '{}' of the training data holds only one class, {!r} (rows with missing "
                            "values left out). The drift detection model needs at least two classes.",
                            label_column, labels[py::int_(0)]));
    self.attr("training_labels") = labels;
    py::object categorical_map = self.attr("categorical_map");
    for (py::handle name : self.attr("categorical_columns"))
        categorical_map[name] = M.g("LabelEncoder")().attr("fit")(train_df[name]).attr("classes_");

    // The client's rows split with the others: the split depends only on the
    // row count and the labels.
    py::tuple arrays = converted ? py::tuple(py::make_tuple(train_df, train_y_df, client_input))
                                 : py::tuple(py::make_tuple(train_df, train_y_df));
    // stratify keeps each label's share in both parts, and test_size 0.2 puts e.g. 200 of 1000
    // rows in the test part. The parts come back as train and test pairs, in argument order.
    py::list parts = M.g("train_test_split")(*arrays, py::arg("test_size") = 0.2, py::arg("stratify") = train_y_df,
                                             py::arg("random_state") = random_state);
    train_df = parts[0];
    py::object test_df = parts[1];
    train_y_df = parts[2];
    py::object test_y_df = parts[3];
    // Without conversion, the client scores train_df and test_df themselves.
    py::object client_train = converted ? py::object(parts[4]) : train_df;
    py::object client_test = converted ? py::object(parts[5]) : test_df;
    // through the list's own iterator: reset_index may run code that changes the list
    for (py::handle part : py::iter(parts)) part.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);

    if (report) callback(stage_value(M, "SCORE_SPLIT_TRN_DATA"));
    // Scoring goes through self's _split_and_score attribute, so an override takes effect. It must
    // run before encode_categoricals rewrites train_df in place, because train_df is the client's
    // input when nothing was converted.
    py::tuple train_scores = self.attr("_split_and_score")(score, client_train, batch_size, progress_bar);
    py::object train_probabilities = train_scores[0], train_predictions = train_scores[1];
    // These names label the probability columns in every later _get_probability_dataframe call.
    self.attr("predicted_labels") = self.attr("_get_predicted_labels")(train_probabilities, train_predictions);

    encode_categoricals(M, self, train_df);
    py::object ddm_train = pd.attr("concat")(
        py::make_tuple(train_df, self.attr("_get_probability_dataframe")(train_probabilities)), py::arg("axis") = 1);
    // Recorded so that _predict selects the same columns in the same order.
    self.attr("ddm_features") = py::list(ddm_train.attr("columns"));
    py::object ddm_train_y = correctness(M, train_predictions, train_y_df);

    py::tuple balanced = self.attr("_balance_data")(ddm_train, ddm_train_y);
    ddm_train = balanced[0];
    ddm_train_y = balanced[1];

    // Runs a randomized search over 40 sampled settings, with 3-fold stratified cross-validation
    // scored by F1. CustomRandomSearch reports progress to the callback under the optimised stage,
    // so no stage is sent here.
    if (kit::truthy(optimise)) {
        py::dict parameters;
        parameters["loss"] = py::list(py::make_tuple("deviance"));
        parameters["learning_rate"] = py::list(py::make_tuple(0.1, 0.15, 0.2));
        parameters["min_samples_split"] = np.attr("linspace")(0.005, 0.01, 5);
        parameters["min_samples_leaf"] = np.attr("linspace")(0.0005, 0.001, 5);
        // range(3, 12, 2) gives max_leaf_nodes 3, 5, 7, 9 and 11, and n_estimators runs from 100
        // to 400 in steps of 50.
        parameters["max_leaf_nodes"] = py::list(kit::builtin("range")(3, 12, 2));
        parameters["max_features"] = py::list(py::make_tuple("log2", "sqrt"));
        parameters["subsample"] = np.attr("linspace")(0.3, 0.9, 6);
        parameters["n_estimators"] = kit::builtin("range")(100, 401, 50);
        py::dict model_params;
        model_params["random_state"] = random_state;
        model_params["verbose"] = 0;
        py::dict randomized_params;
        randomized_params["n_iter"] = 40;
        randomized_params["scoring"] = "f1";
        randomized_params["n_jobs"] = -1;
        randomized_params["cv"] = M.g("StratifiedKFold")(py::arg("n_splits") = 3, py::arg("shuffle") = true,
                                                         py::arg("random_state") = random_state);
        randomized_params["verbose"] = 0;
        randomized_params["random_state"] = random_state;
        randomized_params["return_train_score"] = true;
        randomized_params["callback"] = callback;
        randomized_params["progress_bar"] = progress_bar;
        randomized_params["model_stage"] = stage_value(M, "CREATE_OPTIMIZED_DRIFT_MODEL");
        py::object estimator = M.g("GradientBoostingClassifier")(**model_params);
        py::object search = M.g("CustomRandomSearch")(estimator, parameters, **randomized_params);
        search.attr("fit")(ddm_train, ddm_train_y);
        self.attr("dd_model") = search.attr("best_estimator_");
    } else {
        py::tuple shape = ddm_train.attr("shape");
        // Example: 20000 rows by 12 columns is 240000 cells, under 1000000, so the learning rate
        // is 0.05.
        const long long cells = shape[0].cast<long long>() * shape[1].cast<long long>();
        py::dict initial_parameters;
        initial_parameters["random_state"] = random_state;
        initial_parameters["learning_rate"] = cells < 1000000 ? 0.05 : 0.1;
        initial_parameters["n_estimators"] = 1500;
        initial_parameters["verbose"] = 0;
        // n_iter_no_change makes the classifier stop early once its held-out score stops
        // improving, so 1500 estimators is a ceiling.
        initial_parameters["n_iter_no_change"] = 5;
        initial_parameters["min_samples_split"] = 0.005;
        initial_parameters["min_samples_leaf"] = 0.0005;
        initial_parameters["max_leaf_nodes"] = 10;
        if (report) callback(stage_value(M, "CREATE_DRIFT_MODEL"));
        self.attr("dd_model") = M.g("GradientBoostingClassifier")(**initial_parameters);
        self.attr("dd_model").attr("fit")(ddm_train, ddm_train_y);
    }

    if (report) callback(stage_value(M, "SCORE_SPLIT_TEST_DATA"));
    py::tuple test_scores = self.attr("_split_and_score")(score, client_test, batch_size, progress_bar);
    py::object test_probabilities = test_scores[0], test_predictions = test_scores[1];
    // Text labels are compared in lower case, as correctness does for the training part.
    if (py::object(test_y_df.attr("dtype")).equal(py::str("object"))) {
        test_predictions = lowered_texts(M, test_predictions);
        test_y_df = lowered_texts(M, test_y_df);
    }
    self.attr("base_client_accuracy") = M.g("accuracy_score")(test_y_df, test_predictions);

    py::object ddm_test = pd.attr("concat")(
        py::make_tuple(test_df, self.attr("_get_probability_dataframe")(test_probabilities)), py::arg("axis") = 1);
    // Encoding is applied to the concatenated frame, after the test rows were scored in their
    // original form.
    encode_categoricals(M, self, ddm_test);
    py::object ddm_test_predictions = self.attr("dd_model").attr("predict")(ddm_test);
    // The meta-model predicts 1 for rows where it expects the client to be right, so this mean
    // estimates client accuracy; e.g. 150 ones in 200 rows give 0.75.
    self.attr("base_predicted_accuracy") =
        ddm_test_predictions.attr("sum")().attr("__truediv__")(kit::len(ddm_test_predictions));
}

const char* const TAR_MSG = "There was a problem creating tar file for drift detection model.";

void add_member(const kit::Module& M, py::object& tar, const char* name, const py::bytes& data) {
    py::object info = M.g("tarfile").attr("TarInfo")(name);
    info.attr("size") = kit::len(data);
    tar.attr("addfile")(py::arg("tarinfo") = info, py::arg("fileobj") = M.g("io").attr("BytesIO")(data));
}

py::bytes json_bytes(const kit::Module& M, const py::object& value) {
    return M.g("json").attr("dumps")(value, py::arg("indent") = 4).attr("encode")("utf8");
}

// Writes the archive into a temporary file beside the target and moves it
// over the target only once complete, so a failed write never leaves a
// truncated archive or destroys an earlier one.
void create_model_tar(const kit::Module& M, py::object shift_gauge, py::object constraints, py::object ddm_properties,
                      const py::object& path_prefix, const py::object& file_name) {
    py::object os = M.g("os"), tarfile = M.g("tarfile");
    py::object tmp_path, handle, tar;
    try {
        // exist_ok lets an existing folder pass. A failure here is an OSError, and it becomes the
        // tar message.
        os.attr("makedirs")(path_prefix, py::arg("exist_ok") = true);
        py::object target = os.attr("path").attr("join")(path_prefix, file_name);
        // The bytes go where the path leads (through a symbolic link).
        py::object dest = os.attr("path").attr("realpath")(target);
        py::object folder = os.attr("path").attr("dirname")(dest);
        if (!kit::truthy(folder)) folder = py::str(".");
        // Example: the target shift_gauge.tar.gz gives .shift_gauge.tar.gz.<hex>.tmp beside it,
        // and the random part keeps concurrent writers apart.
        tmp_path = os.attr("path").attr("join")(
            folder, kit::fmt(".{}.{}.tmp", os.attr("path").attr("basename")(dest), M.g("uuid").attr("uuid4")().attr("hex")));
        // Mode 'xb' creates the file exclusively and fails if that name already exists.
        handle = kit::builtin("open")(tmp_path, "xb");
        // The archive is written through handle into the temporary file; target is passed only as
        // the archive's name.
        tar = tarfile.attr("open")(py::arg("name") = target, py::arg("mode") = "w:gz", py::arg("fileobj") = handle,
                                   py::arg("format") = tarfile.attr("GNU_FORMAT"));
        if (kit::truthy(shift_gauge)) add_member(M, tar, "shift_gauge.pkl", M.g("pickle").attr("dumps")(shift_gauge));
        if (ddm_properties.is_none()) ddm_properties = py::dict();
        // ddm_properties is updated in place, so a dict passed by the caller gains
        // drift_model_version.
        ddm_properties["drift_model_version"] = kit::fmt("scikit-learn-{}", M.g("sklearn").attr("__version__"));
        add_member(M, tar, "ddm_properties.json", json_bytes(M, ddm_properties));
        if (kit::truthy(constraints)) add_member(M, tar, "data_drift_constraints.json", json_bytes(M, constraints));
        // Each handle is cleared before it is closed, so the error path below never closes it a
        // second time.
        py::object done = tar;
        tar = py::object();
        done.attr("close")();
        py::object opened = handle;
        handle = py::object();
        opened.attr("close")();
        // An existing archive keeps its permission bits, as rewriting it in place would.
        if (kit::truthy(os.attr("path").attr("exists")(dest)))
            os.attr("chmod")(tmp_path, os.attr("stat")(dest).attr("st_mode").attr("__and__")(07777));
        // os.replace puts the complete file in place of dest in one step, whether or not dest
        // exists.
        os.attr("replace")(tmp_path, dest);
    } catch (py::error_already_set& e) {
        // Leave nothing behind: close what is open, drop the partial file.
        auto quietly = [](auto&& step) {
            try {
                step();
            } catch (std::exception&) {
            }
        };
        if (tar) quietly([&] {
            py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
            // __exit__ receives the original exception and its traceback, or None, as a with
            // statement would pass them.
            tar.attr("__exit__")(e.type(), e.value(), trace);
        });
        if (handle) quietly([&] { handle.attr("close")(); });
        if (tmp_path) quietly([&] {
            if (kit::truthy(os.attr("path").attr("exists")(tmp_path))) os.attr("remove")(tmp_path);
        });
        py::tuple mapped = py::make_tuple(kit::builtin("OSError"), M.g("pickle").attr("PickleError"),
                                          tarfile.attr("TarError"));
        // OSError, PickleError and TarError become a plain Exception with TAR_MSG, chained to the
        // original; every other error is rethrown unchanged.
        if (PyErr_GivenExceptionMatches(e.type().ptr(), mapped.ptr())) kit::raise_in_context(PyExc_Exception, py::str(TAR_MSG), e);
        throw;
    }
}

void run_search(const kit::Module& M, const py::object& self, const py::object& evaluate_candidates) {
    // ParameterSampler draws n_iter settings with the search's random_state. Listing them fixes
    // total for the progress count.
    py::list candidates(M.g("ParameterSampler")(self.attr("param_distributions"), self.attr("n_iter"),
                                                py::arg("random_state") = self.attr("random_state")));
    const Py_ssize_t total = kit::len(candidates);
    py::object bar = M.g("tqdm")(candidates, py::arg("desc") = "Optimising Drift Detection Model...",
                                 py::arg("file") = M.g("sys").attr("stdout"), py::arg("unit") = "models",
                                 py::arg("dynamic_ncols") = true,
                                 py::arg("disable") = !kit::truthy(self.attr("progress_bar")));
    kit::closing(bar, [&] {
        Py_ssize_t count = 0;
        for (py::handle candidate : bar) {
            // Start time in milliseconds, taken before this candidate is evaluated.
            const double start_time = M.g("time").attr("time")().cast<double>() * 1000.0;
            py::list one;
            one.append(candidate);
            // Passing a one-element list makes the parent search evaluate and record the
            // candidates one at a time.
            evaluate_candidates(one);
            py::object callback = self.attr("callback");
            if (kit::truthy(callback)) {
                // The callback is read from self on each step, and progress_step counts from 1,
                // e.g. 3 of 40 after the third candidate. A truthy answer stops the search early.
                py::object stop = callback(self.attr("model_stage"), py::arg("progress_step") = count + 1,
                                           py::arg("progress_total_count") = total,
                                           py::arg("start_time") = start_time);
                if (kit::truthy(stop)) break;
            }
            ++count;
        }
    });
}

}  // namespace

PYBIND11_MODULE(shift_gauge, m) {
    kit::Module M(m);
    for (const char* name : {"io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid"}) M.import(name);
    M.import_from("enum", {"Enum"});
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import("sklearn");
    M.import("warnings");
    {
        kit::WarningsLock lock;  // not undone by a filter block running on another thread
        // DeprecationWarning is ignored for the whole process from import on, not only inside this
        // module.
        M.g("warnings").attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
    }
    M.import_from("sklearn.ensemble", {"GradientBoostingClassifier"});
    M.import_from("sklearn.metrics", {"accuracy_score"});
    M.import_from("sklearn.model_selection",
                  {"ParameterSampler", "RandomizedSearchCV", "StratifiedKFold", "train_test_split"});
    M.import_from("sklearn.preprocessing", {"LabelEncoder"});
    M.import_from("tqdm", {"tqdm"});

    // ------------------------------------------------------------ DriftDetectionModel
    kit::Class c(M, "DriftDetectionModel");
    // RANDOM_STATE seeds the split, the classifiers and the search. NumPy's global generator is
    // also seeded at import, and pandas sample in _balance_data draws from it.
    c.attr("RANDOM_STATE", py::int_(111));
    M.g("np").attr("random").attr("seed")(111);

    c.method("__init__", "self, label_column, feature_columns, categorical_columns=[]",
             [](const kit::Ctx& M, py::object self, py::object label_column, py::object feature_columns, py::object categorical_columns) {
                 std::string version = py::str(M.g("sklearn").attr("__version__"));
                 // Only version texts starting with '0.24.' or '1.0.' pass; '1.1.3', for one,
                 // raises DriftException.
                 if (version.rfind("0.24.", 0) != 0 && version.rfind("1.0.", 0) != 0)
                     kit::raise(M.g("DriftException"),
                                kit::fmt("Unsupported version {} of scikit-learn. Use a minor version of 1.0.x.",
                                         py::str(version)));
                 self.attr("label_column") = label_column;
                 self.attr("feature_columns") = feature_columns;
                 self.attr("categorical_columns") = categorical_columns;
                 // None is replaced by an empty list, so the loops over categorical columns still
                 // work.
                 if (categorical_columns.equal(py::none())) self.attr("categorical_columns") = py::list();
                 self.attr("categorical_map") = py::dict();
                 // These start empty and are filled by generate; both base accuracies start at 0.
                 self.attr("training_labels") = py::list();
                 self.attr("predicted_labels") = py::list();
                 self.attr("ddm_features") = py::list();
                 self.attr("dd_model") = py::none();
                 self.attr("base_client_accuracy") = py::int_(0);
                 self.attr("base_predicted_accuracy") = py::int_(0);
             });

    c.method("_validate_score_probabilities", "self, probabilities, expected_rows",
             [](const kit::Ctx& M, py::object self, py::object probabilities, py::object expected_rows) -> py::object {
                 // allow_same is false, so the returned array is always the astype result and
                 // never the caller's object.
                 py::object cast = checked_probabilities(M, probabilities, expected_rows,
                                                         kit::len(self.attr("training_labels")), false);
                 StridedF64 s = strided(py::reinterpret_borrow<py::array>(cast));
                 bool ok;
                 {
                     kit::NoGil nogil(s.rows * s.cols);
                     // all_unit_interval checks the values without copying them, and a false
                     // result raises the range message.
                     ok = kernels::all_unit_interval(s.data, s.rs, s.cs, s.rows, s.cols);
                 }
                 if (!ok) kit::raise(PyExc_Exception, std::string(PROBA_RANGE_MSG));
                 return cast;
             });

    c.method("_validate_score_predictions", "self, predictions, expected_rows",
             [](const kit::Ctx& M, py::object self, py::object predictions, py::object expected_rows) {
                 // The label context is rebuilt on every call, unlike on the fast path of
                 // split_and_score.
                 return checked_predictions(M, label_context(M, self), predictions, expected_rows);
             });

    c.method("_get_probability_dataframe", "self, probabilities",
             [](const kit::Ctx& M, py::object self, py::object probabilities) { return probability_dataframe(M, self, probabilities); });

    c.method("_get_predicted_labels", "self, probabilities, predictions",
             [](const kit::Ctx& M, py::object self, py::object probabilities, py::object predictions) {
                 return predicted_labels(M, self, probabilities, predictions);
             });

    c.method("_balance_data", "self, train, train_y",
             [](const kit::Ctx& M, py::object, py::object train, py::object train_y) { return balance_data(M, train, train_y); });

    c.method("_predict", "self, input_df, probability_column_name",
             [](const kit::Ctx& M, py::object self, py::object input_df, py::object probability_column_name) {
                 return predict(M, self, input_df, probability_column_name);
             });

    c.method("_split_and_score", "self, score, input_df, batch_size, progress_bar",
             [](const kit::Ctx& M, py::object self, py::object score, py::object input_df, py::object batch_size,
                py::object progress_bar) { return split_and_score(M, self, score, input_df, batch_size, progress_bar); });

    c.method("generate", "self, score, input_df, optimise=True, callback=None, progress_bar=True, batch_size=5000",
             [](const kit::Ctx& M, py::object self, py::object score, py::object input_df, py::object optimise,
                py::object callback, py::object progress_bar, py::object batch_size) {
                 generate(M, self, score, input_df, optimise, callback, progress_bar, batch_size);
             });

    c.static_method("create_model_tar",
                    "shift_gauge, constraints=None, ddm_properties=None, path_prefix='.', "
                    "file_name='shift_gauge.tar.gz'",
                    [](const kit::Ctx& M, py::object shift_gauge, py::object constraints, py::object ddm_properties,
                       py::object path_prefix, py::object file_name) {
                        create_model_tar(M, shift_gauge, constraints, ddm_properties, path_prefix, file_name);
                    });

    c.finish();

    // ------------------------------------------------------------ CustomRandomSearch
    // A random search that evaluates its candidates one at a time, shows a
    // progress bar over them and reports each one to the caller's callback,
    // whose true answer ends the search.
    kit::Class s(M, "CustomRandomSearch", {M.g("RandomizedSearchCV")});
    py::list required;
    required.append("estimator");
    required.append("param_distributions");
    s.attr("_required_parameters", required);
    s.method("__init__",
             "self, estimator, param_distributions, progress_bar=True, callback=None, n_iter=10, scoring=None, "
             "n_jobs=None, refit=True, cv=None, verbose=0, pre_dispatch='2*n_jobs', random_state=None, "
             "error_score='raise', return_train_score=False, model_stage=None",
             [](const kit::Names& n) {
                 // kept on the instance (and handed on from there), and handed on as given
                 std::vector<std::pair<const char*, kit::Arg>> kept, passed;
                 // These six are stored on the instance. _run_search reads progress_bar, callback
                 // and model_stage, and the other three are read back from self when the parent is
                 // initialised.
                 for (const char* k : {"param_distributions", "n_iter", "random_state", "progress_bar", "callback",
                                       "model_stage"})
                     kept.emplace_back(k, n(k));
                 for (const char* k : {"estimator", "scoring", "n_jobs", "refit", "cv", "verbose", "pre_dispatch",
                                       "error_score", "return_train_score"})
                     passed.emplace_back(k, n(k));
                 return [self_at = n("self"), kept, passed](const kit::Ctx& M, Args& a) {
                     py::object self = a[self_at];
                     for (const auto& [name, at] : kept) self.attr(name) = a[at];
                     py::dict kw;
                     // param_distributions, n_iter and random_state reach the parent constructor
                     // from self, as just stored. progress_bar, callback and model_stage never
                     // reach the parent.
                     for (const char* k : {"param_distributions", "n_iter", "random_state"}) kw[k] = self.attr(k);
                     for (const auto& [name, at] : passed) kw[name] = a[at];
                     M.super(self).attr("__init__")(**kw);
                 };
             });
    s.method("_run_search", "self, evaluate_candidates",
             [](const kit::Ctx& M, py::object self, py::object evaluate_candidates) { run_search(M, self, evaluate_candidates); });
    s.finish();

    // ------------------------------------------------------------ stages and errors
    py::object stage = M.enumeration("DriftModelStage", {{"READ_TRN_DATA", "READ_TRN_DATA"},
                                                          {"SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TRN_DATA"},
                                                          {"SCORE_SPLIT_TEST_DATA", "SCORE_SPLIT_TEST_DATA"},
                                                          {"CREATE_DRIFT_MODEL", "CREATE_DRIFT_MODEL"},
                                                          {"CREATE_OPTIMIZED_DRIFT_MODEL", "CREATE_OPTIMIZED_DRIFT_MODEL"},
                                                          {"STORE_DRIFT_MODEL", "STORE_DRIFT_MODEL"},
                                                          {"DRIFT_MODEL_COMPLETE", "DRIFT_MODEL_COMPLETE"},
                                                          {"DRIFT_MODEL_TRAINING_FAILED", "DRIFT_MODEL_TRAINING_FAILED"},
                                                          {"POORLY_TRAINED_DRIFT_MODEL", "POORLY_TRAINED_DRIFT_MODEL"}});
    stage.attr("__doc__") = "Enumerated type for different stages involved in drift model creation.";
    // Registered last; the functions above look DriftException up by name only when they raise, so
    // this order works.
    M.exception("DriftException");
}
