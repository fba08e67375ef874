/*
 * Builds a bit matrix with one 64-bit-word row of bits per flag column, stored back to back in
 * bits_: row r is bit r % 64 of word r / 64. The constructor sizes the matrix; pack fills one
 * column from a strided buffer of any element type it accepts; count_any ORs a set of columns and
 * counts the set bits. A column never packed stays all zero and flags no row.
 */
#include "row_flags.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace kernels {

namespace {
template <typename T>
bool flagged(T v) {
    // NaN compares unequal to 0, so it must be excluded explicitly.
    if constexpr (std::is_floating_point_v<T>)
        return v != 0 && !std::isnan(v);
    else
        return v != 0;
}
}  // namespace

// For example, 100 rows take (100 + 63) / 64 = 2 words per column.
RowBits::RowBits(std::size_t rows, std::size_t cols) : rows_(rows), words_((rows + 63) / 64) {
    // Refuses a cols * words_ product that would overflow size_t before allocating.
    if (cols != 0 && words_ > SIZE_MAX / sizeof(std::uint64_t) / cols) throw std::length_error("too many flag cells");
    bits_.assign(cols * words_, 0);
    cols_ = cols;
}

// Each element is read with memcpy at r * stride, so any alignment and negative strides work. Bits
// past rows_ in the last word stay 0, so a popcount never counts them.
template <typename T>
void RowBits::pack_as(std::uint64_t* out, const FlagColumn& c) const {
    const char* p = c.data;
    for (std::size_t w = 0, r = 0; w < words_; ++w) {
        std::uint64_t word = 0;
        const std::size_t end = std::min(rows_, r + 64);
        for (unsigned bit = 0; r < end; ++r, ++bit) {
            T v;
            std::memcpy(&v, p + static_cast<std::ptrdiff_t>(r) * c.stride, sizeof(T));
            word |= static_cast<std::uint64_t>(flagged(v)) << bit;
        }
        out[w] = word;
    }
}

// Integers are read as the unsigned type of their width, since only zero or non-zero matters. A
// floating column of a size other than 4 or 8, and any other size, reaches the invalid_argument
// throw.
void RowBits::pack(std::size_t col, const FlagColumn& c) {
    if (col >= cols_) throw std::out_of_range("flag column out of range");
    std::uint64_t* out = bits_.data() + col * words_;
    if (c.floating) {
        if (c.itemsize == 8) return pack_as<double>(out, c);
        if (c.itemsize == 4) return pack_as<float>(out, c);
    } else {
        switch (c.itemsize) {
            case 1: return pack_as<std::uint8_t>(out, c);
            case 2: return pack_as<std::uint16_t>(out, c);
            case 4: return pack_as<std::uint32_t>(out, c);
            case 8: return pack_as<std::uint64_t>(out, c);
            default: break;
        }
    }
    throw std::invalid_argument("unsupported flag element size");
}

// An empty column list gives 0; a repeated column only ORs the same bits again; an out-of-range
// index throws before any counting.
std::size_t RowBits::count_any(const std::vector<std::size_t>& cols) const {
    if (cols.empty()) return 0;
    std::vector<std::uint64_t> acc(words_, 0);
    for (std::size_t col : cols) {
        if (col >= cols_) throw std::out_of_range("flag column out of range");
        const std::uint64_t* w = bits_.data() + col * words_;
        for (std::size_t i = 0; i < words_; ++i) acc[i] |= w[i];
    }
    std::size_t n = 0;
    for (std::uint64_t w : acc) n += static_cast<std::size_t>(__builtin_popcountll(w));
    return n;
}

}  // namespace kernels
