/*
 * Tests dispatch, which sends out a finished alert group: attachment and text mails, a service
 * audio alert, an FTP upload, post-email shell commands, re-arming of tones, and removal of the
 * WAV and of the group from alert_list. The Dispatch fixture replaces each outlet in the Context
 * with a lambda that appends to one ordered effects list, and EffectSpawner keeps spawned tasks
 * instead of running them, so a test can check the order and then run a task by name. Helpers load
 * a tones.cfg, build entries with an optional delivered pre-alert id, and write fake audio under
 * audio_paths names. Separate tests cover exclusion_filter and replace_placeholders.
 */
#include "alert/dispatch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <system_error>

#include "alert/naming.h"
#include "alert/placeholders.h"
#include "detect/tone_loader.h"
#include "support/fakes.h"
#include "support/program_fixture.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using test::write_file;

// Records what dispatch starts, in order.
class EffectSpawner final : public TaskSpawner {
public:
    explicit EffectSpawner(std::vector<std::string>& effects) : effects_(effects) {}
    // Adds "start <name>" to the shared effects list at the moment of spawning, then keeps the
    // task unrun, so its own effects show up only when a test calls run.
    void spawn(const std::string& name, std::function<void()> task) override {
        effects_.push_back("start " + name);
        tasks.emplace_back(name, std::move(task));
    }
    // Runs every kept task with that name in spawn order, so a name spawned twice runs twice;
    // tasks stay in the list after running.
    void run(const std::string& name) {
        for (auto& [n, t] : tasks)
            if (n == name) t();
    }
    std::vector<std::pair<std::string, std::function<void()>>> tasks;

private:
    std::vector<std::string>& effects_;
};

struct SentMail {
    std::string to, subject, body, attach;
};

class Dispatch : public test::ProgramFixture {
protected:
    Dispatch() {
        std::filesystem::create_directories(dir / "audio");
        // ctx owns the spawner through its unique_ptr; the raw pointer is kept only so tests can
        // reach run and tasks.
        ctx.spawner = std::unique_ptr<TaskSpawner>(spawner = new EffectSpawner(effects));
        ctx.ffmpeg = true;
        // Records "mail " plus the attachment's last three letters, e.g. "audio/x.mp3" gives
        // "mp3", or "text" when there is no attachment; it reports status 1 when the attachment is
        // empty or exists in the folder, otherwise 0.
        ctx.send_mail = [this](const std::string& to, const std::string& subject, const std::string& body,
                               const std::string& attach) {
            const std::string kind = attach.empty() ? "text" : attach.substr(attach.size() - 3);
            effects.push_back("mail " + kind);
            mails.push_back({to, subject, body, attach});
            return MailResult{std::filesystem::exists(dir / attach) || attach.empty() ? 1 : 0, ""};
        };
        // Records the tone id, formatted time, MP3, key and pre-alert id, or "none" when no id
        // came.
        ctx.zelvor_audioalert = [this](const std::string& id, double t, const std::string& mp3, const std::string& key,
                                       const std::optional<std::string>& pre) {
            audio_alerts.push_back(id + " " + alert_time_text(t) + " " + mp3 + " " + key + " " + pre.value_or("none"));
        };
        // The password is ignored; the server, user and remote path form one entry, and the MP3
        // list is kept whole.
        ctx.upload_ftp = [this](const std::string& server, const std::string& user, const std::string&,
                                const std::vector<std::string>& mp3s, const std::string& remote) {
            uploads.push_back(server + " " + user + " " + remote);
            uploaded = mp3s;
        };
        // Shell commands are recorded as effects and are not run.
        processes.on_shell = [this](const std::string& command) { effects.push_back("shell " + command); };
    }
    // Failing on an empty table catches a config that did not parse here, instead of in later
    // checks.
    void tones(const std::string& text) {
        write_file(dir / "tones.cfg", text);
        readtones(ctx);
        ASSERT_FALSE(ctx.tones.table->sets.empty()) << console.str();
    }
    // A page, with the id its pre-alert got when `pre` is given.
    AlertEntry entry(const char* toneset, const char* description, double t, std::optional<std::string> pre = {}) {
        // With no pre given the entry has no outcome at all; with one, the id is delivered up
        // front, so the audio alert has nothing to wait for.
        std::shared_ptr<PrealertOutcome> prealert;
        if (pre) {
            prealert = std::make_shared<PrealertOutcome>();
            prealert->deliver(pre);
        }
        return {toneset, description, t, prealert};
    }
    // The group's audio as an alert leaves it: WAV, MP3 and AMR of the first entry.
    AudioPaths record(const AlertEntry& first, bool with_mp3 = true) {
        const AudioPaths p = audio_paths(first.description, first.alert_time);
        write_file(dir / p.wav, "wav");
        if (with_mp3) {
            write_file(dir / p.mp3, "mp3");
            write_file(dir / p.amr, "amr");
        }
        return p;
    }
    void run(const AlertGroup& group, const AudioPaths& paths, Clock::WallTime reading) {
        // The group is the only entry on alert_list, so an empty list afterwards shows that
        // dispatch removed it.
        ctx.alert_list = {group};
        dispatch(ctx, DispatchJob{ctx.tones.table, group, paths, reading});
    }
    // Surrounding the needle with newlines and prefixing one to the log matches whole lines only:
    // "X" is found in "a\nX\n" but not in "aX\n".
    bool logged(const std::string& line) const { return ("\n" + console.str()).find("\n" + line + "\n") != std::string::npos; }

    EffectSpawner* spawner = nullptr;
    std::vector<std::string> effects, audio_alerts, uploads, uploaded;
    std::vector<SentMail> mails;
    const double t0 = 1765800000.5;
};

// One page config that fills every outlet: MP3, AMR and text recipients, text mail set to both, a
// service tone id, a subject and body using every placeholder, and a post command.
const std::string engine =
    "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\n"
    "mp3_Emails = chief@x.org\namr_Emails = 5551234@vzwpix.com\ntext_Emails = 5551234@vtext.com\n"
    "text_email_send = both\nzelvor_tone_id = pg-17\n"
    "email_subject = [d] at [t] [mp3]\nemail_body = Page [d]: [mp3] [amr] [wav] at [t]\n"
    "post_email_command = post [d] [mp3] [t]\n";

TEST_F(Dispatch, OrderOfEffectsForOnePage) {
    tones(engine);
    ctx.settings.zelvor_api_key = "KEY";
    ctx.settings.upload_ftp_server = "ftp.example.org";
    ctx.settings.upload_ftp_username = "u";
    ctx.settings.upload_ftp_password = "p";
    ctx.settings.upload_ftp_remote_path = "station4/";
    const AlertEntry a = entry("Tone1", "Engine 1", t0, "pre-1");
    const AudioPaths p = record(a);
    run({a}, p, clock.now());
    const std::string t = alert_time_text(t0);
    // Mails and the post command run inline on the dispatch thread; the audio alert, re-arming,
    // text mail and upload are only spawned, so they appear as "start" entries in this order.
    EXPECT_EQ(effects, (std::vector<std::string>{"start service audio alert", "start reset_tones", "mail mp3", "mail amr",
                                                 "shell post 'Engine 1' '" + p.mp3 + "' '" + t + "'", "start text mail",
                                                 "start FTP upload"}));
    // keep_wav is 0 here, so dispatch deletes the WAV.
    EXPECT_FALSE(std::filesystem::exists(dir / p.wav)) << "keep_wav 0";
    EXPECT_TRUE(ctx.alert_list.empty());
    EXPECT_TRUE(logged("FTP UPLOAD STARTS HERE"));
    EXPECT_TRUE(logged("RETURNING AND REMOVING STUFF HERE"));

    ASSERT_EQ(mails.size(), 2u);
    // The recipient list ends in a comma, the same form the exclusion table below shows for lists
    // left whole.
    EXPECT_EQ(mails[0].to, "chief@x.org,");
    EXPECT_EQ(mails[0].attach, p.mp3);
    EXPECT_EQ(mails[1].attach, p.amr);
    EXPECT_EQ(mails[0].subject, "Engine 1 at " + t + " [mp3]") << "subjects take [d] and [t] only";
    EXPECT_EQ(mails[0].body, "Page Engine 1: " + p.mp3 + " " + p.amr + " " + p.wav + " at " + t);
    // The text mail exists only once its spawned task runs; it goes to the text list without an
    // attachment.
    spawner->run("text mail");
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[2].to, "5551234@vtext.com,");
    EXPECT_EQ(mails[2].attach, "");
    spawner->run("service audio alert");
    EXPECT_EQ(audio_alerts, (std::vector<std::string>{"pg-17 " + t + " " + p.mp3 + " KEY pre-1"}));
    spawner->run("FTP upload");
    EXPECT_EQ(uploads, (std::vector<std::string>{"ftp.example.org u station4/"}));
    EXPECT_EQ(uploaded, (std::vector<std::string>{p.mp3}));
}

// The pre-alert runs while the page records; the audio alert waits for its
// id, but not longer than a pre-alert may take.
TEST_F(Dispatch, AudioAlertWaitsForThePreAlertStillOnItsWay) {
    tones(engine);
    ctx.settings.zelvor_api_key = "KEY";
    AlertEntry a = entry("Tone1", "Engine 1", t0);
    // An outcome that is empty but present: the pre-alert is still on its way.
    a.prealert = std::make_shared<PrealertOutcome>();
    const AudioPaths p = record(a);
    run({a}, p, clock.now());
    const std::string t = alert_time_text(t0);
    // The fake clock calls this on each sleep, so the id arrives only after 12 s of simulated
    // waiting.
    clock.on_sleep = [&](double slept) {
        if (slept >= 12) a.prealert->deliver("late-id");
    };
    // The clock adds up simulated sleep, so the difference is how long the audio alert waited.
    const double before = clock.slept();
    spawner->run("service audio alert");
    EXPECT_EQ(audio_alerts, (std::vector<std::string>{"pg-17 " + t + " " + p.mp3 + " KEY late-id"}));
    EXPECT_NEAR(clock.slept() - before, 12, 0.1);

    // A pre-alert that never answers: the audio alert goes without its id.
    audio_alerts.clear();
    spawner->tasks.clear();
    // A fresh outcome that is never delivered.
    a.prealert = std::make_shared<PrealertOutcome>();
    clock.on_sleep = nullptr;
    record(a);
    run({a}, p, clock.now());
    const double start = clock.slept();
    spawner->run("service audio alert");
    EXPECT_EQ(audio_alerts, (std::vector<std::string>{"pg-17 " + t + " " + p.mp3 + " KEY none"}));
    // Without an answer, the audio alert waits prealert_time_limit plus 5 s and then goes without
    // an id.
    EXPECT_NEAR(clock.slept() - start, prealert_time_limit + 5, 0.1);
}

TEST_F(Dispatch, TextMailTimingAndKeepWav) {
    tones("[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\ntext_Emails = a@x.org\n");  // before record
    // With keep_wav 1 the WAV is left in place.
    ctx.settings.keep_wav = 1;
    const AlertEntry a = entry("Tone1", "Engine 1", t0);
    const AudioPaths p = record(a);
    run({a}, p, clock.now());
    EXPECT_EQ(effects, (std::vector<std::string>{"start reset_tones"})) << "empty audio lists send nothing";
    EXPECT_TRUE(std::filesystem::exists(dir / p.wav));
}

TEST_F(Dispatch, MergedGroupSendsEachPageUnderItsOwnNames) {
    tones(engine + "[Tone2]\nDescription = Medic 2\nAtone = 700\nBtone = 1100\nmp3_Emails = medic@x.org\n"
                   "post_email_command = post [d] [wav] [t]\nemail_subject = [d] at [t]\n");
    const AlertEntry a = entry("Tone1", "Engine 1", t0), b = entry("Tone2", "Medic 2", t0 + 7.25);
    const AudioPaths p = record(a);
    // The MP3 is backdated by 3 hours, so the check below shows that Medic 2's copy keeps the
    // original timestamp rather than the copy time.
    std::filesystem::last_write_time(dir / p.mp3, std::filesystem::file_time_type::clock::now() - std::chrono::hours(3));
    run({a, b}, p, clock.now());
    const AudioPaths pb = audio_paths("Medic 2", t0 + 7.25);
    EXPECT_TRUE(logged("going to try to copy files now"));
    EXPECT_EQ(test::read_file(dir / pb.mp3), "mp3");
    EXPECT_EQ(test::read_file(dir / pb.amr), "amr");
    EXPECT_EQ(std::filesystem::last_write_time(dir / pb.mp3), std::filesystem::last_write_time(dir / p.mp3));
    // Engine 1's MP3 and AMR mails, then Medic 2's MP3 mail of its own copy; Medic 2 has no AMR
    // list.
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[2].to, "medic@x.org,");
    EXPECT_EQ(mails[2].attach, pb.mp3);
    EXPECT_EQ(mails[2].subject, "Medic 2 at " + alert_time_text(t0 + 7.25));
    // Re-arming is spawned once for each page of the group.
    EXPECT_EQ(std::count(effects.begin(), effects.end(), "start reset_tones"), 2);
    // Medic 2's command uses its own [d] and [wav] but Engine 1's time for [t].
    EXPECT_EQ(effects.back(), "shell post 'Medic 2' '" + pb.wav + "' '" + alert_time_text(t0) + "'")
        << "the first page's time";
    EXPECT_FALSE(std::filesystem::exists(dir / pb.wav));
    EXPECT_TRUE(ctx.alert_list.empty());
}

// Without an MP3 (no converter, or a conversion that failed) every page of a
// merged group mails the group's one recording, and it stays until the last.
TEST_F(Dispatch, MergedGroupWithoutMp3MailsTheGroupsWavToEveryPage) {
    tones(engine + "[Tone2]\nDescription = Medic 2\nAtone = 700\nBtone = 1100\nmp3_Emails = medic@x.org\n"
                   "[Tone3]\nDescription = Rescue 3\nAtone = 800\nBtone = 1200\nmp3_Emails = rescue@x.org\n");
    // Runs once with no converter and once with a converter whose MP3 is missing; both must mail
    // the one WAV to every page.
    for (const bool converter : {false, true}) {
        mails.clear();
        effects.clear();
        console.str("");
        ctx.ffmpeg = converter;
        const AlertEntry a = entry("Tone1", "Engine 1", t0), b = entry("Tone2", "Medic 2", t0 + 3),
                         c = entry("Tone3", "Rescue 3", t0 + 5);
        // Only the WAV is written, as the group's single recording.
        const AudioPaths p = record(a, false);
        run({a, b, c}, p, clock.now());
        std::vector<std::string> wav_mails;
        for (const auto& m : mails)
            if (m.attach.ends_with(".wav")) wav_mails.push_back(m.to + " " + m.attach);
        EXPECT_EQ(wav_mails, (std::vector<std::string>{"chief@x.org, " + p.wav, "medic@x.org, " + p.wav,
                                                       "rescue@x.org, " + p.wav}))
            << "converter " << converter;
        EXPECT_EQ(std::count(effects.begin(), effects.end(), "start reset_tones"), 3);
        EXPECT_FALSE(std::filesystem::exists(dir / p.wav)) << "removed after the last page, keep_wav 0";
        EXPECT_TRUE(ctx.alert_list.empty());
        EXPECT_TRUE(logged(converter ? "no MP3 for Medic 2, sending the WAV file instead"
                                     : "ffmpeg not found, sending as WAV file instead of mp3"));
    }
}

// The fixture's mail sender counts a mail sent only when its attachment
// exists: every WAV mail of the group above found its file.
TEST_F(Dispatch, WavMailsOfAMergedGroupFindTheirFile) {
    tones(engine + "[Tone2]\nDescription = Medic 2\nAtone = 700\nBtone = 1100\nmp3_Emails = medic@x.org\n");
    ctx.ffmpeg = false;
    std::vector<int> statuses;
    // Records at send time whether the attachment still exists; {1, 1} means the first page's
    // handling left the WAV for the second.
    ctx.send_mail = [&](const std::string&, const std::string&, const std::string&, const std::string& attach) {
        statuses.push_back(std::filesystem::exists(dir / attach) ? 1 : 0);
        return MailResult{statuses.back(), ""};
    };
    const AlertEntry a = entry("Tone1", "Engine 1", t0), b = entry("Tone2", "Medic 2", t0 + 3);
    run({a, b}, record(a, false), clock.now());
    EXPECT_EQ(statuses, (std::vector<int>{1, 1}));
}

// A re-arming thread that cannot start must not leave its page deaf for good.
TEST_F(Dispatch, ReArmingThatCannotStartHappensOnTheAlertThread) {
    tones(engine + "[Tone2]\nDescription = Medic 2\nAtone = 700\nBtone = 1100\nignore_after = 6\n");
    // Refuses the re-arming task with a resource error; every other task is dropped without
    // running.
    class RefusingSpawner final : public TaskSpawner {
    public:
        void spawn(const std::string& name, std::function<void()>) override {
            if (name == "reset_tones") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    };
    ctx.spawner = std::make_unique<RefusingSpawner>();
    spawner = nullptr;
    // Both tones start disarmed, so {1, 1} afterwards shows dispatch re-armed them itself.
    ctx.tones.set_armed("Tone1", false);
    ctx.tones.set_armed("Tone2", false);
    const AlertEntry a = entry("Tone1", "Engine 1", t0), b = entry("Tone2", "Medic 2", t0 + 3);
    const double start = clock.monotonic();
    run({a, b}, record(a), clock.now());
    EXPECT_NE(console.str().find("ERROR in dispatch re-arming"), std::string::npos) << console.str();
    EXPECT_EQ(ctx.tones.armed, (std::vector<char>{1, 1}));
    // Tone1 sets no ignore_after and is logged with a 4.0 s delay; Tone2 sets 6.
    EXPECT_TRUE(logged("Adding Engine 1 back to detection list after 4.0 second delay")) << console.str();
    EXPECT_TRUE(logged("Adding Medic 2 back to detection list after 6.0 second delay")) << console.str();
    // 6 s, not 4 + 6 = 10, so both waits count from the same start.
    EXPECT_NEAR(clock.monotonic() - start, 6, 0.1) << "each after its own ignore_after";
    EXPECT_TRUE(ctx.alert_list.empty());
}

TEST_F(Dispatch, WithoutConverterTheWavIsMailed) {
    tones(engine);
    ctx.ffmpeg = false;
    const AlertEntry a = entry("Tone1", "Engine 1", t0);
    const AudioPaths p = record(a, false);
    run({a}, p, clock.now());
    EXPECT_TRUE(logged("ffmpeg not found, sending as WAV file instead of mp3"));
    // Without a converter no AMR is made, so the AMR mail is skipped and only the WAV goes out to
    // the MP3 list.
    EXPECT_TRUE(logged("ffmpeg not found, AMR email not sent!"));
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].attach, p.wav);
}

TEST_F(Dispatch, ExclusionWindowRemovesAddressesForItsHours) {
    // The window 22:00 to 06:00 wraps past midnight; 23:30 lies inside it.
    tones("[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nmp3_Emails = chief@x.org, night@x.org\n"
          "exclude_from = 22:00\nexclude_to = 06:00\nexclude_emails = night@x.org\n");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Seconds from a fixed base plus the given hour, minute and second, read in UTC because TZ is
    // set above.
    const auto at = [](int h, int m, int s) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1765756800 + h * 3600 + m * 60 + s));
    };
    const AlertEntry a = entry("Tone1", "Engine 1", t0);
    run({a}, record(a), at(23, 30, 0));
    // Inside the window the list comes back without the excluded address and without a final
    // comma.
    EXPECT_EQ(mails.back().to, "chief@x.org");
    ::unsetenv("TZ");
    ::tzset();
}

struct ExclusionCase {
    const char* from;
    const char* to;
    int h, m, s;
    const char* list;
    const char* excluded;
    const char* expected;
};

// Outside the window, on an unreadable time or with an empty window, the entries come back each
// ending in a comma. Inside it they come back without the excluded ones and with no final comma,
// spaces after commas dropped. An excluded value without '@' returns the list untouched, and
// 22:00:00 itself counts as outside.
TEST(ExclusionFilter, Table) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::ostringstream console;
    Logger log(console);
    const ExclusionCase cases[] = {
        {"22:00", "06:00", 23, 30, 0, "a@x.org, night@x.org", "night@x.org", "a@x.org"},
        {"22:00", "06:00", 5, 59, 0, "a@x.org,night@x.org", "night@x.org", "a@x.org"},
        {"22:00", "06:00", 6, 0, 30, "a@x.org,night@x.org", "night@x.org", "a@x.org,night@x.org,"},
        {"22:00", "06:00", 21, 59, 0, "a@x.org,night@x.org", "night@x.org", "a@x.org,night@x.org,"},
        {"22:00", "06:00", 22, 0, 0, "a@x.org,night@x.org", "night@x.org", "a@x.org,night@x.org,"},  // strict edge
        {"08:00", "17:00", 12, 0, 0, "a@x.org,day@x.org,", "day@x.org", "a@x.org"},
        {"00:00", "00:00", 12, 0, 0, "a@x.org,b@x.org", "b@x.org", "a@x.org,b@x.org,"},
        {"22:00", "06:00", 23, 0, 0, "a@x.org,b@x.org", "b", "a@x.org,b@x.org"},          // no at sign: ignored
        {"22:00", "06:00", 23, 0, 0, "a@x.org,xb@x.org", "b@x.org", "a@x.org,xb@x.org"},  // only whole entries
        {"25:00", "06:00", 23, 0, 0, "a@x.org,b@x.org", "b@x.org", "a@x.org,b@x.org,"},   // unreadable: logged
        {"22:00", "06:00", 23, 0, 0, "", "b@x.org", ""},
    };
    for (const auto& c : cases) {
        const auto reading = std::chrono::system_clock::time_point(std::chrono::seconds(1765756800 + c.h * 3600 + c.m * 60 + c.s));
        EXPECT_EQ(exclusion_filter(c.list, {c.from, c.to, c.excluded}, reading, log), c.expected)
            << c.from << "-" << c.to << " at " << c.h << ":" << c.m << ":" << c.s << " " << c.list;
    }
    // The 25:00 case is the one that logs this error.
    EXPECT_NE(console.str().find("ERROR in exclusion_filter"), std::string::npos);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Placeholders, ReplacedInOrder) {
    // [d] is replaced before [t], so a [t] inside the description is replaced as well; [x] is
    // unknown and stays.
    EXPECT_EQ(replace_placeholders("[d] [t] [mp3] [amr] [wav] [x]", {"Eng [t]", "m", "a", "w", "T"}), "Eng T T m a w [x]");
    EXPECT_EQ(replace_placeholders("[d][d]", {"[d]", {}, {}, {}, {}}), "[d][d]");
    // An empty MP3 value leaves [mp3] as written.
    EXPECT_EQ(replace_placeholders("[mp3]", {"d", {}, {}, {}, "t"}), "[mp3]");
}

}  // namespace
}  // namespace quallis
