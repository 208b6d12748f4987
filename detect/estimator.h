#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "detect/audio_system.h"

namespace quallis {

// Level of a window: its largest absolute sample (-32768 gives 32768).
long long window_level(std::span<const int16_t> window);

// The dominant frequency of one analysis window: symmetric Hamming window,
// 2048-point real FFT, bins 46..558 only, the lowest bin on a tie, and
// (11025 / 2) x k / 1025 x (1 + tone_offset). One instance per thread.
class FrequencyEstimator {
public:
    static constexpr int first_bin = 46, last_bin = 558, bins = chunk / 2 + 1;

    FrequencyEstimator();
    ~FrequencyEstimator();
    FrequencyEstimator(const FrequencyEstimator&) = delete;
    FrequencyEstimator& operator=(const FrequencyEstimator&) = delete;

    // `window` holds 2048 samples.
    double estimate(std::span<const int16_t> window, double tone_offset);
    // The bin with the largest magnitude of the last estimate.
    int last_bin_found() const { return bin_; }

private:
    std::vector<double> hamming_;
    std::vector<double> magnitudes_;
    double* in_ = nullptr;
    void* out_ = nullptr;   // fftw_complex[bins]
    void* plan_ = nullptr;  // fftw_plan
    int bin_ = 0;
};

}  // namespace quallis
