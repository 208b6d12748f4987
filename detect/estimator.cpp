#include "detect/estimator.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "detect/vector_clones.h"

namespace quallis {
namespace {

std::atomic<bool> plan_made{false};

// One plan for the whole program, made once (FFTW's planner is not
// thread-safe) and run by every estimator on its own arrays, which fftw_alloc
// aligns as the plan expects. Kept for the life of the process.
fftw_plan plan() {
    static const fftw_plan p = [] {
        double* in = fftw_alloc_real(chunk);
        fftw_complex* out = fftw_alloc_complex(FrequencyEstimator::bins);
        // FFTW_ESTIMATE: as fast as a measured plan at this size, without 0.2 s of planning.
        const fftw_plan made = in && out ? fftw_plan_dft_r2c_1d(chunk, in, out, FFTW_ESTIMATE) : nullptr;
        fftw_free(in);
        fftw_free(out);
        if (!made) throw std::runtime_error("no FFT plan");
        plan_made = true;
        return made;
    }();
    return p;
}

// The FFT's own data pushes `out` out of the first-level cache between two
// windows: asking for all its lines first lets them arrive together rather
// than stall the stores one by one.
QUALLIS_VECTOR_CLONES void apply_window(const int16_t* __restrict x, const double* __restrict w,
                                        double* __restrict out) {
    for (int n = 0; n < chunk; n += 64 / sizeof(double)) __builtin_prefetch(out + n, 1, 3);
    for (int n = 0; n < chunk; ++n) out[n] = double(x[n]) * w[n];
}

// The largest and the smallest sample, which vectorise on 16-bit lanes.
QUALLIS_VECTOR_CLONES int peak_of(const int16_t* __restrict x, std::size_t n) {
    int16_t high = 0, low = 0;
#pragma omp simd reduction(max : high) reduction(min : low)
    for (std::size_t i = 0; i < n; ++i) {
        high = x[i] > high ? x[i] : high;
        low = x[i] < low ? x[i] : low;
    }
    return std::max(int(high), -int(low));
}

}  // namespace

long long window_level(std::span<const int16_t> window) { return peak_of(window.data(), window.size()); }

// Squared magnitudes order the bins as the magnitudes do. The largest is found
// first, then the lowest bin holding it, by the same arithmetic.
QUALLIS_VECTOR_CLONES int loudest_bin(const double (*__restrict spectrum)[2]) {
    constexpr int first = FrequencyEstimator::first_bin, last = FrequencyEstimator::last_bin;
    double best = 0;
#pragma omp simd reduction(max : best)
    for (int b = first; b <= last; ++b) {
        const double m = spectrum[b][0] * spectrum[b][0] + spectrum[b][1] * spectrum[b][1];
        best = best < m ? m : best;
    }
    if (!(best > 0)) return 0;
    int k = last;
#pragma omp simd reduction(min : k)
    for (int b = first; b <= last; ++b)
        if (spectrum[b][0] * spectrum[b][0] + spectrum[b][1] * spectrum[b][1] == best) k = b < k ? b : k;
    return k;
}

FrequencyEstimator::FrequencyEstimator() : hamming_(chunk) {
    for (int n = 0; n < chunk; ++n)
        hamming_[size_t(n)] = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / (chunk - 1));
    plan();
    in_ = fftw_alloc_real(chunk);
    out_ = fftw_alloc_complex(bins);
    if (!in_ || !out_) {
        fftw_free(in_);
        fftw_free(out_);
        throw std::runtime_error("no memory for the FFT");
    }
}

FrequencyEstimator::~FrequencyEstimator() {
    fftw_free(in_);
    fftw_free(out_);
}

void FrequencyEstimator::prepare() { plan(); }

bool FrequencyEstimator::prepared() { return plan_made; }

double FrequencyEstimator::estimate(std::span<const int16_t> window, double tone_offset) {
    apply_window(window.data(), hamming_.data(), in_);
    auto* out = static_cast<fftw_complex*>(out_);
    fftw_execute_dft_r2c(plan(), in_, out);
    bin_ = loudest_bin(out);
    return (11025.0 / 2) * bin_ / 1025 * (1 + tone_offset);
}

}  // namespace quallis
