/*
 * Tests the named operations that UI pages invoke through call_ui_operation: their registered
 * order, the values and shapes they return, the settings they save, and how bad arguments fail.
 * The fixture seeds ctx with two input and two output devices, their index maps and the chosen
 * indices. A recording spawner lets deferred work be inspected without being run. call passes a
 * JSON array of arguments and returns the operation's JSON result; a failing call throws Failure
 * and leaves config.cfg as it was written.
 */
#include "ui/operations.h"

#include <gtest/gtest.h>

#include "support/program_fixture.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using json = nlohmann::json;
using test::read_file;
using test::write_file;

class Operations : public test::ProgramFixture {
protected:
    Operations() {
        write_file(dir / "config.cfg", "[Section1]\naudio_threshold = 500\n");
        std::filesystem::create_directories(dir / "audio");
        ctx.version = "quallis";
        ctx.devices.input_devices = {"hw:0", "pulse"};
        ctx.devices.output_devices = {"pulse", "default"};
        // Maps from device number to name; input index 1 and output index 2 select "pulse" and
        // "default", which pass_squelch_slider_level reports back.
        ctx.devices.inv_input_device_indices = {{0, "hw:0"}, {1, "pulse"}};
        ctx.devices.inv_output_device_indices = {{1, "pulse"}, {2, "default"}};
        ctx.settings.input_device_index = 1;
        ctx.settings.output_device_index = 2;
        ctx.settings.mp3_bitrate = "32k";
        ctx.spawner = std::unique_ptr<TaskSpawner>(spawner = new test::RecordingSpawner);
    }
    // Arguments default to an empty array, for operations that take none.
    json call(std::string_view name, json args = json::array()) { return call_ui_operation(ctx, name, args); }
    bool logged(const std::string& line) const { return ("\n" + console.str()).find("\n" + line + "\n") != std::string::npos; }
    test::RecordingSpawner* spawner = nullptr;
};

TEST_F(Operations, RegisteredInTheirOrder) {
    std::vector<std::string> names;
    for (const auto& op : ui_operations()) names.emplace_back(op.name);
    // The list is compared in full, so adding or reordering an operation changes this expectation.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "pass_freq", "pass_max_audio_level", "send_log_data", "exit", "send_version",
                         "pass_squelch_slider_level", "update_squelch_slider_level", "update_audio_input_device",
                         "update_audio_output_device", "send_tones_json", "send_config_json", "send_audio_files",
                         "test_func", "receive_tones_json", "receive_config_json", "reset_tones", "mail",
                         "send_audio_file_details", "send_recent_windows", "send_unknown_pages",
                         "send_tone_table"}));
}

TEST_F(Operations, ValuesAndTheirForms) {
    EXPECT_EQ(call("pass_freq"), 0.0) << "before any loud window";
    // The level goes out as text, the frequency as a number.
    EXPECT_EQ(call("pass_max_audio_level"), "0");
    ctx.live.freq = 1234.5;
    ctx.live.max_audio_level = 8000;
    EXPECT_EQ(call("pass_freq"), 1234.5);
    EXPECT_EQ(call("pass_max_audio_level"), "8000");

    // With no instance id the second item starts with a space; the third item turns true only once
    // an API key is set.
    EXPECT_EQ(call("send_version"), (json{"quallis", " Port 8080", false}));
    ctx.settings.instance_id = "Station 9";
    ctx.settings.zelvor_api_key = "KEY";
    EXPECT_EQ(call("send_version"), (json{"quallis", "Station 9 Port 8080", true}));

    // The threshold as text, both device lists, then the names that the chosen indices map to.
    EXPECT_EQ(call("pass_squelch_slider_level"),
              (json{"0", {"hw:0", "pulse"}, {"pulse", "default"}, "pulse", "default"}));
    // The output map is logged in this brace form, followed by the chosen output's name.
    EXPECT_TRUE(logged("{1: pulse, 2: default}")) << console.str();
    EXPECT_TRUE(logged("default"));

    // The list of files comes back as a JSON string, not as an array.
    EXPECT_EQ(call("send_audio_files"), "[]");
    write_file(dir / "audio" / "Engine_1_2026.wav", "x");
    EXPECT_EQ(call("send_audio_files"), "[\"Engine_1_2026.wav\"]");
    // The details, newest first; a folder inside ./audio is no recording.
    write_file(dir / "audio" / "Medic_2_2026.mp3", "four");
    std::filesystem::create_directory(dir / "audio" / "old");
    const auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(dir / "audio" / "Engine_1_2026.wav", now - std::chrono::hours(2));
    std::filesystem::last_write_time(dir / "audio" / "Medic_2_2026.mp3", now - std::chrono::hours(1));
    const json details = call("send_audio_file_details");
    ASSERT_EQ(details.size(), 2u) << details;
    EXPECT_EQ(details[0]["name"], "Medic_2_2026.mp3");
    EXPECT_EQ(details[0]["bytes"], 4);
    EXPECT_EQ(details[1]["name"], "Engine_1_2026.wav");
    // Times are whole seconds, so files modified one hour apart differ by 3600.
    EXPECT_EQ(details[0]["modified"].get<long long>() - details[1]["modified"].get<long long>(), 3600);
    const long long epoch_now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    // Within 5 s of now minus an hour, so the times count from the system clock's epoch.
    EXPECT_NEAR(double(details[0]["modified"].get<long long>()), double(epoch_now - 3600), 5);

    // test_func logs its argument: an object as compact JSON, a string as it stands.
    call("test_func", json{{{"a", 1}}});
    EXPECT_TRUE(logged("{\"a\":1}"));
    call("test_func", json{"hello"});
    EXPECT_TRUE(logged("hello"));
}

// The tone meter's feed: the windows since the last it saw, no more than the
// last minute, quiet ones without a frequency; and the tone sets in force.
TEST_F(Operations, TheToneMeterGetsTheLastMinuteAndTheTonesInForce) {
    ctx.settings.audio_threshold = 400;
    // Pushes 310 windows into a buffer that holds RecentWindows::capacity of them; even windows
    // get a frequency, odd ones stay quiet.
    for (int i = 1; i <= 310; ++i) {
        ctx.live.recent.add(1000 + 0.2 * i, i);
        if (i % 2 == 0) ctx.live.recent.set_freq(800 + i);
    }
    // The argument is the number of the last window the page saw; 0 returns every window still
    // held.
    json r = call("send_recent_windows", json{0});
    EXPECT_EQ(r["threshold"], 400);
    ASSERT_EQ(r["windows"].size(), RecentWindows::capacity) << "only the last minute is held";
    // Window 11 being the oldest shows the buffer holds 300, the last 310 − 10.
    EXPECT_EQ(r["windows"][0][0], 11) << "oldest first, the first ten have gone";
    EXPECT_EQ(r["windows"][0][3], nullptr) << "a quiet window has no frequency";
    // Window 310 reads [310, 1062, 310, 1110]: its number, the two values passed to add (1000 +
    // 0.2 × 310 and 310), then 800 + 310 from set_freq.
    EXPECT_EQ(r["windows"].back(), (json{310, 1000 + 0.2 * 310, 310, 1110.0}));
    // After 308, only windows 309 and 310 remain to send.
    r = call("send_recent_windows", json{308});
    ASSERT_EQ(r["windows"].size(), 2u);
    EXPECT_EQ(r["windows"][0][0], 309);
    EXPECT_TRUE(call("send_recent_windows", json{310})["windows"].empty());
    // A huge number beyond the last window gives none; a hugely negative one gives all that are
    // held.
    EXPECT_TRUE(call("send_recent_windows", json{1e300})["windows"].empty()) << "a page's number out of range";
    EXPECT_EQ(call("send_recent_windows", json{-1e300})["windows"].size(), RecentWindows::capacity);

    EXPECT_EQ(call("send_unknown_pages"), json::array());
    // A long-tone page carries one frequency and its seconds; a two-tone page carries both tones
    // and their seconds.
    ctx.live.unknown_pages = {{"10:00:00 on 12/15/26", {false, 750, 1, 1050, 3}},
                              {"10:05:00 on 12/15/26", {true, 1500, 5}}};
    const json unknown = call("send_unknown_pages");
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0]["time"], "10:05:00 on 12/15/26") << "newest first";
    EXPECT_EQ(unknown[1], (json{{"time", "10:00:00 on 12/15/26"}, {"long_tone", false}, {"a_hz", 750.0}, {"a_seconds", 1.0},
                                {"b_hz", 1050.0}, {"b_seconds", 3.0}}));

    EXPECT_EQ(call("send_tone_table"), json::array());
    // The file's keys are capitalized unlike the JSON names, and Tone1 carries its own tolerance.
    IniFile file = IniFile::parse(
        "[Tone1]\nDescription = Eng. 5\nAtone = 600\nBtone = 900\ntone_tolerance = 0.03\n"
        "[Longtone1]\nDescription = Siren\nLongtone = 1300\n");
    ctx.tones.table = build_tone_table(file);
    // One flag per set in table order: Tone1 armed, Longtone1 not.
    ctx.tones.armed = {1, 0};
    const json table = call("send_tone_table");
    ASSERT_EQ(table.size(), 2u);
    // The "." in the description comes back as "_".
    EXPECT_EQ(table[0], (json{{"name", "Tone1"}, {"description", "Eng_ 5"}, {"long_tone", false}, {"atone", 600.0},
                              {"btone", 900.0}, {"longtone", nullptr}, {"tolerance", 0.03}, {"armed", true}}));
    EXPECT_EQ(table[1]["longtone"], 1300.0);
    EXPECT_EQ(table[1]["atone"], nullptr);
    EXPECT_EQ(table[1]["armed"], false) << "disabled after a page";
}

TEST_F(Operations, SquelchIsSavedAsGivenWithoutTheFloor) {
    // Zero is saved as given, with no minimum applied.
    call("update_squelch_slider_level", json{0});
    EXPECT_EQ(ctx.settings.audio_threshold, 0);
    EXPECT_NE(read_file(dir / "config.cfg").find("audio_threshold = 0\n"), std::string::npos);
    call("update_squelch_slider_level", json{750});
    EXPECT_NE(read_file(dir / "config.cfg").find("audio_threshold = 750\n"), std::string::npos);
}

TEST_F(Operations, ReArmingWaitsOnAThreadOfItsOwn) {
    // reset_tones hands its wait to the spawner, so the call returns without sleeping on the
    // clock.
    call("reset_tones", json{5, "Tone1"});
    ASSERT_EQ(spawner->tasks.size(), 1u);
    EXPECT_EQ(clock.slept(), 0) << "the caller is not held";
}

TEST_F(Operations, BadCallsFailAndChangeNothing) {
    EXPECT_THROW(call("no_such_operation"), Failure);
    // A missing argument and an argument of the wrong type both throw before anything is saved.
    EXPECT_THROW(call("update_squelch_slider_level"), Failure);
    EXPECT_THROW(call("update_squelch_slider_level", json{"loud"}), Failure);
    EXPECT_THROW(call("reset_tones", json{"soon", "Tone1"}), Failure);
    // send_tones_json given fewer arguments than it reads throws as well.
    EXPECT_THROW(call("send_tones_json", json{"tones.cfg"}), Failure);
    EXPECT_EQ(read_file(dir / "config.cfg"), "[Section1]\naudio_threshold = 500\n");
}

TEST_F(Operations, PagesAttachOnlyRecordings) {
    write_file(dir / "secret.txt", "not a recording");
    std::filesystem::create_symlink(dir / "secret.txt", dir / "audio" / "link.mp3");
    // Only recordings in ./audio may be attached; another file, a path climbing out, an absolute
    // path, a symlink and the folder itself are all refused.
    for (const char* attach : {"config.cfg", "./audio/../config.cfg", "/etc/passwd", "./audio/link.mp3", "./audio"})
        EXPECT_THROW(call("mail", json{"a@x.org", "s", "b", attach}), Failure) << attach;
    // A recording may go: the mail itself then fails here (no server), as a result.
    write_file(dir / "audio" / "Engine_1.mp3", "mp3");
    // A loopback server on port 1 with no security and no login, so the send fails at once.
    ctx.settings.email_server = "127.0.0.1";
    ctx.settings.email_port = 1;
    ctx.settings.email_security = "none";
    ctx.settings.email_authentication = 0;
    const json r = call("mail", json{"a@x.org", "s", "b", "./audio/Engine_1.mp3"});
    // The send failure comes back as [0, message] rather than as an exception, and the message
    // names the recipient.
    EXPECT_EQ(r[0], 0);
    EXPECT_NE(r[1].get<std::string>().find("While trying to send to:\na@x.org"), std::string::npos);
}

}  // namespace
}  // namespace quallis
