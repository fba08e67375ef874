// Rows flagged by any column of a group: every flag column is packed once
// into one bit per row, then each group is ORed word by word and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kernels {

// One column of flags as a 1-D buffer: integers and booleans flag where
// non-zero, floating-point values where non-zero and not NaN.
struct FlagColumn {
    const char* data = nullptr;
    std::ptrdiff_t stride = 0;  // bytes between rows, any sign
    std::size_t itemsize = 1;   // 1, 2, 4 or 8 (4 or 8 when floating)
    bool floating = false;
};

class RowBits {
public:
    RowBits(std::size_t rows, std::size_t cols);

    std::size_t rows() const { return rows_; }

    // Packs column `col` from a buffer of rows() elements.
    void pack(std::size_t col, const FlagColumn& c);

    // Packs column `col` from rows() bytes, non-zero where flagged.
    void pack_bytes(std::size_t col, const unsigned char* flags) {
        pack(col, FlagColumn{reinterpret_cast<const char*>(flags), 1, 1, false});
    }

    // Number of rows flagged by at least one of the columns `cols`.
    std::size_t count_any(const std::vector<std::size_t>& cols) const;

private:
    template <typename T>
    void pack_as(std::uint64_t* out, const FlagColumn& c) const;

    std::size_t rows_, words_, cols_ = 0;
    std::vector<std::uint64_t> bits_;
};

}  // namespace kernels
