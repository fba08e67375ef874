// Summary statistics of one numeric column and of its values grouped by bin
// edges, as LIME's discretiser forms them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kernels {

struct Summary {
    double min = 0, max = 0, mean = 0, std = 0;  // population standard deviation
};

// Two-pass summary of n > 0 values.
inline Summary summarize(const double* x, std::size_t n) {
    Summary s;
    s.min = s.max = x[0];
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s.min = std::min(s.min, x[i]);
        s.max = std::max(s.max, x[i]);
        sum += x[i];
    }
    s.mean = sum / static_cast<double>(n);
    double sq = 0;
    for (std::size_t i = 0; i < n; ++i) sq += (x[i] - s.mean) * (x[i] - s.mean);
    s.std = std::sqrt(sq / static_cast<double>(n));
    return s;
}

struct BinStats {
    std::vector<long long> count;
    std::vector<double> mean, std;
};

// Bin b of a value is the number of edges below it (edges sorted ascending,
// a value equal to an edge falls in the bin that edge closes), so there are
// edges + 1 bins. An empty bin has mean 0; every std carries `std_floor` so
// that it can divide.
inline BinStats bin_stats(const double* x, std::size_t n, const double* edges, std::size_t k,
                          double std_floor) {
    BinStats b;
    b.count.assign(k + 1, 0);
    b.mean.assign(k + 1, 0.0);
    b.std.assign(k + 1, 0.0);
    std::vector<std::size_t> bin(n);
    std::vector<double> sum(k + 1, 0.0), sq(k + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        bin[i] = static_cast<std::size_t>(std::lower_bound(edges, edges + k, x[i]) - edges);
        ++b.count[bin[i]];
        sum[bin[i]] += x[i];
    }
    for (std::size_t j = 0; j <= k; ++j)
        if (b.count[j] > 0) b.mean[j] = sum[j] / static_cast<double>(b.count[j]);
    for (std::size_t i = 0; i < n; ++i) {
        double d = x[i] - b.mean[bin[i]];
        sq[bin[i]] += d * d;
    }
    for (std::size_t j = 0; j <= k; ++j) {
        double v = b.count[j] > 0 ? std::sqrt(sq[j] / static_cast<double>(b.count[j])) : 0.0;
        b.std[j] = v + std_floor;
    }
    return b;
}

}  // namespace kernels
