// Number texts: whatever reads as a number writes back to the same number,
// and rounding never leaves the range of a long long.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/number_text.h"

using namespace quallis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto v = parse_number(text)) {
        if (!std::isfinite(*v)) std::abort();
        const auto back = parse_number(format_number(*v));
        if (!back || *back != *v) std::abort();
        if (const auto r = round_half_even(*v); r && std::fabs(double(*r) - *v) > 0.5) std::abort();
    }
    if (const auto w = parse_whole(text)) {
        if (parse_whole(std::to_string(*w)) != w) std::abort();
    }
    return 0;
}
