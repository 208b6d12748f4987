#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "detect/audio_system.h"

namespace quallis {

// Level of a window: its largest absolute sample (-32768 gives 32768).
long long window_level(std::span<const int16_t> window);

// Of bins 46..558 of `spectrum` (the 1025 complex bins of a 2048-point real
// FFT), the one with the largest magnitude; the lowest on a tie; 0 when all
// are 0.
int loudest_bin(const double (*spectrum)[2]);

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

    // Makes the FFT plan all estimators share, when it is not made yet.
    static void prepare();
    // Whether that plan is made, so making an estimator will not wait.
    static bool prepared();
    // `window` holds 2048 samples.
    double estimate(std::span<const int16_t> window, double tone_offset);
    // The bin with the largest magnitude of the last estimate.
    int last_bin_found() const { return bin_; }

private:
    std::vector<double> hamming_;
    double* in_ = nullptr;
    void* out_ = nullptr;   // fftw_complex[bins]
    int bin_ = 0;
};

}  // namespace quallis
