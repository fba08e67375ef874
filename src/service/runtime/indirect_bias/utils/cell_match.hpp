// The cells of one column that a value selects, with Python's semantics:
// equality as `cell == value` evaluates it, a range as `cell >= lo` and
// `cell <= hi`; missing cells match nothing. Plain numbers against an int64 or
// float64 column become exact intervals tested natively; anything else is
// compared once per distinct value of the column.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "break_ranges.hpp"
#include "interval_counts.hpp"
#include "kit.hpp"

namespace cell_match {
namespace py = pybind11;
using break_ranges::Kind;

using break_ranges::steal;

// Truth of `a <op> b` as an `if` tests it (no identity shortcut: a missing
// value never equals itself).
inline bool test(const py::handle& a, const py::handle& b, int op) {
    return kit::truthy(kit::compare(a, b, op));
}

// pandas' missing-value scalar: a mask compared with it selects no cell.
inline bool is_na(const py::handle& v) {
    if (v.is_none() || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyUnicode_Check(v.ptr())) return false;
    return v.is(py::module_::import("pandas").attr("NA"));
}

// A number whose comparisons with int64 and float64 cells are exact: an int
// (bool included), a float, a NumPy float64 or a NumPy integer.
struct Number {
    bool integral = false;
    py::object value;  // the int, for an integral number
    double real = 0;
};

inline std::optional<Number> plain_number(const kit::Module& M, const py::handle& v) {
    PyObject* p = v.ptr();
    if (PyBool_Check(p) || PyLong_CheckExact(p)) return Number{true, py::reinterpret_borrow<py::object>(v), 0};
    if (PyFloat_CheckExact(p)) return Number{false, py::object(), PyFloat_AS_DOUBLE(p)};
    py::object np = M.g("np");
    if (PyFloat_Check(p) && Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(np.attr("float64").ptr()))
        return Number{false, py::object(), PyFloat_AS_DOUBLE(p)};
    if (py::isinstance(v, np.attr("integer"))) return Number{true, steal(PyNumber_Index(p)), 0};
    return std::nullopt;
}

// Bounds of int64 cells: x >= b or x <= b for an exact number b.
inline void int_bound(kernels::Interval<int64_t>& iv, const Number& b, bool lower) {
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    constexpr double two63 = 9223372036854775808.0;
    if (b.integral) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(b.value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) {
            // beyond every int64: nothing passes on one side, everything on the other
            if ((overflow > 0) == lower) iv.empty = true;
            return;
        }
        (lower ? iv.lo : iv.hi) = v;
        return;
    }
    if (std::isnan(b.real)) {
        iv.empty = true;
        return;
    }
    double edge = lower ? std::ceil(b.real) : std::floor(b.real);
    if (edge >= two63) {
        if (lower) iv.empty = true; else iv.hi = highest;
    } else if (edge < -two63) {
        if (lower) iv.lo = lowest; else iv.empty = true;
    } else {
        (lower ? iv.lo : iv.hi) = static_cast<int64_t>(edge);
    }
}

// Bounds of float64 cells; an int bound becomes the nearest double on the
// side that keeps the comparison exact.
inline void real_bound(kernels::Interval<double>& iv, const Number& b, bool lower) {
    if (!b.integral) {
        if (std::isnan(b.real)) iv.empty = true;
        (lower ? iv.lo : iv.hi) = b.real;
        return;
    }
    double d = PyLong_AsDouble(b.value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        d = test(b.value, py::int_(0), Py_GT) ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (lower && test(py::float_(d), b.value, Py_LT)) d = std::nextafter(d, inf);
    if (!lower && test(py::float_(d), b.value, Py_GT)) d = std::nextafter(d, -inf);
    (lower ? iv.lo : iv.hi) = d;
}

// Cells that one value selects: an interval over the numbers of the column,
// a set of its distinct values, or nothing.
struct Match {
    enum class Type { Nothing, Ints, Reals, Distinct } type = Type::Nothing;
    kernels::Interval<int64_t> ints;
    kernels::Interval<double> reals = kernels::whole_reals();
    std::vector<uint8_t> distinct;  // per distinct value of the column
};

// Flags of the analysed rows (one label's matches), with an id under which
// the counts of distinct values are kept.
struct Flags {
    const std::vector<uint8_t>* rows = nullptr;
    int id = -1;
};

class Cells {
public:
    Cells(const kit::Module& M, py::object column) : M_(M), column_(std::move(column)) {
        kind_ = break_ranges::column_kind(M_, column_.attr("dtype"));
        if (kind_ == Kind::Int64) {
            ints_ = kit::as_array<int64_t>(column_.attr("to_numpy")());
            size_ = static_cast<size_t>(ints_.size());
        } else if (kind_ == Kind::Float64) {
            reals_ = kit::as_array<double>(column_.attr("to_numpy")());
            size_ = static_cast<size_t>(reals_.size());
        } else {
            factorise();
        }
    }

    Kind kind() const { return kind_; }
    bool numeric() const { return kind_ != Kind::Other; }
    size_t size() const { return size_; }

    // Cells with `cell == value`.
    Match equal(const py::handle& value) {
        if (value.is_none() || is_na(value)) return {};
        if (numeric()) {
            if (auto n = plain_number(M_, value)) return interval(*n, *n);
        }
        factorise();
        Match m;
        m.type = Match::Type::Distinct;
        m.distinct.resize(uniques_.size());
        kit::Pulse pulse;
        for (size_t c = 0; c < uniques_.size(); ++c) {
            m.distinct[c] = test(uniques_[c], value, Py_EQ);
            pulse.tick();
        }
        return m;
    }

    // Cells with `cell >= lo` and `cell <= hi`; a missing bound (None or
    // pandas' NA) selects none, as the data library's comparison does.
    Match range(const py::handle& lo, const py::handle& hi) {
        if (lo.is_none() || hi.is_none() || is_na(lo) || is_na(hi)) return {};
        if (numeric()) {
            auto a = plain_number(M_, lo), b = plain_number(M_, hi);
            if (a && b) return interval(*a, *b);
        }
        factorise();
        Match m;
        m.type = Match::Type::Distinct;
        m.distinct.resize(uniques_.size());
        kit::Pulse pulse;
        for (size_t c = 0; c < uniques_.size(); ++c) {
            bool above = test(uniques_[c], lo, Py_GE);
            bool below = test(uniques_[c], hi, Py_LE);
            m.distinct[c] = above && below;
            pulse.tick();
        }
        return m;
    }

    // Number of matching cells, among the flagged rows when flags are given.
    int64_t count(const Match& m, const Flags& f = {}) {
        const uint8_t* flag = nullptr;
        if (f.rows) {
            if (f.rows->size() != size_) kit::raise(PyExc_ValueError, "label and attribute columns differ in length");
            flag = f.rows->data();
        }
        switch (m.type) {
            case Match::Type::Nothing: return 0;
            case Match::Type::Ints: {
                kit::NoGil nogil(size_);
                return kernels::count_in(ints_.data(), size_, m.ints, flag);
            }
            case Match::Type::Reals: {
                kit::NoGil nogil(size_);
                return kernels::count_in(reals_.data(), size_, m.reals, flag);
            }
            case Match::Type::Distinct: break;
        }
        const std::vector<int64_t>& per = per_code(flag, f.id);
        int64_t c = 0;
        for (size_t k = 0; k < per.size(); ++k)
            if (m.distinct[k]) c += per[k];
        return c;
    }

    // Ascending positions of the matching cells.
    std::vector<int64_t> positions(const Match& m) {
        if (m.type == Match::Type::Nothing) return {};
        kit::NoGil nogil(size_);
        switch (m.type) {
            case Match::Type::Ints: return kernels::positions_in(ints_.data(), size_, m.ints);
            case Match::Type::Reals: return kernels::positions_in(reals_.data(), size_, m.reals);
            default: break;
        }
        std::vector<int64_t> out;
        const int64_t* codes = codes_.data();
        for (size_t i = 0; i < size_; ++i)
            if (codes[i] >= 0 && m.distinct[static_cast<size_t>(codes[i])]) out.push_back(static_cast<int64_t>(i));
        return out;
    }

    // One flag per cell: whether it matches.
    std::vector<uint8_t> flags(const Match& m) {
        std::vector<uint8_t> out(size_, 0);
        kit::NoGil nogil(size_);
        switch (m.type) {
            case Match::Type::Nothing: break;
            case Match::Type::Ints: kernels::flag_in(ints_.data(), size_, m.ints, out.data()); break;
            case Match::Type::Reals: kernels::flag_in(reals_.data(), size_, m.reals, out.data()); break;
            case Match::Type::Distinct: {
                const int64_t* codes = codes_.data();
                for (size_t i = 0; i < size_; ++i)
                    out[i] = codes[i] >= 0 && m.distinct[static_cast<size_t>(codes[i])];
                break;
            }
        }
        return out;
    }

private:
    Match interval(const Number& lo, const Number& hi) const {
        Match m;
        if (kind_ == Kind::Int64) {
            m.type = Match::Type::Ints;
            int_bound(m.ints, lo, true);
            int_bound(m.ints, hi, false);
            m.ints.empty = m.ints.empty || m.ints.lo > m.ints.hi;
        } else {
            m.type = Match::Type::Reals;
            real_bound(m.reals, lo, true);
            real_bound(m.reals, hi, false);
        }
        return m;
    }

    // Codes of the distinct non-missing values (-1 for a missing cell) and the
    // values as plain Python objects; cells that cannot be hashed are each
    // their own value.
    void factorise() {
        if (factorised_) return;
        py::object codes, uniques;
        try {
            // pandas hashes texts with the GIL released: it gets a private copy of an object column
            std::tie(codes, uniques) = kit::unpack2(kit::own_objects(column_).attr("factorize")());
            uniques = uniques.attr("tolist")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            py::object missing = column_.attr("isna")().attr("to_numpy")();
            uniques = column_.attr("tolist")();
            auto gone = kit::as_array<bool>(missing);
            size_t n = static_cast<size_t>(gone.size());
            if (kit::len(uniques) != static_cast<Py_ssize_t>(n))
                kit::raise(PyExc_ValueError, "column cells and missing flags differ in length");
            py::array_t<int64_t> own(static_cast<py::ssize_t>(n));
            int64_t* o = own.mutable_data();
            const bool* g = gone.data();
            {
                kit::NoGil nogil(n);
                for (size_t i = 0; i < n; ++i) o[i] = g[i] ? -1 : static_cast<int64_t>(i);
            }
            codes = own;
        }
        codes_ = kit::as_array<int64_t>(codes);
        uniques_.clear();
        for (py::handle u : uniques) uniques_.push_back(py::reinterpret_borrow<py::object>(u));
        size_t n = static_cast<size_t>(codes_.size());
        if (numeric() && n != size_) kit::raise(PyExc_ValueError, "column codes and cells differ in length");
        size_ = n;
        const int64_t* p = codes_.data();
        const int64_t k = static_cast<int64_t>(uniques_.size());
        bool in_range;
        {
            kit::NoGil nogil(n);
            in_range = std::all_of(p, p + n, [k](int64_t c) { return c >= -1 && c < k; });
        }
        if (!in_range) kit::raise(PyExc_ValueError, "column codes out of range");
        factorised_ = true;
    }

    // Cells per distinct value (among flagged rows), kept per flags id.
    const std::vector<int64_t>& per_code(const uint8_t* flag, int id) {
        std::vector<int64_t>& slot = flag ? flagged_ : all_;
        int& held = flag ? flagged_id_ : all_id_;
        if (held != id || slot.size() != uniques_.size()) {
            kit::NoGil nogil(size_);
            kernels::code_counts(codes_.data(), size_, uniques_.size(), flag, slot);
            held = id;
        }
        return slot;
    }

    kit::Module M_;
    py::object column_;
    Kind kind_ = Kind::Other;
    size_t size_ = 0;
    kit::carray<int64_t> ints_;
    kit::carray<double> reals_;
    bool factorised_ = false;
    kit::carray<int64_t> codes_;
    std::vector<py::object> uniques_;
    std::vector<int64_t> all_, flagged_;
    int all_id_ = -2, flagged_id_ = -2;
};

}  // namespace cell_match
