/*
 * Tests alert() against the fake audio stream, clock, spawner and process runner from
 * ProgramFixture, checking log lines, the recorded WAV, how the stream is opened and released, and
 * the tasks spawned. Every loud frame carries its own index, so a WAV can be compared sample by
 * sample with where it ought to start. The cases cover the recording timeline, waiting for loud
 * audio and for silence, channel choice, playback sharing, failed opens, reads and writes, a page
 * merged into a running recording, a backup's text mail and the alert_command.
 */
#include "alert/alert.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sstream>

#include "alert/groups.h"
#include "alert/naming.h"
#include "alert/placeholders.h"
#include "detect/tone_loader.h"
#include "support/fakes.h"
#include "support/program_fixture.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using test::write_file;

// Base value of loud samples, well above the audio_threshold of 100 set in the fixture.
constexpr int loud = 5000;

// Frames before `loud_from` are silent; after it every sample says which frame
// (and channel: the right one 20000 higher) it came from, so the WAV can be
// checked sample by sample.
int16_t tagged(long long frame, int channel, long long loud_from, long long quiet_from) {
    // For example, frame 8292 gives 5000 + 292 = 5292 on the left channel and 25292 on the right;
    // the largest, 25999, still fits int16_t.
    if (frame < loud_from || frame >= quiet_from) return 0;
    const int v = loud + int(frame % 1000);
    return int16_t(channel == 0 ? v : v + 20000);
}

class Alert : public test::ProgramFixture {
protected:
    Alert() {
        std::filesystem::create_directories(dir / "audio");
        // ctx owns the spawner; the raw pointer is kept only to inspect the tasks it recorded.
        ctx.spawner = std::unique_ptr<TaskSpawner>(spawner = new test::RecordingSpawner);
        ctx.settings.audio_threshold = 100;
        ctx.settings.keep_wav = 1;  // the WAV is looked at after dispatch
        ctx.input_device = 1;
        ctx.output_device = 2;
        // The lambda reads loud_from and quiet_from at every call, so a test may change them after
        // construction.
        audio.source = [this](long long f, int c) { return tagged(f, c, loud_from, quiet_from); };
    }
    void tones(const std::string& keys, const std::string& more = "") {
        // Tone1 is always the first section; `more` follows the keys, so a test can append further
        // tone sets.
        write_file(dir / "tones.cfg", "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\n" + keys + more);
        readtones(ctx);
        // ASSERT inside this helper only returns from the helper, not from the test.
        ASSERT_EQ(ctx.tones.table->sets.size() >= 1, true) << console.str();
    }
    std::vector<int16_t> wav(const std::string& path) {
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / path).c_str(), SFM_READ, &info);
        // An unopenable file gives an empty vector, so size checks fail rather than crash.
        if (!f) return {};
        EXPECT_EQ(info.channels, 1);
        EXPECT_EQ(info.samplerate, 11025);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        std::vector<int16_t> s(size_t(info.frames));
        sf_readf_short(f, s.data(), info.frames);
        sf_close(f);
        return s;
    }
    std::string wav_path() { return audio_paths("Engine 1", start_time).wav; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(console.str());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    bool logged(const std::string& line) const {
        const auto l = lines();
        // Only a whole line equal to `line` counts, not a prefix.
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    void run_alert(const std::string& toneset = "Tone1") {
        // Taken from the fake clock just before the alert, because the audio file names come from
        // this time.
        start_time = clock.epoch_seconds();
        alert(ctx, toneset);
    }

    test::RecordingSpawner* spawner = nullptr;
    // By default audio is loud from frame 0 and never turns quiet, since 1 << 40 lies beyond any
    // frame read.
    long long loud_from = 0, quiet_from = 1LL << 40;
    double start_time = 0;
};

TEST(AlertChunks, BudgetFromRecordSeconds) {
    // The expected counts match seconds × 11025 / 1024 rounded down: 30 s gives 322.99, hence 322.
    EXPECT_EQ(chunks_for(15), 161);
    EXPECT_EQ(chunks_for(10), 107);
    EXPECT_EQ(chunks_for(30), 322);
    EXPECT_EQ(chunks_for(0.2), 2);
}

TEST_F(Alert, TimelineAndTheWavOfTheMainRecording) {
    tones("record_seconds = 1\nrecord_delay = 3\n");
    // Frames 6144 to 8191 form the fourth 2048-frame window, so the first three windows are
    // silent.
    loud_from = 3 * 2048 + 100;  // the fourth window of the wait is the first loud one
    run_alert();
    const auto l = lines();
    const std::string d = "Engine 1";
    std::vector<std::string> steps;
    for (const auto& line : l)
        for (const char* p : {"starting new alert", "delay timer ", "delay done ", "waiting for audio ", "threshold value: ",
                              "threshold exceeded", "recording audio ", "iterations: ", "Waiting for Silence ",
                              "Done recording ", "./audio/", "done writing WAV ", "RETURNING AND REMOVING STUFF HERE"})
            if (line.rfind(p, 0) == 0) steps.push_back(p);
    // The prefixes must appear in exactly this order, one each.
    EXPECT_EQ(steps, (std::vector<std::string>{"starting new alert", "delay timer ", "delay done ", "waiting for audio ",
                                               "threshold value: ", "threshold exceeded", "recording audio ", "iterations: ",
                                               "Waiting for Silence ", "Done recording ", "./audio/", "done writing WAV ",
                                               "RETURNING AND REMOVING STUFF HERE"}))
        << console.str();
    EXPECT_TRUE(logged("threshold value: 100"));
    EXPECT_TRUE(logged("iterations: 10"));
    EXPECT_TRUE(logged(wav_path()));
    // Three seconds of record_delay slept, within 11 ms.
    EXPECT_NEAR(clock.slept(), 3.0, 0.011) << "the record delay, counted from the alert time";

    // release_time 0: the WAV is exactly the 10 chunks after the first loud window.
    const auto samples = wav(wav_path());
    // 10 chunks of 1024 frames, beginning at frame 8192, right after the first loud window.
    ASSERT_EQ(samples.size(), 10u * 1024);
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], tagged(4 * 2048 + long(i), 0, loud_from, quiet_from)) << i;
    EXPECT_EQ(audio.opened.back().frames_per_buffer, 1024);
    EXPECT_EQ(audio.opened.back().input_device, 1);
    EXPECT_EQ(audio.opened.back().output_device, 2);
    EXPECT_EQ(audio.users, 0) << "the stream is closed and released";
    EXPECT_TRUE(ctx.alert_list.empty());
    ASSERT_EQ(spawner->tasks.size(), 1u);
    // The single task re-arms the tone set after the alert.
    EXPECT_EQ(spawner->tasks[0].first, "reset_tones");
}

// The service's pre-alert goes on a thread of its own: the recording does not
// wait for it, and the page's audio alert gets its id once it is in.
TEST_F(Alert, PreAlertDoesNotHoldTheRecordingBack) {
    tones("record_seconds = 1\nzelvor_tone_id = pg-17\n");
    ctx.settings.zelvor_api_key = "KEY";
    std::vector<std::string> prealerts, audio_alerts;
    ctx.zelvor_prealert = [&](const std::string& id, double t, const std::string& key) -> std::optional<std::string> {
        // A 0.000000 offset shows the pre-alert got the alert's own time.
        prealerts.push_back(id + " " + std::to_string(t - start_time) + " " + key);
        return "pre-9";
    };
    ctx.zelvor_audioalert = [&](const std::string& id, double, const std::string&, const std::string&,
                                const std::optional<std::string>& pre) { audio_alerts.push_back(id + " " + pre.value_or("none")); };
    run_alert();
    EXPECT_TRUE(prealerts.empty()) << "the page recorded and went out without waiting for the service";
    EXPECT_EQ(wav(wav_path()).size(), 10u * 1024);
    ASSERT_FALSE(spawner->tasks.empty());
    EXPECT_EQ(spawner->tasks[0].first, "service pre-alert");
    // The spawned tasks only run here, after alert() has returned.
    spawner->run_all();
    EXPECT_EQ(prealerts, (std::vector<std::string>{"pg-17 0.000000 KEY"}));
    EXPECT_EQ(audio_alerts, (std::vector<std::string>{"pg-17 pre-9"}));
}

// A backup never sends the text mail before recording: only after its check,
// for a page no other instance sent, with its suffix.
TEST_F(Alert, BackupSendsItsTextMailAfterRecordingOnly) {
    tones("record_seconds = 1\ntext_Emails = 5551234@vtext.com\ntext_email_send = before record\n");
    ctx.redundancy.redundant = true;
    ctx.redundancy.redundant_delay = 30;
    // A file_access of neither mode makes backup_check fail, so the page counts as unsent.
    ctx.redundancy.file_access = "none";  // nothing to check: sent to be safe
    ctx.redundancy.redundant_instance_alias = "B";
    std::vector<std::string> bodies;
    ctx.send_mail = [&](const std::string&, const std::string&, const std::string& body, const std::string&) {
        bodies.push_back(body);
        return MailResult{1, ""};
    };
    run_alert();
    EXPECT_TRUE(logged("Could not access redundant file, program will attempt to send emails just to be safe!"));
    spawner->run_all();
    // The one mail goes out only through a spawned task, and its body is the backup suffix alone.
    EXPECT_EQ(bodies, (std::vector<std::string>{"\nSent from B Quallis with delay = 30"}));
}

TEST_F(Alert, NoLoudWindowWaitsFiftyWindowsThenRecords) {
    tones("record_seconds = 1\n");
    loud_from = 1LL << 40;
    run_alert();
    EXPECT_FALSE(logged("threshold exceeded"));
    // 50 windows of two 1024-frame reads each make 100 reads, then 10 recording chunks.
    EXPECT_EQ(audio.reads, 100 + 10);
    EXPECT_EQ(wav(wav_path()).size(), 10u * 1024);
}

TEST_F(Alert, SilencePhaseEndsOnQuietOrAfterThreeHundredWindows) {
    tones("record_seconds = 1\nrelease_time = 2\n");
    // 2048 frames of the first loud window plus 10 chunks, then 3 more loud windows.
    quiet_from = 2048 + 10 * 1024 + 3 * 2048;  // three loud windows into the silence phase
    run_alert();
    // 1 window waiting, 10 chunks, then 3 loud + 10 quiet windows.
    EXPECT_EQ(wav(wav_path()).size(), 10u * 1024 + 13 * 2048);

    audio.reads = 0;
    audio.frames_read = 0;
    quiet_from = 1LL << 40;
    // Advancing the clock gives the second run its own file name.
    clock.advance(5);
    console.str("");
    run_alert();
    // The silence phase stops at 300 windows when audio never turns quiet.
    EXPECT_EQ(wav(wav_path()).size(), 10u * 1024 + 300 * 2048);
}

TEST_F(Alert, NegativeReleaseTimeCountsAsNone) {
    tones("record_seconds = 1\nrelease_time = -3\n");
    run_alert();
    // Only the main recording is kept: no silence phase.
    EXPECT_EQ(wav(wav_path()).size(), 10u * 1024);
}

TEST_F(Alert, RightChannelTakesTheOddSamples) {
    tones("record_seconds = 1\n");
    ctx.settings.audio_channel = "right";
    run_alert();
    // The stream opens with two channels, and the WAV keeps channel 1 from frame 2048 on.
    EXPECT_EQ(audio.opened.back().channels, 2);
    const auto samples = wav(wav_path());
    ASSERT_EQ(samples.size(), 10u * 1024);
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], tagged(2048 + long(i), 1, 0, quiet_from));
}

TEST_F(Alert, PlaybackTokenIsSharedBetweenAlerts) {
    tones("record_seconds = 1\nplayback_during_record = 1\nrelease_time = 1\n");
    quiet_from = 2048 + 10 * 1024;
    // Token 7 stands for another alert that is playing.
    ctx.playback_token = 7;  // another alert plays
    run_alert();
    // Not during the main recording; the token is freed after it, whoever
    // holds it, and this alert takes it for the silence phase.
    EXPECT_EQ(audio.writes, 5 * 2);
    EXPECT_EQ(ctx.playback_token, -1);

    audio.frames_read = 0;
    audio.writes = 0;
    ctx.playback_token = -1;
    clock.advance(5);
    run_alert();
    // Ten chunk writes during the recording plus the same 5 × 2 writes in the silence phase.
    EXPECT_EQ(audio.writes, 10 + 5 * 2) << "every chunk of the recording and the silence phase";
    EXPECT_EQ(ctx.playback_token, -1);
}

TEST_F(Alert, StreamThatWillNotOpenStillEndsCleanly) {
    tones("record_seconds = 1\nignore_after = 30\n");
    // Both opens fail, so no stream is ever used.
    audio.fail_next_opens = 2;
    run_alert();
    EXPECT_EQ(audio.open_attempts, 2);
    EXPECT_NEAR(clock.slept(), 1.0, 0.001) << "one more try after 1 s";
    EXPECT_FALSE(std::filesystem::exists(dir / wav_path()));
    EXPECT_TRUE(ctx.alert_list.empty());
    EXPECT_EQ(audio.users, 0);
    ASSERT_EQ(spawner->tasks.size(), 1u);
    // The tone set stays disarmed until the re-arm task runs.
    EXPECT_FALSE(ctx.tones.armed[0]);
    spawner->run_all();
    EXPECT_TRUE(ctx.tones.armed[0]);
    EXPECT_TRUE(logged("Adding Engine 1 back to detection list after 30.0 second delay"));
}

TEST_F(Alert, FailedReadKeepsWhatWasRecordedAndEndsCleanly) {
    tones("record_seconds = 1\n");
    // Reads 1 and 2 cover the loud first window, so read 7 is the sixth chunk and 5 chunks
    // survive.
    audio.fail_reads_at = {2 + 5};  // the sixth chunk of the main recording
    run_alert();
    EXPECT_NE(console.str().find("ERROR in alert recording > read: Failure: the alert stream failed"), std::string::npos)
        << console.str();
    EXPECT_EQ(wav(wav_path()).size(), 5u * 1024);
    EXPECT_TRUE(ctx.alert_list.empty());
    EXPECT_EQ(audio.users, 0);
    EXPECT_EQ(spawner->tasks.size(), 1u);
}

// A WAV that cannot be written whole (here: the disk is full) is reported
// once and removed, so no part of a recording is converted and mailed.
TEST_F(Alert, UnwritableWavIsReportedOnceAndRemoved) {
    tones("record_seconds = 1\n");
    for (const bool failed_read : {false, true}) {
        console.str("");
        clock.advance(2);
        // The read counter is not reset between runs, so the failing read is counted from its
        // current value.
        audio.fail_reads_at = failed_read ? std::vector<int>{audio.reads + 2 + 5} : std::vector<int>{};
        start_time = clock.epoch_seconds();
        // Writes through a link to /dev/full fail as if the disk were full.
        std::filesystem::create_symlink("/dev/full", dir / wav_path());
        alert(ctx, "Tone1");
        const std::string log = console.str();
        const auto first = log.find("ERROR in alert writing the recording > write_wav");
        EXPECT_NE(first, std::string::npos) << log;
        // Searches past the first report for another mention of write_wav.
        EXPECT_EQ(log.find("write_wav", first + 1 + std::string("ERROR in alert writing the recording > write_wav").size()),
                  std::string::npos)
            << "reported once: " << log;
        // symlink_status checks that the link itself was removed, not its target.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / wav_path())))
            << "failed read " << failed_read;
        EXPECT_TRUE(ctx.alert_list.empty());
        EXPECT_EQ(audio.users, 0);
    }
}

TEST_F(Alert, LaterPageIsTakenIntoTheRunningRecording) {
    tones("record_seconds = 1\n", "[Tone2]\nDescription = Medic 2\nAtone = 700\nBtone = 1100\n");
    const double a_time = clock.epoch_seconds();
    const AlertEntry b{"Tone2", "Medic 2", a_time + 5, nullptr};
    // B's alert registers while A reads its fourth recording chunk.
    audio.on_read = [&](int read) {
        // Reads 1 and 2 are the waiting window, so read 5 is the third chunk done and the fourth
        // under way.
        if (read == 2 + 3) {
            std::lock_guard guard(ctx.lock);
            register_group(ctx.alert_list, {b});
        }
    };
    run_alert();
    EXPECT_TRUE(logged("found a new tone to add to an existing alert thread"));
    // Restarted at the merge: N - 1 more chunks.
    EXPECT_EQ(wav(wav_path()).size(), 9u * 1024);
    EXPECT_TRUE(logged("going to try to copy files now"));
    EXPECT_TRUE(ctx.alert_list.empty());
    ASSERT_EQ(spawner->tasks.size(), 2u) << "both tone sets re-armed";

    // B's own alert, at its first recording chunk, finds its page taken and stops.
    console.str("");
    const AlertEntry a{"Tone1", "Engine 1", a_time, nullptr};
    clock.advance(5);
    const double b_time = clock.epoch_seconds();
    // A takes B in while B still waits for audio.
    audio.on_read = [&, b_time](int) {
        std::lock_guard guard(ctx.lock);
        AlertGroup absorbing{a};
        double s = a_time;
        if (ctx.alert_list.size() == 1 && ctx.alert_list[0].size() == 1 && ctx.alert_list[0][0].toneset == "Tone2") {
            register_group(ctx.alert_list, absorbing);
            merge_scan(ctx.alert_list, absorbing, s, b_time + 1);
        }
    };
    spawner->tasks.clear();
    run_alert("Tone2");
    EXPECT_TRUE(logged("killing alert thread - duplicated")) << console.str();
    EXPECT_FALSE(std::filesystem::exists(dir / audio_paths("Medic 2", b_time).wav));
    // B spawns no re-arm task of its own.
    EXPECT_TRUE(spawner->tasks.empty()) << "the absorbing alert re-arms it";
    ASSERT_EQ(ctx.alert_list.size(), 1u);
    EXPECT_EQ(ctx.alert_list[0].size(), 2u) << "the absorbing group stays";
    EXPECT_EQ(audio.users, 0);
}

TEST_F(Alert, AlertCommandGetsTheAlertsValues) {
    // Each placeholder is replaced by a single-quoted value, and the command runs in the program
    // folder.
    tones("record_seconds = 1\nalert_command = notify [d] [mp3] [amr] [wav] [t]\n");
    ctx.write_status_line = [&](const std::string& line) { console << "STATUS " << line; };
    run_alert();
    ASSERT_EQ(processes.shells.size(), 1u);
    const auto p = audio_paths("Engine 1", start_time);
    EXPECT_EQ(processes.shells[0].first,
              "notify 'Engine 1' '" + p.mp3 + "' '" + p.amr + "' '" + p.wav + "' '" + alert_time_text(start_time) + "'");
    EXPECT_EQ(processes.shells[0].second, dir.path().string());
    EXPECT_NE(console.str().find("STATUS Engine 1 page received at "), std::string::npos);

    processes.shells.clear();
    // The fake runner now fails to start the command.
    processes.shell_starts = false;
    console.str("");
    clock.advance(5);
    run_alert();
    EXPECT_EQ(console.str().find("STATUS"), std::string::npos) << "no status line when the command failed";
    EXPECT_NE(console.str().find("ERROR in alert_command"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir / wav_path())) << "the alert goes on";
}

}  // namespace
}  // namespace quallis
