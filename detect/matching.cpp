#include "detect/matching.h"

#include "detect/vector_clones.h"

namespace quallis {

// Multiplying by the inverse differs from dividing by a few units in the last
// place; the margins below are a million times wider, so no set that agrees
// is ever ruled out. An entry without a usable inverse (NaN) never rules out.
QUALLIS_VECTOR_CLONES void newest_may_agree(
    double newest, double previous, const double* __restrict last_inverses,
    const double* __restrict previous_inverses, const double* __restrict tolerances, std::size_t count,
    char* __restrict may_agree) {
#pragma omp simd
    for (std::size_t i = 0; i < count; ++i) {
        const double high = 100000 * (1 - 1e-9), low = tolerances[i] * (1 + 1e-9) + 1e-9;
        const double r = std::fabs(1 - newest * last_inverses[i]);
        const double q = std::fabs(1 - previous * previous_inverses[i]);
        const bool clear_miss = ((r >= low) & (r <= high)) | ((q >= low) & (q <= high));
        may_agree[i] = char(!clear_miss);
    }
}

}  // namespace quallis
