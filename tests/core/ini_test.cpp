/*
 * Checks the INI reader and writer from outside. Text is parsed into an IniFile, values are looked
 * up with get, which gives a state (present, absent or unreadable) plus the expanded text, and
 * values are written back through set and to_text. Table cases pin the dialect: delimiters, case
 * folding of keys but not of section names, trimming, comments, continuation lines, %% escapes and
 * %(name)s references, with DEFAULT keys reaching every section. A second table lists texts whose
 * whole parse must throw IniError. Further tests bound reference expansion, round-trip escaped
 * values and look keys up in a large file.
 */
#include "core/ini.h"

#include <gtest/gtest.h>

namespace quallis {
namespace {

// One look-up case: the file text, the section and key to ask for, the expected state, and a value
// that is compared only when that state is present.
struct ReadCase {
    const char* name;
    const char* text;
    const char* section;
    const char* key;
    IniValue::State state;
    const char* value;
};

class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, ValueAsRead) {
    const auto& c = GetParam();
    // Each case parses its own text in the same expression, so no IniFile is shared between cases.
    const IniValue v = IniFile::parse(c.text).get(c.section, c.key);
    EXPECT_EQ(v.state, c.state);
    // Absent and unreadable results promise no particular text, so only present values are
    // compared.
    if (c.state == IniValue::State::present) {
        EXPECT_EQ(v.text, c.value);
    }
}

using S = IniValue::State;
// The last argument turns each case's name into the test name, so every name must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Dialect, IniRead,
    ::testing::Values(
        ReadCase{"equals", "[s]\nkey = value\n", "s", "key", S::present, "value"},
        ReadCase{"colon", "[s]\nkey: value\n", "s", "key", S::present, "value"},
        ReadCase{"first_delimiter_wins", "[s]\nurl = http://x:80/a=b\n", "s", "url", S::present, "http://x:80/a=b"},
        ReadCase{"keys_fold_case", "[s]\nEmail_User = Bob\n", "s", "email_user", S::present, "Bob"},
        ReadCase{"lookup_folds_case", "[s]\nkey = v\n", "s", "KEY", S::present, "v"},
        ReadCase{"section_names_keep_case", "[S]\nkey = v\n", "s", "key", S::absent, ""},
        ReadCase{"blanks_trimmed", "[s]\n  key   =   spaced value  \n", "s", "key", S::present, "spaced value"},
        ReadCase{"empty_value", "[s]\nkey =\n", "s", "key", S::present, ""},
        ReadCase{"comments_dropped", "# top\n[s]\n; note\n  # indented\nkey = a # not a comment\n", "s", "key",
                 S::present, "a # not a comment"},
        ReadCase{"continuation", "[s]\nkey = one\n  two\n\tthree\nnext = x\n", "s", "key", S::present,
                 "one\ntwo\nthree"},
        ReadCase{"blank_line_inside_continuation", "[s]\nkey = one\n\n  two\n\n", "s", "key", S::present,
                 "one\n\ntwo"},
        ReadCase{"percent_escape", "[s]\nkey = 100%%\n", "s", "key", S::present, "100%"},
        ReadCase{"reference", "[s]\nbase = /srv\npath = %(base)s/audio\n", "s", "path", S::present, "/srv/audio"},
        ReadCase{"reference_folds_case", "[s]\nbase = /srv\npath = %(BASE)s/a\n", "s", "path", S::present, "/srv/a"},
        ReadCase{"nested_reference", "[s]\na = x\nb = %(a)s%(a)s\nc = [%(b)s]\n", "s", "c", S::present, "[xx]"},
        ReadCase{"reference_to_default", "[DEFAULT]\nroot = /r\n[s]\np = %(root)s/p\n", "s", "p", S::present, "/r/p"},
        ReadCase{"single_percent", "[s]\nkey = 50% off\n", "s", "key", S::unreadable, ""},
        ReadCase{"trailing_percent", "[s]\nkey = 50%\n", "s", "key", S::unreadable, ""},
        ReadCase{"missing_reference", "[s]\nkey = %(nope)s\n", "s", "key", S::unreadable, ""},
        ReadCase{"self_reference", "[s]\nkey = %(key)s\n", "s", "key", S::unreadable, ""},
        ReadCase{"default_supplies", "[DEFAULT]\nkey = d\n[s]\nother = o\n", "s", "key", S::present, "d"},
        ReadCase{"section_overrides_default", "[DEFAULT]\nkey = d\n[s]\nkey = own\n", "s", "key", S::present, "own"},
        ReadCase{"missing_section", "[s]\nkey = v\n", "t", "key", S::absent, ""},
        ReadCase{"crlf_lines", "[s]\r\nkey = v\r\n", "s", "key", S::present, "v"}),
    [](const auto& info) { return info.param.name; });

// Each pair is a test name and an INI text with a structural fault that must make the whole parse
// throw instead of returning part of the file.
class IniUnreadable : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Only the second member is parsed; the first member only names the test.
TEST_P(IniUnreadable, WholeFileRefused) { EXPECT_THROW(IniFile::parse(GetParam().second), IniError); }

INSTANTIATE_TEST_SUITE_P(Dialect, IniUnreadable,
                         ::testing::Values(std::pair{"repeated_section", "[a]\nx = 1\n[a]\ny = 2\n"},
                                           std::pair{"repeated_key", "[a]\nx = 1\nX = 2\n"},
                                           std::pair{"key_before_section", "x = 1\n[a]\n"},
                                           std::pair{"line_without_delimiter", "[a]\njust words\n"},
                                           std::pair{"empty_key", "[a]\n= value\n"},
                                           std::pair{"repeated_default_key", "[DEFAULT]\nx = 1\n[a]\n[DEFAULT]\nx = 2\n"}),
                         [](const auto& info) { return info.param.first; });

// The written form puts DEFAULT first and then the other sections in file order. Keys are
// lower-cased, "x: y" becomes "x = y", and an empty value keeps its trailing space as "empty = ".
// Continuation lines are indented by a tab, each section ends with a blank line, and comments are
// gone.
TEST(IniWrite, WrittenFormDropsCommentsAndIndentsContinuations) {
    IniFile ini = IniFile::parse(
        "; settings\n[b]\nKey = v\nempty =\nmulti = one\n  two\n[DEFAULT]\nd = 1\n[a]\nx: y\n");
    EXPECT_EQ(ini.to_text(),
              "[DEFAULT]\nd = 1\n\n"
              "[b]\nkey = v\nempty = \nmulti = one\n\ttwo\n\n"
              "[a]\nx = y\n\n");
    // The written form reads back to the same values.
    const IniFile again = IniFile::parse(ini.to_text());
    // The tab-indented continuation reads back as the lines joined by a newline.
    EXPECT_EQ(again.get("b", "multi").text, "one\ntwo");
    // Writing the re-read file gives the same text again, so one round through to_text reaches a
    // fixed form.
    EXPECT_EQ(again.to_text(), ini.to_text());
}

// set matches an existing key without regard to case, so "B" replaces b in its place under the
// lower-case name, and the new key d goes at the end of the section. c keeps its raw %(a)s text on
// write instead of the expanded value.
TEST(IniWrite, SetKeepsPlacesAndAppendsNewKeys) {
    IniFile ini = IniFile::parse("[s]\na = 1\nb = 2\nc = %(a)s\n");
    ini.set("s", "B", "20");
    ini.set("s", "d", "4");
    EXPECT_EQ(ini.to_text(), "[s]\na = 1\nb = 20\nc = %(a)s\nd = 4\n\n");
    // set needs an existing section; it does not create one.
    EXPECT_THROW(ini.set("missing", "a", "1"), IniError);
}

// writable only checks the form of the text: "%(other)s/x" passes even though nothing defines
// other. A lone %, any other % form, and a reference with an empty name are refused.
TEST(IniWrite, WritableValues) {
    EXPECT_TRUE(IniFile::writable("plain"));
    EXPECT_TRUE(IniFile::writable("100%%"));
    EXPECT_TRUE(IniFile::writable("%(other)s/x"));
    EXPECT_FALSE(IniFile::writable("50%"));
    EXPECT_FALSE(IniFile::writable("%d"));
    EXPECT_FALSE(IniFile::writable("%()s"));
}

// Ten keys, each naming the one before ten times: a few hundred bytes that
// would expand to 10^10 characters, or take 10^9 steps when the first is empty.
std::string reference_bomb(const std::string& first) {
    // k0 holds the given text, and kN is ten references to k(N-1), so kN expands to the first text
    // repeated 10^N times.
    std::string text = "[s]\nk0 = " + first + "\n";
    for (int k = 1; k < 10; ++k) {
        text += "k" + std::to_string(k) + " = ";
        // For k = 3 this appends "%(k2)s" ten times.
        for (int i = 0; i < 10; ++i) text += "%(k" + std::to_string(k - 1) + ")s";
        text += "\n";
    }
    return text;
}

// k9 must be refused in both runs while k3, which is 1000 copies of k0, must still read. Any limit
// therefore lies between 10^3 and 10^9 copies. In the empty run every value is empty, so the limit
// has to count work and not only output size.
TEST(IniReferences, ExpansionIsBoundedInSizeAndWork) {
    for (const std::string first : {"0123456789", ""}) {
        const IniFile ini = IniFile::parse(reference_bomb(first));
        EXPECT_EQ(ini.get("s", "k9").state, IniValue::State::unreadable) << "k0 = " << first;
        // Values within the bounds still read.
        const IniValue k3 = ini.get("s", "k3");
        ASSERT_TRUE(k3.present());
        // The first run gives 10 × 1000 = 10,000 characters; the empty run gives 0.
        EXPECT_EQ(k3.text.size(), first.size() * 1000);
    }
}

TEST(IniWrite, EscapedValuesReadBackExactly) {
    // The values cover a lone %, a %% pair that must survive as two characters, and a
    // reference-shaped text that must come back unexpanded.
    for (const std::string value : {"/up/50%", "%%", "%(key)s", "100% off", "plain", "%"}) {
        // The section is created by parsing, because set refuses a missing section.
        IniFile ini = IniFile::parse("[s]\n");
        ini.set("s", "key", IniFile::escaped(value));
        EXPECT_TRUE(IniFile::writable(IniFile::escaped(value)));
        const IniValue again = IniFile::parse(ini.to_text()).get("s", "key");
        ASSERT_TRUE(again.present()) << value;
        EXPECT_EQ(again.text, value);
    }
}

// There are 5000 sections of 10 keys each, plus one DEFAULT key, so every section lists 11 keys:
// its own ten in file order, then common from DEFAULT.
TEST(IniLookups, LargeFilesReadEveryKey) {
    // 5,000 sections of 10 keys: look-ups by index, not by scanning.
    std::string text = "[DEFAULT]\ncommon = c\n";
    for (int s = 0; s < 5000; ++s) {
        text += "[Tone" + std::to_string(s) + "]\n";
        for (int k = 0; k < 10; ++k) text += "key" + std::to_string(k) + " = " + std::to_string(s * 10 + k) + "\n";
    }
    const IniFile ini = IniFile::parse(text);
    // sections() leaves DEFAULT out, so the count is exactly 5000.
    ASSERT_EQ(ini.sections().size(), 5000u);
    for (int s = 0; s < 5000; ++s) {
        const std::string name = "Tone" + std::to_string(s);
        const auto keys = ini.keys(name);
        ASSERT_EQ(keys.size(), 11u);
        // keys() keeps file order, so keys[k] of section s holds the number s*10+k.
        for (int k = 0; k < 10; ++k) ASSERT_EQ(ini.get(name, keys[size_t(k)]).text, std::to_string(s * 10 + k));
        // The DEFAULT key is found through the section by an upper-case name, because keys fold
        // case.
        ASSERT_EQ(ini.get(name, "COMMON").text, "c");
    }
    IniFile copy = ini;
    // Removing key3 leaves its neighbours readable, and raw then gives a false result for it.
    copy.remove_key("Tone7", "key3");
    EXPECT_EQ(copy.get("Tone7", "key4").text, "74");
    EXPECT_FALSE(copy.raw("Tone7", "key3"));
    copy.set("Tone7", "key3", "x");
    // The re-added key3 goes after the section's own keys, but DEFAULT keys still come last in
    // keys(), so common stays at the back.
    EXPECT_EQ(copy.keys("Tone7").back(), "common");
    EXPECT_EQ(copy.get("Tone7", "key3").text, "x");
}

// sections() keeps file order (Tone2 before Tone1) without sorting. keys() gives the section's own
// keys followed by DEFAULT's. has_section denies DEFAULT even though the text declares it.
TEST(IniSections, ListsSectionsInOrderWithoutDefault) {
    const IniFile ini = IniFile::parse("[DEFAULT]\nk = 1\n[Tone2]\na = 1\n[Tone1]\nb = 2\n");
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"Tone2", "Tone1"}));
    EXPECT_EQ(ini.keys("Tone1"), (std::vector<std::string>{"b", "k"}));
    EXPECT_FALSE(ini.has_section("DEFAULT"));
}

}  // namespace
}  // namespace quallis
