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
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kernels {

struct Edge {
    double at;
    bool inclusive = false;
};

namespace detail {

template <bool LowInclusive, bool HighInclusive>
inline bool outside_one(double x, double lo, double hi) {
    const bool below = LowInclusive ? (x <= lo) : (x < lo);
    const bool above = HighInclusive ? (x >= hi) : (x > hi);
    return below | above;
}

#if defined(__SSE2__)
// Eight flag bits -> eight bytes of 0/1 (little-endian).
struct ByteSpread {
    std::uint64_t word[256];
    constexpr ByteSpread() : word() {
        for (int m = 0; m < 256; ++m) {
            std::uint64_t w = 0;
            for (int b = 0; b < 8; ++b)
                if ((m >> b) & 1) w |= std::uint64_t(1) << (8 * b);
            word[m] = w;
        }
    }
};
inline constexpr ByteSpread byte_spread{};
#endif

template <bool LowInclusive, bool HighInclusive>
inline void outside(const double* v, std::size_t n, double lo, double hi, bool* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Two doubles per compare, eight values per store.
    const __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi);
    for (; i + 8 <= n; i += 8) {
        unsigned bits = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128d x = _mm_loadu_pd(v + i + 2 * k);
            const __m128d below = LowInclusive ? _mm_cmple_pd(x, l) : _mm_cmplt_pd(x, l);
            const __m128d above = HighInclusive ? _mm_cmpge_pd(x, h) : _mm_cmpgt_pd(x, h);
            bits |= static_cast<unsigned>(_mm_movemask_pd(_mm_or_pd(below, above))) << (2 * k);
        }
        std::memcpy(out + i, &byte_spread.word[bits], 8);
    }
#endif
    for (; i < n; ++i) out[i] = outside_one<LowInclusive, HighInclusive>(v[i], lo, hi);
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
