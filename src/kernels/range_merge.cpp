/*
 * Orders ranges by a key, then merges neighbours in that order. stable_order maps each double to a
 * 64-bit key whose unsigned order matches the double's order. It radix-sorts (key, index) pairs by
 * 11-bit digits and returns the indices. close_groups walks such an order over the bound arrays
 * and emits one RangeGroup per run of positions whose ranges lie within the threshold of the group
 * so far. A group's lo stays that of its first member, and only its hi grows.
 */
#include "range_merge.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kernels {
namespace {

// Unsigned key with the order of the double.
inline std::uint64_t order_key(double v) {
    // -0.0 == 0 holds, so both zeros are rewritten to +0.0 and get one key; otherwise -0.0 would
    // sort before 0.0.
    if (v == 0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Negative doubles are inverted whole, so a more negative value gets a smaller key.
    // Non-negative ones gain the sign bit and rank above every negative. For example, 0.0 maps to
    // 1<<63, and the negative double just below it (bits 0x8000000000000001) maps to
    // 0x7FFFFFFFFFFFFFFE.
    return (bits >> 63) ? ~bits : bits | (1ULL << 63);
}

}  // namespace

// Least-significant-digit radix sort, skipping the digits every key shares;
// the counts of all digits are taken in one pass.
std::vector<std::size_t> stable_order(const double* keys, std::size_t n) {
    std::vector<std::size_t> order(n);
    if (n == 0) return order;
    // ceil(64 / 11) = 6 digit passes of 2048 buckets each; the last digit holds only the top 9 key
    // bits.
    constexpr int kBits = 11, kDigits = (64 + kBits - 1) / kBits;
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    std::vector<std::pair<std::uint64_t, std::size_t>> a(n), b(n);
    std::vector<std::size_t> counts(kDigits * kBuckets);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = order_key(keys[i]);
        a[i] = {k, i};
        // One histogram per digit, all filled here. A digit's counts do not depend on the order of
        // the keys, so they stay valid for every later pass.
        for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((k >> (d * kBits)) & (kBuckets - 1))];
    }
    for (int d = 0; d < kDigits; ++d) {
        std::size_t* c = &counts[d * kBuckets];
        const int shift = d * kBits;
        // When the bucket of the first key's digit holds all n keys, every key shares that digit
        // and the pass would not move anything.
        if (c[(a[0].first >> shift) & (kBuckets - 1)] == n) continue;  // one digit for all
        std::size_t sum = 0;
        // An exclusive prefix sum turns each count into the first output slot of its bucket.
        for (std::size_t j = 0; j < kBuckets; ++j) {
            std::size_t here = c[j];
            c[j] = sum;
            sum += here;
        }
        // Scattering in the current order keeps equal digits in their relative order. This
        // stability makes the LSD passes correct and leaves equal keys in input order.
        for (const auto& e : a) b[c[(e.first >> shift) & (kBuckets - 1)]++] = e;
        a.swap(b);
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = a[i].second;
    return order;
}

std::vector<RangeGroup> close_groups(const double* lo, const double* hi, const std::vector<std::size_t>& order,
                                     double threshold) {
    std::vector<RangeGroup> groups;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t i = order[k];
        if (!groups.empty()) {
            RangeGroup& g = groups.back();
            // Both tests are negated comparisons. With a NaN threshold both are false, so every
            // range joins the first group.
            if (!(g.lo > hi[i] + threshold) && !(g.hi + threshold < lo[i])) {
                // Only a strictly higher bound moves `top`, so among equal maxima the earliest
                // member keeps it.
                if (hi[i] > g.hi) {
                    g.hi = hi[i];
                    g.top = i;
                }
                g.end = k + 1;
                continue;
            }
        }
        // A range outside the current group (or the first range) opens a group covering only
        // position k.
        groups.push_back(RangeGroup{k, k + 1, i, lo[i], hi[i]});
    }
    return groups;
}

}  // namespace kernels
