/*
 * Supports native Python modules built on pybind11 and the C API. It raises Python errors, turns
 * pandas extension-dtype columns into NumPy-backed ones, paces long loops so they check signals
 * and yield the GIL, holds a process-wide lock around warning filters, and chains exceptions as
 * except blocks do. It also defines a native function type: make_function parses a parameter text
 * into a Signature, and each call binds arguments by Python's rules before the body runs. Module
 * wraps a module namespace for imports, loggers, enums and exceptions. Class gathers functions in
 * a namespace, and finish() creates the type and gives every function its class, which Ctx::super
 * needs.
 */
#include "kit.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kit {

// ------------------------------------------------------------------ helpers

void raise(py::handle type, const py::object& message) {
    // The error is left pending and error_already_set carries it through C++ up to pybind11's
    // boundary.
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string& message) { raise(type, py::str(message)); }

void raise(py::handle type) {
    PyErr_SetNone(type.ptr());
    throw py::error_already_set();
}

// ----------------------------------------------------------- pandas dtypes

namespace {

// The type is looked up by name at each call. A module without that attribute gives false instead
// of an error; an error inside isinstance propagates.
bool is_instance_of(const py::handle& obj, const py::handle& module, const char* name) {
    py::object type = attr_or_none(module, name);  // a pandas without it has no such objects
    if (type.is_none()) return false;
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool any_of(const py::handle& obj, const py::handle& module, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (is_instance_of(obj, module, n)) return true;
    return false;
}

// Rebuilds a Series from converted values, keeping the source's index and name.
py::object like(const py::object& pd, const py::object& values, const py::handle& series) {
    return pd.attr("Series")(values, py::arg("index") = series.attr("index"), py::arg("name") = series.attr("name"));
}

}  // namespace

// Returns the very object given when nothing needs converting: no dtype, a NumPy dtype, or an
// extension dtype not listed below. plain_frame relies on that identity to tell converted columns
// apart. Categoricals are expanded to their values; nullable numbers, booleans and strings become
// NumPy dtypes or object arrays holding None for missing cells.
py::object plain_column(const py::handle& series_in, NullableInts ints) {
    py::object series = py::reinterpret_borrow<py::object>(series_in);
    py::object dtype = attr_or_none(series, "dtype");
    if (dtype.is_none()) return series;
    py::object np = py::module_::import("numpy");
    if (py::isinstance(dtype, np.attr("dtype"))) return series;
    py::object pd = py::module_::import("pandas");
    py::object object = builtin("object");
    auto missing = [&] { return truthy(series.attr("isna")().attr("any")()); };
    auto to_numpy = [&](py::object to, py::object na) {
        return like(pd, series.attr("to_numpy")(py::arg("dtype") = to, py::arg("na_value") = na), series);
    };
    if (is_instance_of(dtype, pd, "CategoricalDtype")) {
        py::object categories = dtype.attr("categories");
        py::object of = categories.attr("dtype");
        if (py::isinstance(of, np.attr("dtype"))) {
            py::object values = np.attr("asarray")(series);
            // Object-kind categories, whose values asarray leaves as Python objects.
            if (py::str(of.attr("kind")).equal(py::str("O"))) {
                py::object types = pd.attr("api").attr("types");
                // booleans come in an object index: without a missing value they are a bool column
                if (truthy(types.attr("is_bool_dtype")(categories)) && !missing())
                    values = values.attr("astype")(np.attr("bool_"));
                // so do the numbers of a nullable column: int64 (float64 with a missing value) where they fit
                py::str inferred = types.attr("infer_dtype")(categories, py::arg("skipna") = true);
                // infer_objects lets pandas choose int64, or float64 when a missing value is
                // present, for the object values.
                for (const char* numbers : {"integer", "floating", "mixed-integer-float"})
                    if (inferred.equal(py::str(numbers))) return like(pd, values, series).attr("infer_objects")();
            }
            return like(pd, values, series);
        }
        // Categories held in an extension dtype: the values are cast to that dtype and converted
        // by the rules below.
        return plain_column(series.attr("astype")(of), ints);  // categories of an extension dtype
    }
    if (any_of(dtype, pd, {"Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype", "UInt16Dtype",
                           "UInt32Dtype", "UInt64Dtype"})) {
        // int64 cannot hold a missing value, so such a column, or any when Float64 is asked for,
        // becomes float64 with NaN.
        if (ints == NullableInts::Float64 || missing()) return to_numpy(np.attr("float64"), np.attr("nan"));
        py::object to = np.attr("int64");
        // compared as Python integers: NumPy compares a uint64 with an int in float64
        if (is_instance_of(dtype, pd, "UInt64Dtype") && kit::len(series) > 0 &&
            truthy(gt(steal(PyNumber_Long(series.attr("max")().ptr())), py::int_(INT64_MAX))))
            to = np.attr("uint64");
        return to_numpy(to, py::none());
    }
    if (any_of(dtype, pd, {"Float32Dtype", "Float64Dtype"})) return to_numpy(np.attr("float64"), np.attr("nan"));
    // A nullable boolean with a missing cell becomes an object column holding None, since bool_
    // has no missing value.
    if (is_instance_of(dtype, pd, "BooleanDtype"))
        return missing() ? to_numpy(object, py::none()) : to_numpy(np.attr("bool_"), py::none());
    if (is_instance_of(dtype, pd, "StringDtype")) return to_numpy(object, py::none());
    return series;
}

// Only columns whose dtype is not a NumPy dtype are read and converted. The frame itself comes
// back when none changes. Otherwise a shallow copy gets the converted columns: its labels are
// swapped for a RangeIndex so that an integer key addresses the position even when labels repeat
// or are integers, and the original labels are put back after.
py::object plain_frame(const py::handle& frame_in, NullableInts ints) {
    py::object frame = py::reinterpret_borrow<py::object>(frame_in);
    py::object np_dtype = py::module_::import("numpy").attr("dtype");
    py::object of = attr_or_none(frame, "dtypes");
    if (of.is_none()) return frame;
    py::list dtypes(of);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < dtypes.size(); ++i)
        if (!py::isinstance(dtypes[i], np_dtype)) candidates.push_back(i);
    if (candidates.empty()) return frame;
    // By position, labels may repeat. Each column read is converted as its
    // own dtype says (`dtypes` is only a hint: a subclass may tell another
    // count); a column returned as it is stays untouched.
    py::object columns = frame.attr("columns");
    const size_t width = static_cast<size_t>(kit::len(columns));
    py::object iloc = frame.attr("iloc");
    std::vector<std::pair<size_t, py::object>> converted;
    for (size_t i : candidates) {
        // Candidates ascend, so once one lies past the width every later one does too.
        if (i >= width) break;
        py::object given = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
        py::object column = plain_column(given, ints);
        // A column returned as it was is skipped by identity and is never written back.
        if (!column.is(given)) converted.emplace_back(i, column.attr("to_numpy")());
    }
    if (converted.empty()) return frame;
    py::object out = frame.attr("copy")(py::arg("deep") = false);
    out.attr("columns") = py::module_::import("pandas").attr("RangeIndex")(width);
    for (auto& [i, values] : converted) out.attr("__setitem__")(py::int_(i), values);
    out.attr("columns") = columns;
    return out;
}

// An empty py::object means the value is neither a pandas Series nor a DataFrame.
// PyImport_GetModule gives NULL with no error when pandas is not in sys.modules.
py::object plain_values(const py::handle& obj) {
    // Not imported yet: no object can be pandas'.
    PyObject* loaded = PyImport_GetModule(py::str("pandas").ptr());
    if (!loaded) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object pd = py::reinterpret_steal<py::object>(loaded);
    if (is_instance_of(obj, pd, "Series")) return plain_column(obj).attr("to_numpy")();
    if (is_instance_of(obj, pd, "DataFrame")) return plain_frame(obj).attr("to_numpy")();
    return py::object();
}

// Copies only 1-D object-dtype values; anything else, including n-D object arrays and values
// without dtype or ndim, is returned as given.
py::object own_objects(const py::handle& values) {
    py::object given = py::reinterpret_borrow<py::object>(values);
    py::object dtype = attr_or_none(given, "dtype");
    py::object ndim = attr_or_none(given, "ndim");
    if (dtype.is_none() || ndim.is_none()) return given;
    py::object np = py::module_::import("numpy");
    if (!py::isinstance(dtype, np.attr("dtype")) || py::str(dtype.attr("kind")).cast<std::string>() != "O")
        return given;
    if (!py::int_(ndim).equal(py::int_(1))) return given;
    // Series.copy and Index.copy copy an object column deeply; an array copies itself
    if (py::isinstance<py::array>(given)) return given.attr("copy")();
    return given.attr("copy")(py::arg("deep") = true);
}

// Reads the builtins of the running frame and raises NameError with Python's message when the name
// is absent; the borrowed entry is taken as a new reference.
py::object builtin(const char* name) {
    PyObject* b = PyEval_GetBuiltins();  // borrowed
    PyObject* v = PyDict_GetItemString(b, name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

py::object round(const py::handle& x, int ndigits) { return builtin("round")(x, ndigits); }

void print(const py::handle& obj) { builtin("print")(obj); }

// The message goes through str() and UTF-8. Either a failed conversion or a warning that filters
// turn into an error becomes a thrown error_already_set.
void warn(const py::handle& category, const py::object& message, int stacklevel) {
    py::str text(message);
    const char* utf8 = PyUnicode_AsUTF8(text.ptr());
    if (!utf8 || PyErr_WarnEx(category.ptr(), utf8, stacklevel) < 0) throw py::error_already_set();
}

// ------------------------------------------------------------ long loops

void stop_thread() {
    // Never returns: the calling thread sleeps forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void restore_thread(PyThreadState* state) {
#if defined(__GLIBCXX__)
    // Under libstdc++, reacquiring the GIL is wrapped in the KIT_CATCH_THREAD_EXIT handler;
    // elsewhere it is a plain call.
    try {
        PyEval_RestoreThread(state);
    } KIT_CATCH_THREAD_EXIT
#else
    PyEval_RestoreThread(state);
#endif
}

int64_t Pulse::now() {
    using namespace std::chrono;
    // steady_clock is monotonic, so the differences used by beat never go negative through clock
    // changes.
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void Pulse::beat() {
    constexpr int64_t period = 1000000;  // between beats, in nanoseconds
    constexpr uint32_t widest = uint32_t(1) << 20;
    int64_t t = now();
    const int64_t spent = t - last_;
    if (spent < period / 2) {
        if (stride_ < widest) stride_ *= 2;
    } else if (spent > 2 * period) {
        stride_ = static_cast<uint32_t>(std::max<int64_t>(1, int64_t(stride_) * period / spent));
    }
    count_ = 0;
    last_ = t;
    // Runs pending signal handlers; an exception one raises, such as KeyboardInterrupt, leaves
    // through here.
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    // A thread that has waited a whole switch interval for the GIL asks for
    // it, and releasing then hands it over. Every release wakes the waiter
    // and starts its interval anew, so releases come two intervals apart:
    // more often, a waiter that loses the race for the GIL would never get
    // to ask, and would starve.
    const int64_t interval = static_cast<int64_t>(_PyEval_GetSwitchInterval()) * 1000;
    // _PyEval_GetSwitchInterval is in microseconds, and the * 1000 above turns it into
    // nanoseconds. With a 5000 µs interval the GIL is released at most once every 10 ms.
    if (t - released_ < 2 * interval) return;
    // Dropping and retaking the GIL lets a waiting thread run in between.
    restore_thread(PyEval_SaveThread());
    last_ = released_ = now();  // time waited for the GIL is not the loop's
}

// ------------------------------------------------------------ warning filters

namespace {

// Kept in pybind11's shared data, as the function type is, so that every
// module shares the one lock however the toolkit was loaded.
const char* const kWarningsLockKey = "norvane_pelqa_utils.kit.warnings_lock.1";

// The RLock's pointer lives in pybind11's shared data, and the reference taken here is never
// released. The shared data is checked again after the import, because the import can run other
// threads; only one lock is then published.
py::object shared_warnings_lock() {
    if (void* shared = py::get_shared_data(kWarningsLockKey))
        return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(shared));
    py::object made = py::module_::import("_thread").attr("RLock")();
    // the import may have let another thread make it first
    if (void* shared = py::get_shared_data(kWarningsLockKey))
        return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(shared));
    py::set_shared_data(kWarningsLockKey, made.inc_ref().ptr());  // kept for the life of the process
    // A child forked while another thread held the lock would wait for it
    // forever: that thread does not exist in the child.
    py::cpp_function after_fork([]() {
        py::object lock = py::reinterpret_borrow<py::object>(static_cast<PyObject*>(py::get_shared_data(kWarningsLockKey)));
        if (!truthy(lock.attr("_is_owned")())) lock.attr("_at_fork_reinit")();
    });
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = after_fork);
    return made;
}

}  // namespace

WarningsLock::WarningsLock() : lock_(shared_warnings_lock()) {
    // waits with the GIL released; a signal handler's error ends the wait
    steal(PyObject_CallMethod(lock_.ptr(), "acquire", nullptr));
}

// A pending Python error, such as one unwinding through this guard, is saved and restored around
// release. A failed release is reported as unraisable instead of being thrown from a destructor.
WarningsLock::~WarningsLock() {
    if (!PyGILState_Check()) return;  // a thread ended while the interpreter exits
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(type, value, trace);
}

void check_exact(const py::handle& value, PyTypeObject* type, const char* argname) {
    // None always passes; any other value must be exactly of `type`, so subclasses are rejected.
    if (value.ptr() == Py_None || Py_TYPE(value.ptr()) == type) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, type->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

py::object super(const py::handle& cls, const py::handle& self) { return builtin("super")(cls, self); }

// Behaves like `a, b = obj`, with Python's messages for a non-iterable object and for too few or
// too many items.
std::pair<py::object, py::object> unpack2(const py::handle& obj) {
    PyObject* it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(iter.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        got[i] = py::reinterpret_steal<py::object>(x);
    }
    // A third item means too many values. NULL here with an error set is an iteration error, and
    // it is raised below.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {got[0], got[1]};
}

bool contains(const py::handle& container, const py::handle& item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Only AttributeError becomes None; every other error propagates. An attribute whose value is None
// looks the same as a missing one.
py::object attr_or_none(const py::handle& obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::object iter(const py::handle& obj) { return steal(PyObject_GetIter(obj.ptr())); }

// At the end, `item` is reset to an empty object and false is returned; an iteration error throws
// instead.
bool next(const py::handle& it, py::object& item) {
    PyObject* x = PyIter_Next(it.ptr());
    if (!x) {
        if (PyErr_Occurred()) throw py::error_already_set();
        item = py::object();
        return false;
    }
    item = py::reinterpret_steal<py::object>(x);
    return true;
}

namespace {
// The traceback pybind11 keeps beside a caught error, put back on the exception.
void keep_traceback(py::error_already_set& e) {
    if (e.trace() && e.value()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
}
}  // namespace

// Raises a new `type(message)` with `caught` as its __context__, as raising inside an except block
// would. SetContext and Restore steal their references, hence the inc_ref and release calls.
[[noreturn]] void raise_in_context(py::handle type, const py::object& message, py::error_already_set& caught) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    keep_traceback(caught);
    PyException_SetContext(exc.ptr(), caught.value().inc_ref().ptr());
    PyErr_Restore(py::reinterpret_borrow<py::object>(type).release().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

// An error_already_set comes back as is. Any other C++ exception is made into a pending Python
// error by detail::set_error_here and then captured.
py::error_already_set as_python_error(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (py::error_already_set& e) {
        return e;
    } catch (...) {
        detail::set_error_here();
    }
    return py::error_already_set();
}

// Runs `step` with `caught` installed as the exception being handled (what sys.exc_info reports),
// as code inside an except block sees it. The previous exc info is restored on both paths. The
// references GetExcInfo returned are handed back to SetExcInfo, which takes them, on whichever
// path runs.
void handling(py::error_already_set& caught, const std::function<void()>& step) {
    keep_traceback(caught);
    PyObject *t, *v, *tb;
    PyErr_GetExcInfo(&t, &v, &tb);
    PyErr_SetExcInfo(caught.type().inc_ref().ptr(), caught.value().inc_ref().ptr(),
                     caught.trace() ? caught.trace().inc_ref().ptr() : nullptr);
    try {
        step();
    } KIT_CATCH_THREAD_EXIT catch (...) {
        py::error_already_set e = as_python_error(std::current_exception());
        PyErr_SetExcInfo(t, v, tb);
        // errors raised from native code carry no context of their own
        PyObject* ctx = PyException_GetContext(e.value().ptr());
        // GetContext returns a new reference, dropped at once. An error that already has a
        // context, or that is `caught` itself, keeps what it has.
        if (ctx) Py_DECREF(ctx);
        else if (!e.value().is(caught.value())) PyException_SetContext(e.value().ptr(), caught.value().inc_ref().ptr());
        throw e;
    }
    PyErr_SetExcInfo(t, v, tb);
}

// Python's private-name mangling. In class "_Model", "__cache" becomes "_Model__cache". Dunder
// names, names without a leading "__", and classes named only with underscores leave the name
// unchanged.
std::string mangle(const std::string& cls, const std::string& name) {
    if (name.size() < 3 || name.compare(0, 2, "__") != 0) return name;
    if (name.size() >= 4 && name.compare(name.size() - 2, 2, "__") == 0) return name;
    size_t i = cls.find_first_not_of('_');
    if (i == std::string::npos) return name;
    return "_" + cls.substr(i) + name;
}

// Linear search over the parameters; an unknown name throws out_of_range naming the function.
py::object& Args::operator[](const char* name) {
    for (size_t i = 0; i < sig->params.size(); ++i)
        if (sig->params[i].name == name) return v[i];
    throw std::out_of_range(sig->qualname + "() has no parameter named " + name);
}

// Registration failures surface as ImportError prefixed with the function's module and qualified
// name.
void registration_error(const std::string& where, const std::string& what) {
    PyErr_Format(PyExc_ImportError, "%s: %s", where.c_str(), what.c_str());
    throw py::error_already_set();
}

// Resolves a parameter name to its index once, at registration, so that a body cannot read a name
// its signature lacks.
Arg Names::operator()(const char* name) const {
    for (size_t i = 0; i < sig_.params.size(); ++i)
        if (sig_.params[i].name == name) return Arg{i};
    registration_error(where_, std::string("the body reads '") + name + "', which is not a parameter");
}

// ------------------------------------------------------------------ modules

Module::Module(py::module_ m) : mod(m), ns(m.attr("__dict__")), name(py::str(m.attr("__name__"))) {}

// Module globals first, then builtins, as a Python name lookup goes; a name in neither raises
// NameError.
py::object Module::g(const char* key) const {
    PyObject* v = PyDict_GetItemString(ns.ptr(), key);  // borrowed
    if (v) return py::reinterpret_borrow<py::object>(v);
    return builtin(key);
}

// True only when the global is a native function registered under `home` (default this module)
// with `key` as its qualname.
bool Module::is_own(const char* key, const char* home) const {
    return is_ours(g(key), home ? home : name.c_str(), key);
}

py::object Ctx::super(const py::handle& self) const {
    // cls is set only by Class::finish, so a body calling super before then gets RuntimeError.
    if (!cls) raise(PyExc_RuntimeError, "super() outside a finished class");
    return kit::super(cls, self);
}

void Module::set(const char* key, py::handle value) const { ns[key] = value; }

// With an alias, the leaf module is bound to it. A dotted name without an alias binds its top
// package, as `import a.b.c` binds `a`, while the leaf is still returned.
py::object Module::import(const char* module, const char* alias) const {
    py::object m = py::module_::import(module);
    if (alias) {
        set(alias, m);
        return m;
    }
    // `import a.b.c` binds `a`
    std::string top(module);
    size_t dot = top.find('.');
    if (dot != std::string::npos) {
        top = top.substr(0, dot);
        py::object t = py::module_::import(top.c_str());
        set(top.c_str(), t);
        return m;
    }
    set(module, m);
    return m;
}

// Each name is taken as an attribute first, then tried as a submodule. A ModuleNotFoundError for
// some other module, such as a dependency inside the submodule, is re-raised unchanged.
void Module::import_from(const char* module, std::initializer_list<const char*> names) const {
    py::object m = py::module_::import(module);
    for (const char* n : names) {
        PyObject* v = PyObject_GetAttrString(m.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            // a submodule not yet imported; only its own absence is "cannot import name"
            std::string sub = std::string(module) + "." + n;
            try {
                set(n, py::module_::import(sub.c_str()));
                continue;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ModuleNotFoundError)) throw;
                py::object missing = py::getattr(e.value(), "name", py::none());
                if (!missing.is_none() && py::str(missing).cast<std::string>() != sub) throw;
            }
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, module);
            throw py::error_already_set();
        }
        set(n, py::reinterpret_steal<py::object>(v));
    }
}

// The logger is named after the module and bound to the global `logger`.
py::object Module::logger() const {
    py::object lg = py::module_::import("logging").attr("getLogger")(name);
    set("logger", lg);
    return lg;
}

py::object Module::enumeration(const char* ename,
                               std::initializer_list<std::pair<const char*, const char*>> members) const {
    py::list items;
    for (auto& m : members) items.append(py::make_tuple(m.first, m.second));
    // Functional Enum API with (name, value) pairs; module and qualname make the enum report this
    // module as its home.
    py::object e = py::module_::import("enum").attr("Enum")(ename, items, py::arg("module") = name,
                                                             py::arg("qualname") = ename);
    set(ename, e);
    return e;
}

py::object Module::exception(const char* ename, py::handle base) const {
    py::handle b = base ? base : py::handle(PyExc_Exception);
    py::dict ns2;
    ns2["__module__"] = name;
    ns2["__qualname__"] = ename;
    // Same as a class statement `class ename(base): pass` in this module; the base defaults to
    // Exception.
    py::object e = builtin("type")(ename, py::make_tuple(b), ns2);
    set(ename, e);
    return e;
}

// ------------------------------------------------------------ native functions

namespace {

// State of one native function, owned by its FnObject and deleted in fn_dealloc. The signature
// strings outlive fn_clear; the Python objects do not.
struct Callable {
    explicit Callable(const Module& M) : ctx(M) {}
    Ctx ctx;
    Signature sig;
    Impl impl;
    std::string doc;
    std::string text_signature;
    bool cleared = false;  // references dropped by the garbage collector
};

// The vectorcall pointer, dict and weakref list sit at the offsets ensure_fn_type records in the
// type.
struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* signature;  // inspect.Signature, built on first use
    Callable* c;
};

// One function type for the whole process: every module links the toolkit,
// and the first to need the type shares it with the others, so a function
// made in one module is recognised in another.
PyTypeObject FnType;
// Null until ensure_fn_type either adopts the shared type or publishes its own.
PyTypeObject* fn_type = nullptr;
const char* const kFnTypeKey = "norvane_pelqa_utils.kit.native_function.1";

[[noreturn]] void arg_error(const Signature& s, const std::string& what) {
    std::string msg = s.qualname + "() " + what;
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

// Names the keyword by its repr: a key need not be valid UTF-8 ("\udc80").
[[noreturn]] void key_error(const Signature& s, const char* what, PyObject* key) {
    // %R formats the key by repr, so a key that is not valid UTF-8 still gives a message.
    PyErr_Format(PyExc_TypeError, "%s() %s%R", s.qualname.c_str(), what, key);
    throw py::error_already_set();
}

std::string plural(size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Python's wording: "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
[[noreturn]] void missing_error(const Signature& s, const std::vector<std::string>& names, const char* kind) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += (names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", "));
        list += "'" + names[i] + "'";
    }
    arg_error(s, "missing " + std::to_string(names.size()) + " required " + kind + " argument" +
                     (names.size() == 1 ? "" : "s") + ": " + list);
}

// Binds as Python does. Leading positionals fill the first n_positional parameters, and extras go
// to *args or fail. Keywords match by name, and positional-only ones go to **kwargs when present.
// Unfilled parameters take defaults or are reported missing. Declared types are checked last, and
// a Float parameter may be replaced by its float value.
void bind(const Signature& s, PyObject* const* args, size_t nargs, PyObject* kwnames, Args& a) {
    const size_t np = s.params.size();
    a.sig = &s;
    a.v.assign(np, py::object());
    const size_t npos = s.n_positional;
    size_t take = nargs < npos ? nargs : npos;
    for (size_t i = 0; i < take; ++i) a.v[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (nargs > npos) {
        if (s.varargs < 0) {
            // For example, 1 required of 3 positional with 4 given gives "takes from 1 to 3
            // positional arguments but 4 were given".
            size_t ndef = npos - s.n_pos_required;
            std::string takes = ndef ? "takes from " + std::to_string(s.n_pos_required) + " to " +
                                           std::to_string(npos) + " positional arguments"
                                     : "takes " + plural(npos, "positional argument");
            arg_error(s, takes + " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
        }
        py::tuple extra(nargs - npos);
        for (size_t i = npos; i < nargs; ++i)
            PyTuple_SET_ITEM(extra.ptr(), i - npos, py::reinterpret_borrow<py::object>(args[i]).release().ptr());
        a.v[s.varargs] = std::move(extra);
    }
    py::dict kwextra;
    bool have_kwextra = false;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* val = args[nargs + j];
            int found = -1;
            for (size_t i = 0; i < np; ++i) {
                const Param& p = s.params[i];
                if (p.kind == Kind::VarArgs || p.kind == Kind::VarKw) continue;
                // Interned parameter names usually share the key's pointer, which avoids the
                // comparison.
                int differs = p.interned == key ? 0 : PyUnicode_Compare(p.interned, key);
                if (differs == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (differs == 0) {
                    found = static_cast<int>(i);
                    break;
                }
            }
            if (found >= 0 && static_cast<size_t>(found) < s.n_posonly) {
                if (s.varkw < 0)
                    key_error(s, "got some positional-only arguments passed as keyword arguments: ", key);
                // With **kwargs present, a keyword naming a positional-only parameter is collected
                // there instead of binding it.
                found = -1;
            }
            if (found < 0) {
                if (s.varkw < 0) key_error(s, "got an unexpected keyword argument ", key);
                kwextra[key] = val;
                have_kwextra = true;
                continue;
            }
            // Already filled, either by position or by an earlier keyword.
            if (a.v[found]) arg_error(s, "got multiple values for argument '" + s.params[found].name + "'");
            a.v[found] = py::reinterpret_borrow<py::object>(val);
        }
    }
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < np; ++i) {
        const Param& p = s.params[i];
        if (a.v[i]) continue;
        if (p.kind == Kind::VarArgs) {
            a.v[i] = py::tuple();
        } else if (p.kind == Kind::VarKw) {
            a.v[i] = have_kwextra ? kwextra : py::dict();
        } else if (p.has_default) {
            // The default object itself, not a copy, so every call shares a mutable default, as in
            // Python.
            a.v[i] = p.default_value;
        } else {
            (p.kind == Kind::Positional ? missing_pos : missing_kw).push_back(p.name);
        }
    }
    // Missing positional arguments are reported before missing keyword-only ones.
    if (!missing_pos.empty()) missing_error(s, missing_pos, "positional");
    if (!missing_kw.empty()) missing_error(s, missing_kw, "keyword-only");
    // declared types, in parameter order, before the body runs
    for (size_t i = 0; i < np; ++i) {
        const Param& p = s.params[i];
        switch (p.type) {
            case Type::Str: check_exact(a.v[i], &PyUnicode_Type, p.name.c_str()); break;
            case Type::List: check_exact(a.v[i], &PyList_Type, p.name.c_str()); break;
            case Type::Dict: check_exact(a.v[i], &PyDict_Type, p.name.c_str()); break;
            // An exact float passes untouched. Anything else is converted through PyFloat_AsDouble
            // and replaced by the resulting float. -1.0 is also a valid result, hence the
            // PyErr_Occurred test. Only a TypeError gets the message rewritten.
            case Type::Float: {
                PyObject* o = a.v[i].ptr();
                if (PyFloat_CheckExact(o)) break;
                double d = PyFloat_AsDouble(o);
                if (d == -1.0 && PyErr_Occurred()) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                    PyErr_Clear();
                    PyErr_Format(PyExc_TypeError, "must be real number, not %.200s", Py_TYPE(o)->tp_name);
                    throw py::error_already_set();
                }
                a.v[i] = py::float_(d);
                break;
            }
            default: break;
        }
    }
}

// Sets the error of a function used once the collector dropped its references
// (its context and defaults are gone).
bool freed(const Callable* c) {
    // Sets RuntimeError and returns true once fn_clear has run, so a call never reads the dropped
    // context or defaults.
    if (!c->cleared) return false;
    PyErr_Format(PyExc_RuntimeError, "%s() used after its module or class was freed", c->sig.qualname.c_str());
    return true;
}

// Binds, then runs the body. An empty result means None, and any C++ exception becomes a pending
// Python error with NULL returned.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Callable* c = reinterpret_cast<FnObject*>(self)->c;
    if (freed(c)) return nullptr;
    try {
        Args a;
        bind(c->sig, args, PyVectorcall_NARGS(nargsf), kwnames, a);
        py::object r = c->impl(c->ctx, a);
        if (!r) Py_RETURN_NONE;
        return r.release().ptr();
    } KIT_CATCH_THREAD_EXIT catch (...) {
        detail::set_error_here();
    }
    return nullptr;
}

// The objects a function holds: its context (module, class), its defaults,
// attributes and cached signature. Captures of older bodies stay unseen.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    // Visits exactly what fn_clear drops, so the collector can break cycles through module, class
    // and defaults.
    FnObject* f = reinterpret_cast<FnObject*>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    if (Callable* c = f->c) {
        Py_VISIT(c->ctx.mod.ptr());
        Py_VISIT(c->ctx.ns.ptr());
        Py_VISIT(c->ctx.cls.ptr());
        for (const Param& p : c->sig.params) Py_VISIT(p.default_value.ptr());
    }
    return 0;
}

// Empties `o` before the decref, so code run by that decref never sees the dying reference.
void drop(py::object& o) {
    py::handle h = o.release();
    h.dec_ref();
}

int fn_clear(PyObject* self) {
    FnObject* f = reinterpret_cast<FnObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    if (Callable* c = f->c) {
        // Marks the function so that later calls and the getters that read defaults raise instead.
        c->cleared = true;
        drop(c->ctx.mod);
        drop(c->ctx.ns);
        drop(c->ctx.cls);
        for (Param& p : c->sig.params) drop(p.default_value);
    }
    return 0;
}

void fn_dealloc(PyObject* self) {
    FnObject* f = reinterpret_cast<FnObject*>(self);
    // Untracked first, so the collector cannot visit the object while it is being torn down.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    // The Callable is freed only here, since a cleared function may still be called and must find
    // `cleared` set.
    delete f->c;
    Py_TYPE(self)->tp_free(self);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Accessed on the class, the function itself; on an instance, a bound method. Static and class
    // methods are wrapped by Class::add.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    Callable* c = reinterpret_cast<FnObject*>(self)->c;
    // Reads only signature strings, which fn_clear keeps, so it works after a clear.
    return PyUnicode_FromFormat("<function %s>", c->sig.qualname.c_str());
}

PyObject* get_name(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<FnObject*>(self)->c->sig.name.c_str());
}
PyObject* get_qualname(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<FnObject*>(self)->c->sig.qualname.c_str());
}
PyObject* get_doc(PyObject* self, void*) {
    Callable* c = reinterpret_cast<FnObject*>(self)->c;
    if (c->doc.empty()) Py_RETURN_NONE;
    return PyUnicode_FromString(c->doc.c_str());
}
PyObject* get_text_signature(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<FnObject*>(self)->c->text_signature.c_str());
}

// Built through inspect on first use and cached in f->signature, so later reads return the same
// object, even after a clear.
PyObject* get_signature(PyObject* self, void*) {
    FnObject* f = reinterpret_cast<FnObject*>(self);
    if (f->signature) {
        Py_INCREF(f->signature);
        return f->signature;
    }
    if (freed(f->c)) return nullptr;
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        py::list params;
        const Signature& s = f->c->sig;
        for (size_t i = 0; i < s.params.size(); ++i) {
            const Param& p = s.params[i];
            const char* kind = "POSITIONAL_OR_KEYWORD";
            if (i < s.n_posonly) kind = "POSITIONAL_ONLY";
            if (p.kind == Kind::VarArgs) kind = "VAR_POSITIONAL";
            if (p.kind == Kind::KeywordOnly) kind = "KEYWORD_ONLY";
            if (p.kind == Kind::VarKw) kind = "VAR_KEYWORD";
            if (p.has_default)
                params.append(P(p.name, P.attr(kind), py::arg("default") = p.default_value));
            else
                params.append(P(p.name, P.attr(kind)));
        }
        py::object sig = inspect.attr("Signature")(params);
        f->signature = sig.release().ptr();
        // One reference stays in the cache and the other goes to the caller.
        Py_INCREF(f->signature);
        return f->signature;
    } KIT_CATCH_THREAD_EXIT catch (...) {
        detail::set_error_here();
        return nullptr;
    }
}

// As on Python functions: the defaults of the parameters fillable by
// position (the very objects calls receive), or None.
PyObject* get_defaults(PyObject* self, void*) {
    const Callable* c = reinterpret_cast<FnObject*>(self)->c;
    if (freed(c)) return nullptr;
    const Signature& s = c->sig;
    std::vector<PyObject*> values;
    for (const Param& p : s.params)
        if (p.kind == Kind::Positional && p.has_default) values.push_back(p.default_value.ptr());
    if (values.empty()) Py_RETURN_NONE;
    // The tuple holds new references to the very default objects that bind passes to calls.
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
    if (!t) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        Py_INCREF(values[i]);
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), values[i]);
    }
    return t;
}

// The defaults of the keyword-only parameters by name, or None.
PyObject* get_kwdefaults(PyObject* self, void*) {
    const Callable* c = reinterpret_cast<FnObject*>(self)->c;
    if (freed(c)) return nullptr;
    const Signature& s = c->sig;
    PyObject* d = nullptr;
    for (const Param& p : s.params) {
        if (p.kind != Kind::KeywordOnly || !p.has_default) continue;
        // The dict is made only on the first keyword-only default, so a function without any
        // returns None.
        if (!d && !(d = PyDict_New())) return nullptr;
        if (PyDict_SetItemString(d, p.name.c_str(), p.default_value.ptr()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    if (!d) Py_RETURN_NONE;
    return d;
}

// A string from __reduce__ makes pickle store a reference to the global of that name in the
// function's __module__.
PyObject* fn_reduce(PyObject* self, PyObject*) { return get_qualname(self, nullptr); }

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once per module. The first module in the process readies its static FnType and publishes it
// in pybind11's shared data; later modules adopt that pointer and leave their own FnType unused.
void ensure_fn_type() {
    if (fn_type) return;
    if (void* shared = py::get_shared_data(kFnTypeKey)) {
        fn_type = static_cast<PyTypeObject*>(shared);
        return;
    }
    FnType.tp_name = "native_function";
    FnType.tp_basicsize = sizeof(FnObject);
    FnType.tp_dealloc = fn_dealloc;
    FnType.tp_vectorcall_offset = offsetof(FnObject, vectorcall);
    // Ordinary calls are routed through the vectorcall slot as well.
    FnType.tp_call = PyVectorcall_Call;
    FnType.tp_descr_get = fn_descr_get;
    FnType.tp_repr = fn_repr;
    FnType.tp_getset = fn_getset;
    FnType.tp_methods = fn_methods;
    FnType.tp_getattro = PyObject_GenericGetAttr;
    FnType.tp_setattro = PyObject_GenericSetAttr;
    FnType.tp_dictoffset = offsetof(FnObject, dict);
    FnType.tp_weaklistoffset = offsetof(FnObject, weakrefs);
    // METHOD_DESCRIPTOR lets method calls skip creating a bound method; HAVE_GC pairs with the
    // traverse and clear slots and with GC_New and GC_Del.
    FnType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_GC;
    FnType.tp_traverse = fn_traverse;
    FnType.tp_clear = fn_clear;
    FnType.tp_free = PyObject_GC_Del;
    if (PyType_Ready(&FnType) < 0) throw py::error_already_set();
    py::set_shared_data(kFnTypeKey, &FnType);
    fn_type = &FnType;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Splits on commas outside brackets and quotes, and trims each part. For example, "a, b=(1, 2),
// c='x,y'" gives "a", "b=(1, 2)" and "c='x,y'".
std::vector<std::string> split_top(const std::string& s) {
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    std::string cur;
    for (char ch : s) {
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
        } else if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            --depth;
        } else if (ch == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += ch;
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

// Accepts a subset of Python's parameter syntax: "/", "*", "*args", "**kw", and name[:
// annotation][= default]. Each error goes through registration_error with the function's qualified
// name.
Signature parse(const Module& M, const std::string& name, const std::string& qualname,
                const std::string& text, bool bound_self) {
    Signature s;
    s.name = name;
    s.qualname = qualname;
    s.bound_self = bound_self;
    const std::string where = M.name + "." + qualname;
    bool kwonly = false;
    for (const std::string& part : split_top(text)) {
        if (part == "*") {
            if (kwonly) registration_error(where, "'*' given twice");
            kwonly = true;
            continue;
        }
        if (part == "/") {
            // "/" is accepted only once, directly after positional parameters.
            if (kwonly || s.params.size() != s.n_positional || s.n_posonly)
                registration_error(where, "'/' must follow the positional parameters");
            s.n_posonly = s.n_positional;
            continue;
        }
        Param p;
        std::string rest = part;
        if (rest.compare(0, 2, "**") == 0) {
            p.kind = Kind::VarKw;
            rest = rest.substr(2);
        } else if (rest[0] == '*') {
            if (s.varargs >= 0 || kwonly) registration_error(where, "'*" + rest.substr(1) + "' after '*'");
            p.kind = Kind::VarArgs;
            rest = rest.substr(1);
            // Parameters after *args are keyword-only, as after a bare "*".
            kwonly = true;
        } else {
            p.kind = kwonly ? Kind::KeywordOnly : Kind::Positional;
        }
        if (s.varkw >= 0) registration_error(where, "parameter '" + trim(rest) + "' after '**" + s.params[s.varkw].name + "'");
        size_t eq = rest.find('=');
        if (eq != std::string::npos) {
            p.has_default = true;
            p.default_text = trim(rest.substr(eq + 1));
            rest = rest.substr(0, eq);
        }
        size_t colon = rest.find(':');
        std::string annotation;
        if (colon != std::string::npos) {
            annotation = trim(rest.substr(colon + 1));
            rest = rest.substr(0, colon);
        }
        p.name = trim(rest);
        bool identifier = !p.name.empty() && !std::isdigit(static_cast<unsigned char>(p.name[0]));
        for (char ch : p.name) identifier = identifier && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
        if (!identifier) registration_error(where, "'" + part + "' is not a parameter");
        for (const Param& q : s.params)
            if (q.name == p.name) registration_error(where, "parameter '" + p.name + "' given twice");
        if (colon != std::string::npos) {
            // Only str, list, dict and float annotations are accepted, since only those are
            // checked by bind.
            p.type = annotation == "str" ? Type::Str : annotation == "list" ? Type::List
                   : annotation == "dict" ? Type::Dict : annotation == "float" ? Type::Float : Type::Any;
            if (p.type == Type::Any)
                registration_error(where, "the annotation of '" + p.name + "' (" + annotation +
                                              ") is not checked; use str, list, dict, float or none");
            if (p.kind == Kind::VarArgs || p.kind == Kind::VarKw)
                registration_error(where, "'" + p.name + "' collects arguments and takes no annotation");
        }
        if (p.has_default) {
            if (p.kind == Kind::VarArgs || p.kind == Kind::VarKw)
                registration_error(where, "'" + p.name + "' collects arguments and takes no default");
            try {
                // Defaults are evaluated once, with the module namespace as globals, so they may
                // name module globals bound before registration.
                p.default_value = builtin("eval")(p.default_text, M.ns);
            } catch (py::error_already_set& e) {
                registration_error(where, "the default of '" + p.name + "' (" + p.default_text + ") fails: " +
                                              std::string(py::str(e.value())));
            }
        }
        // Interned names let bind match most keywords by pointer.
        p.interned = PyUnicode_InternFromString(p.name.c_str());  // kept for the process
        if (!p.interned) throw py::error_already_set();
        if (p.kind == Kind::Positional) {
            ++s.n_positional;
            if (!p.has_default) {
                // A required positional after a defaulted one, as in "a=1, b", is rejected.
                if (s.n_pos_required != s.n_positional - 1)
                    registration_error(where, "parameter '" + p.name + "' without a default follows one with");
                ++s.n_pos_required;
            }
        } else if (p.kind == Kind::VarArgs) {
            s.varargs = static_cast<int>(s.params.size());
        } else if (p.kind == Kind::VarKw) {
            s.varkw = static_cast<int>(s.params.size());
        }
        s.params.push_back(std::move(p));
    }
    if (bound_self) {
        if (s.n_positional == 0) registration_error(where, "a method needs a first parameter (self or cls)");
        // The first parameter of a method becomes positional-only unless a "/" already set that
        // count.
        if (s.n_posonly == 0) s.n_posonly = 1;  // self or cls
    }
    return s;
}

// Builds the __text_signature__ form; "$" marks the bound first parameter. For a bound "self, x,
// *, y=2", this gives "($self, /, x, *, y=2)".
std::string text_signature(const Signature& s) {
    std::string out = "(";
    bool kwonly_marked = false;
    for (size_t i = 0; i < s.params.size(); ++i) {
        const Param& p = s.params[i];
        if (i) out += ", ";
        if (p.kind == Kind::KeywordOnly && !kwonly_marked && s.varargs < 0) {
            out += "*, ";
            kwonly_marked = true;
        }
        if (i == 0 && s.bound_self) out += "$";
        if (p.kind == Kind::VarArgs) out += "*";
        if (p.kind == Kind::VarKw) out += "**";
        out += p.name;
        if (p.has_default) out += "=" + p.default_text;
        if (i + 1 == s.n_posonly) out += ", /";
    }
    return out + ")";
}

}  // namespace

py::object make_function(const Module& M, const std::string& name, const std::string& qualname,
                         const std::string& params, Body body, const char* doc, bool bound_self) {
    ensure_fn_type();
    auto c = std::make_unique<Callable>(M);
    c->sig = parse(M, name, qualname, params, bound_self);
    const std::string where = M.name + "." + qualname;
    // A factory receives the parsed names and may itself return a body with another factory, so
    // factories are resolved until a plain body remains.
    while (body.factory) {
        auto factory = std::move(body.factory);
        body = factory(Names(c->sig, where));
    }
    const size_t n = c->sig.params.size();
    // A body with a fixed arity must take exactly one argument per parameter; a negative arity is
    // not checked.
    if (body.arity >= 0 && static_cast<size_t>(body.arity) != n)
        registration_error(where, "the parameter text \"" + params + "\" names " + plural(n, "parameter") +
                                      " but the body takes " + plural(static_cast<size_t>(body.arity), "argument"));
    c->impl = std::move(body.impl);
    c->doc = doc ? doc : "";
    c->text_signature = text_signature(c->sig);
    FnObject* f = PyObject_GC_New(FnObject, fn_type);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->signature = nullptr;
    f->c = c.release();
    // Tracked only once every field is set, since the collector may traverse it from then on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    // Stored in the instance dict; Module::is_own and is_ours compare the context's module name
    // instead.
    fn.attr("__module__") = M.name;
    return fn;
}

void set_class(const py::handle& fn, const py::handle& cls) {
    ensure_fn_type();
    if (Py_TYPE(fn.ptr()) != fn_type) raise(PyExc_TypeError, "not a native function");
    // Replaces the class the context holds, which Ctx::super uses.
    reinterpret_cast<FnObject*>(fn.ptr())->c->ctx.cls = py::reinterpret_borrow<py::object>(cls);
}

bool is_ours(const py::handle& obj, const char* module, const char* qualname) {
    PyObject* o = obj.ptr();
    // A bound method is unwrapped to its function first. Anything not of the shared native type is
    // never ours.
    if (o && PyMethod_Check(o)) o = PyMethod_GET_FUNCTION(o);
    ensure_fn_type();
    if (!o || Py_TYPE(o) != fn_type) return false;
    const Callable* c = reinterpret_cast<FnObject*>(o)->c;
    return c->ctx.name == module && c->sig.qualname == qualname;
}

// ------------------------------------------------------------------ classes

Class::Class(const Module& M, const char* name, std::initializer_list<py::handle> bases, const char* doc)
    : M_(M), name_(name), qualname_(name), cls_(std::make_shared<py::object>()) {
    // The bases are frozen into a tuple for type(); __module__ and __qualname__ go into the
    // namespace as a class statement would put them.
    py::list b;
    for (py::handle h : bases) b.append(h);
    bases_ = py::tuple(b);
    ns_["__module__"] = M.name;
    ns_["__qualname__"] = qualname_;
    if (doc) ns_["__doc__"] = doc;
}

std::string Class::mangle(const std::string& name) const { return kit::mangle(name_, name); }

Class& Class::add(const char* name, const char* params, Body body, const char* doc, Binding b, bool abstract_mark) {
    // Stored under the mangled name but named by the written one, as Python does.
    std::string key = mangle(name);
    // as in Python: stored under the mangled name, named by the written one
    py::object fn = make_function(M_, name, qualname_ + "." + name, params, std::move(body), doc,
                                  b != Binding::Static);
    fns_.push_back(fn);
    if (abstract_mark) fn.attr("__isabstractmethod__") = true;
    // Static methods are parsed without a bound first parameter; class and instance methods make
    // their first parameter positional-only.
    if (b == Binding::Static) fn = builtin("staticmethod")(fn);
    if (b == Binding::Class) fn = builtin("classmethod")(fn);
    ns_[key.c_str()] = fn;
    return *this;
}

Class& Class::add_property(const char* name, Body getter, Body setter, const char* doc) {
    const std::string qualname = qualname_ + "." + name;
    // Getter and setter share the property's qualname; the setter exists only when a body or
    // factory is given.
    py::object get = make_function(M_, name, qualname, "self", std::move(getter), doc, true);
    fns_.push_back(get);
    py::object set = py::none();
    if (setter.impl || setter.factory) {
        set = make_function(M_, name, qualname, "self, value", std::move(setter), nullptr, true);
        fns_.push_back(set);
    }
    ns_[mangle(name).c_str()] = builtin("property")(get, set, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    return *this;
}

Class& Class::method(const char* name, const char* params, Abstract, const char* doc) {
    // The body always raises NotImplementedError; __isabstractmethod__ lets an ABCMeta class treat
    // it as abstract.
    return add(
        name, params, to_body([](Args&) -> py::object { raise(PyExc_NotImplementedError); }), doc,
        Binding::Instance, true);
}

py::object Class::finish() {
    // The class is created once from the gathered namespace. Each function then learns its class,
    // and the list is cleared so a later finish does not rebind these functions.
    py::object cls = builtin("type")(name_, bases_, ns_);
    for (const py::object& fn : fns_) set_class(fn, cls);
    fns_.clear();
    *cls_ = cls;
    M_.set(name_.c_str(), cls);
    return cls;
}

}  // namespace kit
