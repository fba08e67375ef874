// Entry point of batch data drift: learns a constraint set from Spark
// training data, builds the drifted-transactions schema, and checks parts of
// the payload records against a set with drift counts.
#include "../../../../service/core/constraints/payload_columns.hpp"
#include "kit.hpp"
#include "row_flags.hpp"
#include "tail_threshold.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace py = pybind11;
using kit::Args;

namespace {

// Set as the module's __doc__ at load; it describes what the three operations below do, so a
// change to any of them should be reflected here as well.
const char* const kModuleDoc =
    "Entry point of batch data drift.\n"
    "\n"
    "DataConstraintMgr carries three static operations:\n"
    "\n"
    "- learn_constraints(...) builds DataConstraintLearner(training_data,\n"
    "  feature_columns, categorical_columns, callback) and returns what its\n"
    "  learn_constraints gives for the keywords enable_two_col_learner,\n"
    "  categorical_unique_threshold, max_distinct_categories, user_overrides,\n"
    "  max_ranges_modifier and tail_discard_threshold (made a float first).\n"
    "- generate_schema(...) checks the flags and returns the\n"
    "  DriftedTransactionsSchema on which generate(record_id_column,\n"
    "  record_timestamp_column, constraint_set) has run.\n"
    "- check_violations(...) lets every constraint of the set mark its own\n"
    "  column of a new result frame (single-column constraints first), counts\n"
    "  the drifted rows in total, per constraint name and per feature, logs\n"
    "  the counts at warning level, hands them to violations_counter.add and\n"
    "  returns the frame. The payload is checked as a shallow copy with the\n"
    "  row labels 0 to n-1, so a part with any index lines up with the result\n"
    "  frame; the caller's frame is left as it is.\n"
    "\n"
    "The defaults of categorical_unique_threshold and max_distinct_categories\n"
    "are the batch constants as they stand when this module is loaded.";

// Packs a result column of element type T, read in native byte order (a
// copy when the column's buffer is not).
template <typename T>
void pack_as(kernels::RowBits& bits, std::size_t col, const py::array& a, bool floating) {
    // The column must be one-dimensional with exactly one element per row of the bit set; any
    // other shape raises ValueError before packing, so the raw reads below stay inside the buffer.
    kit::carray<T> c = kit::as_array<T>(a);
    if (c.ndim() != 1 || static_cast<std::size_t>(c.shape(0)) != bits.rows())
        kit::raise(PyExc_ValueError, "a result column does not hold one value per row");
    // The packing touches no Python object, only the element bytes behind c.data(), which is why
    // the GIL can be released for it.
    kit::NoGil nogil(bits.rows());
    // sizeof(T) goes in twice, as a signed step and as the element size, so the elements are read
    // as tightly packed; the last argument tells the packer whether the values are floating point.
    bits.pack(col, kernels::FlagColumn{reinterpret_cast<const char*>(c.data()), static_cast<std::ptrdiff_t>(sizeof(T)),
                                       sizeof(T), floating});
}

// Packs a result column of booleans, integers or floats natively; false when
// its dtype has no native form.
bool pack_native(kernels::RowBits& bits, std::size_t col, const py::array& a) {
    // Dtype kind and item size together choose the native path; anything not matched below returns
    // false and falls back to object_flags.
    const char kind = a.dtype().kind();
    const py::ssize_t size = a.itemsize();
    // Only one-byte NumPy booleans take the native bool path.
    if (kind == 'b' && size == 1) {
        pack_as<bool>(bits, col, a, false);
    } else if (kind == 'i' || kind == 'u') {
        // the column's own integer type, so that no cast copies it
        const bool sign = kind == 'i';
        // The item size picks the exact width, e.g. a uint16 column (kind 'u', size 2) packs as
        // std::uint16_t.
        switch (size) {
            case 1: sign ? pack_as<std::int8_t>(bits, col, a, false) : pack_as<std::uint8_t>(bits, col, a, false); break;
            case 2: sign ? pack_as<std::int16_t>(bits, col, a, false) : pack_as<std::uint16_t>(bits, col, a, false); break;
            case 4: sign ? pack_as<std::int32_t>(bits, col, a, false) : pack_as<std::uint32_t>(bits, col, a, false); break;
            case 8: sign ? pack_as<std::int64_t>(bits, col, a, false) : pack_as<std::uint64_t>(bits, col, a, false); break;
            // An integer width other than 1, 2, 4 or 8 bytes has no native form here.
            default: return false;
        }
    } else if (kind == 'f' && size == 8) {
        // Only 8-byte and 4-byte floats are native; float16 or wider floats fall through to the
        // false return.
        pack_as<double>(bits, col, a, true);
    } else if (kind == 'f' && size == 4) {
        pack_as<float>(bits, col, a, true);
    } else {
        return false;
    }
    return true;
}

// Flags of a column of any other dtype: a missing value flags nothing, any
// other value where it is true.
std::vector<unsigned char> object_flags(const py::object& column, std::size_t rows) {
    // Values are read as Python objects and missing marks are taken separately from isna, because
    // NaN, None and pandas NA are not reliably false by their own truth value.
    py::array values = py::array::ensure(column.attr("to_numpy")(py::arg("dtype") = kit::builtin("object")));
    py::array missing = py::array::ensure(column.attr("isna")().attr("to_numpy")(py::arg("dtype") = kit::builtin("bool")));
    // py::array::ensure gives an empty handle on failure with the Python error still set, which is
    // rethrown here.
    if (!values || !missing) throw py::error_already_set();
    // These checks make the raw reads below valid: object cells are exactly pointer-sized, missing
    // marks are single bytes, and both arrays have one entry per row.
    if (values.dtype().kind() != 'O' || values.itemsize() != static_cast<py::ssize_t>(sizeof(PyObject*)) ||
        missing.dtype().kind() != 'b' || missing.itemsize() != 1 || values.ndim() != 1 || missing.ndim() != 1 ||
        static_cast<std::size_t>(values.shape(0)) != rows || static_cast<std::size_t>(missing.shape(0)) != rows)
        kit::raise(PyExc_ValueError, "a result column does not hold one value per row");
    // Every row starts unflagged, so a missing or null cell simply keeps its 0.
    std::vector<unsigned char> flags(rows, 0);
    const char* v = static_cast<const char*>(values.data());
    const char* m = static_cast<const char*>(missing.data());
    kit::Pulse pulse;
    for (std::size_t r = 0; r < rows; ++r) {
        pulse.tick();
        // Element r is found by its byte stride, which also covers non-contiguous arrays; a row
        // marked missing is skipped.
        if (m[static_cast<std::ptrdiff_t>(r) * missing.strides(0)]) continue;
        PyObject* cell;
        // memcpy reads the pointer without assuming the cell address is aligned.
        std::memcpy(&cell, v + static_cast<std::ptrdiff_t>(r) * values.strides(0), sizeof(PyObject*));
        if (!cell) continue;
        // held: its __bool__ may replace the cell
        py::object item = py::reinterpret_borrow<py::object>(cell);
        // PyObject_IsTrue gives 1, 0 or -1; -1 means an exception was raised, and it propagates
        // here instead of being stored as a flag.
        int t = PyObject_IsTrue(item.ptr());
        if (t < 0) throw py::error_already_set();
        flags[r] = static_cast<unsigned char>(t);
    }
    return flags;
}

// Every constraint column of the result frame packed into row bits, in the
// order of `keys`.
kernels::RowBits pack_columns(const kit::Module& M, const py::object& results, const py::list& keys) {
    // The row count comes from the frame's index; every packed column must match it exactly.
    const std::size_t rows = static_cast<std::size_t>(kit::len(results.attr("index")));
    // Bit column i holds the constraint keys[i], so later selections address constraints by their
    // position in keys.
    const std::size_t cols = static_cast<std::size_t>(PyList_GET_SIZE(keys.ptr()));
    kernels::RowBits bits(rows, cols);
    py::object asarray = M.g("np").attr("asarray");
    for (std::size_t i = 0; i < cols; ++i) {
        // Looked up by label; this relies on the constraint ids being distinct labels among the
        // result columns.
        py::object column = results[keys[i]];
        py::object raw = asarray(column);
        // np.asarray may return something that is not an ndarray; that case raises TypeError
        // naming the column.
        if (!py::isinstance<py::array>(raw))
            kit::raise(PyExc_TypeError, kit::fmt("result column {!r} gives no array", keys[i]));
        py::array a = raw.cast<py::array>();
        // sizes from the buffer itself
        if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != rows)
            kit::raise(PyExc_ValueError, kit::fmt("result column {!r} is not one column of the frame's rows", keys[i]));
        // Extension or object dtypes with no native form are read again from the pandas column
        // itself, so that its isna marks can be applied.
        if (!pack_native(bits, i, a)) {
            std::vector<unsigned char> flags = object_flags(column, rows);
            // The GIL is released only to copy bytes that are already prepared in flags.
            kit::NoGil nogil(rows);
            bits.pack_bytes(i, flags.data());
        }
    }
    return bits;
}

// Positions, among the constraint columns, of the keys of a selection.
std::vector<std::size_t> positions(const py::dict& where, const py::object& selection) {
    // Output order follows selection.keys(), one position per key.
    std::vector<std::size_t> out;
    for (py::handle key : selection.attr("keys")()) {
        // A borrowed lookup; null without an error means the key is absent, which becomes a
        // KeyError naming it, so a selected constraint that is not among the result columns stops
        // the count.
        PyObject* found = PyDict_GetItemWithError(where.ptr(), key.ptr());
        if (!found) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
        }
        // The stored position is a Python int put in by check_violations and is cast back here.
        out.push_back(py::cast<std::size_t>(py::handle(found)));
    }
    return out;
}

// Refuses a payload that is no pandas frame, naming its type; a Spark frame
// is checked a part at a time, as pandas frames.
void require_pandas_frame(const kit::Module& M, const py::object& payload) {
    // Any pandas DataFrame, including a subclass, is accepted with no further check.
    if (py::isinstance(payload, M.g("pd").attr("DataFrame"))) return;
    py::object type = py::type::of(payload);
    // A type may lack __module__; then only its qualified name is shown.
    py::object module = kit::attr_or_none(type, "__module__");
    // E.g. a type from module "pyspark.sql.dataframe" shows as "pyspark.sql.dataframe.DataFrame",
    // while a builtin such as list shows as just "list".
    py::str name = PyUnicode_Check(module.ptr()) && std::string(py::str(module)) != "builtins"
                       ? kit::fmt("{}.{}", module, type.attr("__qualname__"))
                       : py::str(type.attr("__qualname__"));
    // The Spark hint is added only for a type named DataFrame whose module starts with "pyspark.",
    // e.g. pyspark.sql.dataframe.DataFrame.
    const bool spark = PyUnicode_Check(module.ptr()) && std::string(py::str(module)).rfind("pyspark.", 0) == 0 &&
                       std::string(py::str(type.attr("__name__"))) == "DataFrame";
    kit::raise(PyExc_TypeError,
               kit::fmt("payload_df must be a pandas DataFrame, got {}{}", name,
                        spark ? "; check a Spark frame a part at a time, each part as a pandas frame "
                                "(toPandas() of the part)"
                              : ""));
}

}  // namespace

// Defines the init of the Python module manager; every import below runs once, at load.
PYBIND11_MODULE(manager, m) {
    m.doc() = kModuleDoc;
    kit::Module M(m);
    // numpy and pandas are imported under the names that later M.g lookups use, "np" and "pd".
    M.import("numpy", "np");
    M.import("pandas", "pd");
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.entity", {"DataConstraintSet"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.learner", {"DataConstraintLearner"});
    M.import_from("norvane_pelqa_utils.drift.batch.constraints.schema", {"DriftedTransactionsSchema"});
    // The constants are read at load, which is why the docstring ties the defaults to their values
    // at that moment.
    M.import_from("norvane_pelqa_utils.drift.batch.util.constants",
                  {"CATEGORICAL_UNIQUE_THRESHOLD", "MAX_DISTINCT_CATEGORIES", "ConstraintName"});
    M.logger();

    // No base classes; the three operations are attached as static methods.
    kit::Class c(M, "DataConstraintMgr", {},
                 "This is the entry-point class for all that needs to be done with constraints");

    // The signature string supplies the parameter names and defaults that n(...) resolves below.
    c.static_method(
        "learn_constraints",
        "training_data, feature_columns, categorical_columns, callback, enable_two_col_learner=True, "
        "categorical_unique_threshold=CATEGORICAL_UNIQUE_THRESHOLD, max_distinct_categories=MAX_DISTINCT_CATEGORIES, "
        "max_ranges_modifier=0.01, tail_discard_threshold=0.01, user_overrides=[]",
        [](const kit::Names& n) {
            // Each parameter name is turned into a kit::Arg once, when the method is built; each
            // call then reads its values through a[...].
            std::vector<std::pair<const char*, kit::Arg>> passed;
            for (const char* name : {"enable_two_col_learner", "categorical_unique_threshold", "max_distinct_categories",
                                     "user_overrides", "max_ranges_modifier", "tail_discard_threshold"})
                passed.emplace_back(name, n(name));
            return [passed, data = n("training_data"), features = n("feature_columns"),
                    categorical = n("categorical_columns"), callback = n("callback")](const kit::Ctx& M, Args& a) {
                py::dict learning_params;
                // All six keywords are forwarded, defaulted or not, so the learner always receives
                // every one of them.
                for (const auto& [name, at] : passed) learning_params[name] = a[at];
                py::str tail("tail_discard_threshold");
                // Only tail_discard_threshold is converted; the other five parameters reach the
                // learner exactly as they were passed.
                learning_params[tail] = tail_threshold::as_float(learning_params[tail]);
                // A new learner is built on every call, with its four positional arguments in this
                // order.
                py::object learner = M.g("DataConstraintLearner")(a[data], a[features], a[categorical], a[callback]);
                return learner.attr("learn_constraints")(**learning_params);
            };
        },
        "Learns the constraint set of a Spark training frame.\n"
        "\n"
        "training_data: the Spark training frame; feature_columns: its feature columns;\n"
        "categorical_columns: the feature columns that are categorical; callback: progress\n"
        "function the learner calls; enable_two_col_learner: whether two-column constraints\n"
        "are learnt; categorical_unique_threshold: share of distinct values above which a\n"
        "categorical column gets no constraint (strictly between 0 and 1);\n"
        "max_distinct_categories: more distinct values than this and a categorical column,\n"
        "or a categorical-categorical pair by its possible combinations, is not learnt\n"
        "(above 0); max_ranges_modifier: upper limit of the bins that find the ranges of a\n"
        "numeric column, as a share of its approximate distinct count, or a dictionary of\n"
        "such shares by column (0.01 for a column it lacks); each share above 0;\n"
        "tail_discard_threshold: share of the data cut off at each end of a numeric column\n"
        "whose bins exceed that limit (from 0 up to, not including, 0.25); user_overrides:\n"
        "configurations choosing, per column, whether distribution and/or range constraints\n"
        "are learnt, the first naming a column taking precedence. The parameters, and that no\n"
        "column is listed twice, are checked before any Spark job. Returns the\n"
        "DataConstraintSet.");

    c.static_method(
        "generate_schema",
        "record_id_column: str, record_timestamp_column: str = None, model_drift_enabled=True, "
        "data_drift_enabled=True, max_constraints_per_column=1000000, constraint_set=None",
        [](const kit::Ctx& M, py::object record_id_column, py::object record_timestamp_column,
           py::object model_drift_enabled, py::object data_drift_enabled, py::object max_constraints_per_column,
           py::object constraint_set) {
            // Both flags are judged by truthiness, so a value such as 0 or an empty string counts
            // as disabled.
            const bool data_drift = kit::truthy(data_drift_enabled);
            if (!kit::truthy(model_drift_enabled) && !data_drift)
                kit::raise(PyExc_Exception, "Need either model drift or data drift enabled to generate schema.");
            // The set is required only when data drift is on; with data drift off, even a None set
            // is passed on to generate.
            if (data_drift && kit::is_none(constraint_set))
                kit::raise(PyExc_Exception, "Data Constraint Set needs to be provided if Data Drift is enabled.");
            // max_constraints_per_column goes to the schema's constructor; the three columns go to
            // generate on the next line.
            py::object schema = M.g("DriftedTransactionsSchema")(
                py::arg("max_constraints_per_column") = max_constraints_per_column);
            schema.attr("generate")(record_id_column, record_timestamp_column, constraint_set);
            return schema;
        },
        "Returns the drifted-transactions table schema for the record id column, the\n"
        "record timestamp column (if any) and the constraint set (required when data drift\n"
        "is enabled); max_constraints_per_column limits the constraints of one bitmap column.");

    c.static_method(
        "check_violations",
        "index, constraints_set, payload_df, violations_counter, record_id_column: str, "
        "record_timestamp_column: str = None, feature_columns: list = []",
        [](const kit::Ctx& M, py::object index, py::object constraints_set, py::object payload_df,
           py::object violations_counter, py::object record_id, py::object timestamp, py::object feature_columns) {
            // A frame of the wrong type is refused before anything is copied.
            require_pandas_frame(M, payload_df);
            // every column read is one column, before any result is made
            payload_columns::Repeats repeats(payload_df);
            // Labels are checked only when the payload has repeated column labels at all; the
            // record id is always checked, the timestamp only when it is given.
            if (repeats.any()) {
                repeats.check(record_id);
                if (kit::truthy(timestamp)) repeats.check(timestamp);
                for (py::handle constraint : constraints_set.attr("constraints").attr("values")())
                    repeats.check_all(constraint.attr("columns"));
            }

            // The payload as a shallow copy labelled 0 to n-1: the result
            // frame and every constraint's marks match rows by label.
            py::object payload = payload_df.attr("copy")(py::arg("deep") = false);
            // Row count of the payload; every result column below is built to this length.
            const Py_ssize_t rows = kit::len(payload.attr("index"));
            py::object row_index = M.g("pd").attr("RangeIndex")(rows);
            // Only the shallow copy is relabelled; the caller's frame keeps its own index.
            payload.attr("index") = row_index;

            // One block per column: a constraint replacing its column then
            // leaves the other columns where they are.
            py::list keys(constraints_set.attr("constraints").attr("keys")());
            // m is the number of constraints; the first m result columns belong to them.
            const Py_ssize_t m = PyList_GET_SIZE(keys.ptr());
            py::object zeros = M.g("np").attr("zeros");
            py::object int64 = M.g("np").attr("int64");
            py::dict data;
            py::list labels;
            Py_ssize_t position = 0;
            // Columns are keyed by integer position so that the dict keys stay distinct; e.g. 3
            // constraints give keys 0 to 2, the record id 3 and the timestamp 4. Each constraint
            // column starts as int64 zeros, meaning no violation.
            for (; position < m; ++position) {
                data[py::int_(position)] = zeros(rows, int64);
                labels.append(keys[position]);
            }
            // The record id column is copied, so the result frame does not share it with the
            // payload copy.
            data[py::int_(position++)] = payload[record_id].attr("copy")();
            labels.append(record_id);
            if (kit::truthy(timestamp)) {
                data[py::int_(position++)] = payload[timestamp].attr("copy")();
                labels.append(timestamp);
            }
            // copy=False keeps the arrays built above rather than copying them again.
            py::object results =
                M.g("pd").attr("DataFrame")(data, py::arg("index") = row_index, py::arg("copy") = false);
            // The real labels replace the positional keys only after construction: the constraint
            // ids, then the record id and, if given, the timestamp.
            results.attr("columns") = labels;

            // Single-column constraints run before two-column ones, each writing into results; the
            // order matters if a constraint reads marks an earlier one left.
            for (const char* group : {"single_column_constraints", "two_column_constraints"})
                for (py::handle constraint : constraints_set.attr(group)().attr("values")())
                    constraint.attr("check_violations")(payload, results);

            // Packed only after every constraint has run, so the counts reflect the final marks.
            kernels::RowBits bits = pack_columns(M, results, keys);
            // where maps each constraint id to its bit column; all selects every column for the
            // total count.
            py::dict where;
            std::vector<std::size_t> all;
            for (Py_ssize_t i = 0; i < m; ++i) {
                where[keys[i]] = py::int_(i);
                all.push_back(static_cast<std::size_t>(i));
            }
            auto count = [&](const std::vector<std::size_t>& cols) {
                std::size_t n;
                {
                    // The counting reads only bit words, so the GIL is released for it.
                    kit::NoGil nogil(bits.rows() / 64 * cols.size());
                    n = bits.count_any(cols);
                }
                return py::int_(n);
            };

            py::dict per_name;
            py::object by_name = constraints_set.attr("get_constraints_for_name");
            // One entry per ConstraintName member, keyed by the member's value; a name with no
            // constraints gets a count over an empty selection.
            for (py::handle member : M.g("ConstraintName"))
                per_name[member.attr("value")] = count(positions(where, by_name(member)));
            py::dict per_column;
            py::object by_column = constraints_set.attr("get_constraints_for_column");
            // Only the listed features are counted; the default empty list leaves features empty.
            for (py::handle name : py::iter(feature_columns))
                per_column[name] = count(positions(where, by_column(name)));

            py::dict drift;
            // The total counts drifted rows over all m constraint columns.
            drift["count"] = count(all);
            drift["constraints"] = per_name;
            drift["features"] = per_column;
            py::dict counter_str;
            counter_str["data_drift"] = drift;

            // The part number is padded to five digits for the log line, e.g. 7 becomes "00007"; a
            // longer number is kept whole.
            py::str part = py::str(index).attr("zfill")(5);
            M.g("logger").attr("warning")(kit::fmt("\npart_{} {}", part, counter_str));
            // The counter receives the same dict that was logged.
            violations_counter.attr("add")(counter_str);
            // The frame is returned after the counts are recorded, with its rows labelled 0 to
            // n-1.
            return results;
        },
        "Checks one part of the payload records against a constraint set.\n"
        "\n"
        "index: number of the part, for the log line; constraints_set: the\n"
        "DataConstraintSet; payload_df: the records, with the columns the constraints\n"
        "read, the record id column and the timestamp column if named; violations_counter:\n"
        "receives the drift counts through its add(); record_id_column and\n"
        "record_timestamp_column: labels of the columns copied into the result;\n"
        "feature_columns: the features to count drift for. A payload that is no pandas frame (a\n"
        "Spark frame among them) raises TypeError naming its type. A label of the record id, the\n"
        "timestamp or a constraint's column that names more than one payload column raises\n"
        "ValueError before anything is checked or counted; a numeric column of category\n"
        "dtype is checked as the column of its values.\n"
        "\n"
        "Returns the result frame: one column per constraint id in the set's order, true\n"
        "(or non-zero) where the record violates the constraint, then the record id and the\n"
        "timestamp copies, with the rows labelled 0 to n-1 in payload order. The counts\n"
        "{\"data_drift\": {\"count\", \"constraints\", \"features\"}} are rows violating at least\n"
        "one constraint of the set, of each constraint name, and on each feature.");

    c.finish();
}
