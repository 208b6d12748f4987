/*
 * Tests building the tone table from INI text. It covers how seconds become window counts, how
 * section names pick the set kind, and how patterns are built from tone and gap lengths. It also
 * covers defaults, clamping and normalising of values, exclusion times, description sanitising and
 * inheritance from [DEFAULT]. Load errors must be thrown as Failure with a message naming the
 * section and key.
 */
#include "detect/tone_table.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace quallis {
namespace {

std::shared_ptr<const ToneTable> load(const std::string& text) { return build_tone_table(IniFile::parse(text)); }
// Returns the first set of a freshly built table. The static keeps that table alive only until the
// next call replaces it, so each reference must be used before calling again.
const ToneSet& only(const std::string& body) {
    static std::shared_ptr<const ToneTable> keep;
    keep = load(body);
    return keep->sets.at(0);
}

// About five windows per second: 1 s gives 5, 4 s gives 20, 60 s gives 300. The half-way rows pin
// the exact rounding, and 0.1 s and negative lengths give 0.
TEST(ToneTable, WindowCounts) {
    const std::pair<double, long long> counts[] = {{0.2, 1}, {0.3, 1}, {0.4, 2}, {0.5, 2}, {0.6, 3}, {0.7, 3},
                                             {0.8, 4}, {0.9, 4}, {1.0, 5}, {1.1, 6}, {1.3, 6}, {1.5, 8},
                                             {2.1, 10}, {2.3, 11}, {4, 20}, {8, 40}, {0.1, 0}, {-0.5, 0},
                                             {-1e300, 0}, {60, 300}};
    for (const auto& [seconds, windows] : counts) EXPECT_EQ(window_count(seconds), windows) << seconds;
}

// Belong and LONGTONE7 both build long-tone sets, while Tone1 builds a two-tone one. Fields a kind
// does not use read -999. The defaults are 3+3 windows and ignore_after 4 for two-tone sets, 30
// windows and 10 for long ones. Longtonelength 9 is cut to 40 windows. IndexDict maps section name
// to set position.
TEST(ToneTable, KindsByName) {
    const auto table = load(
        "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\n"
        "[Belong]\nDescription = B\nLongtone = 1000\n"
        "[LONGTONE7]\nDescription = L\nLongtone = 1200\nLongtonelength = 9\n");
    ASSERT_EQ(table->sets.size(), 3u);
    const auto& two = table->sets[0];
    EXPECT_FALSE(two.long_tone);
    EXPECT_EQ(two.Longtone, -999);
    EXPECT_EQ(two.pattern, (std::vector<double>{600, 600, 600, 900, 900, 900}));
    EXPECT_EQ(two.ignore_after, 4);
    const auto& belong = table->sets[1];
    EXPECT_TRUE(belong.long_tone);
    EXPECT_EQ(belong.Atone, -999);
    EXPECT_EQ(belong.Btonelength, -999);
    EXPECT_EQ(belong.gaplength, 0);
    EXPECT_EQ(belong.pattern, std::vector<double>(30, 1000.0));  // 6 s default
    EXPECT_EQ(belong.ignore_after, 10);
    EXPECT_EQ(table->sets[2].pattern.size(), 40u);  // limited to 8 s
    EXPECT_EQ(table->IndexDict.at("LONGTONE7"), 2);
    EXPECT_EQ(table->longest_pattern, 40u);
}

struct PatternCase {
    const char* keys;
    std::vector<double> pattern;
};

// A windows come first, then one gap entry per gap window, then B windows. Atonelength 5 stops at
// 20 windows, and Btonelength 0.1 still yields one window. A negative gap or one of 0.1 s adds no
// entries, 0.3 s adds one and 0.6 s adds three.
TEST(ToneTable, PatternsFromLengths) {
    const PatternCase cases[] = {
        {"Atonelength = 5\nBtonelength = 0.1\n", [] {
             std::vector<double> p(20, 600.0);
             p.push_back(900);
             return p;
         }()},
        {"Atonelength = 0.3\nBtonelength = 0.5\n", {600, 900, 900}},
        {"Atonelength = 0.9\nBtonelength = 1.1\n", {600, 600, 600, 600, 900, 900, 900, 900, 900, 900}},
        {"Atonelength = 0.2\nBtonelength = 0.2\ngaplength = -0.5\n", {600, 900}},
        {"Atonelength = 0.2\nBtonelength = 0.2\ngaplength = 0.1\n", {600, 900}},
        {"Atonelength = 0.2\nBtonelength = 0.2\ngaplength = 0.3\n", {600, gap_entry, 900}},
        {"Atonelength = 0.2\nBtonelength = 0.2\ngaplength = 0.6\n", {600, gap_entry, gap_entry, gap_entry, 900}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(only(std::string("[Tone1]\nDescription = d\nAtone = 600\nBtone = 900\n") + c.keys).pattern, c.pattern)
            << c.keys;
}

// ignore_after below 4 or unreadable becomes 4. playback_during_record is 1 only for the literal
// 1. An empty subject takes the default. %% reads as %, and a lone % empties alert_command.
TEST(ToneTable, ValuesDefaultsAndNormalisation) {
    const std::string base = "[Tone1]\nDescription = d\nAtone = 600\nBtone = 900\n";
    EXPECT_EQ(only(base + "ignore_after = 2\n").ignore_after, 4);
    EXPECT_EQ(only(base + "ignore_after = 30\n").ignore_after, 30);
    EXPECT_EQ(only(base + "ignore_after = soon\n").ignore_after, 4);
    for (const char* v : {"1.0", "yes", "1e0"}) EXPECT_EQ(only(base + "playback_during_record = " + v + "\n").playback_during_record, 0) << v;
    EXPECT_EQ(only(base + "playback_during_record = 1\n").playback_during_record, 1);
    EXPECT_EQ(only(base + "email_subject =\n").email_subject, "[d] Page Received at [t]");
    EXPECT_EQ(only(base + "email_subject = Fire [d]\n").email_subject, "Fire [d]");
    EXPECT_EQ(only(base + "email_body = 50%% off\n").email_body, "50% off");
    EXPECT_EQ(only(base + "alert_command = echo 50% > x\n").alert_command, "");
    EXPECT_EQ(only(base + "text_email_send = both\n").text_email_send, "both");

    const ToneSet& defaults = only(base);
    EXPECT_EQ(defaults.Atonelength, 0.6);
    EXPECT_EQ(defaults.record_seconds, 15);
    EXPECT_EQ(defaults.tone_tolerance, 0.02);
    EXPECT_EQ(defaults.text_email_send, "before record");
    EXPECT_EQ(defaults.exclude_from, "00:00");

    // An unreadable exclude_from resets both times and an unreadable exclude_to resets only
    // itself. An exclude_to with no exclude_from line is reset too.
    const std::tuple<const char*, const char*, const char*> exclusion[] = {
        {"exclude_from = 22:00\n", "22:00", "00:00"},
        {"exclude_to = 06:00\n", "00:00", "00:00"},
        {"exclude_from = 22:00\nexclude_to = 06:00\n", "22:00", "06:00"},
        {"exclude_from =\nexclude_to = 06:00\n", "00:00", "06:00"},
        {"exclude_from = 5%\nexclude_to = 06:00\n", "00:00", "00:00"},
        {"exclude_from = 22:00\nexclude_to = 6%\n", "22:00", "00:00"},
    };
    for (const auto& [keys, from, to] : exclusion) {
        const ToneSet& s = only(base + keys);
        EXPECT_EQ(s.exclude_from, from) << keys;
        EXPECT_EQ(s.exclude_to, to) << keys;
    }
}

// A record_seconds above 3600, or a huge record_delay, falls back to its default, and each
// replacement is noted once in replaced_values. The maximum 60 s gap gives 300 gap entries plus
// 3+3 tone windows, 306 in all.
TEST(ToneTable, DurationsBeyondTheirUseTakeTheDefault) {
    const std::string base = "[Tone1]\nDescription = d\nAtone = 600\nBtone = 900\n";
    struct Case {
        const char* line;
        double ToneSet::*field;
        double expected;
    };
    const Case cases[] = {
        {"record_seconds = 1e10\n", &ToneSet::record_seconds, 15},
        {"record_seconds = 3600.5\n", &ToneSet::record_seconds, 15},
        {"record_seconds = 3600\n", &ToneSet::record_seconds, 3600},
        {"record_delay = 1e300\n", &ToneSet::record_delay, 0},
        {"record_delay = 2.5\n", &ToneSet::record_delay, 2.5},
    };
    for (const auto& c : cases) {
        const auto table = load(base + c.line);
        EXPECT_EQ(table->sets[0].*c.field, c.expected) << c.line;
        if (c.expected != 3600 && c.expected != 2.5) {
            ASSERT_EQ(table->replaced_values.size(), 1u) << c.line;
            EXPECT_NE(table->replaced_values[0].find("tone set [Tone1]: record_"), std::string::npos);
        } else {
            EXPECT_TRUE(table->replaced_values.empty()) << c.line;
        }
    }
    // The longest gap allowed still builds its pattern.
    EXPECT_EQ(only(base + "gaplength = 60\n").pattern.size(), 306u);
}

// Listed punctuation becomes underscores, while tab and carriage return become spaces. Quotes and
// hyphens stay. A continuation line is joined with one space.
TEST(ToneTable, DescriptionSanitising) {
    EXPECT_EQ(sanitize_description("Eng. 5/Med (A)"), "Eng_ 5_Med _A_");
    EXPECT_EQ(sanitize_description(".!,;:$%^&*|()?/\\<>"), std::string(18, '_'));
    EXPECT_EQ(sanitize_description("a\tb\rc\"d'e-f"), "a b c\"d'e-f");
    EXPECT_EQ(only("[Tone1]\nDescription = Eng. 5/Med (A)\n  second line\nAtone = 1\nBtone = 2\n").description,
              "Eng_ 5_Med _A_ second line");
}

// Keys in [DEFAULT] fill missing values in every set, and [DEFAULT] itself builds no set.
TEST(ToneTable, DefaultSectionSuppliesValues) {
    const auto table = load("[DEFAULT]\nrecord_seconds = 30\nAtone = 700\n[Tone1]\nDescription = d\nBtone = 900\n");
    ASSERT_EQ(table->sets.size(), 1u);
    EXPECT_EQ(table->sets[0].record_seconds, 30);
    EXPECT_EQ(table->sets[0].Atone, 700);
}

// Any other section is read as a tone set, so [Settings] fails on Atone. A gaplength over 60 s is
// refused rather than built, and messages are matched as substrings.
TEST(ToneTable, LoadFailures) {
    const std::pair<const char*, const char*> cases[] = {
        {"[Settings]\nDescription = s\n", "[Settings]: Atone is missing"},
        {"[Tone1]\nAtone = 1\nBtone = 2\n", "[Tone1]: Description is missing"},
        {"[Tone1]\nDescription = 5%\nAtone = 1\nBtone = 2\n", "[Tone1]: Description cannot be read"},
        {"[Tone1]\nDescription = d\nAtone = six hundred\nBtone = 2\n", "[Tone1]: Atone is not a number"},
        {"[Tone1]\nDescription = d\nAtone = 1\nBtone = 2\nAtonelength = long\n", "[Tone1]: Atonelength is not a number"},
        {"[Longtone1]\nDescription = d\n", "[Longtone1]: Longtone is missing"},
        {"[Tone1]\nDescription = d\nAtone = 1\nBtone = 2\n[Tone2]\nDescription = e\nAtone = 1\n", "[Tone2]: Btone is missing"},
        // A gap beyond a minute would only cost memory: 1e9 s asked for 10 GB.
        {"[Tone1]\nDescription = d\nAtone = 1\nBtone = 2\ngaplength = 1e9\n", "[Tone1]: gaplength is beyond 60.0 s"},
        {"[Tone1]\nDescription = d\nAtone = 1\nBtone = 2\ngaplength = 1e300\n", "[Tone1]: gaplength is beyond 60.0 s"},
        {"[Tone1]\nDescription = d\nAtone = 1\nBtone = 2\ngaplength = 60.1\n", "[Tone1]: gaplength is beyond 60.0 s"},
    };
    for (const auto& [text, message] : cases) {
        // Every row must throw; reaching ADD_FAILURE means the load succeeded.
        try {
            load(text);
            ADD_FAILURE() << text;
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find(message), std::string::npos) << f.what();
        }
    }
}

}  // namespace
}  // namespace quallis
