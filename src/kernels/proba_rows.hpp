// Row kernels over class-probability matrices (rows x classes, float64).
// Strided sources are read byte-wise (any alignment); contiguous ones are
// aligned for double (as kit::as_array gives them).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kernels {

// Copies a rows x cols float64 matrix given by byte strides into a
// C-contiguous destination, checking that every value lies in [0, 1] (NaN
// does not). Returns false at the first row holding a value outside.
inline bool copy_unit_interval(const char* src, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                               std::size_t rows, std::size_t cols, double* dst) {
    for (std::size_t i = 0; i < rows; ++i) {
        const char* r = src + static_cast<std::ptrdiff_t>(i) * row_stride;
        double* d = dst + i * cols;
        if (col_stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
            std::memcpy(d, r, cols * sizeof(double));
        } else {
            for (std::size_t j = 0; j < cols; ++j)
                std::memcpy(d + j, r + static_cast<std::ptrdiff_t>(j) * col_stride, sizeof(double));
        }
        bool ok = true;
        for (std::size_t j = 0; j < cols; ++j) ok &= (d[j] >= 0.0) & (d[j] <= 1.0);
        if (!ok) return false;
    }
    return true;
}

// Same check without a copy.
inline bool all_unit_interval(const char* src, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                              std::size_t rows, std::size_t cols) {
    for (std::size_t i = 0; i < rows; ++i) {
        const char* r = src + static_cast<std::ptrdiff_t>(i) * row_stride;
        bool ok = true;
        for (std::size_t j = 0; j < cols; ++j) {
            double v;
            std::memcpy(&v, r + static_cast<std::ptrdiff_t>(j) * col_stride, sizeof(double));
            ok &= (v >= 0.0) & (v <= 1.0);
        }
        if (!ok) return false;
    }
    return true;
}

// Highest minus second-highest value of each row of a C-contiguous matrix
// (cols >= 2), as sorting the row ascending and subtracting its last two
// entries gives: a row holding NaN gives NaN.
inline void top_two_gap(const double* p, std::size_t rows, std::size_t cols, double* out) {
    const double lowest = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < rows; ++i) {
        const double* r = p + i * cols;
        double first = lowest, second = lowest;
        bool nan = false;
        for (std::size_t j = 0; j < cols; ++j) {
            double v = r[j];
            if (v != v) {
                nan = true;
            } else if (v > first) {
                second = first;
                first = v;
            } else if (v > second) {
                second = v;
            }
        }
        out[i] = nan ? std::numeric_limits<double>::quiet_NaN() : first - second;
    }
}

// Column of the single maximum of a row; -1 when the maximum is shared by
// several columns, -2 when the row holds NaN (it then has no maximum equal to
// any of its values).
inline std::ptrdiff_t unique_argmax(const double* r, std::size_t cols) {
    if (cols == 0) return -2;
    double best = r[0];
    std::ptrdiff_t at = 0;
    std::size_t count = 1;
    for (std::size_t j = 0; j < cols; ++j)
        if (r[j] != r[j]) return -2;
    for (std::size_t j = 1; j < cols; ++j) {
        if (r[j] > best) {
            best = r[j];
            at = static_cast<std::ptrdiff_t>(j);
            count = 1;
        } else if (r[j] == best) {
            ++count;
        }
    }
    return count > 1 ? -1 : at;
}

// Places coded predictions on the columns of a probability matrix: a row
// whose maximum is unique writes its prediction code into that column unless
// the code is already placed (code -1 never counts as placed); the walk ends
// once exactly one of the `n_slots` slots is left empty. `slot_row` receives,
// per slot, the row whose prediction was placed there (-1: empty).
struct Placement {
    enum Stop { Done, OneLeft, NoMaximum, OutOfSlots } stop = Done;
    std::size_t row = 0;  // the row that stopped the walk
};

inline Placement place_labels(const double* p, std::size_t rows, std::size_t cols, std::size_t n_slots,
                              const std::int64_t* codes, std::size_t n_codes, std::vector<std::ptrdiff_t>& slot_row) {
    const std::int64_t empty_code = -2;
    std::vector<std::int64_t> slot_code(n_slots, empty_code);
    std::vector<char> placed(n_codes, 0);
    slot_row.assign(n_slots, -1);
    std::size_t empty = n_slots;
    Placement out;
    for (std::size_t i = 0; i < rows; ++i) {
        std::ptrdiff_t col = unique_argmax(p + i * cols, cols);
        if (col == -1) continue;
        std::int64_t code = codes[i];
        if (code < 0 || !placed[static_cast<std::size_t>(code)]) {
            // Writing needs a column: a row without a maximum, or one beyond
            // the slots, cannot be placed.
            if (col == -2) return Placement{Placement::NoMaximum, i};
            if (static_cast<std::size_t>(col) >= n_slots) return Placement{Placement::OutOfSlots, i};
            std::int64_t old = slot_code[static_cast<std::size_t>(col)];
            if (old == empty_code)
                --empty;
            else if (old >= 0)
                placed[static_cast<std::size_t>(old)] = 0;
            slot_code[static_cast<std::size_t>(col)] = code;
            slot_row[static_cast<std::size_t>(col)] = static_cast<std::ptrdiff_t>(i);
            if (code >= 0) placed[static_cast<std::size_t>(code)] = 1;
        }
        if (empty == 1) return Placement{Placement::OneLeft, i};
    }
    return out;
}

}  // namespace kernels
