// Value ranges of the batch range constraints, and the merging of close ranges.
//
// merge_ranges has two paths with the same results. The generic one runs the
// algorithm on Python objects (attribute reads, method calls, sorted, deepcopy).
// The native one runs when every item is exactly a Range whose bounds are plain
// numbers whose comparisons and sums a double reproduces exactly (Python int and
// NumPy int64 up to 2**52 in magnitude, Python float and NumPy float64 other
// than NaN) and whose counts are integers; it sorts and groups on doubles and
// touches Python objects only to copy the first range of each group, to carry
// over the maximum bound object and to add the counts in visiting order.
#include "kit.hpp"
#include "range_merge.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr long long kExactInt = 1LL << 52;  // sums of two stay exact in a double

enum class Num { Int, Float };

struct Scalars {
    py::object np_int64, np_float64, np_integer, np_generic;
};

// A bound as a double, when that is exact for every comparison and sum the
// algorithm makes; false sends the caller to the generic path.
bool exact_number(PyObject* o, const Scalars& t, double& out, Num& kind) {
    PyTypeObject* tp = Py_TYPE(o);
    if (tp == &PyFloat_Type || tp == reinterpret_cast<PyTypeObject*>(t.np_float64.ptr())) {
        out = PyFloat_AS_DOUBLE(o);  // np.float64 derives from float
        kind = Num::Float;
        return !std::isnan(out);
    }
    long long v;
    if (tp == &PyLong_Type) {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
    } else if (tp == reinterpret_cast<PyTypeObject*>(t.np_int64.ptr())) {
        py::object as_int = kit::steal(PyNumber_Index(o));
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
    } else {
        return false;
    }
    if (v > kExactInt || v < -kExactInt) return false;
    out = static_cast<double>(v);
    kind = Num::Int;
    return true;
}

// Whether `o` is an int, a bool or one of NumPy's own integer scalars, whose
// sums run no Python code.
bool is_integer_count(PyObject* o, const Scalars& t) {
    if (PyLong_CheckExact(o) || PyBool_Check(o)) return true;
    return !PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE) &&
           PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(t.np_integer.ptr()));
}

// Whether arithmetic on `o` and its truth value run no Python code: None, a
// bool, an int, a float or one of NumPy's own scalars.
bool runs_no_code_as_argument(PyObject* o, const Scalars& t) {
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o)) return true;
    return !PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE) &&
           PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(t.np_generic.ptr()));
}

// Attribute names, interned once for the process.
struct Names {
    PyObject *min, *max, *count, *is_close_to, *merge;
};
const Names& names() {
    static const Names n = [] {
        auto intern = [](const char* text) {
            PyObject* s = PyUnicode_InternFromString(text);
            if (!s) throw py::error_already_set();
            return s;  // kept for the process
        };
        return Names{intern("min"), intern("max"), intern("count"), intern("is_close_to"), intern("merge")};
    }();
    return n;
}

py::object get(const py::handle& o, PyObject* name) { return kit::steal(PyObject_GetAttr(o.ptr(), name)); }

// The instance dictionary of `o`, or null.
inline PyObject* instance_dict(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject** dp = tp->tp_dictoffset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + tp->tp_dictoffset)
                                          : _PyObject_GetDictPtr(o);
    return dp ? *dp : nullptr;
}

// Whether a lookup of a text in dictionary `d` runs no code: the keys of a
// split dictionary are all exact texts. Otherwise a key's __eq__ may run and
// replace the dictionary, which its reader then holds.
inline bool runs_no_code(PyObject* d) {
    return PyDict_CheckExact(d) && reinterpret_cast<PyDictObject*>(d)->ma_values;
}

// getattr(o, name) for an attribute that o's type defines nothing for, read
// straight from the instance dictionary: the last type found so is kept with
// its version tag, which changes whenever the type or a base changes.
class PlainAttr {
public:
    explicit PlainAttr(PyObject* name) : name_(name) {}
    py::object operator()(const py::handle& o) {
        PyTypeObject* tp = Py_TYPE(o.ptr());
        if (tp->tp_getattro == PyObject_GenericGetAttr && plain(tp)) {
            if (PyObject* d = instance_dict(o.ptr())) {
                py::object held;
                if (!runs_no_code(d)) held = py::reinterpret_borrow<py::object>(d);
                if (PyObject* v = PyDict_GetItemWithError(d, name_)) return py::reinterpret_borrow<py::object>(v);
                if (PyErr_Occurred()) throw py::error_already_set();
            }
        }
        return get(o, name_);
    }

private:
    bool plain(PyTypeObject* tp) {
        if (tp == type_ && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag == version_)
            return true;
        type_ = nullptr;
        if (_PyType_Lookup(tp, name_) || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
        type_ = tp;
        version_ = tp->tp_version_tag;
        return true;
    }
    PyObject* name_;
    PyTypeObject* type_ = nullptr;  // only compared, never read
    unsigned int version_ = 0;
};

// Readers of a range's attributes.
struct Readers {
    PlainAttr min{names().min}, max{names().max}, count{names().count};
};

void set(const py::handle& o, PyObject* name, const py::handle& value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// a + b as the interpreter computes it, kept as a double when both are floats.
class Sum {
public:
    Sum(const py::handle& a, const py::handle& b) {
        if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
            value_ = PyFloat_AS_DOUBLE(a.ptr()) + PyFloat_AS_DOUBLE(b.ptr());
        else
            object_ = kit::steal(PyNumber_Add(a.ptr(), b.ptr()));
    }
    // `sum op c` (`c op sum` unless `sum_left`) tested as the interpreter tests it.
    bool compared(const py::handle& c, int op, bool sum_left) const {
        if (!object_ && PyFloat_CheckExact(c.ptr())) {
            double l = sum_left ? value_ : PyFloat_AS_DOUBLE(c.ptr()), r = sum_left ? PyFloat_AS_DOUBLE(c.ptr()) : value_;
            return op == Py_LT ? l < r : l > r;
        }
        py::object sum = object_ ? object_ : py::object(py::float_(value_));
        return kit::truthy(sum_left ? kit::compare(sum, c, op) : kit::compare(c, sum, op));
    }

private:
    double value_ = 0;
    py::object object_;
};

bool compare(const py::handle& a, const py::handle& b, int op) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr())) {
        double l = PyFloat_AS_DOUBLE(a.ptr()), r = PyFloat_AS_DOUBLE(b.ptr());
        return op == Py_LT ? l < r : l > r;
    }
    return kit::truthy(kit::compare(a, b, op));
}

// Range.is_close_to and Range.merge.
bool is_close(const py::handle& self, const py::handle& other, const py::handle& threshold, Readers& r) {
    // operands are read left to right, as the interpreter does
    py::object lo = r.min(self);
    if (Sum(r.max(other), threshold).compared(lo, Py_GT, false)) return false;
    py::object hi = r.max(self);
    Sum reach(hi, threshold);
    return !reach.compared(r.min(other), Py_LT, true);
}

void merge_into(const py::handle& self, const py::handle& other, Readers& r) {
    const Names& k = names();
    py::object lo = r.min(other);
    if (compare(lo, r.min(self), Py_LT)) set(self, k.min, lo);
    py::object hi = r.max(other);
    if (compare(hi, r.max(self), Py_GT)) set(self, k.max, hi);
    py::object count = r.count(self);
    set(self, k.count, count + r.count(other));
}

// Starts loading the memory of the items a few places after position i of
// `list` (which holds them), each step a level deeper: the object, its
// instance dictionary, the dictionary's values, the range's own values (read
// only from a split dictionary, whose keys are all exact texts, so the lookup
// runs no code).
inline void prefetch_ahead(const py::list& list, Py_ssize_t i) {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    auto split_dict_of = [&](Py_ssize_t j) -> PyObject* {
        PyObject* d = instance_dict(PyList_GET_ITEM(list.ptr(), j));
        return d && runs_no_code(d) ? d : nullptr;
    };
    if (i + 24 < n) __builtin_prefetch(PyList_GET_ITEM(list.ptr(), i + 24));
    if (i + 16 < n) {
        if (PyObject* d = instance_dict(PyList_GET_ITEM(list.ptr(), i + 16))) __builtin_prefetch(d);
    }
    if (i + 8 < n) {
        if (PyObject* d = split_dict_of(i + 8)) __builtin_prefetch(reinterpret_cast<PyDictObject*>(d)->ma_values);
    }
    if (i + 4 < n) {
        if (PyObject* d = split_dict_of(i + 4)) {
            const Names& k = names();
            for (PyObject* name : {k.min, k.max, k.count})
                if (PyObject* v = PyDict_GetItemWithError(d, name)) __builtin_prefetch(v);
        }
    }
}

// The method `name` that `o.name(...)` calls; `unbound` when `o` is to be
// passed as its first argument.
py::object method_of(const py::handle& o, PyObject* name, bool& unbound) {
    PyObject* m = nullptr;
    unbound = _PyObject_GetMethod(o.ptr(), name, &m) == 1;
    return kit::steal(m);
}

// sorted(ranges, key=lambda r: r.min): each min read once, in order; keys that
// are all numbers a double holds exactly are sorted natively (a stable sort
// on doubles orders them as the interpreter does), others by sorted().
py::list sorted_by_min(const kit::Module& M, const py::object& ranges, PlainAttr& min) {
    // sorted() takes every item before it reads a key
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(ranges.ptr()));
    if (!items) throw py::error_already_set();
    py::list keys;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) keys.append(min(items[i]));
    const size_t n = static_cast<size_t>(PyList_GET_SIZE(items.ptr()));
    py::object np = M.g("np");
    Scalars t{np.attr("int64"), np.attr("float64"), np.attr("integer"), np.attr("generic")};
    std::vector<double> values(n);
    bool exact = true;
    for (size_t i = 0; i < n && exact; ++i) {
        Num kind;
        exact = exact_number(PyList_GET_ITEM(keys.ptr(), static_cast<Py_ssize_t>(i)), t, values[i], kind);
    }
    py::list out(static_cast<Py_ssize_t>(n));
    if (exact) {
        const std::vector<size_t> order = kernels::stable_order(values.data(), n);
        for (size_t i = 0; i < n; ++i)
            out[static_cast<Py_ssize_t>(i)] = items[static_cast<Py_ssize_t>(order[i])];
        return out;
    }
    py::object positions = kit::builtin("range")(n);
    py::list order = kit::builtin("sorted")(positions, py::arg("key") = keys.attr("__getitem__"));
    for (size_t i = 0; i < n; ++i) out[static_cast<Py_ssize_t>(i)] = items[order[static_cast<Py_ssize_t>(i)]];
    return out;
}

// Sum of counts with the interpreter's results: natively while every term is
// an exact int and the sum fits in 64 bits, else by Python addition from the
// terms seen so far (their sum is then an exact int, as Python's would be).
class Counter {
public:
    // `from_zero`: 0 + c0 + c1 ... as sum() adds; else c0 + c1 ... as merge() does.
    explicit Counter(bool from_zero) : started_(from_zero) {}
    // A count: the object, or when that is null an exact int of `value`.
    void add(const py::object& count, long long value) {
        if (!started_) {
            started_ = true;
            if (!count) {
                small_ = value;
            } else {
                big_ = count;
                exact_ = false;
            }
            return;
        }
        long long sum;
        if (exact_ && !count && !__builtin_add_overflow(small_, value, &sum)) {
            small_ = sum;
            return;
        }
        if (exact_) {
            big_ = py::int_(small_);
            exact_ = false;
        }
        big_ = big_ + (count ? count : py::object(py::int_(value)));
    }
    // A count as read: exact ints within 64 bits are added natively.
    void add(const py::object& count) {
        if (PyLong_CheckExact(count.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow) return add(py::object(), v);
        }
        add(count, 0);
    }
    py::object value() const { return exact_ ? py::object(py::int_(small_)) : big_; }

private:
    bool started_;
    bool exact_ = true;  // small_ holds the sum
    long long small_ = 0;
    py::object big_;
};

// The literal algorithm on Python objects. Calls that find Range's own
// is_close_to or merge run its body here.
py::object merge_generic(const kit::Module& M, py::object ranges, py::object buffer, py::object discard,
                         py::object is_integer) {
    const Names& k = names();
    Readers read;
    // min() and max() of the bounds, each read as the built-ins read a generator
    auto extreme = [&](PlainAttr& attr, int op, const char* name) {
        py::object best;
        for (py::handle r : ranges) {
            py::object v = attr(r);
            if (!best || compare(v, best, op)) best = std::move(v);
        }
        if (!best) kit::raise(PyExc_ValueError, std::string(name) + "() arg is an empty sequence");
        return best;
    };
    py::object global_min = extreme(read.min, Py_LT, "min");
    py::object global_max = extreme(read.max, Py_GT, "max");
    py::object threshold = buffer * (global_max - global_min);
    if (kit::truthy(is_integer)) threshold = kit::builtin("int")(M.g("np").attr("ceil")(threshold));

    py::list sorted_ranges = sorted_by_min(M, ranges, read.min);
    py::object deepcopy = M.g("deepcopy");
    py::list result;
    py::object last;
    // whether a method found is Range's own (the last one found so is kept)
    py::object own_close, own_merge;
    auto is_own = [&](const py::object& fn, py::object& own, const char* qualname) {
        if (own && fn.is(own)) return true;
        if (!kit::is_ours(fn, M.name.c_str(), qualname)) return false;
        own = fn;
        return true;
    };
    auto close = [&](const py::handle& interval) {
        bool unbound;
        py::object fn = method_of(last, k.is_close_to, unbound);
        if (unbound && is_own(fn, own_close, "Range.is_close_to")) return is_close(last, interval, threshold, read);
        return kit::truthy(unbound ? fn(last, interval, threshold) : fn(interval, threshold));
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted_ranges.ptr()); ++i) {
        prefetch_ahead(sorted_ranges, i);
        py::object interval = sorted_ranges[i];
        if (!last || !close(interval)) {
            last = deepcopy(interval);
            result.append(last);
            continue;
        }
        bool unbound;
        py::object fn = method_of(last, k.merge, unbound);
        if (unbound && is_own(fn, own_merge, "Range.merge"))
            merge_into(last, interval, read);
        else if (unbound)
            fn(last, interval);
        else
            fn(interval);
    }
    if (!kit::truthy(discard)) return std::move(result);
    Counter global_count(true);
    for (py::handle r : ranges) global_count.add(read.count(r));
    const py::object total = global_count.value(), share = py::float_(0.005);
    py::list kept;
    for (py::handle r : result) {
        // the count first, then the limit, as the interpreter evaluates `count > 0.005 * total`
        py::object count = read.count(r);
        if (kit::truthy(kit::gt(count, share * total))) kept.append(r);
    }
    return std::move(kept);
}

// One range read for the native path (its bounds as doubles are kept apart).
struct Item {
    py::object max;    // kept for a merged range that ends with this one
    py::object count;  // kept unless `c` holds it exactly
    long long c = 0;
};

// Whether class `cls` still has Range's own operation `name` (looked up
// without running code).
bool own_operation(const kit::Ctx& M, const py::handle& cls, PyObject* name, const char* qualname) {
    if (!PyType_Check(cls.ptr())) return false;
    PyObject* fn = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
    return fn && kit::is_ours(fn, M.name.c_str(), qualname);
}

// Whether instances of `cls` are read, set and deep-copied as plain objects:
// generic attribute access, nothing defined on the class for the bounds and
// the count, and only object's own hooks of copying.
bool plain_class(const py::handle& cls) {
    static PyObject* const* const hooks = [] {
        static PyObject* n[10];
        const char* texts[] = {"__deepcopy__", "__reduce_ex__", "__reduce__", "__getstate__", "__setstate__",
                               "__getnewargs_ex__", "__getnewargs__", "__new__", "__class__", "__dict__"};
        for (int i = 0; i < 10; ++i)
            if (!(n[i] = PyUnicode_InternFromString(texts[i]))) throw py::error_already_set();
        return n;  // kept for the process
    }();
    if (!PyType_Check(cls.ptr())) return false;
    auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (tp->tp_getattro != PyObject_GenericGetAttr || tp->tp_setattro != PyObject_GenericSetAttr) return false;
    const Names& k = names();
    for (PyObject* name : {k.min, k.max, k.count})
        if (_PyType_Lookup(tp, name)) return false;
    for (int i = 0; i < 9; ++i)
        if (_PyType_Lookup(tp, hooks[i]) != _PyType_Lookup(&PyBaseObject_Type, hooks[i])) return false;
    PyObject* dict = _PyType_Lookup(tp, hooks[9]);  // the instance dictionary's own descriptor
    return dict && Py_TYPE(dict) == &PyGetSetDescr_Type;
}

// Whether `d` holds just the three attributes of a range under exact texts,
// so that looking them up runs no code and nothing else is found on the
// instance.
bool plain_dict(PyObject* d) {
    if (!PyDict_CheckExact(d) || PyDict_GET_SIZE(d) != 3) return false;
    if (runs_no_code(d)) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// copy.deepcopy as imported at load (kept for the process).
PyObject*& loaded_deepcopy() {
    static PyObject* fn = nullptr;
    return fn;
}

// Native path; returns an empty handle when the input does not qualify.
py::object merge_native(const kit::Ctx& M, const py::handle& range_cls, py::object ranges, py::object buffer,
                        py::object discard, py::object is_integer) {
    py::object np = M.g("np");
    Scalars t{np.attr("int64"), np.attr("float64"), np.attr("integer"), np.attr("generic")};
    // everything is read up front, so no later step may run Python code
    if (!runs_no_code_as_argument(buffer.ptr(), t) || !runs_no_code_as_argument(discard.ptr(), t) ||
        !runs_no_code_as_argument(is_integer.ptr(), t) || !plain_class(range_cls))
        return py::object();
    // the deepcopy imported at load, which reads nothing of the other ranges
    py::object deepcopy = M.g("deepcopy");
    if (deepcopy.ptr() != loaded_deepcopy()) return py::object();
    // one strong reference per item for the whole call
    py::list keep = py::reinterpret_steal<py::list>(PySequence_List(ranges.ptr()));
    if (!keep) throw py::error_already_set();
    const Py_ssize_t n = PyList_GET_SIZE(keep.ptr());
    auto* cls = reinterpret_cast<PyTypeObject*>(range_cls.ptr());
    if (n == 0 || Py_TYPE(PyList_GET_ITEM(keep.ptr(), 0)) != cls) return py::object();
    const Names& key = names();
    std::vector<Item> items(static_cast<size_t>(n));
    std::vector<double> lo(items.size()), hi(items.size());
    size_t imin = 0, imax = 0;
    py::object global_min;
    // The items are read in blocks. Lookups in plain dictionaries run no code,
    // so the values they return stay alive until every value of the block is
    // held; meanwhile the memory of all of them is fetched at once.
    constexpr Py_ssize_t kBlock = 64;
    PyObject* found[kBlock][3];
    py::object low[kBlock];
    for (Py_ssize_t b = 0; b < n;) {
        Py_ssize_t e = b;
        for (; e < n && e - b < kBlock; ++e) {
            PyObject* r = PyList_GET_ITEM(keep.ptr(), e);
            PyObject* d = Py_TYPE(r) == cls ? instance_dict(r) : nullptr;
            if (!d || !plain_dict(d)) return py::object();
            PyObject** f = found[e - b];
            for (int j = 0; j < 3; ++j) {
                f[j] = PyDict_GetItemWithError(d, j == 0 ? key.min : j == 1 ? key.max : key.count);
                if (!f[j]) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    return py::object();
                }
                __builtin_prefetch(f[j]);
            }
        }
        for (Py_ssize_t i = b; i < e; ++i) {
            Item& it = items[static_cast<size_t>(i)];
            low[i - b] = py::reinterpret_borrow<py::object>(found[i - b][0]);
            it.max = py::reinterpret_borrow<py::object>(found[i - b][1]);
            it.count = py::reinterpret_borrow<py::object>(found[i - b][2]);
        }
        for (Py_ssize_t i = b; i < e; ++i) {
            const size_t at = static_cast<size_t>(i);
            Item& it = items[at];
            PyObject* c = it.count.ptr();
            Num k;
            if (!exact_number(low[i - b].ptr(), t, lo[at], k) || !exact_number(it.max.ptr(), t, hi[at], k) ||
                !is_integer_count(c, t))
                return py::object();
            if (PyLong_CheckExact(c)) {
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                if (!overflow) {
                    it.c = v;
                    it.count = py::object();  // the value stands for it
                }
            }
            // min() and max() keep the first of equal values
            if (at == 0 || lo[at] < lo[imin]) {
                imin = at;
                global_min = low[i - b];
            }
            if (hi[at] > hi[imax]) imax = at;
            low[i - b] = py::object();
        }
        b = e;
    }
    py::object threshold = buffer * (items[imax].max - global_min);
    if (kit::truthy(is_integer)) threshold = kit::builtin("int")(np.attr("ceil")(threshold));
    double thr;
    Num thr_kind;
    if (!exact_number(threshold.ptr(), t, thr, thr_kind)) {
        // NaN and infinite thresholds behave in a double as in Python floats
        PyTypeObject* tp = Py_TYPE(threshold.ptr());
        if (tp != &PyFloat_Type && tp != reinterpret_cast<PyTypeObject*>(t.np_float64.ptr())) return py::object();
        thr = PyFloat_AS_DOUBLE(threshold.ptr());
    }

    const std::vector<size_t> order = kernels::stable_order(lo.data(), lo.size());
    const std::vector<kernels::RangeGroup> groups = kernels::close_groups(lo.data(), hi.data(), order, thr);

    py::list result;
    for (const kernels::RangeGroup& g : groups) {
        const size_t first = order[g.begin];
        py::object merged = deepcopy(keep[first]);
        if (g.top != first) set(merged, key.max, items[g.top].max);
        if (g.end - g.begin > 1) {
            Counter count(false);
            for (size_t k = g.begin; k < g.end; ++k) {
                const Item& it = items[order[k]];
                count.add(it.count, it.c);
            }
            set(merged, key.count, count.value());
        }
        result.append(merged);
    }
    if (!kit::truthy(discard)) return std::move(result);

    Counter global(true);
    for (const Item& it : items) global.add(it.count, it.c);
    py::object limit = py::float_(0.005) * global.value();
    py::list kept;
    for (py::handle r : result)
        if (get(r, key.count) > limit) kept.append(r);
    return std::move(kept);
}

}  // namespace

PYBIND11_MODULE(span_kit, m) {
    kit::Module M(m);
    M.import_from("copy", {"deepcopy"});
    loaded_deepcopy() = M.g("deepcopy").release().ptr();
    M.import("numpy", "np");
    M.import_from("norvane_pelqa_utils.drift.batch.util.constraint_utils", {"get_primitive_value"});

    kit::Class c(M, "Range", {}, "Inclusive interval of a numeric column's values with its row count.");
    c.method("__init__", "self, bounds, count", [](py::object self, py::object bounds, py::object count) {
        self.attr("min") = bounds[py::int_(0)];
        self.attr("max") = bounds[py::int_(1)];
        self.attr("count") = count;
    });
    c.method("has", "self, value, threshold=1", [](py::object self, py::object value, py::object threshold) {
        const Names& k = names();
        py::object low = kit::le(get(self, k.min) - threshold, value);
        if (!kit::truthy(low)) return low;
        return kit::le(value, get(self, k.max) + threshold);
    });
    c.method("is_close_to", "self, another_range, threshold=1",
             [](py::object self, py::object other, py::object threshold) {
                 Readers read;
                 return is_close(self, other, threshold, read);
             });
    c.method("merge", "self, another_range", [](py::object self, py::object other) {
        Readers read;
        merge_into(self, other, read);
        return self;
    });
    c.method("to_json", "self", [](const kit::Ctx& M, py::object self) {
        py::object convert = M.g("get_primitive_value");
        py::dict out;
        out["min"] = convert(self.attr("min"));
        out["max"] = convert(self.attr("max"));
        out["count"] = self.attr("count");
        return out;
    });
    auto text = [](py::object self) { return py::str(self.attr("to_json")()); };
    c.method("__str__", "self", text);
    c.method("__repr__", "self", text);
    c.finish();

    M.def("merge_ranges", "ranges, buffer=0.1, discard=False, is_integer=False",
          [](const kit::Ctx& M, py::object ranges, py::object buffer, py::object discard, py::object is_integer) {
              if (kit::len(ranges) == 0) return ranges;
              // the native path stands for Range's own operations only
              py::object range_cls = M.g("Range");
              const Names& k = names();
              if (own_operation(M, range_cls, k.is_close_to, "Range.is_close_to") &&
                  own_operation(M, range_cls, k.merge, "Range.merge")) {
                  py::object merged = merge_native(M, range_cls, ranges, buffer, discard, is_integer);
                  if (merged) return merged;
              }
              return merge_generic(M, ranges, buffer, discard, is_integer);
          },
          "Merges ranges that lie within buffer * (overall span) of each other, ascending by min.");
}
