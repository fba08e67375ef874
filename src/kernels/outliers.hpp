// Interval outlier tests over contiguous double buffers.
//
// A value is an outlier when it lies below the lower edge or above the upper
// edge. Each edge is a threshold with a flag: a strict edge (the default)
// passes a value equal to it, an inclusive edge marks it. Inclusive edges let
// a caller express a comparison against a bound that no double represents
// exactly (a large integer, say) without losing exactness. NaN never
// compares true, so a NaN value is never an outlier.
#pragma once

#include <cstddef>

namespace kernels {

struct Edge {
    double at;
    bool inclusive = false;
};

namespace detail {
template <bool LowInclusive, bool HighInclusive>
inline void outside(const double* v, std::size_t n, double lo, double hi, bool* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i];
        const bool below = LowInclusive ? (x <= lo) : (x < lo);
        const bool above = HighInclusive ? (x >= hi) : (x > hi);
        out[i] = below | above;
    }
}
}  // namespace detail

// out[i] = v[i] below `lo` or above `hi`.
inline void outside(const double* v, std::size_t n, Edge lo, Edge hi, bool* out) {
    if (lo.inclusive) {
        if (hi.inclusive) detail::outside<true, true>(v, n, lo.at, hi.at, out);
        else detail::outside<true, false>(v, n, lo.at, hi.at, out);
    } else {
        if (hi.inclusive) detail::outside<false, true>(v, n, lo.at, hi.at, out);
        else detail::outside<false, false>(v, n, lo.at, hi.at, out);
    }
}

// out[i] = v[i] below `lo` (the whole test when the upper edge is not needed).
inline void below(const double* v, std::size_t n, Edge lo, bool* out) {
    if (lo.inclusive)
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] <= lo.at;
    else
        for (std::size_t i = 0; i < n; ++i) out[i] = v[i] < lo.at;
}

}  // namespace kernels
