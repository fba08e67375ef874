// Sorting and grouping of value ranges given by their bounds as doubles (no NaN).
#pragma once

#include <cstddef>
#include <vector>

namespace kernels {

// Positions 0..n-1 by ascending key, equal keys in input order (what a stable
// sort gives); -0.0 and 0.0 are equal.
std::vector<std::size_t> stable_order(const double* keys, std::size_t n);

// A run of ranges merged into one: members order[begin, end), `top` the member
// whose upper bound the merged range keeps (the first of equal maxima).
struct RangeGroup {
    std::size_t begin, end, top;
    double lo, hi;
};

// Visits the ranges in `order` and starts a group with each range that is not
// within `threshold` of the current group (neither its low bound above the
// range's high bound + threshold nor its high bound + threshold below the
// range's low bound); a range within it joins the group and widens its high
// bound. NaN and infinite thresholds compare as in Python floats.
std::vector<RangeGroup> close_groups(const double* lo, const double* hi, const std::vector<std::size_t>& order,
                                     double threshold);

}  // namespace kernels
