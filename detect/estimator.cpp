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

}  // namespace

long long window_level(std::span<const int16_t> window) {
    int peak = 0;
    for (const int16_t s : window) {
        const int a = s < 0 ? -int(s) : int(s);
        if (a > peak) peak = a;
    }
    return peak;
}

FrequencyEstimator::FrequencyEstimator() : hamming_(chunk) {
    for (int n = 0; n < chunk; ++n)
        hamming_[size_t(n)] = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / (chunk - 1));
    std::lock_guard lock(planner_mutex());
    in_ = fftw_alloc_real(chunk);
    auto* out = fftw_alloc_complex(bins);
    out_ = out;
    if (!in_ || !out) throw std::runtime_error("no memory for the FFT");
    plan_ = fftw_plan_dft_r2c_1d(chunk, in_, out, FFTW_MEASURE);
    if (!plan_) throw std::runtime_error("no FFT plan");
}

FrequencyEstimator::~FrequencyEstimator() {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(static_cast<fftw_plan>(plan_));
    fftw_free(in_);
    fftw_free(out_);
}

double FrequencyEstimator::estimate(std::span<const int16_t> window, double tone_offset) {
    for (int n = 0; n < chunk; ++n) in_[n] = double(window[size_t(n)]) * hamming_[size_t(n)];
    fftw_execute(static_cast<fftw_plan>(plan_));
    const auto* out = static_cast<const fftw_complex*>(out_);
    // Squared magnitudes order the bins as the magnitudes do; a strict
    // comparison keeps the lowest bin on a tie. All bins 0 gives bin 0.
    double best = 0;
    int k = 0;
    for (int b = first_bin; b <= last_bin; ++b) {
        const double m = out[b][0] * out[b][0] + out[b][1] * out[b][1];
        if (m > best) {
            best = m;
            k = b;
        }
    }
    bin_ = k;
    return (11025.0 / 2) * k / 1025 * (1 + tone_offset);
}

}  // namespace quallis
