// Class toolkit shared by every extension module of the package.
//
// Classes are ordinary Python classes made with `type(name, bases, namespace)`;
// their methods are native functions: a small callable type of our own that
// binds as a method (like a Python function), carries a real signature for
// `inspect`, accepts attributes (`__isabstractmethod__`) and binds arguments
// the way the interpreter does.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
// Placed before `catch (...)`: a thread that the interpreter ends while it
// exits (a daemon thread taking back the GIL) unwinds with an exception no
// handler may keep; it is stopped there (kit::stop_thread).
#define KIT_CATCH_THREAD_EXIT \
    catch (abi::__forced_unwind&) { kit::stop_thread(); }
#else
#define KIT_CATCH_THREAD_EXIT
#endif

// What the toolkit library exports to the modules that link it.
#if defined(__GNUC__)
#define KIT_API __attribute__((visibility("default")))
#else
#define KIT_API
#endif

namespace kit {
namespace py = pybind11;

// ---------------------------------------------------------------- arguments

enum class Kind { Positional, VarArgs, KeywordOnly, VarKw };
// Declared types: text, list and dictionary accept exactly that built-in type
// or None; a float parameter converts any real number and refuses the rest.
enum class Type { Any, Str, List, Dict, Float };

struct Param {
    std::string name;
    Kind kind = Kind::Positional;
    Type type = Type::Any;
    bool has_default = false;
    std::string default_text;
    py::object default_value;
    PyObject* interned = nullptr;  // interned name, for keyword matching
};

struct Signature;

// A parameter's index, resolved by name when the function is registered.
struct Arg {
    size_t index;
};

// Arguments bound in declaration order: *args arrives as a tuple, **kwargs as
// a dict. Read them with handles resolved at registration (`a[sep]`, see
// Names); `a["name"]` looks the name up on every call (older modules).
struct Args {
    std::vector<py::object> v;
    const Signature* sig = nullptr;
    py::object& operator[](Arg p) { return v[p.index]; }
    KIT_API py::object& operator[](const char* name);
    py::object& operator[](int) = delete;  // by name, never by position
    size_t size() const { return v.size(); }
};

struct Ctx;
using Impl = std::function<py::object(const Ctx&, Args&)>;

struct Signature {
    std::string name;      // __name__
    std::string qualname;  // __qualname__
    std::vector<Param> params;
    size_t n_positional = 0;  // parameters fillable by position
    size_t n_pos_required = 0;
    size_t n_posonly = 0;  // leading positional parameters that take no keyword (before "/")
    int varargs = -1, varkw = -1;
    bool bound_self = false;  // first parameter is the instance or class
};

// Handed to a body factory at registration: names become argument handles, and
// a name that is not a parameter fails the import.
class Names {
public:
    Names(const Signature& s, std::string where) : sig_(s), where_(std::move(where)) {}
    KIT_API Arg operator()(const char* name) const;

private:
    const Signature& sig_;
    std::string where_;
};

// A registration mistake: raises ImportError naming the function.
[[noreturn]] KIT_API void registration_error(const std::string& where, const std::string& what);

// ------------------------------------------------------------------ helpers

// Raise a Python exception of `type` with `message` from native code.
[[noreturn]] KIT_API void raise(py::handle type, const py::object& message);
[[noreturn]] KIT_API void raise(py::handle type, const std::string& message);
[[noreturn]] KIT_API void raise(py::handle type);  // no message

// str.format on Python objects: fmt("{} of {}", a, b).
template <typename... A>
py::str fmt(const char* text, A&&... args) {
    return py::str(text).attr("format")(std::forward<A>(args)...);
}

// The interpreter's built-ins, looked up at call time.
KIT_API py::object builtin(const char* name);
// Python's exact round(x, ndigits).
KIT_API py::object round(const py::handle& x, int ndigits);
// print() through sys.stdout as it is at call time.
KIT_API void print(const py::handle& obj);
// warnings.warn(message, category) attributed to the calling Python frame.
KIT_API void warn(const py::handle& category, const py::object& message, int stacklevel = 1);
// Truth value as the interpreter tests it.
inline bool truthy(const py::handle& o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool is_none(const py::handle& o) { return o.ptr() == Py_None; }
// len() of any sized object.
inline Py_ssize_t len(const py::handle& o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}
// Exact-type check of a declared text, list or dictionary argument.
KIT_API void check_exact(const py::handle& value, PyTypeObject* type, const char* argname);
// builtins.super(cls, self)
KIT_API py::object super(const py::handle& cls, const py::handle& self);
// a, b = obj, with the interpreter's errors.
KIT_API std::pair<py::object, py::object> unpack2(const py::handle& obj);

// A new reference from the C API as an object; NULL raises the pending error.
inline py::object steal(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
// Comparisons as the interpreter makes them (reflected operand tried, result
// kept as returned: arrays, Series and CVXPY expressions stay what they are).
inline py::object compare(const py::handle& a, const py::handle& b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
inline py::object eq(const py::handle& a, const py::handle& b) { return compare(a, b, Py_EQ); }
inline py::object ne(const py::handle& a, const py::handle& b) { return compare(a, b, Py_NE); }
inline py::object lt(const py::handle& a, const py::handle& b) { return compare(a, b, Py_LT); }
inline py::object le(const py::handle& a, const py::handle& b) { return compare(a, b, Py_LE); }
inline py::object gt(const py::handle& a, const py::handle& b) { return compare(a, b, Py_GT); }
inline py::object ge(const py::handle& a, const py::handle& b) { return compare(a, b, Py_GE); }
// `item in container`
KIT_API bool contains(const py::handle& container, const py::handle& item);
// obj.<name>, or None when obj has no such attribute (only AttributeError is
// cleared).
KIT_API py::object attr_or_none(const py::handle& obj, const char* name);
// iter(obj), and one step of it: false when exhausted (errors raise).
KIT_API py::object iter(const py::handle& obj);
KIT_API bool next(const py::handle& it, py::object& item);

// Raises `type(message)` with `caught` as its context, as raising inside an
// except clause does (no cause).
[[noreturn]] KIT_API void raise_in_context(py::handle type, const py::object& message, py::error_already_set& caught);

// The exception being handled as a Python error (C++ exceptions translated as
// at a function's entry point).
KIT_API py::error_already_set as_python_error(std::exception_ptr p);

// `with cm as value: body(value)`, with the interpreter's rules: __exit__ sees
// the error and may suppress it; an error from __exit__ replaces the body's,
// which becomes its context. `body` takes the entered value or nothing.
template <typename F>
void with(const py::handle& cm, F&& body);
// `with contextlib.closing(obj): body()`: close() runs also when body fails.
template <typename F>
void closing(const py::handle& obj, F&& body);

// Whether `obj` (a function, or a method bound to one) is the toolkit
// function `qualname` of module `module`: a global or method still our own,
// neither patched nor overridden, whose native path may be taken directly.
KIT_API bool is_ours(const py::handle& obj, const char* module, const char* qualname);

// A thread that the interpreter ends while it exits (on taking back the GIL)
// waits here forever, as later interpreters leave it: unwinding its stack
// would run destructors of Python objects without the GIL.
[[noreturn]] KIT_API void stop_thread();
// PyEval_RestoreThread(state), stopping the thread there when the interpreter
// ends it.
KIT_API void restore_thread(PyThreadState* state);

// Releases the GIL for a loop over `n` elements when `n` is large enough to pay
// for taking it back (which can take milliseconds while other threads run).
// Whatever the loop reads must stay put meanwhile: a buffer read without the
// GIL must not be resized or freed by the caller until the loop is done.
class NoGil {
public:
    static constexpr size_t threshold = size_t(1) << 15;
    explicit NoGil(size_t n) : state_(n >= threshold ? PyEval_SaveThread() : nullptr) {}
    ~NoGil() {
        if (state_) restore_thread(state_);
    }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* state_;
};

// Keeps a long loop that holds the GIL answerable: call tick() once per step.
// About once a millisecond (the stride adapts to the cost of a step, so the
// clock is read rarely) it runs the pending signal handlers, throwing what
// they raise (KeyboardInterrupt), and every two switch intervals it releases
// the GIL for a moment, so that a thread waiting for it runs. Python code may
// therefore run between steps, as it may while a step calls a value's own
// methods: the loop must hold references to what it reads, never read
// borrowed cells of a caller's object array across a tick.
class Pulse {
public:
    Pulse() : last_(now()), released_(last_) {}
    void tick() {
        if (++count_ >= stride_) beat();
    }

private:
    KIT_API static int64_t now();  // nanoseconds of a monotonic clock
    KIT_API void beat();
    uint32_t count_ = 0, stride_ = 1;
    int64_t last_;      // last beat
    int64_t released_;  // last release of the GIL
};

// ------------------------------------------------------------ warning filters

// The process-wide lock held around every change the package makes to the
// warning filters: `catch_warnings` saves the global list and puts it back on
// exit, so two such blocks overlapping on two threads would restore each
// other's filters. Recursive (a block may nest), and waited for with the GIL
// released; a forked child that inherits it held by another thread gets it
// free.
class WarningsLock {
public:
    KIT_API WarningsLock();
    KIT_API ~WarningsLock();
    WarningsLock(const WarningsLock&) = delete;
    WarningsLock& operator=(const WarningsLock&) = delete;

private:
    py::object lock_;
};

// ------------------------------------------------------------------ modules

// Handle on a module's namespace: names are looked up at call time so tests
// can patch them.
class Module {
public:
    KIT_API explicit Module(py::module_ m);
    py::module_ mod;
    py::dict ns;
    std::string name;

    // Global by name (module namespace, then built-ins), else NameError.
    KIT_API py::object g(const char* name) const;
    // Whether global `name` is still the toolkit function of that name made in
    // module `home` (default: this one), not a replacement.
    KIT_API bool is_own(const char* name, const char* home = nullptr) const;
    KIT_API void set(const char* name, py::handle value) const;
    // import mod [as alias]
    KIT_API py::object import(const char* module, const char* alias = nullptr) const;
    // from mod import a, b
    KIT_API void import_from(const char* module, std::initializer_list<const char*> names) const;
    // logging.getLogger(<this module's name>), stored as `logger`.
    KIT_API py::object logger() const;
    // enum.Enum subclass with text values, stored under `name`.
    KIT_API py::object enumeration(const char* name,
                           std::initializer_list<std::pair<const char*, const char*>> members) const;
    // Exception class deriving from `base` (default Exception), stored under `name`.
    KIT_API py::object exception(const char* name, py::handle base = py::handle()) const;
    // Module-level function.
    template <typename F>
    py::object def(const char* name, const char* params, F&& f, const char* doc = nullptr) const;
};

// What a body is handed as its first parameter: the module (globals through
// `M.g` at call time) and, for a method, its class (set by Class::finish()).
// Held by the function object and seen by the garbage collector, so classes
// and modules built this way can be freed.
struct Ctx : Module {
    explicit Ctx(const Module& m) : Module(m) {}
    py::object cls;
    // super(cls, self)
    KIT_API py::object super(const py::handle& self) const;
};

// ------------------------------------------------------------ native functions

// A body adapted to Impl; `arity` is the number of argument objects it takes
// (-1: it reads Args), checked against the parameter text at registration. A
// factory (taking Names) makes the body once the parameters are known.
struct Body {
    Impl impl;
    int arity = -1;
    std::function<Body(const Names&)> factory;
};

// Builds a native function from a parameter text such as
// "self, code: str, parameters: list, *, key=None, **kwargs" (defaults are
// evaluated once, in the module's namespace, so a list default is one shared
// object). Mistakes in the text or body raise ImportError.
KIT_API py::object make_function(const Module& M, const std::string& name, const std::string& qualname,
                         const std::string& params, Body body, const char* doc, bool bound_self);
// Sets the class of a function made by make_function (Class::finish does this).
KIT_API void set_class(const py::handle& fn, const py::handle& cls);

namespace detail {
template <typename T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> {
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> {
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using args = std::tuple<A...>;
    static constexpr size_t arity = sizeof...(A);
};

template <typename Fn>
constexpr bool first_is_ctx() {
    using T = fn_traits<Fn>;
    if constexpr (T::arity == 0)
        return false;
    else
        return std::is_same_v<std::decay_t<std::tuple_element_t<0, typename T::args>>, Ctx>;
}

template <typename R>
inline py::object wrap_result(R&& r) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>)
        return py::reinterpret_borrow<py::object>(r);
    else if constexpr (py::detail::is_pyobject<std::decay_t<R>>::value)  // attribute or item accessors
        return py::object(r);
    else
        return py::cast(std::forward<R>(r));
}

// The exception being handled as the pending Python error, translated here,
// in the module that threw it (its own registered translators included).
inline void set_error_here() {
    try {
        py::detail::try_translate_exceptions();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "native exception could not be translated");
    }
}

template <typename Call>
py::object result_of(Call&& call) {
    using R = decltype(call());
    try {
        if constexpr (std::is_void_v<R>) {
            call();
            return py::none();
        } else {
            return wrap_result(call());
        }
    } catch (py::error_already_set&) {
        throw;
    } KIT_CATCH_THREAD_EXIT catch (...) {
        set_error_here();
        throw py::error_already_set();
    }
}

template <bool WithCtx, typename F, size_t... I>
py::object call_unpacked(F& f, const Ctx& ctx, Args& a, std::index_sequence<I...>) {
    if constexpr (WithCtx)
        return result_of([&] { return f(ctx, a.v[I]...); });
    else
        return result_of([&] { return f(a.v[I]...); });
}
}  // namespace detail

// Adapts a body to Impl. Forms: (const Ctx&, Args&), (const Ctx&, py::object...),
// a factory (const Names&) -> one of those; the forms without Ctx, (Args&) and
// (py::object...), are kept for older modules that capture what they need.
template <typename F>
Body to_body(F&& f) {
    using Fn = std::decay_t<F>;
    Body b;
    if constexpr (std::is_invocable_v<Fn&, const Names&>) {
        b.factory = [f = Fn(std::forward<F>(f))](const Names& n) mutable { return to_body(f(n)); };
    } else if constexpr (std::is_invocable_v<Fn&, const Ctx&, Args&>) {
        b.impl = [f = Fn(std::forward<F>(f))](const Ctx& c, Args& a) mutable {
            return detail::result_of([&] { return f(c, a); });
        };
    } else if constexpr (std::is_invocable_v<Fn&, Args&>) {
        b.impl = [f = Fn(std::forward<F>(f))](const Ctx&, Args& a) mutable {
            return detail::result_of([&] { return f(a); });
        };
    } else {
        constexpr bool with_ctx = detail::first_is_ctx<Fn>();
        constexpr size_t N = detail::fn_traits<Fn>::arity - (with_ctx ? 1 : 0);
        b.arity = static_cast<int>(N);
        b.impl = [f = Fn(std::forward<F>(f))](const Ctx& c, Args& a) mutable {
            return detail::call_unpacked<with_ctx>(f, c, a, std::make_index_sequence<N>{});
        };
    }
    return b;
}

template <typename F>
py::object Module::def(const char* fname, const char* params, F&& f, const char* doc) const {
    py::object fn = make_function(*this, fname, fname, params, to_body(std::forward<F>(f)), doc, false);
    set(fname, fn);
    return fn;
}

// ------------------------------------------------------------------ classes

// An abstract operation: raises NotImplementedError without a message.
struct Abstract {};
inline constexpr Abstract abstract{};

class Class {
public:
    KIT_API Class(const Module& M, const char* name, std::initializer_list<py::handle> bases = {},
          const char* doc = nullptr);

    template <typename F>
    Class& method(const char* name, const char* params, F&& f, const char* doc = nullptr) {
        return add(name, params, to_body(std::forward<F>(f)), doc, Binding::Instance, false);
    }
    KIT_API Class& method(const char* name, const char* params, Abstract, const char* doc = nullptr);
    // An operation with a body that still carries the abstract mark.
    template <typename F>
    Class& abstract_method(const char* name, const char* params, F&& f, const char* doc = nullptr) {
        return add(name, params, to_body(std::forward<F>(f)), doc, Binding::Instance, true);
    }
    template <typename F>
    Class& static_method(const char* name, const char* params, F&& f, const char* doc = nullptr) {
        return add(name, params, to_body(std::forward<F>(f)), doc, Binding::Static, false);
    }
    // First parameter is the class the method is called on (subclass overrides work).
    template <typename F>
    Class& class_method(const char* name, const char* params, F&& f, const char* doc = nullptr) {
        return add(name, params, to_body(std::forward<F>(f)), doc, Binding::Class, false);
    }
    // Read-only property; the getter's parameter text is "self".
    template <typename F>
    Class& property(const char* name, F&& getter, const char* doc = nullptr) {
        return add_property(name, to_body(std::forward<F>(getter)), Body(), doc);
    }
    // Property with a setter taking "self, value".
    template <typename F, typename S>
    Class& property(const char* name, F&& getter, S&& setter, const char* doc = nullptr) {
        return add_property(name, to_body(std::forward<F>(getter)), to_body(std::forward<S>(setter)), doc);
    }
    // Class attribute (constant).
    Class& attr(const char* name, py::handle value) {
        ns_[name] = value;
        return *this;
    }
    // Makes the class, hands it to the bodies' context and stores it in the
    // module namespace.
    KIT_API py::object finish();
    // The class, once finished (older modules capture this; bodies now get it
    // as `M.cls`).
    std::shared_ptr<py::object> ref() const { return cls_; }
    // Mangled name of a private member: __name -> _Class__name.
    KIT_API std::string mangle(const std::string& name) const;

private:
    enum class Binding { Instance, Static, Class };
    KIT_API Class& add(const char* name, const char* params, Body body, const char* doc, Binding b, bool abstract_mark);
    KIT_API Class& add_property(const char* name, Body getter, Body setter, const char* doc);
    Module M_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::dict ns_;
    std::vector<py::object> fns_;  // the functions whose context gets the class
    std::shared_ptr<py::object> cls_;
};

// Mangled private name for a class name: ("DataConstraint", "__x") -> "_DataConstraint__x".
KIT_API std::string mangle(const std::string& cls, const std::string& name);

// ------------------------------------------------------------- numpy access

// Contiguous, aligned NumPy array of T in native byte order (a copy only when
// needed); raises NumPy's own error when the object cannot be converted.
template <typename T>
using carray = py::array_t<T, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;
template <typename T>
carray<T> as_array(const py::handle& o) {
    return carray<T>(py::reinterpret_borrow<py::object>(o));
}
inline carray<double> as_f64(const py::handle& o) { return as_array<double>(o); }

// ----------------------------------------------------------- pandas dtypes

// A column of one of pandas' extension dtypes as the NumPy column of its
// values, index and name kept: nullable integers as int64 (uint64 above the
// int64 range) without missing values and float64 (pd.NA as NaN) with them;
// Float32/Float64 as float64; boolean as bool, or object with None where a
// value is missing; string as object with None for pd.NA; category as the
// column of its values (only the categories that occur remain). Any other
// column, a NumPy one above all, is returned as it is. With
// NullableInts::Float64 the nullable integers are float64 whether or not a
// value is missing (the distribution constraints read them so).
enum class NullableInts { Int64, Float64 };
KIT_API py::object plain_column(const py::handle& series, NullableInts ints = NullableInts::Int64);
// The frame with each such column converted, column labels and order kept
// (repeated labels included) and every other column as it is; the same object
// when no column needs it, or when it has no `dtypes` (no frame). The result
// may share the memory of the caller's columns: it is read, not written.
KIT_API py::object plain_frame(const py::handle& frame, NullableInts ints = NullableInts::Int64);
// The values of a pandas Series or DataFrame by position, as to_numpy gives
// them once its columns are plain (index and labels dropped; the array may
// share the object's memory); a null object for anything else. A caller
// that needs a real array checks what it got.
KIT_API py::object plain_values(const py::handle& obj);
// A private copy of a one-dimensional object column (Series, Index or NumPy
// array), which holds a reference to every value it reads; anything else as
// it is. pandas' hash tables (factorize, unique) read the bytes of texts with
// the GIL released, so they must never be handed an array that another thread
// may change meanwhile.
KIT_API py::object own_objects(const py::handle& values);

// ------------------------------------------------------------ with / closing

namespace detail {
template <typename F>
void run_body(F& body, const py::object& value) {
    if constexpr (std::is_invocable_v<F&, py::object>)
        body(value);
    else
        body();
}
}  // namespace detail

// Runs `step` while `caught` is the exception being handled, as code in an
// except clause runs: what `step` raises gets `caught` as its context.
KIT_API void handling(py::error_already_set& caught, const std::function<void()>& step);

template <typename F>
void with(const py::handle& cm, F&& body) {
    py::object type = py::type::of(cm);
    py::object enter = type.attr("__enter__"), exit = type.attr("__exit__");
    py::object value = enter(cm);
    try {
        detail::run_body(body, value);
    } KIT_CATCH_THREAD_EXIT catch (...) {
        py::error_already_set e = as_python_error(std::current_exception());
        bool suppress = false;
        handling(e, [&] {
            py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
            suppress = truthy(exit(cm, e.type(), e.value(), tb));
        });
        if (!suppress) throw e;
        return;
    }
    exit(cm, py::none(), py::none(), py::none());
}

template <typename F>
void closing(const py::handle& obj, F&& body) {
    try {
        body();
    } KIT_CATCH_THREAD_EXIT catch (...) {
        py::error_already_set e = as_python_error(std::current_exception());
        handling(e, [&] { obj.attr("close")(); });
        throw e;
    }
    obj.attr("close")();
}

// `with warnings.catch_warnings(): warnings.filterwarnings("ignore"); body()`
// through the given warnings module, under the WarningsLock.
template <typename F>
void ignoring_warnings(const py::handle& warnings, F&& body) {
    WarningsLock lock;
    with(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("filterwarnings")("ignore");
        body();
    });
}

}  // namespace kit
