// Primary and backup instances: redundant.cfg, the tracking files on a real
// FTP server or a local path, the backup's check, dispatch's part and the
// instance monitoring, on the tests' clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "alert/dispatch.h"
#include "alert/naming.h"
#include "core/number_text.h"
#include "detect/tone_loader.h"
#include "redundancy/instance_monitor.h"
#include "redundancy/redundancy_startup.h"
#include "redundancy/tracking_file.h"
#include "support/ftp_server.h"
#include "support/program_fixture.h"
#include "support/smtp_server.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using test::read_file;
using test::write_file;

// The test FTP servers below are started with these credentials, so configs built from them log
// in.
const std::string ftp_user = "qls", ftp_password = "tracking pw";

// One captured send_mail call, kept so tests can check recipients, subjects and bodies.
struct SentMail {
    std::string to, subject, body, attach;
};

// Records spawned tasks instead of starting threads and captures mails instead of sending them, so
// tests run tasks when they choose and read every mail.
class Redundancy : public test::ProgramFixture {
protected:
    Redundancy() {
        // ctx owns the spawner; the raw pointer stays valid while ctx holds it and lets tests read
        // the recorded tasks.
        ctx.spawner = std::unique_ptr<TaskSpawner>(spawner = new test::RecordingSpawner);
        ctx.send_mail = [this](const std::string& to, const std::string& subject, const std::string& body,
                               const std::string& attach) {
            mails.push_back({to, subject, body, attach});
            return MailResult{fail_mail_to.empty() || to.find(fail_mail_to) == std::string::npos ? 1 : 0, ""};
        };
        ctx.ffmpeg = true;
        std::filesystem::create_directories(dir / "audio");
    }
    // Prefixing "\n" lets the console's first line match, and the trailing "\n" makes only a
    // whole, identical line count.
    bool logged(const std::string& line) const { return ("\n" + console.str()).find("\n" + line + "\n") != std::string::npos; }
    // Like logged, but only the start of a line must match, for messages that end in a time.
    bool logged_start(const std::string& start) const { return ("\n" + console.str()).find("\n" + start) != std::string::npos; }
    // Mode 0600 keeps others from reading the file, so the password warning stays out; the FTP
    // test uses 0644 to get it.
    void start(const std::string& cfg) {
        write_file(dir / "redundant.cfg", cfg);
        ::chmod((dir / "redundant.cfg").c_str(), 0600);
        start_redundancy(ctx);
    }
    // A complete FTP config; tests edit the text it returns to cut the admin email or replace the
    // password.
    std::string ftp_cfg(int port) const {
        return "[Redundancy]\nfile_access = ftp\ntone_tracking_file = track.txt\nredundant_delay = 30\n"
               "ftp_server = 127.0.0.1\nftp_port = " + std::to_string(port) + "\nftp_username = " + ftp_user +
               "\nftp_password = " + ftp_password + "\nQLS_tracking_file = qls.txt\nredundant_admin_email = chief@x.org\n";
    }
    test::RecordingSpawner* spawner = nullptr;
    std::vector<SentMail> mails;
    // Empty means every mail succeeds.
    std::string fail_mail_to;
};

// Each start below follows a reset of ctx.redundancy, so values from the run before cannot hide
// what the new file sets.
TEST_F(Redundancy, SettingsFromRedundantCfg) {
    start("[Any name]\nfile_access = local\ntone_tracking_file = track.txt\nredundant_delay = 30\n");
    EXPECT_TRUE(ctx.redundancy.redundant);
    EXPECT_EQ(ctx.redundancy.redundant_delay, 30);
    // With no alias given, the alias is built from the delay, and the down alert time is 300
    // seconds.
    EXPECT_EQ(ctx.redundancy.redundant_instance_alias, "QLS delay of 30 seconds");
    EXPECT_EQ(ctx.redundancy.redundant_down_alert_time, 300);
    EXPECT_TRUE(std::filesystem::exists(dir / "track.txt"));
    EXPECT_TRUE(logged("successfully cleared track.txt"));

    // Incomplete: off, delay 0, but the file it names is still emptied.
    write_file(dir / "track.txt", "Engine 1\t1765800000.5\t0\n");
    ctx.redundancy = {};
    // "soon" is not a whole number, so the settings are refused: redundancy off, delay 0, yet the
    // named tracking file is still cleared.
    start("[R]\nfile_access = local\ntone_tracking_file = track.txt\nredundant_delay = soon\n");
    EXPECT_FALSE(ctx.redundancy.redundant);
    EXPECT_EQ(ctx.redundancy.redundant_delay, 0);
    EXPECT_TRUE(logged_start("ERROR in redundant.cfg: redundant_delay is not a whole number")) << console.str();
    EXPECT_EQ(read_file(dir / "track.txt"), "");

    ctx.redundancy = {};
    // A file without any section leaves redundancy off.
    start("# no section at all\n");
    EXPECT_FALSE(ctx.redundancy.redundant);

    // Another file_access: redundancy on, no tracking file used.
    ctx.redundancy = {};
    start("[R]\nfile_access = none\ntone_tracking_file = x\nredundant_delay = 0\nredundant_instance_alias = Station 4 \xC3\xA9\n"
          "redundant_down_alert_time = 45\n");
    EXPECT_TRUE(ctx.redundancy.redundant);
    EXPECT_EQ(ctx.redundancy.redundant_instance_alias, "Station 4 \xC3\xA9");
    EXPECT_EQ(ctx.redundancy.redundant_down_alert_time, 45);
    // With file_access none the tracking file is neither created nor cleared.
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST_F(Redundancy, FtpClearingEmptiesTheToneFileAndCreatesTheInstanceFile) {
    test::FtpServer ftp(dir / "ftp", ftp_user, ftp_password);
    write_file(ftp.home() / "track.txt", "Engine 1\t1765800000.5\t0\n");
    // Without redundant_admin_email: off and delay 0, yet the files are cleared.
    std::string cfg = ftp_cfg(ftp.port());
    // Cuts the text from redundant_admin_email to the end; without that key redundancy stays off
    // with delay 0, but both FTP files are still cleared or created.
    cfg.replace(cfg.find("redundant_admin_email"), std::string::npos, "");
    start(cfg);
    EXPECT_FALSE(ctx.redundancy.redundant);
    EXPECT_EQ(ctx.redundancy.redundant_delay, 0);
    EXPECT_EQ(read_file(ftp.home() / "track.txt"), "");
    EXPECT_TRUE(std::filesystem::exists(ftp.home() / "qls.txt"));
    EXPECT_TRUE(logged("successfully created qls.txt on 127.0.0.1"));
    EXPECT_TRUE(logged("successfully cleared track.txt on 127.0.0.1"));

    // An instance file in place stays; a protected password is read too; a
    // file other users can read is named once.
    write_file(ftp.home() / "qls.txt", "Station 4\t1765800000.5\n");
    console.str("");
    cfg = ftp_cfg(ftp.port());
    // Replaces the plain password with ctx.secrets.protect's output; the expectation below shows
    // start_redundancy turns it back into the plain password.
    cfg.replace(cfg.find(ftp_password), ftp_password.size(), ctx.secrets.protect(ftp_password));
    write_file(dir / "redundant.cfg", cfg);
    ::chmod((dir / "redundant.cfg").c_str(), 0644);
    start_redundancy(ctx);
    EXPECT_TRUE(ctx.redundancy.redundant);
    EXPECT_EQ(ctx.redundancy.ftp_password, ftp_password);
    EXPECT_EQ(read_file(ftp.home() / "qls.txt"), "Station 4\t1765800000.5\n");
    EXPECT_FALSE(logged("successfully created qls.txt on 127.0.0.1"));
    EXPECT_TRUE(logged_start("WARNING: redundant.cfg holds the FTP password and other users can read it"));
    EXPECT_EQ(console.str().find(ftp_password), std::string::npos);

    console.str("");
    cfg = ftp_cfg(ftp.port());
    // A wrong password makes the login fail, and the one log line names both files.
    cfg.replace(cfg.find(ftp_password), ftp_password.size(), "wrong");
    start(cfg);
    EXPECT_TRUE(logged("could not clear track.txt or qls.txt on 127.0.0.1")) << console.str();
}

// The backup's check, over a local file and over FTP alike.
class BackupCheck : public Redundancy, public ::testing::WithParamInterface<const char*> {
protected:
    // Tone3's ignore_after of 10 is below the 30-second delay, which the re-arming cases below
    // rely on.
    BackupCheck() {
        write_file(dir / "tones.cfg",
                   "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nignore_after = 60\n"
                   "[Tone2]\nDescription = Medic 2\nAtone = 700\nBtone = 1100\nignore_after = 60\n"
                   "[Tone3]\nDescription = Rescue 3\nAtone = 750\nBtone = 1050\nignore_after = 10\n");
        readtones(ctx);
        ctx.redundancy.redundant = true;
        ctx.redundancy.redundant_delay = 30;
        // Either "local" or "ftp"; for "ftp" a server is started and the connection fields are
        // filled.
        ctx.redundancy.file_access = GetParam();
        ctx.redundancy.tone_tracking_file = "track.txt";
        if (ctx.redundancy.ftp()) {
            ftp = std::make_unique<test::FtpServer>(dir / "ftp", ftp_user, ftp_password);
            ctx.redundancy.ftp_server = "127.0.0.1";
            ctx.redundancy.ftp_port = ftp->port();
            ctx.redundancy.ftp_username = ftp_user;
            ctx.redundancy.ftp_password = ftp_password;
        }
    }
    void tracking(const std::string& text) {
        write_file(ctx.redundancy.ftp() ? ftp->home() / "track.txt" : dir / "track.txt", text);
    }
    // One tracking line: description, tab, time via format_number, tab, delay, newline; the delay
    // is 0 for a primary.
    static std::string line(const std::string& d, double t, int delay = 0) { return d + "\t" + format_number(t) + "\t" + std::to_string(delay) + "\n"; }
    // The re-arming delays the check started, in the order started.
    std::vector<double> rearm_delays() {
        std::vector<double> out;
        // Moving the tasks out first means tasks started while these run are kept for later, and
        // clear leaves the moved-from list surely empty.
        auto tasks = std::move(spawner->tasks);
        spawner->tasks.clear();
        for (auto& [name, task] : tasks) {
            EXPECT_EQ(name, "reset_tones");
            // A task's delay is what the fake clock slept while it ran, since the clock advances
            // by exactly the seconds slept.
            const double before = clock.slept();
            task();
            out.push_back(clock.slept() - before);
        }
        return out;
    }
    std::unique_ptr<test::FtpServer> ftp;
    const double t0 = 1765800000.25;
    // Tone1 is paged at t0 and Tone2 and Tone3 five seconds later, which the waits below depend
    // on.
    const AlertGroup group{{"Tone1", "Engine 1", t0, nullptr}, {"Tone2", "Medic 2", t0 + 5, nullptr},
                           {"Tone3", "Rescue 3", t0 + 5, nullptr}};
};

TEST_P(BackupCheck, FindsWhatOthersSentWithinAMinute) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<char> sent;
        std::vector<double> waits;  // re-arming delays, in group order of the pages found
        bool safe_side;
    };
    const Case cases[] = {
        {"the primary's line", line("Engine 1", t0 + 2), {1, 0, 0}, {30}, false},
        {"a merged page 5 s later", line("Medic 2", t0 - 3), {0, 1, 0}, {35}, false},
        {"ignore_after below the delay", line("Rescue 3", t0), {0, 0, 1}, {0}, false},
        {"a line 60 s away", line("Engine 1", t0 + 60) + line("Medic 2", t0 - 60), {0, 0, 0}, {}, false},
        {"a first backup's line", line("Engine 1", t0 + 31, 30), {1, 0, 0}, {30}, false},
        {"an empty line", line("Engine 1", t0) + "\n" + line("Medic 2", t0), {1, 0, 0}, {30}, true},
        {"a time that is no number", line("Engine 1", t0) + "Medic 2\tlater\t0\n", {1, 0, 0}, {30}, true},
    };
    for (const auto& c : cases) {
        tracking(c.file);
        // The console is cleared for each case, so the two log checks after the loop see only the
        // last case's output.
        console.str("");
        const double before = clock.slept();
        EXPECT_EQ(backup_check(ctx, *ctx.tones.table, group), c.sent) << c.what << "\n" << console.str();
        // The backup waits its delay before reading the file.
        EXPECT_GE(clock.slept() - before, 30) << "the backup's delay first";
        const std::vector<double> waits = rearm_delays();
        EXPECT_EQ(waits.size(), c.waits.size()) << c.what;
        for (size_t i = 0; i < waits.size() && i < c.waits.size(); ++i) EXPECT_NEAR(waits[i], c.waits[i], 0.02) << c.what;
        EXPECT_EQ(logged("Could not access redundant file, program will attempt to send emails just to be safe!"),
                  c.safe_side)
            << c.what << "\n" << console.str();
    }
    EXPECT_TRUE(logged("found a duplicate for Engine 1 at " + format_number(t0)));
    EXPECT_TRUE(logged_start(ctx.redundancy.ftp() ? "checking track.txt on 127.0.0.1 for Engine 1, Medic 2, Rescue 3 at "
                                                  : "checking track.txt for Engine 1, Medic 2, Rescue 3 at "));

    // No file to read: everything is sent.
    if (ctx.redundancy.ftp())
        std::filesystem::remove(ftp->home() / "track.txt");
    else
        std::filesystem::remove(dir / "track.txt");
    console.str("");
    // With no file to read nothing counts as sent, so every page goes out.
    EXPECT_EQ(backup_check(ctx, *ctx.tones.table, group), (std::vector<char>{0, 0, 0}));
    EXPECT_TRUE(logged("Could not access redundant file, program will attempt to send emails just to be safe!"));
}

// Runs every BackupCheck test once with local file access and once over FTP.
INSTANTIATE_TEST_SUITE_P(Transports, BackupCheck, ::testing::Values("local", "ftp"));

// Dispatch on a primary and on a backup: the lines, the suffix, the text mail
// after recording, and the tracking line only when the audio mails went out.
TEST_F(Redundancy, DispatchOnPrimaryAndBackup) {
    write_file(dir / "tones.cfg",
               "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nmp3_Emails = chief@x.org\n"
               "amr_Emails = 5551234@vzwpix.com\ntext_Emails = 5551234@vtext.com\nemail_body = Page [d]\n");
    readtones(ctx);
    ctx.redundancy.redundant = true;
    ctx.redundancy.file_access = "local";
    ctx.redundancy.tone_tracking_file = "track.txt";
    ctx.redundancy.redundant_instance_alias = "Station 4 backup";
    const double t0 = 1765800000.25;
    const AlertEntry page{"Tone1", "Engine 1", t0, nullptr};
    // Writes the audio files for the page and clears alert_list, mails and recorded tasks, so each
    // call's checks see only that call's work.
    auto send = [&] {
        const AudioPaths p = audio_paths("Engine 1", t0);
        for (const auto& f : {p.wav, p.mp3, p.amr}) write_file(dir / f, "audio");
        ctx.alert_list = {{page}};
        mails.clear();
        spawner->tasks.clear();
        dispatch(ctx, DispatchJob{ctx.tones.table, {page}, p, clock.now()});
    };

    send();
    EXPECT_TRUE(logged_start("I am primary, did not check remote file, attempting to send emails at "));
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].body, "Page Engine 1");
    // The primary writes its line with delay 0 after the mails succeed.
    EXPECT_EQ(read_file(dir / "track.txt"), "Engine 1\t" + format_number(t0) + "\t0\n");
    EXPECT_TRUE(logged_start("successfully updated track.txt with Engine 1 at "));

    // The MP3 mail fails: no line, so a backup will send.
    write_file(dir / "track.txt", "");
    // The failing MP3 mail leaves the tracking file empty.
    fail_mail_to = "chief@x.org";
    send();
    EXPECT_EQ(read_file(dir / "track.txt"), "");
    fail_mail_to.clear();

    // A backup: the suffix, its line, and the text mail after recording although
    // text_email_send is "before record".
    ctx.redundancy.redundant_delay = 30;
    console.str("");
    send();
    EXPECT_TRUE(logged_start("sending from backup with delay = 30 at "));
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].body, "Page Engine 1\nSent from Station 4 backup Quallis with delay = 30");
    EXPECT_EQ(read_file(dir / "track.txt"), "Engine 1\t" + format_number(t0) + "\t30\n");
    // The text mail is a spawned task, sent only when the recorded tasks run.
    spawner->run_all();
    ASSERT_EQ(mails.size(), 3u) << "the text mail";
    EXPECT_EQ(mails[2].to, "5551234@vtext.com,");

    // A page another instance sent: nothing goes out, nothing is re-armed twice.
    mails.clear();
    const AudioPaths p = audio_paths("Engine 1", t0);
    ctx.alert_list = {{page}};
    spawner->tasks.clear();
    // The trailing {1} marks the page as already sent elsewhere: no mails, and no reset_tones
    // task.
    dispatch(ctx, DispatchJob{ctx.tones.table, {page}, p, clock.now(), {1}});
    EXPECT_TRUE(mails.empty());
    for (const auto& [name, task] : spawner->tasks) EXPECT_NE(name, "reset_tones");
}

// The instances' heartbeats on the FTP server, on the tests' clock.
class Monitoring : public Redundancy {
protected:
    Monitoring() {
        auto& r = ctx.redundancy;
        r.redundant = true;
        r.file_access = "ftp";
        r.ftp_server = "127.0.0.1";
        r.ftp_port = ftp.port();
        r.ftp_username = ftp_user;
        r.ftp_password = ftp_password;
        r.QLS_tracking_file = "qls.txt";
        r.redundant_admin_email = "chief@x.org";
        r.redundant_instance_alias = "Station A";
        write_file(ftp.home() / "qls.txt", "");
    }
    std::string file() const { return read_file(ftp.home() / "qls.txt"); }
    std::string now() { return format_number(clock.epoch_seconds()); }
    // Members are built before the constructor body runs, so ftp.port() is ready when the
    // constructor reads it.
    test::FtpServer ftp{dir / "ftp", ftp_user, ftp_password};
};

TEST_F(Monitoring, DownOnceThenBackOnce) {
    // An empty instance file gets this instance's own line.
    redundant_QLS_check(ctx);
    EXPECT_TRUE(logged("empty file, adding this entry"));
    EXPECT_EQ(file(), "Station A\t" + now() + "\n");

    // Station B wrote once and went silent; a stray line and one with an
    // unreadable time are there too.
    const std::string b_time = format_number(clock.epoch_seconds() - 10);
    // B is 10 s old here; after 305 more seconds it is 315 s old, past the 5 minutes the mail
    // names.
    write_file(ftp.home() / "qls.txt", file() + "Station B\t" + b_time + "\nstray line\nStation C\tsoon\n");
    clock.advance(305);
    redundant_QLS_check(ctx);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, "chief@x.org");
    EXPECT_EQ(mails[0].subject, "Station B Quallis down ");
    EXPECT_EQ(mails[0].body, "Quallis instance Station B has not been heard from for 5 minutes");
    // B's line gains a tab and 1, so it is reported only once; the stray line is dropped and C's
    // line is kept unchanged.
    EXPECT_EQ(file(), "Station A\t" + now() + "\nStation B\t" + b_time + "\t1\nStation C\tsoon\n");
    EXPECT_TRUE(logged("unreadable time in qls.txt, line kept as it is: Station C\tsoon"));

    // Reported once only.
    clock.advance(100);
    redundant_QLS_check(ctx);
    EXPECT_EQ(mails.size(), 1u);
    EXPECT_TRUE(logged("notification for Station B already sent"));

    // B is back: its own check mails that once and writes a fresh line.
    ctx.redundancy.redundant_instance_alias = "Station B";
    clock.advance(1);
    redundant_QLS_check(ctx);
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].subject, "Station B Quallis back up ");
    EXPECT_EQ(mails[1].body, "Quallis instance Station B is back online.");
    EXPECT_NE(file().find("Station B\t" + now() + "\n"), std::string::npos) << file();
    // A second check right after sends nothing more.
    redundant_QLS_check(ctx);
    EXPECT_EQ(mails.size(), 2u);
}

// An old line under this instance's own alias is replaced with a fresh time, never reported down.
TEST_F(Monitoring, OneAliasOnTwoInstancesIsNeverDown) {
    const std::string old = format_number(clock.epoch_seconds() - 1000);
    write_file(ftp.home() / "qls.txt", "Station A\t" + old + "\n");
    redundant_QLS_check(ctx);
    EXPECT_TRUE(mails.empty());
    EXPECT_TRUE(logged("found a duplicate for Station A at " + old));
    EXPECT_EQ(file(), "Station A\t" + now() + "\n");
}

TEST_F(Monitoring, FtpFailuresEndTheCheck) {
    ctx.redundancy.ftp_password = "wrong";
    redundant_QLS_check(ctx);
    EXPECT_TRUE(logged("could not log in to FTP server - possibly bad credentials - exiting redunant check")) << console.str();
    ctx.redundancy.ftp_password = ftp_password;
    ctx.redundancy.QLS_tracking_file = "missing.txt";
    redundant_QLS_check(ctx);
    EXPECT_TRUE(logged("cound not retrieve QLS tracking file from FTP server - exiting redunant check"));
    // A port from test::free_port where no server was started, so connecting fails.
    ctx.redundancy.ftp_port = test::free_port();
    redundant_QLS_check(ctx);
    EXPECT_TRUE(logged("could not connect to FTP server - exiting redundant check"));
    // None of the three failures sends a mail.
    EXPECT_TRUE(mails.empty());
}

}  // namespace
}  // namespace quallis
