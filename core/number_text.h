#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quallis {

// Shortest decimal text that reads back to the same value, always with a
// fraction or exponent ("0.0", "1.5", "60.0", "1e+16"); switches to exponent
// form below 1e-4 and from 1e16 on.
std::string format_number(double value);

// Whole number: decimal digits with an optional sign, blanks around allowed.
std::optional<long long> parse_whole(std::string_view text);
// Number: decimal with optional fraction and exponent, blanks around allowed.
std::optional<double> parse_number(std::string_view text);

// Nearest whole number, a half going to the even neighbour; nothing when it
// lies outside what a long long holds.
std::optional<long long> round_half_even(double value);

}  // namespace quallis
