#include "detect/matching.h"

namespace quallis {

__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void newest_agreement(
    double newest, const double* __restrict last_tones, const double* __restrict tolerances, std::size_t count,
    char* __restrict agrees) {
#pragma omp simd
    for (std::size_t i = 0; i < count; ++i) {
        const double r = std::fabs(1 - newest / last_tones[i]);
        agrees[i] = char((r < tolerances[i]) | (r > 100000));
    }
}

}  // namespace quallis
