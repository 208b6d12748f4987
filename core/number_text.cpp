/*
 * Converts between numbers and their decimal text. format_number gives the shortest text that
 * reads back to the same double. The parse functions accept plain decimal text with blanks around
 * it and at most one leading sign. round_half_even converts to long long with a range check.
 */
#include "core/number_text.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quallis {
namespace {

// A sign the caller may give ("+7"); a second sign after it ("+-7") is refused.
bool strip_plus(std::string_view& text) {
    if (text.empty() || text[0] != '+') return true;
    text.remove_prefix(1);
    return !text.empty() && text[0] != '-' && text[0] != '+';
}

}  // namespace

std::string format_number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits, taken from the scientific form.
    char buf[64];
    // to_chars without a precision yields the shortest round-trip digits; only digits and exponent
    // are kept, so "6e+01" gives digits "6" and exponent 1.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    const auto epos = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;

    // Built by appending: GCC 12 warns falsely (-Wrestrict) on chains of string "+".
    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out.append(digits, 0, 1);
        if (digits.size() > 1) out.append(".").append(digits, 1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out.append(exp);
    } else if (exponent < 0) {
        // 0.00012 is "1.2e-04": three zeros after "0." and then the digits, giving "0.00012".
        out.append("0.").append(size_t(-exponent - 1), '0').append(digits);
    } else {
        const size_t int_len = static_cast<size_t>(exponent) + 1;
        // Digits fill the integer part and zeros pad it: 60 has digits "6" and int_len 2, giving
        // "60.0"; "1.5e+00" gives "1.5".
        if (digits.size() <= int_len) {
            out.append(digits).append(int_len - digits.size(), '0').append(".0");
        } else {
            out.append(digits, 0, int_len).append(".").append(digits, int_len);
        }
    }
    return out;
}

std::optional<long long> parse_whole(std::string_view text) {
    text = trim(text);
    if (!strip_plus(text) || text.empty()) return std::nullopt;
    long long v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check rejects trailing text such as "7x"; a value outside long long fails through
    // ec.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_number(std::string_view text) {
    text = trim(text);
    if (!strip_plus(text) || text.empty()) return std::nullopt;
    for (char c : text)  // no hex, inf or nan: decimal texts only
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
              c == 'E'))
            return std::nullopt;
    double v = 0;
    // from_chars reads the general format; the filter above already refused "inf", "nan" and hex
    // text.
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<long long> round_half_even(double value) {
    // nearbyint follows the current rounding mode, round-to-nearest-even by default: 2.5 gives 2,
    // 3.5 gives 4.
    const double rounded = std::nearbyint(value);
    // 2^63 is exact as a double; everything below it converts.
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return std::nullopt;
    return static_cast<long long>(rounded);
}

}  // namespace quallis
