// Inclusive interval tests and counts over contiguous int64 or double
// buffers, and counts of factorised codes.
//
// An interval holds x when lo <= x <= hi; an empty interval holds nothing and
// NaN is never held. Callers turn exact bounds (a large integer against
// doubles, a fraction against integers) into the nearest representable ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kernels {

template <typename T>
struct Interval {
    T lo = std::numeric_limits<T>::lowest();
    T hi = std::numeric_limits<T>::max();
    bool empty = false;
    bool holds(T x) const { return (lo <= x) & (x <= hi); }
};

// Widest interval of doubles: the infinities belong to it.
inline Interval<double> whole_reals() {
    return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), false};
}

// Positions i < n with x[i] in iv, ascending.
template <typename T>
std::vector<int64_t> positions_in(const T* x, size_t n, const Interval<T>& iv) {
    std::vector<int64_t> out;
    if (iv.empty) return out;
    for (size_t i = 0; i < n; ++i)
        if (iv.holds(x[i])) out.push_back(static_cast<int64_t>(i));
    return out;
}

// Number of i < n with x[i] in iv and, when `flag` is given, flag[i] set.
template <typename T>
int64_t count_in(const T* x, size_t n, const Interval<T>& iv, const uint8_t* flag) {
    if (iv.empty) return 0;
    int64_t c = 0;
    if (flag) {
        for (size_t i = 0; i < n; ++i) c += static_cast<int64_t>(iv.holds(x[i]) & (flag[i] != 0));
    } else {
        for (size_t i = 0; i < n; ++i) c += static_cast<int64_t>(iv.holds(x[i]));
    }
    return c;
}

// out[i] = x[i] in iv, for i < n.
template <typename T>
void flag_in(const T* x, size_t n, const Interval<T>& iv, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(!iv.empty && iv.holds(x[i]));
}

// out[c] = number of i < n with codes[i] == c and, when `flag` is given,
// flag[i] set; codes lie in [-1, k) and -1 (a missing cell) is not counted.
inline void code_counts(const int64_t* codes, size_t n, size_t k, const uint8_t* flag, std::vector<int64_t>& out) {
    out.assign(k + 1, 0);
    int64_t* slot = out.data() + 1;  // slot[-1] gathers the missing cells
    if (flag) {
        for (size_t i = 0; i < n; ++i) slot[codes[i]] += (flag[i] != 0);
    } else {
        for (size_t i = 0; i < n; ++i) ++slot[codes[i]];
    }
    out.erase(out.begin());
}

}  // namespace kernels
