#include "detect/matching.h"

namespace quallis {

// Multiplying by the inverse differs from dividing by a few units in the last
// place; the margins below are a million times wider, so no set that agrees
// is ever ruled out. A set without a usable inverse (NaN) never is.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void newest_may_agree(
    double newest, const double* __restrict inverses, const double* __restrict tolerances, std::size_t count,
    char* __restrict may_agree) {
#pragma omp simd
    for (std::size_t i = 0; i < count; ++i) {
        const double r = std::fabs(1 - newest * inverses[i]);
        const bool clear_miss = (r >= tolerances[i] * (1 + 1e-9) + 1e-9) & (r <= 100000 * (1 - 1e-9));
        may_agree[i] = char(!clear_miss);
    }
}

}  // namespace quallis
