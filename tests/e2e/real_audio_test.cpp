// The program and its capture path on real PortAudio, reading from a private
// PulseAudio null sink that the test plays sound into.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/ini.h"
#include "detect/detection_stream.h"
#include "detect/portaudio_system.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

const std::string support = QUALLIS_E2E_SUPPORT;

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture(const std::string& command, int& status) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int raw = ::pclose(p);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

class PulseServer : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<test::TempFolder>();
        const auto pulse = dir_->path() / "pulse";
        ASSERT_EQ(shell(support + "/pulse-start.sh " + pulse.string() + " 300 >/dev/null"), 0);
        ::setenv("XDG_RUNTIME_DIR", pulse.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + pulse.string() + "/native").c_str(), 1);
        ::setenv("ALSA_CONFIG_PATH", (support + "/asound-test.conf").c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void TearDown() override {
        shell(support + "/pulse-stop.sh " + (dir_->path() / "pulse").string());
        dir_.reset();
    }

private:
    std::unique_ptr<test::TempFolder> dir_;
};

const auto* const pulse_environment = ::testing::AddGlobalTestEnvironment(new PulseServer);

long long level(const std::vector<int16_t>& window) {
    long long peak = 0;
    for (int16_t s : window) peak = std::max(peak, std::llabs(s));
    return peak;
}

TEST(RealAudio, ProgramChoosesPulseOpensTheStreamAndExits) {
    test::TempFolder work;
    test::write_file(work / "config.cfg",
                     "[Section1]\naudio_threshold = 400\ninput_device_index = 9\noutput_device_index = 9\n"
                     "tone_offset = 0.0\nmp3_bitrate = 32k\nemail_pwd = cGFzc3dvcmQ=\n");
    int status = -1;
    const std::string out = capture("cd " + work.path().string() + " && XDG_CONFIG_HOME=" +
                                        (work / "xdg").string() + " timeout 60 " + QUALLIS_BINARY + " 2>/dev/null",
                                    status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("STARTING IMPORTS\nDONE IMPORTING\n"), std::string::npos) << out;

    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(work / "logfiles")) logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                                 std::regex(R"(log_\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d(_\d{6})?\.txt)")));
    const std::string log = test::read_file(logs[0]);
    EXPECT_EQ(log.rfind("Version: quallis\n", 0), 0u) << log;
    EXPECT_NE(log.find("\npulse selected as audio input device\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\npulse selected as audio output device\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\ndetection stream open on device "), std::string::npos) << log;
    EXPECT_EQ(log.find("password"), std::string::npos);

    const IniFile saved = IniFile::load(work / "config.cfg");
    EXPECT_NE(saved.get("Section1", "input_device_index").text, "9") << "pulse replaced the configured index";
    EXPECT_EQ(saved.get("Section1", "audio_threshold").text, "400");
    EXPECT_EQ(test::read_file(work / "config.cfg").find("cGFzc3dvcmQ="), std::string::npos);
}

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto devices = audio.devices();
        for (int i = 0; i < int(devices.size()); ++i)
            if (devices[size_t(i)].name == "pulse") pulse = i;
        ASSERT_GE(pulse, 0) << "no pulse device";
    }
    void TearDown() override {
        stream.close();
        if (player) ::pclose(player);
        audio.shutdown();
    }
    // A WAV of `seconds`: a 1000 Hz tone on the given channels of a stereo file.
    std::string make_tone(const std::string& name, bool left, bool right, double seconds = 2.5) {
        const auto tone = (files / (name + "-tone.wav")).string(), quiet = (files / (name + "-quiet.wav")).string();
        const auto out = (files / (name + ".wav")).string();
        const std::string secs = std::to_string(seconds);
        EXPECT_EQ(shell("sox -n -r 44100 -c 1 -b 16 " + tone + " synth " + secs + " sine 1000 vol 0.5 && "
                        "sox -n -r 44100 -c 1 -b 16 " + quiet + " trim 0 " + secs + " && "
                        "sox -M " + (left ? tone : quiet) + " " + (right ? tone : quiet) + " " + out),
                  0);
        return out;
    }
    void play(const std::string& wav) { player = ::popen(("paplay " + wav).c_str(), "r"); }

    test::TempFolder files;
    SystemClock clock;
    std::ostringstream console;
    Logger log{console};
    PortAudioSystem audio;
    DetectionStream stream{audio, clock, log};
    int pulse = -1;
    FILE* player = nullptr;
};

TEST_F(Capture, WindowLevelFollowsATonePlayedIntoTheSink) {
    const auto wav = make_tone("mono", true, true);
    stream.open(pulse, "mono");
    long long silence = 0;
    for (int i = 0; i < 5; ++i) {
        const auto w = stream.record(0.2, "mono");
        ASSERT_EQ(w.size(), 2048u);
        silence = std::max(silence, level(w));
    }
    EXPECT_LT(silence, 300);

    play(wav);
    long long loud = 0;
    int windows = 0;
    for (; windows < 60 && loud < 8000; ++windows) loud = std::max(loud, level(stream.record(0.2, "mono")));
    EXPECT_GT(loud, 8000) << "tone not heard in " << windows << " windows";
    EXPECT_LT(loud, 20000) << "level of a half-scale tone";

    long long after = 1 << 20;
    for (int i = 0; i < 60 && after >= 300; ++i) after = level(stream.record(0.2, "mono"));
    EXPECT_LT(after, 300) << "level falls back after the tone";
    EXPECT_EQ(console.str(), "");
}

TEST_F(Capture, LeftAndRightSelectTheirChannel) {
    for (const bool tone_left : {true, false}) {
        SCOPED_TRACE(tone_left ? "tone on the left" : "tone on the right");
        const auto wav = make_tone(tone_left ? "left" : "right", tone_left, !tone_left);
        if (player) ::pclose(player);  // waits until the previous sound has played
        player = nullptr;
        stream.open(pulse, "left");  // two channels; each window picks one
        for (int i = 0; i < 30 && level(stream.record(0.2, "left")) + level(stream.record(0.2, "right")) >= 300; ++i) {
        }
        play(wav);
        long long with_tone = 0, without = 0;
        for (int i = 0; i < 60 && with_tone < 8000; ++i) {
            const auto l = stream.record(0.2, "left"), r = stream.record(0.2, "right");
            ASSERT_EQ(l.size(), 2048u);
            ASSERT_EQ(r.size(), 2048u);
            with_tone = std::max(with_tone, level(tone_left ? l : r));
            without = std::max(without, level(tone_left ? r : l));
        }
        EXPECT_GT(with_tone, 8000);
        EXPECT_LT(without, 300);
        stream.close();
    }
}

}  // namespace
}  // namespace quallis
