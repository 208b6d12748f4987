// Conversion with the real ffmpeg and hooks through the real shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <thread>

#include "alert/convert.h"
#include "alert/dispatch.h"
#include "alert/hooks.h"
#include "alert/naming.h"
#include "detect/tone_loader.h"
#include "support/fakes.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

class RealTools : public ::testing::Test {
protected:
    RealTools() {
        std::filesystem::create_directories(dir / "audio");
        ctx.ffmpeg = true;
        ctx.settings.mp3_bitrate = "32k";
        ctx.spawner = std::make_unique<test::RecordingSpawner>();
    }
    void write_wav(const std::string& path, double seconds = 3) {
        SF_INFO info{};
        info.samplerate = 11025;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open((dir / path).c_str(), SFM_WRITE, &info);
        std::vector<int16_t> s(size_t(seconds * 11025));
        for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 11025));
        sf_writef_short(f, s.data(), sf_count_t(s.size()));
        sf_close(f);
    }
    std::string probe(const std::string& path) {
        return capture("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of default=nw=1 " +
                       (dir / path).string() + " 2>&1");
    }
    bool wait_for_file(const std::filesystem::path& file) {
        for (int i = 0; i < 100; ++i) {
            if (std::filesystem::exists(file) && std::filesystem::file_size(file) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    test::TempFolder dir;
    SystemClock clock;
    test::ScriptedAudio audio;
    PosixProcessRunner processes;
    std::ostringstream console;
    Seams seams{clock, audio, processes, console, nullptr, [](int s) { throw test::ProcessEnded{s}; }};
    Context ctx{dir.path(), seams, dir / "secret.key"};
    AudioPaths paths = audio_paths("Engine 1", 1765800000.5);
};

TEST_F(RealTools, ConvertsToMp3AndAmr) {
    write_wav(paths.wav);
    convert_audio(ctx, paths, "Engine 1");
    EXPECT_NE(console.str().find("done converting to MP3 Engine 1 "), std::string::npos) << console.str();
    EXPECT_NE(console.str().find("done converting to AMR Engine 1 "), std::string::npos);
    EXPECT_NE(probe(paths.mp3).find("codec_name=mp3"), std::string::npos) << probe(paths.mp3);
    const std::string amr = probe(paths.amr);
    EXPECT_NE(amr.find("codec_name=amr_nb"), std::string::npos) << amr;
    EXPECT_NE(amr.find("sample_rate=8000"), std::string::npos);
    EXPECT_EQ(test::read_file(dir / paths.amr).rfind("#!AMR\n", 0), 0u);
    // 3 s of 10.2 kbit/s AMR-NB: 150 frames of 27 bytes.
    EXPECT_NEAR(double(std::filesystem::file_size(dir / paths.amr)), 6 + 150 * 27, 27 * 2);
}

TEST_F(RealTools, ExistingFilesAreNotReplaced) {
    write_wav(paths.wav);
    test::write_file(dir / paths.mp3, "older mp3");
    test::write_file(dir / paths.amr, "older amr");
    convert_audio(ctx, paths, "Engine 1");
    EXPECT_EQ(test::read_file(dir / paths.mp3), "older mp3");
    EXPECT_EQ(test::read_file(dir / paths.amr), "older amr");
}

TEST_F(RealTools, MissingWavOrNoFfmpeg) {
    convert_audio(ctx, paths, "Engine 1");  // ffmpeg runs and fails: the lines are still written
    EXPECT_NE(console.str().find("done converting to AMR"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / paths.mp3));
    EXPECT_FALSE(std::filesystem::exists(dir / paths.amr));

    console.str("");
    write_wav(paths.wav);
    ctx.ffmpeg = false;
    convert_audio(ctx, paths, "Engine 1");
    EXPECT_EQ(console.str(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / paths.mp3));
}

TEST_F(RealTools, HookPlaceholdersForBothHooks) {
    const std::string command = "echo '[d]|[mp3]|[amr]|[wav]|[t]' > ";
    ASSERT_TRUE(run_hook(ctx, "alert_command", command + "alert.txt",
                         {"Engine 1", paths.mp3, paths.amr, paths.wav, "14:03:22 on 12/14/23"}));
    ASSERT_TRUE(wait_for_file(dir / "alert.txt"));
    EXPECT_EQ(test::read_file(dir / "alert.txt"),
              "Engine 1|" + paths.mp3 + "|" + paths.amr + "|" + paths.wav + "|14:03:22 on 12/14/23\n");

    // post_email_command, per entry of a merged group: each entry's own names, the first entry's time.
    test::write_file(dir / "tones.cfg",
                     "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\n"
                     "post_email_command = " + command + "post_[d].txt\n"
                     "[Tone2]\nDescription = Medic2\nAtone = 700\nBtone = 1100\n"
                     "post_email_command = " + command + "post_[d].txt\n");
    readtones(ctx);
    const AlertGroup group{{"Tone1", "Engine 1", 1765800000.5, std::nullopt}, {"Tone2", "Medic2", 1765800007.25, std::nullopt}};
    ctx.alert_list = {group};
    dispatch(ctx, DispatchJob{ctx.tones.table, group, paths, clock.now()});
    const auto b = audio_paths("Medic2", 1765800007.25);
    ASSERT_TRUE(wait_for_file(dir / "post_Medic2.txt"));
    EXPECT_EQ(test::read_file(dir / "post_Medic2.txt"),
              "Medic2|" + b.mp3 + "|" + b.amr + "|" + b.wav + "|" + alert_time_text(1765800000.5) + "\n");
    EXPECT_TRUE(ctx.alert_list.empty());
}

TEST_F(RealTools, ValuesCannotAddShellSyntax) {
    const std::string description = "Eng `touch pwned` $(touch pwned2); touch pwned3 | x > y";
    ASSERT_TRUE(run_hook(ctx, "alert_command", "echo '[d]' > out.txt; echo [d] >> out.txt", {description, {}, {}, {}, {}}));
    ASSERT_TRUE(wait_for_file(dir / "out.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const char* f : {"pwned", "pwned2", "pwned3", "y"}) EXPECT_FALSE(std::filesystem::exists(dir / f)) << f;
    EXPECT_EQ(shell_safe("Station 1/a:b@c.d+e-f,g_h"), "Station 1/a:b@c.d+e-f,g_h");
    EXPECT_EQ(shell_safe("a'b\"c`d$e;f|g&h<i>j(k)l\\m*n?o~p"), "a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p");
}

TEST_F(RealTools, HookRunsDetached) {
    ASSERT_TRUE(run_hook(ctx, "alert_command", "echo $$ > pid.txt; exec sleep 5 >/dev/null", {}));
    ASSERT_TRUE(wait_for_file(dir / "pid.txt"));
    const pid_t pid = std::stoi(test::read_file(dir / "pid.txt"));
    EXPECT_EQ(::kill(pid, 0), 0) << "still running while the alert went on";
    ::kill(pid, SIGKILL);
    // Reaped in the background: it leaves no zombie behind.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace quallis
