#include "detect/estimator.h"

#include <fftw3.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace quallis {
namespace {

std::mutex& planner_mutex() {  // FFTW's planner is not thread-safe
    static std::mutex m;
    return m;
}

// The per-window arithmetic, compiled for AVX2 too and chosen when the
// processor has it; both loops vectorise.
__attribute__((target_clones("avx2", "default"))) void apply_window(const int16_t* __restrict x,
                                                                  const double* __restrict w,
                                                                  double* __restrict out) {
    for (int n = 0; n < chunk; ++n) out[n] = double(x[n]) * w[n];
}

__attribute__((target_clones("avx2", "default"))) double squared_magnitudes(const fftw_complex* __restrict out,
                                                                          double* __restrict mag, int first,
                                                                          int last) {
    for (int b = first; b <= last; ++b) mag[b] = out[b][0] * out[b][0] + out[b][1] * out[b][1];
    double best = 0;
#pragma omp simd reduction(max : best)
    for (int b = first; b <= last; ++b) best = best < mag[b] ? mag[b] : best;
    return best;
}

}  // namespace

namespace {

__attribute__((target_clones("avx2", "default"))) int peak_of(const int16_t* __restrict x, std::size_t n) {
    int peak = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int a = x[i] < 0 ? -int(x[i]) : int(x[i]);
        peak = a > peak ? a : peak;
    }
    return peak;
}

}  // namespace

long long window_level(std::span<const int16_t> window) { return peak_of(window.data(), window.size()); }

FrequencyEstimator::FrequencyEstimator() : hamming_(chunk), magnitudes_(bins) {
    for (int n = 0; n < chunk; ++n)
        hamming_[size_t(n)] = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / (chunk - 1));
    std::lock_guard lock(planner_mutex());
    in_ = fftw_alloc_real(chunk);
    auto* out = fftw_alloc_complex(bins);
    out_ = out;
    if (!in_ || !out) throw std::runtime_error("no memory for the FFT");
    plan_ = fftw_plan_dft_r2c_1d(chunk, in_, out, FFTW_ESTIMATE);  // as fast as a measured plan at this size, without 0.2 s of planning
    if (!plan_) throw std::runtime_error("no FFT plan");
}

FrequencyEstimator::~FrequencyEstimator() {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(static_cast<fftw_plan>(plan_));
    fftw_free(in_);
    fftw_free(out_);
}

double FrequencyEstimator::estimate(std::span<const int16_t> window, double tone_offset) {
    apply_window(window.data(), hamming_.data(), in_);
    fftw_execute(static_cast<fftw_plan>(plan_));
    const auto* out = static_cast<const fftw_complex*>(out_);
    // Squared magnitudes order the bins as the magnitudes do. The largest is
    // found first (a loop the compiler vectorises), then its lowest bin, so a
    // tie goes to the lowest bin; all bins 0 gives bin 0.
    const double* mag = magnitudes_.data();
    const double best = squared_magnitudes(out, magnitudes_.data(), first_bin, last_bin);
    int k = 0;
    if (best > 0)
        for (int b = first_bin; b <= last_bin; ++b)
            if (mag[b] == best) {
                k = b;
                break;
            }
    bin_ = k;
    return (11025.0 / 2) * k / 1025 * (1 + tone_offset);
}

}  // namespace quallis
