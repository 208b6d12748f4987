#pragma once
#include <string_view>

namespace quallis {

inline constexpr std::string_view whitespace = " \t\r\n\f\v";

// `text` without the characters of `blanks` at either end.
inline std::string_view trim(std::string_view text, std::string_view blanks = whitespace) {
    const auto b = text.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

}  // namespace quallis
