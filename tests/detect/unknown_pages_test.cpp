/*
 * Feeds UnknownPageFinder scripted runs of 0.2 s frequency windows and checks which unknown-page
 * reports come out. heard turns each step into windows and passes each one to window() with a tone
 * table parsed from INI text. It calls matched() wherever a step marks a found set, and collects
 * unknown_page_text of every page reported. A table of cases covers pairs, gaps, long tones, short
 * tones and the pages of known sets. A seeded random run checks that wandering pitches give
 * nothing.
 */
#include "detect/unknown_pages.h"

#include <gtest/gtest.h>

#include <random>

#include "core/ini.h"

namespace quallis {
namespace {

// What the finder reports for a scripted run of windows: each step is a
// frequency (0: quiet) held for some seconds; "match" marks a tone set found
// at that point.
struct Step {
    double hz, seconds;
    bool match = false;
};

std::vector<std::string> heard(const std::vector<Step>& steps, const std::string& tones = "") {
    const auto table = build_tone_table(IniFile::parse(tones));
    UnknownPageFinder finder;
    std::vector<std::string> out;
    auto feed = [&](std::optional<double> hz) {
        if (auto page = finder.window(hz, *table)) out.push_back(unknown_page_text(*page));
    };
    for (const auto& s : steps) {
        // A step lasts round(seconds / 0.2) windows: 1 s gives 5, the 1.4 s gap gives 7 and 0.6 s
        // gives 3. A frequency of 0 feeds std::nullopt, a quiet window.
        for (int w = 0; w < int(std::lround(s.seconds / 0.2)); ++w) feed(s.hz > 0 ? std::optional(s.hz) : std::nullopt);
        // Runs after the step's last window, so the finder learns of the match where that step
        // ends.
        if (s.match) finder.matched();
    }
    // Twenty quiet windows, 4 s, follow every run, so a tone still open at the last step is
    // followed by quiet before the results are returned.
    for (int w = 0; w < 20; ++w) feed(std::nullopt);  // quiet to the end
    return out;
}

TEST(UnknownPages, PairsAndLongTonesNoSetMatched) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> found;
    };
    const std::string engine = "[Tone1]\ndescription = Engine 1\natone = 600\nbtone = 900\n"
                               "[Longtone1]\ndescription = Siren\nlongtone = 1300\n";
    const Case cases[] = {
        {"a pair", {{0, 1}, {853.2, 1}, {1022, 3}}, {"unknown page heard: A 853.2 Hz 1.0 s, B 1022.0 Hz 3.0 s"}},
        {"a pair with a 1 s gap", {{853.2, 1}, {0, 1}, {1022, 3}}, {"unknown page heard: A 853.2 Hz 1.0 s, B 1022.0 Hz 3.0 s"}},
        {"a gap over 1 s: two short lone tones", {{853.2, 1}, {0, 1.4}, {1022, 3}}, {}},
        {"a long tone", {{1500, 5}}, {"unknown page heard: long tone 1500.0 Hz 5.0 s"}},
        {"a long tone then voice-like tones", {{1500, 5}, {400, 0.4}, {700, 0.4}, {523, 0.4}, {0, 2}, {900, 0.6}},
         {"unknown page heard: long tone 1500.0 Hz 5.0 s"}},
        {"tones shorter than 0.8 s", {{853.2, 0.6}, {1022, 0.6}}, {}},
        {"a set's pair, heard disarmed", {{600, 1}, {900, 3}}, {}},
        {"a set's pair within its tolerance", {{606, 1}, {894, 3}}, {}},
        {"a long set's tone", {{1300, 6}}, {}},
        {"a matched page", {{853.2, 1}, {1022, 2, true}, {1022, 1}}, {}},
        {"two stacked matched pages", {{853.2, 1}, {1022, 3, true}, {777, 1}, {555, 3, true}}, {}},
        {"an unknown page after a matched one", {{853.2, 1}, {1022, 3, true}, {0, 2}, {444, 1}, {666, 1}},
         {"unknown page heard: A 444.0 Hz 1.0 s, B 666.0 Hz 1.0 s"}},
    };
    for (const auto& c : cases) EXPECT_EQ(heard(c.steps, engine), c.found) << c.what;
}

// Speech: frequencies that wander from window to window are no tone.
TEST(UnknownPages, SpeechIsNoPage) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> pitch(120, 3000);
    std::vector<Step> speech;
    // 3000 windows of 0.2 s make 600 s. In each run of 40 windows the first 35 carry a random
    // pitch and the last 5 are quiet, a 1 s gap. Seed 7 makes the sequence the same on every run.
    for (int i = 0; i < 3000; ++i) speech.push_back({i % 40 < 35 ? pitch(random) : 0, 0.2});
    EXPECT_TRUE(heard(speech).empty());
}

}  // namespace
}  // namespace quallis
