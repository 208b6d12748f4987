/*
 * Tests read_settings, which turns the [Section1] part of a parsed IniFile into a Settings value,
 * and write_settings_file, which merges a Settings value back into a file on disk. Five keys, held
 * in required, must be present. Other keys fall back to defaults, and some defaults come from
 * other keys, such as email_security from email_port and email_from from email_user. For optional
 * keys an unreadable or out-of-range value counts as absent; for required keys it stops the read.
 * Secrets pass through the fixture's SecretBox, so a write protects them and a read unprotects
 * them.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using test::read_file;
using test::TempFolder;
using test::write_file;

// The smallest accepted [Section1]; tests append lines to it or replace one of them.
const std::string required =
    "[Section1]\n"
    "tone_offset = 0.01\n"
    "mp3_bitrate = 32k\n"
    "input_device_index = 3\n"
    "output_device_index = 4\n"
    "audio_threshold = 500\n";

// Each test gets a fresh temporary folder with its own key path, and read parses required plus the
// extra lines.
class SettingsFile : public ::testing::Test {
protected:
    Settings read(const std::string& extra) { return read_settings(IniFile::parse(required + extra), secrets); }
    TempFolder dir;
    // Declared after dir, so dir already exists when its path is used here.
    SecretBox secrets{dir / "key" / "secret.key"};
};

// With only the five required keys present, every other field shows its default.
TEST_F(SettingsFile, OnlyRequiredKeysGiveDefaults) {
    const Settings s = read("");
    EXPECT_EQ(s.tone_offset, 0.01);
    EXPECT_EQ(s.mp3_bitrate, "32k");
    EXPECT_EQ(s.input_device_index, 3);
    EXPECT_EQ(s.output_device_index, 4);
    EXPECT_EQ(s.audio_threshold, 500);
    EXPECT_EQ(s.email_port, 587);
    EXPECT_EQ(s.email_security, "STARTTLS");
    EXPECT_EQ(s.email_from, "");
    EXPECT_EQ(s.email_priority, "3");
    EXPECT_EQ(s.update_interval, 60.0);
    EXPECT_EQ(s.audio_channel, "mono");
    EXPECT_EQ(s.email_authentication, 1);
    EXPECT_EQ(s.upload_ftp_port, 21);
    EXPECT_EQ(s.gui_remote_access_port, 8080);
    EXPECT_EQ(s.email_send_sequential, "none");
    EXPECT_EQ(s.instance_id, "");
    EXPECT_EQ(s.keep_wav, 0);
}

struct DerivedCase {
    const char* extra;
    long long port;
    const char* security;
};

// Security is derived only when email_security is absent: 465 gives SSL, 25 gives none, and any
// other port gives STARTTLS. An unreadable port falls back to 587. A present empty value stays
// empty. The unreadable "50%" counts as absent, so it is derived.
TEST_F(SettingsFile, SecurityDerivedFromPortWhenAbsent) {
    const DerivedCase cases[] = {
        {"email_port = 465\n", 465, "SSL"},
        {"email_port = 25\n", 25, "none"},
        {"email_port = 587\n", 587, "STARTTLS"},
        {"email_port = 2525\n", 2525, "STARTTLS"},
        {"email_port = twenty\n", 587, "STARTTLS"},
        {"email_port = 465\nemail_security =\n", 465, ""},
        {"email_port = 25\nemail_security = SSL\n", 25, "SSL"},
        {"email_port = 465\nemail_security = 50%\n", 465, "SSL"},
    };
    for (const auto& c : cases) {
        const Settings s = read(c.extra);
        EXPECT_EQ(s.email_port, c.port) << c.extra;
        EXPECT_EQ(s.email_security, c.security) << c.extra;
    }
}

// email_from copies email_user only when email_from is absent. instance_id "none" reads as empty.
// Lower-case "verizon" is capitalised, but upper-case input is kept as written. An unreadable path
// gives its empty default, and the non-number "yes" gives bcc 0.
TEST_F(SettingsFile, ValueRules) {
    EXPECT_EQ(read("email_user = a@b.org\n").email_from, "a@b.org");
    EXPECT_EQ(read("email_user = a@b.org\nemail_from =\n").email_from, "");
    EXPECT_EQ(read("instance_id = none\n").instance_id, "");
    EXPECT_EQ(read("instance_id = Station 4\n").instance_id, "Station 4");
    EXPECT_EQ(read("email_send_sequential = verizon\n").email_send_sequential, "Verizon");
    EXPECT_EQ(read("email_send_sequential = VERIZON\n").email_send_sequential, "VERIZON");
    EXPECT_EQ(read("upload_ftp_remote_path = 50%\n").upload_ftp_remote_path, "");
    EXPECT_EQ(read("bcc = yes\n").bcc, 0);
    EXPECT_EQ(read("update_interval = 15\n").update_interval, 15.0);
}

// The threshold is read as a number and then rounded half to even, so 0.5 gives 0 and 3.5 gives 4.
TEST_F(SettingsFile, ThresholdRoundsHalfToEven) {
    const std::pair<const char*, long long> cases[] = {{"0.4", 0}, {"0.5", 0}, {"2.5", 2}, {"3.5", 4}, {"-3", -3}};
    for (const auto& [text, rounded] : cases) {
        auto text_with = [&](const std::string& v) {
            std::string t = required;
            // 21 is the length of "audio_threshold = 500", so only that line's content is
            // replaced.
            t.replace(t.find("audio_threshold = 500"), 21, "audio_threshold = " + v);
            return t;
        };
        EXPECT_EQ(read_settings(IniFile::parse(text_with(text)), secrets).audio_threshold, rounded) << text;
    }
}

// Required keys are checked in a fixed order: tone_offset fails before the missing later keys are
// noticed, and input_device_index fails before the missing output_device_index and
// audio_threshold.
TEST_F(SettingsFile, MissingOrUnreadableRequiredKeyStopsReading) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "no section [Section1]"},
        {"[Other]\ntone_offset = 1\n", "no section [Section1]"},
        {"[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = 1\noutput_device_index = 1\n",
         "'audio_threshold' is absent"},
        {"[Section1]\ntone_offset = abc\n", "'tone_offset' is unreadable"},
        {"[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = one\n",
         "'input_device_index' is unreadable"},
    };
    for (const auto& [text, message] : cases) {
        try {
            read_settings(IniFile::parse(text), secrets);
            ADD_FAILURE() << "no failure for " << text;
        } catch (const Failure& f) {
            // Only the message is matched, as a substring of what().
            EXPECT_NE(std::string(f.what()).find(message), std::string::npos) << f.what();
        }
    }
}

// Existing keys are rewritten in place, with Email_Port lower-cased. The unknown custom_key keeps
// its raw text, keep_wav is kept, keys not yet in the file are appended, comments are dropped, and
// [Other] survives.
TEST_F(SettingsFile, WriteBackSetsKeysInOrderAndKeepsTheRest) {
    const auto file = dir / "config.cfg";
    write_file(file,
               "# station settings\n"
               "[Section1]\n"
               "Email_Port = 25\n"
               "custom_key = 100%%\n"
               "keep_wav = 1\n" +
                   required.substr(required.find('\n') + 1) +
                   "[Other]\n"
                   "x = y\n");
    Settings s = read_settings(IniFile::load(file), secrets);
    s.tone_offset = 0;
    s.update_interval = 1.5;
    s.instance_id = "";
    write_settings_file(file, s, secrets);

    const std::string text = read_file(file);
    EXPECT_EQ(text.find("#"), std::string::npos) << "comments are dropped";
    // rfind with start 0 can only match at position 0, so this checks that the text begins with
    // the section header and its first four keys.
    EXPECT_EQ(text.rfind("[Section1]\nemail_port = 25\ncustom_key = 100%%\nkeep_wav = 1\ntone_offset = 0.0\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("update_interval = 1.5\n"), std::string::npos);
    // An empty instance_id is written as "none", which reads back as empty.
    EXPECT_NE(text.find("instance_id = none\n"), std::string::npos);
    EXPECT_NE(text.find("[Other]\nx = y\n"), std::string::npos);

    // Appended keys follow the write-back order.
    const IniFile ini = IniFile::parse(text);
    std::vector<std::string> appended;
    for (const auto& key : ini.keys("Section1"))
        if (std::string(required + "email_port custom_key keep_wav").find(key) == std::string::npos) appended.push_back(key);
    std::vector<std::string> expected;
    for (const auto name : written_setting_keys())
        if (std::string(required + "email_port").find(name) == std::string::npos) expected.emplace_back(name);
    EXPECT_EQ(appended, expected);
    EXPECT_EQ(ini.keys("Section1").size(), 31u);  // 29 written + custom_key + keep_wav

    // A second write-back leaves it unchanged, apart from fresh nonces in secrets.
    write_settings_file(file, read_settings(IniFile::load(file), secrets), secrets);
    // A second round keeps update_interval as the shortest text "1.5".
    EXPECT_EQ(IniFile::load(file).get("Section1", "update_interval").text, "1.5");
}

// keep_wav is written only when the file already has it.
TEST_F(SettingsFile, KeepWavNeverAdded) {
    const auto file = dir / "config.cfg";
    write_file(file, required);
    write_settings_file(file, read_settings(IniFile::load(file), secrets), secrets);
    EXPECT_EQ(read_file(file).find("keep_wav"), std::string::npos);
}

// An unreadable file value reads as its default, and that default is written over the bad value.
TEST_F(SettingsFile, PercentInFileValueIsReplacedByDefault) {
    const auto file = dir / "config.cfg";
    write_file(file, required + "upload_ftp_remote_path = 50%\n");
    write_settings_file(file, read_settings(IniFile::load(file), secrets), secrets);
    EXPECT_NE(read_file(file).find("upload_ftp_remote_path = \n"), std::string::npos);
}

// "%%" in the file reads as a single %, and the write escapes it again, so the value survives
// every save. "100%%(a)" reads as the literal "100%(a)" rather than as a reference.
TEST_F(SettingsFile, PercentReadFromFileWritesBackAsItWasRead) {
    const auto file = dir / "config.cfg";
    write_file(file, required + "upload_ftp_remote_path = /up/50%%\ninstance_id = 100%%(a)\n");
    Settings s = read_settings(IniFile::load(file), secrets);
    EXPECT_EQ(s.upload_ftp_remote_path, "/up/50%");
    // Every later save still works and keeps the value.
    for (int save = 0; save < 2; ++save) {
        s.audio_threshold = 600 + save;
        write_settings_file(file, s, secrets);
        s = read_settings(IniFile::load(file), secrets);
        EXPECT_EQ(s.upload_ftp_remote_path, "/up/50%");
        EXPECT_EQ(s.instance_id, "100%(a)");
        EXPECT_EQ(s.audio_threshold, 600 + save);
    }
    EXPECT_NE(read_file(file).find("upload_ftp_remote_path = /up/50%%\n"), std::string::npos);
}

struct RangeCase {
    const char* line;
    const char* key;
};

// A number its use cannot hold reads as unreadable: the default for an
// optional key, a refused start for a required one.
TEST_F(SettingsFile, NumbersBeyondTheirUseAreUnreadable) {
    // The values exceed 65535, exceed a long long, are negative, or have two signs; each must show
    // the same written text as the default.
    const RangeCase optional[] = {
        {"email_port = 70000\n", "email_port"},
        {"email_port = 99999999999999999999\n", "email_port"},
        {"upload_ftp_port = -1\n", "upload_ftp_port"},
        {"gui_remote_access_port = 65536\n", "gui_remote_access_port"},
        {"email_port = +-25\n", "email_port"},
    };
    const Settings defaults = read("");
    for (const auto& c : optional) {
        const Settings got = read_settings(IniFile::parse(required + c.line), secrets);
        const SettingKey* key = find_setting_key(c.key);
        // Comparing through setting_text checks each key in the form it is written, whatever the
        // type of its field.
        EXPECT_EQ(setting_text(got, *key, secrets), setting_text(defaults, *key, secrets)) << c.line;
    }
    // The values are beyond a long long, beyond a double's finite range, 2^32 for a device index,
    // and a double sign.
    const RangeCase required_keys[] = {
        {"audio_threshold = 1e19\n", "audio_threshold"},
        {"audio_threshold = -1e300\n", "audio_threshold"},
        {"input_device_index = 4294967296\n", "input_device_index"},
        {"output_device_index = +-4\n", "output_device_index"},
    };
    for (const auto& c : required_keys) {
        std::string text = required;
        // The key's original line is removed first, because the INI reader refuses a file with the
        // same key twice.
        const auto at = text.find(std::string(c.key) + " = ");
        text.erase(at, text.find('\n', at) + 1 - at);
        try {
            read_settings(IniFile::parse(text + c.line), secrets);
            ADD_FAILURE() << c.line << " was accepted";
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + c.key + "' is unreadable"), std::string::npos)
                << e.what();
        }
    }
    // 65535 is accepted at the top of the port range, and a single plus sign is allowed.
    EXPECT_EQ(read("email_port = 65535\n").email_port, 65535);
    EXPECT_EQ(read("email_port = +25\n").email_port, 25);
}

// When the file lacks [Section1], or holds a repeated key, the write throws Failure and the file
// stays byte for byte as it was.
TEST_F(SettingsFile, FailedWriteBackLeavesFileAsItWas) {
    const auto file = dir / "config.cfg";
    Settings s = read_settings(IniFile::parse(required), secrets);
    write_file(file, "[Other]\nx = 1\n");
    EXPECT_THROW(write_settings_file(file, s, secrets), Failure);
    EXPECT_EQ(read_file(file), "[Other]\nx = 1\n");

    write_file(file, "[Section1]\na = 1\na = 2\n");
    EXPECT_THROW(write_settings_file(file, s, secrets), Failure);
    EXPECT_EQ(read_file(file), "[Section1]\na = 1\na = 2\n");
}

// Passwords stored in the older Base64 form and keys stored in plain text are read. After a
// write-back none of those forms, and none of the clear texts, appear in the file, yet a re-read
// gives the same values.
TEST_F(SettingsFile, SecretsAreStoredProtectedAndReadBack) {
    const auto file = dir / "config.cfg";
    write_file(file, required +
                         "email_pwd = c8EkT8DxpBMaHAVe\n"  // Base64 of "sécret pass" in UTF-8
                         "upload_ftp_password = ZnRwLXB3\n"
                         "zelvor_api_key = PLAINKEY123\n"
                         "zelvor_secret_key = SharedSecret22Letters\n");
    const Settings s = read_settings(IniFile::load(file), secrets);
    EXPECT_EQ(s.email_pwd, "s\xC3\xA9" "cret pass");
    EXPECT_EQ(s.upload_ftp_password, "ftp-pw");
    EXPECT_EQ(s.zelvor_api_key, "PLAINKEY123");
    EXPECT_EQ(s.zelvor_secret_key, "SharedSecret22Letters");

    write_settings_file(file, s, secrets);
    const std::string text = read_file(file);
    // "cret pass" leaves out the accented letter, so the search needs no UTF-8 bytes.
    for (const char* clear : {"c8EkT8DxpBMaHAVe", "ZnRwLXB3", "PLAINKEY123", "cret pass", "ftp-pw", "SharedSecret22"})
        EXPECT_EQ(text.find(clear), std::string::npos) << clear;
    const Settings again = read_settings(IniFile::load(file), secrets);
    EXPECT_EQ(again.email_pwd, s.email_pwd);
    EXPECT_EQ(again.upload_ftp_password, s.upload_ftp_password);
    EXPECT_EQ(again.zelvor_api_key, s.zelvor_api_key);
    EXPECT_EQ(again.zelvor_secret_key, s.zelvor_secret_key);

    // Under another account's key the secrets read as empty.
    SecretBox other{dir / "other" / "secret.key"};
    const Settings foreign = read_settings(IniFile::load(file), other);
    EXPECT_EQ(foreign.email_pwd, "");
    EXPECT_EQ(foreign.zelvor_api_key, "");
}

}  // namespace
}  // namespace quallis
