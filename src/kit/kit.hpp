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

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// Arguments bound in declaration order: *args arrives as a tuple, **kwargs as
// a dict.
struct Args {
    std::vector<py::object> v;
    const Signature* sig = nullptr;
    py::object& operator[](size_t i) { return v[i]; }
    py::object& operator[](int i) { return v[static_cast<size_t>(i)]; }
    py::object& operator[](const char* name);
    size_t size() const { return v.size(); }
};

using Impl = std::function<py::object(Args&)>;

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

// ------------------------------------------------------------------ helpers

// Raise a Python exception of `type` with `message` from native code.
[[noreturn]] void raise(py::handle type, const py::object& message);
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type);  // no message

// str.format on Python objects: fmt("{} of {}", a, b).
template <typename... A>
py::str fmt(const char* text, A&&... args) {
    return py::str(text).attr("format")(std::forward<A>(args)...);
}

// The interpreter's built-ins, looked up at call time.
py::object builtin(const char* name);
// Python's exact round(x, ndigits).
py::object round(const py::handle& x, int ndigits);
// print() through sys.stdout as it is at call time.
void print(const py::handle& obj);
// warnings.warn(message, category) attributed to the calling Python frame.
void warn(const py::handle& category, const py::object& message, int stacklevel = 1);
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
void check_exact(const py::handle& value, PyTypeObject* type, const char* argname);
// builtins.super(cls, self)
py::object super(const py::handle& cls, const py::handle& self);
// a, b = obj, with the interpreter's errors.
std::pair<py::object, py::object> unpack2(const py::handle& obj);

// ------------------------------------------------------------------ modules

// Handle on a module's namespace: names are looked up at call time so tests
// can patch them.
class Module {
public:
    explicit Module(py::module_ m);
    py::module_ mod;
    py::dict ns;
    std::string name;

    // Global by name (module namespace, then built-ins), else NameError.
    py::object g(const char* name) const;
    void set(const char* name, py::handle value) const;
    // import mod [as alias]
    py::object import(const char* module, const char* alias = nullptr) const;
    // from mod import a, b
    void import_from(const char* module, std::initializer_list<const char*> names) const;
    // logging.getLogger(<this module's name>), stored as `logger`.
    py::object logger() const;
    // enum.Enum subclass with text values, stored under `name`.
    py::object enumeration(const char* name,
                           std::initializer_list<std::pair<const char*, const char*>> members) const;
    // Exception class deriving from `base` (default Exception), stored under `name`.
    py::object exception(const char* name, py::handle base = py::handle()) const;
    // Module-level function.
    template <typename F>
    py::object def(const char* name, const char* params, F&& f, const char* doc = nullptr) const;
};

// ------------------------------------------------------------ native functions

// Builds a native function from a parameter text such as
// "self, code: str, parameters: list, *, key=None, **kwargs" (defaults are
// evaluated once, in the module's namespace, so a list default is one shared
// object).
py::object make_function(const Module& M, const std::string& name, const std::string& qualname,
                         const std::string& params, Impl impl, const char* doc, bool bound_self);

// Adapts a callable taking Args& or N py::object parameters to Impl.
namespace detail {
template <typename T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> {
    using ret = R;
    static constexpr size_t arity = sizeof...(A);
};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> {
    using ret = R;
    static constexpr size_t arity = sizeof...(A);
};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    static constexpr size_t arity = sizeof...(A);
};

template <typename R>
inline py::object wrap_result(R&& r) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>)
        return py::reinterpret_borrow<py::object>(r);
    else
        return py::cast(std::forward<R>(r));
}

template <typename F, size_t... I>
py::object call_unpacked(F& f, Args& a, std::index_sequence<I...>) {
    using R = decltype(f(a.v[I]...));
    if constexpr (std::is_void_v<R>) {
        f(a.v[I]...);
        return py::none();
    } else {
        return wrap_result(f(a.v[I]...));
    }
}
}  // namespace detail

template <typename F>
Impl to_impl(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (std::is_invocable_v<Fn&, Args&>) {
        return [f = Fn(std::forward<F>(f))](Args& a) mutable -> py::object {
            using R = decltype(f(a));
            if constexpr (std::is_void_v<R>) {
                f(a);
                return py::none();
            } else {
                return detail::wrap_result(f(a));
            }
        };
    } else {
        constexpr size_t N = detail::fn_traits<Fn>::arity;
        return [f = Fn(std::forward<F>(f))](Args& a) mutable -> py::object {
            if (a.v.size() != N)
                throw std::logic_error("native function arity does not match its parameters");
            return detail::call_unpacked(f, a, std::make_index_sequence<N>{});
        };
    }
}

template <typename F>
py::object Module::def(const char* fname, const char* params, F&& f, const char* doc) const {
    py::object fn = make_function(*this, fname, fname, params, to_impl(std::forward<F>(f)), doc, false);
    set(fname, fn);
    return fn;
}

// ------------------------------------------------------------------ classes

// An abstract operation: raises NotImplementedError without a message.
struct Abstract {};
inline constexpr Abstract abstract{};

class Class {
public:
    Class(const Module& M, const char* name, std::initializer_list<py::handle> bases = {},
          const char* doc = nullptr);

    template <typename F>
    Class& method(const char* name, const char* params, F&& f, const char* doc = nullptr) {
        return add(name, params, to_impl(std::forward<F>(f)), doc, Binding::Instance, false);
    }
    Class& method(const char* name, const char* params, Abstract, const char* doc = nullptr);
    // An operation with a body that still carries the abstract mark.
    template <typename F>
    Class& abstract_method(const char* name, const char* params, F&& f, const char* doc = nullptr) {
        return add(name, params, to_impl(std::forward<F>(f)), doc, Binding::Instance, true);
    }
    template <typename F>
    Class& static_method(const char* name, const char* params, F&& f, const char* doc = nullptr) {
        return add(name, params, to_impl(std::forward<F>(f)), doc, Binding::Static, false);
    }
    // First parameter is the class the method is called on (subclass overrides work).
    template <typename F>
    Class& class_method(const char* name, const char* params, F&& f, const char* doc = nullptr) {
        return add(name, params, to_impl(std::forward<F>(f)), doc, Binding::Class, false);
    }
    template <typename F>
    Class& property(const char* name, F&& getter, const char* doc = nullptr) {
        py::object fn = make_function(M_, name, qualname_ + "." + name, "self",
                                      to_impl(std::forward<F>(getter)), doc, true);
        ns_[name] = builtin("property")(fn);
        return *this;
    }
    // Class attribute (constant).
    Class& attr(const char* name, py::handle value) {
        ns_[name] = value;
        return *this;
    }
    // Makes the class and stores it in the module namespace.
    py::object finish();
    // The class, once finished; lambdas capture this to reach their own class.
    std::shared_ptr<py::object> ref() const { return cls_; }
    // Mangled name of a private member: __name -> _Class__name.
    std::string mangle(const std::string& name) const;

private:
    enum class Binding { Instance, Static, Class };
    Class& add(const char* name, const char* params, Impl impl, const char* doc, Binding b,
               bool abstract_mark);
    Module M_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::dict ns_;
    std::shared_ptr<py::object> cls_;
};

// Mangled private name for a class name: ("DataConstraint", "__x") -> "_DataConstraint__x".
std::string mangle(const std::string& cls, const std::string& name);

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

}  // namespace kit
