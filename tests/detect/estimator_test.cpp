#include "detect/estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "detect/matching.h"
#include "detect/tone_table.h"

namespace quallis {
namespace {

std::vector<int16_t> sine(double bin, double amplitude = 8000) {
    std::vector<int16_t> w(chunk);
    for (int n = 0; n < chunk; ++n) w[size_t(n)] = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * bin * n / chunk)));
    return w;
}

double estimate_of_bin(int k, double offset = 0) { return 11025.0 / 2 * k / 1025 * (1 + offset); }

TEST(Estimator, BinExactSines) {
    FrequencyEstimator e;
    for (const int k : {46, 111, 167, 300, 558}) {
        EXPECT_DOUBLE_EQ(e.estimate(sine(k), 0), estimate_of_bin(k)) << k;
        EXPECT_EQ(e.last_bin_found(), k);
    }
    EXPECT_NEAR(e.estimate(sine(46), 0), 247.39, 0.01);
    EXPECT_NEAR(e.estimate(sine(558), 0), 3000.95, 0.01);
}

TEST(Estimator, BinsOutsideTheBandAreIgnored) {
    FrequencyEstimator e;
    // A strong 20-bin tone (below the band) with a weak one at bin 200: the band wins.
    auto w = sine(20, 16000);
    const auto weak = sine(200, 500);
    for (size_t i = 0; i < w.size(); ++i) w[i] = int16_t(w[i] + weak[i]);
    e.estimate(w, 0);
    EXPECT_EQ(e.last_bin_found(), 200);
    const double above_band = e.estimate(sine(700), 0);  // only leakage falls in the band
    EXPECT_EQ(above_band, estimate_of_bin(e.last_bin_found()));
    EXPECT_GE(e.last_bin_found(), 46);
    EXPECT_LE(e.last_bin_found(), 558);
}

TEST(Estimator, SilenceGivesZero) {
    FrequencyEstimator e;
    EXPECT_EQ(e.estimate(std::vector<int16_t>(chunk, 0), 0), 0.0);
    EXPECT_EQ(e.last_bin_found(), 0);
}

TEST(Estimator, ToneOffsetScalesEveryEstimate) {
    FrequencyEstimator e;
    EXPECT_DOUBLE_EQ(e.estimate(sine(111), 0.01), estimate_of_bin(111, 0.01));
    EXPECT_NEAR(e.estimate(sine(46), 0.01), 249.86, 0.01);
    EXPECT_NEAR(e.estimate(sine(558), 0.01), 3030.96, 0.01);
}

TEST(Estimator, Level) {
    EXPECT_EQ(window_level(std::vector<int16_t>{0, 5, -7, 3}), 7);
    EXPECT_EQ(window_level(std::vector<int16_t>{100, -32768, 32767}), 32768);
    EXPECT_EQ(window_level(std::vector<int16_t>(chunk, 0)), 0);
}

struct MatchCase {
    const char* name;
    std::vector<double> history_tail;
    std::vector<double> pattern;
    double tolerance;
    bool matches;
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matching, Agreement) {
    const auto& c = GetParam();
    FrequencyHistory h;
    for (double v : c.history_tail) h.push(v);
    EXPECT_EQ(pattern_matches(h.entries(), c.pattern, c.tolerance), c.matches);
}

const std::vector<double> p600_900{600, 600, 600, 900, 900, 900};
const double S = silence_entry, G = gap_entry;
INSTANTIATE_TEST_SUITE_P(
    Patterns, Matching,
    ::testing::Values(
        MatchCase{"exact", {600, 600, 600, 900, 900, 900}, p600_900, 0.02, true},
        MatchCase{"within_two_percent", {596.95, 607, 589, 882.1, 917.9, 900}, p600_900, 0.02, true},
        MatchCase{"exactly_two_percent_off", {588, 600, 600, 900, 900, 900}, p600_900, 0.02, false},
        MatchCase{"b_tone_not_yet_long_enough", {600, 600, 600, 600, 900, 900}, p600_900, 0.02, false},
        MatchCase{"silence_inside", {600, 600, S, 900, 900, 900}, p600_900, 0.02, false},
        MatchCase{"gap_of_silence", {600, 600, 600, S, S, S, 900, 900, 900}, {600, 600, 600, G, G, G, 900, 900, 900}, 0.02, true},
        MatchCase{"gap_of_any_tone", {600, 600, 600, 1500, 247.4, 3000, 900, 900, 900}, {600, 600, 600, G, G, G, 900, 900, 900}, 0.02, true},
        MatchCase{"gap_rejects_initial_zero", {0, 900}, {G, 900}, 0.02, false},
        MatchCase{"initial_zeros_block_long_patterns", {1000, 1000, 1000}, std::vector<double>(41, 1000), 0.02, false},
        MatchCase{"long_tone", std::vector<double>(30, 1003), std::vector<double>(30, 1000), 0.02, true},
        MatchCase{"wide_tolerance", {700}, {600}, 0.2, true},
        MatchCase{"disabled_pattern", {3000}, {10000}, 0.02, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quallis
