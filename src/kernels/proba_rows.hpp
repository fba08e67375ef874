// Row kernels over class-probability matrices (rows x classes, float64).
// Strided sources are read byte-wise (any alignment); contiguous ones are
// aligned for double (as kit::as_array gives them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kernels {

// Copies a rows x cols float64 matrix given by byte strides into a
// C-contiguous destination, checking that every value lies in [0, 1] (NaN
// does not). Returns false at the first row holding a value outside.
bool copy_unit_interval(const char* src, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                        std::size_t rows, std::size_t cols, double* dst);

// Same check without a copy.
bool all_unit_interval(const char* src, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                       std::size_t rows, std::size_t cols);

// Highest minus second-highest value of each row of a C-contiguous matrix
// (cols >= 2), as sorting the row ascending and subtracting its last two
// entries gives: a row holding NaN gives NaN.
void top_two_gap(const double* p, std::size_t rows, std::size_t cols, double* out);

// Column of the single maximum of a row; -1 when the maximum is shared by
// several columns, -2 when the row holds NaN (it then has no maximum equal to
// any of its values).
std::ptrdiff_t unique_argmax(const double* r, std::size_t cols);

// Places coded predictions on the columns of a probability matrix: a row
// whose maximum is unique writes its prediction code into that column unless
// the code is already placed (code -1 never counts as placed); the walk ends
// once exactly one of the `n_slots` slots is left empty. `slot_row` receives,
// per slot, the row whose prediction was placed there (-1: empty).
struct Placement {
    enum Stop { Done, OneLeft, NoMaximum, OutOfSlots } stop = Done;
    std::size_t row = 0;  // the row that stopped the walk
};

Placement place_labels(const double* p, std::size_t rows, std::size_t cols, std::size_t n_slots,
                       const std::int64_t* codes, std::size_t n_codes, std::vector<std::ptrdiff_t>& slot_row);

}  // namespace kernels
