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

// Runs the command through the shell with popen and returns all of its standard output, read in
// 4096-byte chunks until fread returns zero; callers append 2>&1 when they want error output too.
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Fixture that joins a Context to the real system clock and a POSIX process runner inside a
// temporary folder, so convert_audio and run_hook start the real ffmpeg and shell; everything they
// log gathers in an ostringstream the tests search.
class RealTools : public ::testing::Test {
protected:
    RealTools() {
        // The audio folder exists before any test runs, so the files the tests and converters
        // write there need no folder setup of their own.
        std::filesystem::create_directories(dir / "audio");
        // Tells convert_audio that a converter is present; MissingWavOrNoFfmpeg turns this off to
        // check that nothing is run.
        ctx.ffmpeg = true;
        // A low bitrate keeps MP3 encoding quick; the tests check only the MP3's codec, not its
        // size.
        ctx.settings.mp3_bitrate = "32k";
        ctx.spawner = std::make_unique<test::RecordingSpawner>();
    }
    // Writes a mono 16-bit PCM WAV at 11025 Hz holding a 440 Hz sine; the default of 3 s gives
    // 33075 frames, which is what the AMR size check relies on.
    void write_wav(const std::string& path, double seconds = 3) {
        SF_INFO info{};
        info.samplerate = 11025;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open((dir / path).c_str(), SFM_WRITE, &info);
        std::vector<int16_t> s(size_t(seconds * 11025));
        // An amplitude of 8000 stays well inside the int16_t range, so no sample clips.
        for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 11025));
        sf_writef_short(f, s.data(), sf_count_t(s.size()));
        sf_close(f);
    }
    // Asks ffprobe for each stream's codec, sample rate and channel count as key=value lines (nw=1
    // drops the section wrappers); errors are merged in, so a failed probe shows up in the
    // assertion message.
    std::string probe(const std::string& path) {
        return capture("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of default=nw=1 " +
                       (dir / path).string() + " 2>&1");
    }
    // Polls up to 100 times at 20 ms each, about 2 s in all, for a non-empty file; hooks run
    // detached, so their output can appear after run_hook has already returned.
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
    // The last lambda throws test::ProcessEnded with the status it is given, so code that would
    // end the process raises an exception in the test instead.
    Seams seams{clock, audio, processes, console, nullptr, [](int s) { throw test::ProcessEnded{s}; }};
    Context ctx{dir.path(), seams, dir / "secret.key"};
    // Every test in this fixture works on the names derived from this description and fractional
    // alert time.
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
    // rfind with position 0 returns 0 only when the file begins with the AMR magic line.
    EXPECT_EQ(test::read_file(dir / paths.amr).rfind("#!AMR\n", 0), 0u);
    // 3 s of 10.2 kbit/s AMR-NB: 150 frames of 27 bytes.
    EXPECT_NEAR(double(std::filesystem::file_size(dir / paths.amr)), 6 + 150 * 27, 27 * 2);
}

// An MP3 and AMR already present are left as they are, even though a fresh WAV is there to
// convert.
TEST_F(RealTools, ExistingFilesAreNotReplaced) {
    write_wav(paths.wav);
    test::write_file(dir / paths.mp3, "older mp3");
    test::write_file(dir / paths.amr, "older amr");
    convert_audio(ctx, paths, "Engine 1");
    EXPECT_EQ(test::read_file(dir / paths.mp3), "older mp3");
    EXPECT_EQ(test::read_file(dir / paths.amr), "older amr");
}

// First half: there is no WAV, so ffmpeg fails and produces nothing. Second half: with ffmpeg
// marked absent, convert_audio writes no console output at all.
TEST_F(RealTools, MissingWavOrNoFfmpeg) {
    convert_audio(ctx, paths, "Engine 1");  // ffmpeg runs and fails: the lines are still written
    EXPECT_NE(console.str().find("done converting to AMR"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / paths.mp3));
    EXPECT_FALSE(std::filesystem::exists(dir / paths.amr));

    // Clearing the buffer lets the second half's exact-empty check see only what the ffmpeg-less
    // call writes.
    console.str("");
    write_wav(paths.wav);
    ctx.ffmpeg = false;
    convert_audio(ctx, paths, "Engine 1");
    EXPECT_EQ(console.str(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / paths.mp3));
}

// An ffmpeg killed by a signal ran, and said so: the AMR is still encoded here.
TEST_F(RealTools, ConverterEndedBySignalIsLoggedAndAmrStillMade) {
    // A fake ffmpeg that kills its own shell with SIGKILL is put first on PATH, so convert_audio
    // starts it in place of the real one.
    std::filesystem::create_directories(dir / "bin");
    test::write_file(dir / "bin" / "ffmpeg", "#!/bin/sh\nkill -KILL $$\n");
    std::filesystem::permissions(dir / "bin" / "ffmpeg", std::filesystem::perms::owner_all);
    // The old PATH is saved and put back right after convert_audio, so the ffprobe calls below run
    // the real tool.
    const std::string path = ::getenv("PATH");
    ::setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);
    write_wav(paths.wav);
    convert_audio(ctx, paths, "Engine 1");
    ::setenv("PATH", path.c_str(), 1);
    const std::string log = console.str();
    EXPECT_NE(log.find("ERROR in convert_audio > ffmpeg: Failure: the MP3 conversion ended by signal 9"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR in convert_audio > ffmpeg: Failure: the AMR conversion ended by signal 9"), std::string::npos);
    // A process killed by a signal did start, so it must not be reported as having failed to
    // start.
    EXPECT_EQ(log.find("could not be started"), std::string::npos);
    EXPECT_NE(log.find("done converting to AMR Engine 1 "), std::string::npos);
    EXPECT_NE(probe(paths.amr).find("codec_name=amr_nb"), std::string::npos) << probe(paths.amr);
}

// One command echoes all five placeholders, separated by pipes, into a file; the relative path
// lands in the context folder, where the test reads it.
TEST_F(RealTools, HookPlaceholdersForBothHooks) {
    const std::string command = "echo '[d]|[mp3]|[amr]|[wav]|[t]' > ";
    // The values come in the order description, MP3, AMR, WAV, time, matching [d], [mp3], [amr],
    // [wav], [t].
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
    // readtones loads tones.cfg into ctx.tones.table, which dispatch takes from the job.
    readtones(ctx);
    // Medic2's page comes 6.75 s after Engine 1's; the group's recording is named after Engine 1,
    // and Medic2's names are derived from its own time.
    const AlertGroup group{{"Tone1", "Engine 1", 1765800000.5, nullptr}, {"Tone2", "Medic2", 1765800007.25, nullptr}};
    // dispatch removes the group from alert_list, so the final check finds the list empty.
    ctx.alert_list = {group};
    dispatch(ctx, DispatchJob{ctx.tones.table, group, paths, clock.now()});
    // These are the names Medic2's own page would have had; the expected hook line uses them
    // together with the first entry's time.
    const auto b = audio_paths("Medic2", 1765800007.25);
    ASSERT_TRUE(wait_for_file(dir / "post_Medic2.txt"));
    EXPECT_EQ(test::read_file(dir / "post_Medic2.txt"),
              "Medic2|" + b.mp3 + "|" + b.amr + "|" + b.wav + "|" + alert_time_text(1765800000.5) + "\n");
    EXPECT_TRUE(ctx.alert_list.empty());
}

// Each value, in each shell context a placeholder can stand in, reaches the
// command byte for byte as one word: nothing runs, nothing splits.
TEST_F(RealTools, HookValuesArriveExactlyAsOneWord) {
    // Each value carries shell metacharacters: quotes, backquotes, command substitution, a glob, a
    // variable, option-like dashes, runs of blanks, a trailing backslash, a non-ASCII byte pair,
    // and the empty string.
    const std::vector<std::string> values = {
        "D\xC3\xBCren Nord", "Engine #7", "A=B~C", "it's", "say \"hi\"", "back`touch pwned1`tick",
        "$(touch pwned2)", "-d 2001-01-01 INJECTED_FILE", "  two  blanks ", "back\\slash\\", "$HOME", "*",
        "'; touch pwned3; '", "\"; touch pwned4; \"", "a)b(c", "",
    };
    // The placeholder appears unquoted, double-quoted, single-quoted, and inside $(...) and
    // backquote substitutions, each with or without outer quotes.
    const std::vector<std::string> contexts = {
        "printf '%s\\n' [d] > out",
        "printf '%s\\n' \"[d]\" > out",
        "printf '%s\\n' '[d]' > out",
        "x=$(printf '%s' [d]); printf '%s\\n' \"$x\" > out",
        "x=\"$(printf '%s' \"[d]\")\"; printf '%s\\n' \"$x\" > out",
        "x=`printf '%s' [d]`; printf '%s\\n' \"$x\" > out",
        "x=\"`printf '%s' '[d]'`\"; printf '%s\\n' \"$x\" > out",
    };
    // Every hook is started before any result is checked, so the 112 detached shells run side by
    // side.
    for (size_t c = 0; c < contexts.size(); ++c)
        for (size_t v = 0; v < values.size(); ++v) {
            const std::string out = "out_" + std::to_string(c) + "_" + std::to_string(v);
            // substr(3) strips "out", so the appended "_c_v" continues each context's trailing ">
            // out" and every pair writes its own file out_c_v.
            ASSERT_TRUE(run_hook(ctx, "alert_command", contexts[c] + out.substr(3), {values[v], {}, {}, {}, {}}));
        }
    for (size_t c = 0; c < contexts.size(); ++c)
        for (size_t v = 0; v < values.size(); ++v) {
            const auto file = dir / ("out_" + std::to_string(c) + "_" + std::to_string(v));
            ASSERT_TRUE(wait_for_file(file)) << contexts[c] << " with " << values[v];
            EXPECT_EQ(test::read_file(file), values[v] + "\n") << contexts[c] << " with <" << values[v] << ">";
        }
    // These are the files the embedded commands and the date option would create if any of them
    // ran or were split into words.
    for (const char* f : {"pwned1", "pwned2", "pwned3", "pwned4", "INJECTED_FILE"})
        EXPECT_FALSE(std::filesystem::exists(dir / f)) << f;
}

// The paths a hook gets name the real files, whatever the description holds.
TEST_F(RealTools, HookPathsNameTheRealFiles) {
    // The descriptions hold a non-ASCII byte pair, '#', '=', '~', parentheses and both kinds of
    // quote, all of which must survive into a usable path.
    for (const std::string description : {"D\xC3\xBCren Nord", "Engine #7", "A=B~C (it's \"x\")"}) {
        const AudioPaths own = audio_paths(description, 1765800000.5);
        test::write_file(dir / own.mp3, "mp3 of " + description);
        // Removing the previous copy keeps wait_for_file from accepting the earlier iteration's
        // file.
        std::filesystem::remove(dir / "copied.mp3");
        // Copying under a temporary name and then renaming means copied.mp3 appears only once
        // complete, so the non-empty check cannot catch a partial copy.
        ASSERT_TRUE(run_hook(ctx, "post_email_command", "cp [mp3] copied.tmp && mv copied.tmp copied.mp3",
                             {description, own.mp3, own.amr, own.wav, "t"}));
        ASSERT_TRUE(wait_for_file(dir / "copied.mp3")) << description;
        EXPECT_EQ(test::read_file(dir / "copied.mp3"), "mp3 of " + description);
    }
}

TEST(HookSubstitution, KeepsThePlaceholderOrder) {
    // A description holding a later placeholder has it replaced too, still quoted.
    EXPECT_EQ(substitute_for_shell("echo [d] \"[t]\" '[mp3]'", {"a [t]", "m'p", {}, {}, "1$"}),
              "echo 'a 1$' \"1\\$\" 'm'\\''p'");
    // An unknown placeholder such as [x] stays as written, and with no values given [d] stays as
    // well.
    EXPECT_EQ(substitute_for_shell("echo [x] [d]", {}), "echo [x] [d]");
}

TEST_F(RealTools, HookRunsDetached) {
    // The shell writes its own PID and then execs sleep, so that PID stays the same process for
    // the checks below.
    ASSERT_TRUE(run_hook(ctx, "alert_command", "echo $$ > pid.txt; exec sleep 5 >/dev/null", {}));
    ASSERT_TRUE(wait_for_file(dir / "pid.txt"));
    const pid_t pid = std::stoi(test::read_file(dir / "pid.txt"));
    EXPECT_EQ(::kill(pid, 0), 0) << "still running while the alert went on";
    // In a session of its own: nothing it does to its process group reaches the monitor.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgid(0));
    ::kill(pid, SIGKILL);
    // Reaped in the background: it leaves no zombie behind.
    bool gone = false;
    // kill(pid, 0) still succeeds on an unreaped zombie, so it fails only once the killed hook has
    // been reaped.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

// Started in the background of an interactive shell (`quallis &`), the
// monitor must not be stopped by a child that touches the terminal: ffmpeg
// and hooks get /dev/null as input, hooks a session of their own.
TEST(Terminal, ChildrenCannotStopAMonitorInTheBackground) {
    test::TempFolder dir;
    // Each case pairs the runner's arguments with the text it writes to out.txt; a monitor that
    // gets stopped never writes it.
    const std::pair<const char*, const char*> cases[] = {
        {"wait stty -echo", "exited with status 1\n"},  // stty finds no terminal on its input
        {"hook 'stty -echo'", "started\n"},
    };
    for (const auto& [args, expected] : cases) {
        std::filesystem::remove(dir / "out.txt");
        // job.sh execs the runner in its place, so the runner itself is the background job of the
        // interactive shell.
        test::write_file(dir / "job.sh", std::string("exec '") + QUALLIS_CHILD_RUNNER + "' out.txt " + args + "\n");
        // script gives an interactive shell a pseudo-terminal, and the job
        // runs in the background of it.
        const std::string line = "cd '" + dir.path().string() +
                                 "' && timeout -s KILL 20 script -qec \"sh -ic 'sh job.sh & wait'\" /dev/null"
                                 " </dev/null >/dev/null 2>&1";
        // system returns -1 only when no shell could be started; the timeout sends KILL after 20
        // s, so a stopped job cannot hang the test, and the outcome is judged from out.txt.
        ASSERT_NE(::system(line.c_str()), -1);
        EXPECT_EQ(test::read_file(dir / "out.txt"), expected) << args << ": the monitor was stopped";
    }
}

}  // namespace
}  // namespace quallis
