/*
 * Drives the program's start-up end to end against fakes: a temporary folder for the files, a fake
 * clock, scripted audio devices, a recording process runner and an optional fake desktop, all
 * handed to the program through one Seams bundle. Each test writes config.cfg, calls run(), which
 * builds a fresh Context and calls run_startup, then checks the returned status, the log file, the
 * console, the saved files and what the fakes recorded. Ending the process and stopping the
 * detection loop both arrive as exceptions, so run() always returns a number the tests can
 * compare. The last tests build a Context by hand and call the device handlers directly instead of
 * running start-up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "core/ini.h"
#include "core/program.h"
#include "detect/detection_loop.h"
#include "support/fakes.h"
#include "support/smtp_server.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using test::read_file;
using test::write_file;

// Start-up changes two of these values: the 0.4 threshold is saved as 1, and input index 7 is
// replaced by pulse's index 1, as the first test checks after exit.
const std::string good_config =
    "[Section1]\n"
    "audio_threshold = 0.4\n"
    "input_device_index = 7\n"
    "output_device_index = 7\n"
    "tone_offset = 0.0\n"
    "mp3_bitrate = 32k\n"
    "instance_id = Station 9\n"
    "email_pwd = c2VjcmV0LXB3\n"  // Base64 of "secret-pw"
    "zelvor_test_server = https://test.example/graphql\n"
    "zelvor_production_server = https://prod.example/graphql\n";

class Startup : public ::testing::Test {
protected:
    // Three scripted devices, with pulse at index 1 and 32 channels each way; after three reads
    // the scripted audio ends the detection loop, which run() reports as `detecting`.
    Startup() {
        audio.device_list = {{"hw:0", 2, 2}, {"pulse", 32, 32}, {"default", 32, 32}};
        audio.stop_after_reads = 3;
        // tones.cfg exists but is empty, so the tone load at start-up logs "tone config is
        // unchanged" instead of failing.
        write_file(dir / "tones.cfg", "");
    }

    // Marker returned by run() when start-up got as far as the detection loop instead of ending or
    // returning.
    static constexpr int detecting = 200;
    // Runs start-up; the exit status, from a return or from the end of the
    // process, or `detecting` when the detection loop ran.
    int run(const std::string& executable = "/opt/quallis/quallis") {
        clock.advance(1.5);  // every run gets a log file of its own
        // A fresh Context per call, so loops that call run() several times in one test start from
        // a clean program state each time; the key path is where the protected password's key is
        // kept.
        ctx = std::make_unique<Context>(dir.path(), seams, dir / "key" / "secret.key");
        try {
            return run_startup(*ctx, executable);
        } catch (const test::ProcessEnded& ended) {
            // Offsetting by 100 separates an ended process from a returned status: exiting with 0
            // after an audio failure gives 100, while a start-up that returns 1 stays 1.
            return 100 + ended.status;
        } catch (const test::StopLoop&) {
            return detecting;
        }
    }
    std::string log_text() const { return read_file(ctx->log.file()); }
    // Wrapping both sides in newlines makes only whole log lines match, so a line that merely
    // contains the text does not count.
    bool logged(const std::string& line) const { return ("\n" + log_text()).find("\n" + line + "\n") != std::string::npos; }

    test::TempFolder dir;
    test::FakeClock clock;
    test::ScriptedAudio audio;
    test::FakeProcessRunner processes;
    std::ostringstream console;
    // Points at the desktop the factory made most recently; it stays null until a run with
    // `with_desktop` set.
    test::FakeDesktop* desktop = nullptr;
    bool with_desktop = false;
    // The exit seam throws instead of ending the test process, so no code after a call to exit
    // runs, just as with a real exit.
    Seams seams{clock, audio, processes, console,
                [this]() -> std::unique_ptr<Desktop> {
                    // A null desktop is the headless case: messages go to the log and no UI server
                    // starts.
                    if (!with_desktop) return nullptr;
                    auto d = std::make_unique<test::FakeDesktop>();
                    desktop = d.get();
                    return d;
                },
                [](int status) { throw test::ProcessEnded{status}; },
                {},
                [this](Context&, const UiStart& start) { ui_starts.push_back(start); }};
    std::vector<UiStart> ui_starts;
    std::unique_ptr<Context> ctx;
};

// A full start-up with good settings: log order, device choice, the stream opened, then exit
// saving the settings.
TEST_F(Startup, RunsInOrderThenDetects) {
    write_file(dir / "config.cfg", good_config);
    EXPECT_EQ(run(), detecting);

    std::istringstream lines(log_text());
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    // At least the eight lines checked below; the log text is printed on failure to show what
    // start-up wrote instead.
    ASSERT_GE(got.size(), 8u) << log_text();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
              (std::vector<std::string>{"Version: quallis", "FFMPEG FOUND", "pulse selected as audio input device",
                                        "pulse selected as audio output device", "Station 9"}));
    // rfind with position 0 is a prefix test; the rest of this line carries a time, which is not
    // compared.
    EXPECT_EQ(got[5].rfind("Successfully retrieved local tone info at ", 0), 0u);
    EXPECT_EQ(got[6], "tone config is unchanged");
    EXPECT_EQ(got[7].rfind("detection stream open on device 1, 1 channel(s), ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir / "logfiles" / "heartbeat.log"));
    EXPECT_EQ(audio.reads, 3) << "the loop read windows";
    // The import messages go to the console only, before the version line, and never to the log
    // file.
    EXPECT_EQ(console.str().rfind("STARTING IMPORTS\nDONE IMPORTING\nVersion: quallis\n", 0), 0u);
    EXPECT_EQ(log_text().find("IMPORT"), std::string::npos);
    EXPECT_EQ(processes.runs, (std::vector<std::vector<std::string>>{{"ffmpeg", "-version"}}));

    ASSERT_EQ(audio.opened.size(), 1u);
    // Device 1 is pulse, chosen over the configured index 7; the detection stream is mono with
    // 2048 frames per buffer.
    EXPECT_EQ(audio.opened[0].input_device, 1);
    EXPECT_EQ(audio.opened[0].channels, 1);
    EXPECT_EQ(audio.opened[0].frames_per_buffer, 2048);
    EXPECT_EQ(read_file(dir / "config.cfg"), good_config) << "nothing saved while running";

    // exit: settings saved, stream closed, library released, status 0.
    try {
        // exit_program ends through the throwing exit seam; the status check runs only if it does
        // throw.
        exit_program(*ctx);
    } catch (const test::ProcessEnded& ended) {
        EXPECT_EQ(ended.status, 0);
    }
    EXPECT_TRUE(audio.shut_down);
    EXPECT_EQ(audio.users, 0) << "every user of the audio library released it";

    const std::string saved = read_file(dir / "config.cfg");
    EXPECT_NE(saved.find("audio_threshold = 1\n"), std::string::npos) << "floored to 1";
    EXPECT_NE(saved.find("input_device_index = 1\n"), std::string::npos) << "pulse replaced the configured index";
    EXPECT_NE(saved.find("instance_id = Station 9\n"), std::string::npos);
    // Neither the stored form from good_config nor the plain password may appear in the saved
    // file, log or console.
    EXPECT_EQ(saved.find("c2VjcmV0LXB3"), std::string::npos) << "password stored protected";
    EXPECT_EQ(log_text().find("secret-pw"), std::string::npos);
    EXPECT_EQ(console.str().find("secret-pw"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "audio"));
    // The executable is named "quallis", not "quallisUAT", so the production server is chosen.
    EXPECT_EQ(ctx->zelvor_server, "https://prod.example/graphql");
}

TEST_F(Startup, WithoutUsableSettingsEndsBeforeAnyDevice) {
    const std::pair<const char*, const char*> cases[] = {
        {"no config.cfg", nullptr},
        {"no audio_threshold", "[Section1]\ninput_device_index = 1\noutput_device_index = 1\ntone_offset = 0\nmp3_bitrate = 32k\n"},
        {"repeated key", "[Section1]\naudio_threshold = 5\naudio_threshold = 6\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Removed before each case so the first case really has no config.cfg and later cases
        // start from their own text.
        std::filesystem::remove(dir / "config.cfg");
        if (text) write_file(dir / "config.cfg", text);
        // A return of 1, not an exit (which run() would report as 101).
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(audio.open_attempts, 0);
        EXPECT_EQ(audio.users, 0);
        EXPECT_NE(log_text().find("ERROR in startup reading config.cfg"), std::string::npos) << log_text();
        if (text)
            EXPECT_EQ(read_file(dir / "config.cfg"), text);
        else
            EXPECT_FALSE(std::filesystem::exists(dir / "config.cfg"));
    }
}

TEST_F(Startup, FfmpegMissing) {
    write_file(dir / "config.cfg", good_config);
    // A status of -1 from running ffmpeg is taken as ffmpeg being absent; start-up carries on and
    // only logs it.
    processes.status = -1;
    run();
    EXPECT_TRUE(logged("FFMPEG NOT FOUND"));
}

// One audio failure case: the scripted devices or a failing library, the single log line written
// when headless, and the first line of the message shown in a desktop window.
struct DeviceFailure {
    const char* name;
    std::vector<DeviceInfo> devices;
    bool library_fails;
    const char* log_line;
    const char* first_window_line;
};

TEST_F(Startup, AudioDeviceFailuresShowOneMessageSaveAndExit) {
    const DeviceFailure cases[] = {
        {"no input", {{"speaker", 0, 2}}, false,
         "No audio input devices found. If using onboard sound card, try plugging an audio cable into the input and "
         "output.  Quallis will now exit",
         "No audio input devices found."},
        {"no output", {{"mic", 2, 0}}, false,
         "No audio output devices found. If using onboard sound card, try plugging an audio cable into the input and "
         "output.  Quallis will now exit",
         "No audio output devices found."},
        {"library failure", {}, true,
         "Quallis had trouble finding or accessing an audio device on your system.  You may need to plug a speaker "
         "and/or line input into your PC in order for the system to activate the audio device. Quallis will now exit.",
         "Quallis had trouble finding or accessing an audio device on your system."},
    };
    // Every case runs twice, headless and with a desktop, since the message goes to a different
    // place in each.
    for (const bool desktop_on : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (desktop_on ? " with desktop" : " without desktop"));
            write_file(dir / "config.cfg", good_config);
            with_desktop = desktop_on;
            audio.device_list = c.devices;
            audio.fail_library = c.library_fails;
            audio.opened.clear();
            // 100 is an exit with status 0, after the settings were saved.
            EXPECT_EQ(run(), 100);
            EXPECT_TRUE(audio.opened.empty());
            // The saved file differs from good_config because saving applies start-up's changes,
            // such as the floored threshold.
            EXPECT_NE(read_file(dir / "config.cfg"), good_config) << "settings saved on the way out";
            if (desktop_on) {
                ASSERT_EQ(desktop->errors.size(), 1u);
                EXPECT_EQ(desktop->errors[0].first, "Audio Device Error");
                EXPECT_EQ(desktop->errors[0].second.substr(0, desktop->errors[0].second.find('\n')), c.first_window_line);
                // The window message is split into three lines, so it holds exactly two line
                // breaks.
                EXPECT_EQ(std::count(desktop->errors[0].second.begin(), desktop->errors[0].second.end(), '\n'), 2);
                // With a desktop the message goes to the window and is not also logged.
                EXPECT_FALSE(logged(c.log_line));
            } else {
                EXPECT_TRUE(logged(c.log_line)) << log_text();
            }
            // Only the library failure logs an error from discover_devices; missing inputs or
            // outputs are not errors there.
            EXPECT_EQ(c.library_fails, log_text().find("ERROR in discover_devices") != std::string::npos);
        }
    }
}

TEST_F(Startup, DetectionStreamThatCannotOpen) {
    write_file(dir / "config.cfg", good_config);
    // The first stream open fails, after device discovery succeeded.
    audio.fail_next_opens = 1;
    EXPECT_EQ(run(), 100);
    EXPECT_NE(log_text().find("ERROR in start_audio_stream"), std::string::npos);
    // Headless, the title and the message are logged as one line joined by " - ".
    EXPECT_TRUE(logged("Audio Device Error - Quallis had trouble finding or accessing an audio device on your system.  "
                       "You may need to plug a speaker and/or line input into your PC in order for the system to "
                       "activate the audio device. Quallis will now exit."));

    // Same test, second run: the earlier failed open used up the one failure, so this one is set
    // again.
    with_desktop = true;
    audio.fail_next_opens = 1;
    EXPECT_EQ(run(), 100);
    ASSERT_EQ(desktop->errors.size(), 1u);
    EXPECT_EQ(desktop->errors[0].second,
              "Quallis had trouble finding or accessing an audio device on your system.\n"
              "You may need to plug a speaker and/or line input into your PC in order for the system to activate the "
              "audio device.\nQuallis will now exit.");
}

// The version is the last path part cut at its first dot: "/a.b/quallis.2.exe" gives "quallis",
// since the dots in the folder name are ignored. Only the two cases whose version is exactly
// "quallisUAT" choose the test server; "quallisuat" and "quallisUATx" do not.
TEST_F(Startup, VersionNameChoosesTheEndpoint) {
    write_file(dir / "config.cfg", good_config);
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/opt/q/quallisUAT", "quallisUAT", true},     {"quallisUAT.bin", "quallisUAT", true},
        {"./quallis.UAT", "quallis", false},           {"quallisuat", "quallisuat", false},
        {"quallisUATx", "quallisUATx", false},         {"/a.b/quallis.2.exe", "quallis", false},
    };
    for (const auto& [exe, version, test_endpoint] : cases) {
        run(exe);
        EXPECT_EQ(ctx->version, version) << exe;
        EXPECT_EQ(ctx->zelvor_server, test_endpoint ? "https://test.example/graphql" : "https://prod.example/graphql")
            << exe;
        EXPECT_TRUE(logged(std::string("Version: ") + version));
    }
}

// A log file 20 days old is purged, and the purge happens before this run's log is created, whose
// first line is still the version.
TEST_F(Startup, PurgeRunsBeforeThisRunsLog) {
    write_file(dir / "config.cfg", good_config);
    std::filesystem::create_directories(dir / "logfiles");
    write_file(dir / "logfiles" / "log_old.txt", "old");
    // Backdates the file, since the purge goes by modification time.
    std::filesystem::last_write_time(dir / "logfiles" / "log_old.txt",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 20));
    run();
    EXPECT_FALSE(std::filesystem::exists(dir / "logfiles" / "log_old.txt"));
    EXPECT_EQ(ctx->log.file().parent_path(), dir / "logfiles");
    EXPECT_EQ(log_text().rfind("Version: quallis\n", 0), 0u);
}

}  // namespace
}  // namespace quallis

namespace quallis {
namespace {

TEST_F(Startup, LeftoversOfInterruptedSavesAreRemoved) {
    write_file(dir / "config.cfg", good_config);
    const std::string ours = "config.cfg.tmp-" + std::to_string(::getpid()) + "-0";
    // Two leftovers with pids of no running process, one with our pid, and one name that does not
    // follow the pattern.
    for (const auto& name : {std::string("config.cfg.tmp-999999999-3"), std::string("tones.cfg.tmp-999999998-0"), ours,
                             std::string("notes.tmp-x")})
        write_file(dir / name, "half a file");
    std::filesystem::create_directories(dir / "logfiles");
    // Leftovers are also looked for in the logfiles folder.
    write_file(dir / "logfiles" / "heartbeat.log.tmp-999999997-12", "1");
    EXPECT_EQ(run(), detecting);
    EXPECT_FALSE(std::filesystem::exists(dir / "config.cfg.tmp-999999999-3"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tones.cfg.tmp-999999998-0"));
    EXPECT_FALSE(std::filesystem::exists(dir / "logfiles" / "heartbeat.log.tmp-999999997-12"));
    EXPECT_TRUE(std::filesystem::exists(dir / ours)) << "a save of a running process";
    EXPECT_TRUE(std::filesystem::exists(dir / "notes.tmp-x")) << "not ours";
    EXPECT_TRUE(logged("removed config.cfg.tmp-999999999-3, left by a save that was interrupted")) << log_text();
}

// A listener holds the configured port, so the port probe moves to the next one; only a run with a
// desktop then starts the UI on it.
TEST_F(Startup, TheUiStartsWithADesktopOnly) {
    const int port = test::free_port();
    const test::PortListener taken(port);
    ASSERT_TRUE(taken.ok);
    write_file(dir / "config.cfg", good_config + "gui_remote_access_port = " + std::to_string(port) +
                                       "\nstart_headless = 1\nallow_remote_access = 1\n");
    EXPECT_EQ(run(), detecting);
    EXPECT_TRUE(ui_starts.empty()) << "no desktop, no UI server";
    // The probe runs even without a desktop, although no UI server starts.
    EXPECT_TRUE(logged("Desired port was in use, trying port " + std::to_string(port + 1) + " instead"))
        << "the probe runs in either case";

    with_desktop = true;
    EXPECT_EQ(run(), detecting);
    ASSERT_EQ(ui_starts.size(), 1u);
    EXPECT_EQ(ui_starts[0].port, port + 1);
    // start_headless = 1 means no window, and allow_remote_access = 1 means listening on all
    // interfaces.
    EXPECT_FALSE(ui_starts[0].window);
    EXPECT_TRUE(ui_starts[0].all_interfaces);
    EXPECT_EQ(ctx->settings.gui_remote_access_port, port + 1) << "stored by the next write-back";
}

// Builds the Context by hand, without start-up, to call the device handlers the UI uses.
TEST_F(Startup, DeviceChoiceFromTheUiSavesAndReopens) {
    write_file(dir / "config.cfg", good_config);
    ctx = std::make_unique<Context>(dir.path(), seams, dir / "key" / "secret.key");
    ctx->settings = read_settings(IniFile::load(dir / "config.cfg"), ctx->secrets);
    // Discovery lists the three scripted devices in order: hw:0 is 0, pulse 1, default 2.
    ctx->devices = discover_devices(audio, 0, 0, ctx->log).lists;  // hw:0, pulse, default
    ctx->input_device = ctx->output_device = 1;
    start_audio_stream(*ctx);

    // The choice is stored and saved at once, but the stream is only marked for reopening, since a
    // read may be running on it.
    update_audio_input_device(*ctx, "default");
    EXPECT_EQ(ctx->settings.input_device_index, 2);
    EXPECT_EQ(ctx->input_device, 2);
    EXPECT_EQ(audio.opened.back().input_device, 1) << "not under a running read";
    // The stream is reopened only here, on the loop's turn between two reads.
    apply_pending_stream_change(*ctx);  // the loop's turn, between two reads
    EXPECT_EQ(audio.opened.back().input_device, 2);
    EXPECT_NE(read_file(dir / "config.cfg").find("input_device_index = 2\n"), std::string::npos);

    // An unknown name keeps the current device, yet a reopen is still queued: three opens so far.
    update_audio_input_device(*ctx, "no such device");
    apply_pending_stream_change(*ctx);
    EXPECT_EQ(ctx->input_device, 2);
    EXPECT_EQ(audio.opened.size(), 3u) << "reopened all the same";

    // Changing the output reopens the stream too, but the detection stream stays on input 2.
    update_audio_output_device(*ctx, "hw:0");
    apply_pending_stream_change(*ctx);
    EXPECT_EQ(ctx->output_device, 0);
    EXPECT_EQ(audio.opened.back().input_device, 2) << "the detection stream stays on its input";
    EXPECT_NE(read_file(dir / "config.cfg").find("output_device_index = 0\n"), std::string::npos);
    // Nothing is pending now, so this call opens nothing: four opens, one per change.
    apply_pending_stream_change(*ctx);
    EXPECT_EQ(audio.opened.size(), 4u) << "once per change";
    EXPECT_EQ(audio.users, 1) << "one open stream, one user";
}

}  // namespace
}  // namespace quallis
