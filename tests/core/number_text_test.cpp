/*
 * Pins the number text helpers. format_number gives the shortest text that reads back to the same
 * double: ".0" on whole values, exponent form at 1e16 and above and at 1e-05 and below.
 * round_half_even breaks ties toward the even neighbour. parse_whole and parse_number accept plain
 * decimal text, with blanks around it and at most one sign.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quallis {
namespace {

TEST(NumberText, ShortestRoundTripForm) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},           {1.5, "1.5"},         {60.0, "60.0"},       {-0.5, "-0.5"},
        {0.1, "0.1"},           {0.0001, "0.0001"},   {0.00001, "1e-05"},   {1e16, "1e+16"},
        {123456789.125, "123456789.125"}, {1765000000.25, "1765000000.25"}, {1e15, "1000000000000000.0"},
        {2.5e-7, "2.5e-07"},    {-1234.5, "-1234.5"}, {0.3, "0.3"},
    };
    // Each case is checked in both directions, so formatting and parsing stay inverses.
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_number(value), text) << value;
        EXPECT_EQ(*parse_number(text), value) << text;
    }
}

TEST(NumberText, HalfGoesToEvenNeighbour) {
    const std::pair<double, long long> cases[] = {{0.4, 0}, {0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4},
                                                  {-0.5, 0}, {-1.5, -2}, {2.6, 3}, {7.0, 7}};
    for (const auto& [value, rounded] : cases) EXPECT_EQ(round_half_even(value), rounded) << value;
    // -2^63 is exactly a double and fits a long long, while 2^63 just exceeds the maximum and is
    // refused.
    EXPECT_EQ(round_half_even(-9223372036854775808.0), std::numeric_limits<long long>::min());
    // Beyond a long long there is no whole number to give.
    for (double far : {1e19, -1e19, 9223372036854775808.0, 1e300, -1e300})
        EXPECT_FALSE(round_half_even(far)) << far;
}

TEST(NumberText, ParsesOnlyDecimalTexts) {
    EXPECT_EQ(parse_whole(" 42 "), 42);
    EXPECT_EQ(parse_whole("-3"), -3);
    EXPECT_EQ(parse_whole("+7"), 7);
    // Fractions, hex, trailing letters, inner blanks, repeated or lone signs and values beyond a
    // long long are all refused.
    for (const char* bad : {"", "4.0", "0x10", "12a", "1 2", "--1", "+-25", "++1", "+", "99999999999999999999"}) EXPECT_FALSE(parse_whole(bad)) << bad;
    EXPECT_EQ(parse_number("1.5"), 1.5);
    EXPECT_EQ(parse_number(" -2 "), -2.0);
    EXPECT_EQ(parse_number("1e3"), 1000.0);
    // Exponent form is accepted, but inf, nan, hex floats, a comma decimal and 1e400 (beyond a
    // double) are refused.
    for (const char* bad : {"", "abc", "inf", "nan", "0x1p3", "1,5", "+-25", "++1", "+", "1e400"}) EXPECT_FALSE(parse_number(bad)) << bad;
}

}  // namespace
}  // namespace quallis
