/*
 * Tests the frequency estimator and its helpers with synthetic input. Sines placed exactly on FFT
 * bins check the frequency formula, the 46–558 bin band, silence and the tone offset. Hand-made
 * spectra check loudest_bin's band and tie rules, and small sample vectors check window_level.
 * Tables of history tails check how pattern_matches treats tolerance, silence and gap entries. A
 * sweep of edge values and random near-tolerance values then checks that the newest_may_agree
 * screen never rejects a history that pattern_matches accepts.
 */
#include "detect/estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <tuple>

#include "detect/matching.h"
#include "detect/tone_table.h"

namespace quallis {
namespace {

// One chunk holding a whole number of cycles (bin of them) across the chunk, so its energy lands
// in that bin. The default amplitude leaves headroom when two sines are added.
std::vector<int16_t> sine(double bin, double amplitude = 8000) {
    std::vector<int16_t> w(chunk);
    for (int n = 0; n < chunk; ++n) w[size_t(n)] = int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * bin * n / chunk)));
    return w;
}

// Expected estimate for bin k: 5512.5·k/1025, scaled by 1+offset. For example, k=46 gives
// 253575/1025 ≈ 247.39 and k=558 gives ≈ 3000.95.
double estimate_of_bin(int k, double offset = 0) { return 11025.0 / 2 * k / 1025 * (1 + offset); }

TEST(Estimator, BinExactSines) {
    FrequencyEstimator e;
    for (const int k : {46, 111, 167, 300, 558}) {
        // DOUBLE_EQ allows only a few units in the last place, so the estimate must follow the
        // formula exactly for the found bin.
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
    // Peaks add to at most 16500, so the int16 sum cannot wrap.
    for (size_t i = 0; i < w.size(); ++i) w[i] = int16_t(w[i] + weak[i]);
    e.estimate(w, 0);
    EXPECT_EQ(e.last_bin_found(), 200);
    // Bin 700 lies above the band, so the chosen bin is whatever leakage peak falls inside. The
    // estimate must still use the formula for that bin.
    const double above_band = e.estimate(sine(700), 0);  // only leakage falls in the band
    EXPECT_EQ(above_band, estimate_of_bin(e.last_bin_found()));
    EXPECT_GE(e.last_bin_found(), 46);
    EXPECT_LE(e.last_bin_found(), 558);
}

// With every bin at zero, no bin beats another, so the bin is 0 and the formula gives 0 Hz.
TEST(Estimator, SilenceGivesZero) {
    FrequencyEstimator e;
    EXPECT_EQ(e.estimate(std::vector<int16_t>(chunk, 0), 0), 0.0);
    EXPECT_EQ(e.last_bin_found(), 0);
}

// An offset of 0.01 multiplies each estimate by 1.01: 247.39 becomes 249.86 and 3000.95 becomes
// 3030.96.
TEST(Estimator, ToneOffsetScalesEveryEstimate) {
    FrequencyEstimator e;
    EXPECT_DOUBLE_EQ(e.estimate(sine(111), 0.01), estimate_of_bin(111, 0.01));
    EXPECT_NEAR(e.estimate(sine(46), 0.01), 249.86, 0.01);
    EXPECT_NEAR(e.estimate(sine(558), 0.01), 3030.96, 0.01);
}

struct LoudestCase {
    const char* name;
    std::vector<std::tuple<int, double, double>> bins;  // bin, real, imaginary; all others 0
    int expected;
};

class LoudestBin : public ::testing::TestWithParam<LoudestCase> {};

TEST_P(LoudestBin, Picks) {
    // Interleaved real and imaginary pairs, 2·bins doubles, reinterpreted as the array of pairs
    // loudest_bin reads.
    std::vector<double> spectrum(2 * FrequencyEstimator::bins, 0.0);
    for (const auto& [bin, re, im] : GetParam().bins) {
        spectrum[2 * size_t(bin)] = re;
        spectrum[2 * size_t(bin) + 1] = im;
    }
    EXPECT_EQ(loudest_bin(reinterpret_cast<const double(*)[2]>(spectrum.data())), GetParam().expected);
}

// Only bins 46 to 558 compete, and a spectrum with nothing loud inside them gives 0. Both parts
// count and sign does not, so (3,4), (4,3) and (-5,0) tie and the lowest bin, 200, wins. A value
// one ulp under 1 loses to 1, so the comparison has no tolerance.
INSTANTIATE_TEST_SUITE_P(
    Spectra, LoudestBin,
    ::testing::Values(LoudestCase{"all_zero", {}, 0}, LoudestCase{"first_band_bin", {{46, 1, 0}}, 46},
                      LoudestCase{"last_band_bin", {{558, 0, 1}}, 558},
                      LoudestCase{"louder_outside_the_band", {{45, 100, 0}, {559, 100, 0}, {300, 1, 0}}, 300},
                      LoudestCase{"only_outside_the_band", {{20, 100, 0}}, 0},
                      LoudestCase{"tie_goes_to_the_lowest", {{300, 3, 4}, {200, 4, 3}, {250, -5, 0}}, 200},
                      LoudestCase{"tie_at_both_ends", {{558, 2, 0}, {46, 0, -2}}, 46},
                      LoudestCase{"imaginary_part_counts", {{99, 4, 0}, {100, 0, 5}}, 100},
                      LoudestCase{"negative_parts_count", {{150, -7, 0}, {151, 6, 0}}, 150},
                      LoudestCase{"one_ulp_apart", {{300, std::nextafter(1.0, 0.0), 0}, {400, 1, 0}}, 400}),
    [](const auto& info) { return info.param.name; });

// Largest absolute sample. The result must hold 32768 from -32768, and an empty window gives 0.
TEST(Estimator, Level) {
    EXPECT_EQ(window_level(std::vector<int16_t>{0, 5, -7, 3}), 7);
    EXPECT_EQ(window_level(std::vector<int16_t>{-3, -1, -9}), 9);
    EXPECT_EQ(window_level(std::vector<int16_t>{}), 0);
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

// Tail values are pushed oldest first, so the last value is the newest entry compared with the
// pattern's end.
TEST_P(Matching, Agreement) {
    const auto& c = GetParam();
    FrequencyHistory h;
    for (double v : c.history_tail) h.push(v);
    EXPECT_EQ(pattern_matches(h.entries(), c.pattern, c.tolerance), c.matches);
}

const std::vector<double> p600_900{600, 600, 600, 900, 900, 900};
// Short names for the silence and gap markers used in the rows below.
const double S = silence_entry, G = gap_entry;
// The tolerance is strict: 588 is exactly 2% under 600 and fails, while 589 and 917.9 pass. A gap
// entry accepts silence or any tone but not the 0 in gap_rejects_initial_zero. A 41-entry pattern
// reaches past the three pushed values into zeros and fails.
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

// The screen of the two newest windows against every set never rules out a
// set the full pattern test accepts, and rules out the clear misses.
TEST(Matching, NewestScreenNeverRulesOutAMatch) {
    // Screen inputs are reciprocals. Zero and 1e-310 give an infinite reciprocal, which becomes
    // NaN here.
    auto inverse = [](double p) {
        const double i = 1 / p;
        return std::isfinite(i) ? i : std::nan("");
    };
    // A one-entry pattern {p} (previous_p NaN) or a two-entry one {previous_p, p}.
    auto check = [&](double previous, double newest, double previous_p, double p, double tolerance) {
        // A one-entry pattern has no second-to-last tone, so its reciprocal is NaN.
        const double last = inverse(p), before = std::isnan(previous_p) ? std::nan("") : inverse(previous_p);
        char may = 0;
        // Screens the single set, writing a nonzero flag when the newest two entries might still
        // match.
        newest_may_agree(newest, previous, &last, &before, &tolerance, 1, &may);
        FrequencyHistory history;
        history.push(previous);
        history.push(newest);
        const std::vector<double> pattern =
            std::isnan(previous_p) ? std::vector<double>{p} : std::vector<double>{previous_p, p};
        const bool agrees = pattern_matches(history.entries(), pattern, tolerance);
        // The property under test is that a full match implies the screen let the set through.
        EXPECT_TRUE(!agrees || may) << previous << ", " << newest << " against " << previous_p << ", " << p
                                    << " within " << tolerance;
        return std::pair{agrees, bool(may)};
    };
    const double none = std::nan("");
    // Edges: exactly on the tolerance, gaps, silence, zero, odd tones and tolerances.
    const double values[] = {600.0, 588.0, 612.0, 599.999, 0.0, S, -1.0, 1e9, 247.39, 3000.95, 1e-300};
    const double tones[] = {600.0, 612.0, G, 900.0, none, 0.0, -600.0, 1e-300, 1e-310, 250.0, 3000.0, 1e300};
    // Each value is tried three ways: as the newest entry after 600, as both entries, and as the
    // entry before 600.
    for (const double h : values)
        for (const double p : tones)
            for (const double t : {0.02, 0.0, 0.2, 1.0, 1.5, 1e6, -1.0, none}) {
                check(600, h, none, p, t);
                check(h, h, p, p, t);
                check(h, 600, p, 600, t);
            }
    // Around both edges of the tolerance, a few units in the last place apart.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> tone(200, 3200), tol(0.001, 0.2);
    // Moves the value |ulps| representable steps, downward for negative ulps and upward otherwise.
    auto near = [&](double value, int ulps) {
        for (int k = 0; k < std::abs(ulps); ++k) value = std::nextafter(value, ulps < 0 ? 0.0 : 1e9);
        return value;
    };
    // 5000 random tones and tolerances, each placed at p·(1±t) and nudged up to 4 ulps either way,
    // for both one- and two-entry patterns.
    for (int i = 0; i < 5000; ++i) {
        const double p = tone(rng), q = tone(rng), t = tol(rng);
        for (const double edge : {1 + t, 1 - t})
            for (int ulps = -4; ulps <= 4; ++ulps) {
                check(q, near(p * edge, ulps), none, p, t);
                check(near(q * edge, -ulps), near(p * edge, ulps), q, p, t);
            }
    }
    // Clear misses are ruled out: the screen does its job.
    EXPECT_EQ(check(600, 900, none, 600, 0.02), std::pair(false, false));
    // Silence never matches a tone, so the screen must reject it outright.
    EXPECT_EQ(check(600, S, none, 600, 0.02), std::pair(false, false));
    EXPECT_EQ(check(900, 600, 600, 600, 0.02), std::pair(false, false)) << "the previous entry rules it out";
    // A gap pattern accepts two silences, and the screen must pass them too.
    EXPECT_EQ(check(S, S, G, G, 0.02), std::pair(true, true));
}

}  // namespace
}  // namespace quallis
