// Interval outlier tests over contiguous double buffers.
//
// A value is an outlier when it lies below the lower edge or above the upper
// edge. Each edge is a threshold with a flag: a strict edge (the default)
// passes a value equal to it, an inclusive edge marks it. Inclusive edges let
// a caller express a comparison against a bound that no double represents
// exactly (a large integer, say) without losing exactness. NaN never
// compares true, so a NaN value is never an outlier. Buffers are aligned for
// double (as kit::as_array gives them).
#pragma once

#include <cstddef>

namespace kernels {

struct Edge {
    double at;
    bool inclusive = false;
};

// out[i] = v[i] below `lo` or above `hi`.
void outside(const double* v, std::size_t n, Edge lo, Edge hi, bool* out);

// out[i] = v[i] below `lo` (the whole test when the upper edge is not needed).
void below(const double* v, std::size_t n, Edge lo, bool* out);

}  // namespace kernels
