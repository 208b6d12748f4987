/*
 * Tests the detection loop and the tone loader against scripted audio, pass by pass. Scanner turns
 * a schedule of one frequency per window into samples, and the Loop fixture feeds them through the
 * fake audio, records spawned tasks instead of running them, and replaces the alert with a task
 * that only re-arms the set after its ignore_after. Tests write tones.cfg, load it with readtones,
 * call pass() once per window, then count exact lines in the console log, read the armed flags
 * under ctx.lock and run the recorded tasks by hand. Passes advance the fake clock, so timers for
 * tone refresh, heartbeat, instance checks and the watchdog are tested by counting passes. Loader
 * tests change tones.cfg while alerts are active or starting and check when the new table takes
 * over.
 */
#include "detect/detection_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>
#include <sstream>
#include <system_error>

#include "detect/tone_loader.h"
#include "support/fakes.h"
#include "support/program_fixture.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using test::write_file;

// The scanner's audio, one frequency per analysis window (0: silence).
class Scanner {
public:
    // Appends `windows` copies of the frequency; windows are played in the order they were added.
    void add(double hz, int windows) { schedule_.insert(schedule_.end(), size_t(windows), hz); }
    int windows() const { return int(schedule_.size()); }
    // The window of a frame is frame / chunk; frames past the schedule are silent.
    int16_t sample(long long frame) const {
        const size_t w = size_t(frame / chunk);
        const double hz = w < schedule_.size() ? schedule_[w] : 0;
        // Silence is a small repeating ramp when noise_ is set: with 60 the samples run 0, 8, 17,
        // 25, 34, 42, 51, so the loudest is 51.
        if (hz == 0) return int16_t(noise_ ? (frame % 7) * noise_ / 7 : 0);
        // A sine of amplitude 8000, far above the fixture's threshold of 100.
        return int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * hz * double(frame) / RATE)));
    }
    int noise_ = 0;

private:
    std::vector<double> schedule_;
};

class Loop : public test::ProgramFixture {
protected:
    Loop() {
        // Samples come from the scanner whatever channel is asked for.
        audio.source = [this](long long frame, int) { return scanner.sample(frame); };
        // The context owns the spawner; the raw pointer is kept to inspect and run its recorded
        // tasks.
        ctx.spawner = std::unique_ptr<TaskSpawner>(spawner = new test::RecordingSpawner);
        ctx.settings.audio_threshold = 100;
        ctx.log.start_file(dir / "log.txt", "test");
        std::filesystem::create_directories(dir / "logfiles");
        // A found page spawns only reset_tones with the set's ignore_after, so running the tasks
        // re-arms the set without recording or sending anything.
        ctx.start_alert = [this](const std::string& toneset) {
            double delay = ctx.tones.table->find(toneset)->ignore_after;
            ctx.spawner->spawn("reset_tones", [this, delay, toneset] { reset_tones(ctx, delay, toneset); });
        };
    }
    void tones(const std::string& text) {
        write_file(dir / "tones.cfg", text);
        readtones(ctx);
    }
    // Runs one pass per scheduled window (the stream is opened on first use).
    void run(DetectionLoop& loop, int passes) {
        // The stream is opened once, mono on device 0, so later calls keep reading the same
        // stream.
        if (!ctx.stream.is_open()) ctx.stream.open(0, "mono");
        for (int i = 0; i < passes; ++i) loop.pass();
    }
    std::string log() const { return console.str(); }
    // Counts log lines equal to the text, so a line that only contains it is not counted.
    int count(const std::string& line) const {
        int n = 0;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);) n += l == line;
        return n;
    }
    bool armed(const std::string& name) {
        std::lock_guard guard(ctx.lock);
        // The armed flags are indexed by each set's position in the loaded table, found through
        // IndexDict.
        return ctx.tones.armed[size_t(ctx.tones.table->IndexDict.at(name))];
    }

    Scanner scanner;
    test::RecordingSpawner* spawner = nullptr;
};

// A two-tone set of 600 Hz then 900 Hz with every other value left at its default.
const std::string engine1 = "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\n";

// 5 silent windows, 3 of 600 Hz and 3 of 900 Hz make the first page 11 windows long, so it is
// found on pass 11; the repeat that follows is heard while the set is disarmed.
TEST_F(Loop, PageIsFoundOnceAndReArmedAfterIgnoreAfter) {
    tones(engine1);
    scanner.add(0, 5);
    scanner.add(600, 3);
    scanner.add(900, 3);
    scanner.add(0, 5);
    scanner.add(600, 3);  // the page again while the set is disabled
    scanner.add(900, 3);
    scanner.add(0, 2);
    DetectionLoop loop(ctx);
    run(loop, 11);
    EXPECT_EQ(count("Engine 1 Tone Set Found"), 1) << log();
    EXPECT_FALSE(armed("Tone1")) << "disabled before the alert thread starts";
    run(loop, scanner.windows() - 11);
    EXPECT_EQ(count("Engine 1 Tone Set Found"), 1) << "not found again until re-armed";
    // The last loud window was 900 Hz; its estimate is bin 167 of 1025 across 0 to 11025/2 Hz,
    // about 898.1 Hz, the bin nearest 900.
    EXPECT_EQ(ctx.live.freq, 11025.0 / 2 * 167 / 1025);
    // One level line per window above the threshold: 12 tone windows.
    int level_lines = 0;
    std::istringstream in(log());
    const std::regex level_line(R"(\d+\.\d+ \d+ \d+\.\d+)");
    for (std::string l; std::getline(in, l);) level_lines += std::regex_match(l, level_line);
    EXPECT_EQ(level_lines, 12);

    ASSERT_EQ(spawner->tasks.size(), 1u);
    const double before = clock.slept();
    spawner->run_all();
    // The one spawned task waits the set's 4.0 s ignore_after, in hundredths, before re-arming.
    EXPECT_NEAR(clock.slept() - before, 4.0, 0.011);
    EXPECT_EQ(count("Adding Engine 1 back to detection list after 4.0 second delay"), 1);
    EXPECT_TRUE(armed("Tone1"));

    // Once re-armed, the same page is found again.
    scanner.add(600, 3);
    scanner.add(900, 3);
    run(loop, 6);
    EXPECT_EQ(count("Engine 1 Tone Set Found"), 2);
}

// Two sets with the same tones: one page finds both, in the order of tones.cfg.
TEST_F(Loop, TwoSetsWithTheSameTonesBothFoundInFileOrder) {
    tones(engine1 + "[Tone2]\nDescription = Medic 2\nAtone = 600\nBtone = 900\n");
    scanner.add(600, 3);
    scanner.add(900, 3);
    DetectionLoop loop(ctx);
    // Five passes leave the page one window short; the sixth finds both sets.
    run(loop, 5);
    const double before = clock.slept();
    run(loop, 1);
    const auto first = log().find("Engine 1 Tone Set Found"), second = log().find("Medic 2 Tone Set Found");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // That pass takes 0.1 s of its own plus the 0.2 s the second alert waits.
    EXPECT_GE(clock.slept() - before, 0.1 + 0.2) << "the second alert waits 0.2 s";
    EXPECT_EQ(spawner->tasks.size(), 2u);
}

// A 6 s long tone spans 30 windows, so it matches on pass 30; the tone lasting 40 windows more
// does not match again.
TEST_F(Loop, LongToneMatchesOnce) {
    tones("[Longtone1]\nDescription = Siren\nLongtone = 1000\nLongtonelength = 6\n");
    scanner.add(1000, 70);
    DetectionLoop loop(ctx);
    run(loop, 29);
    EXPECT_EQ(count("Siren Tone Set Found"), 0);
    run(loop, 1);
    EXPECT_EQ(count("Siren Tone Set Found"), 1);
    run(loop, 40);
    EXPECT_EQ(count("Siren Tone Set Found"), 1);
}

TEST_F(Loop, SilenceAndTheThreshold) {
    tones(engine1);
    ctx.live.freq = 123;
    // With the loudest sample 51, every window is below the threshold of 100.
    scanner.noise_ = 60;  // samples 0..51: below the threshold
    scanner.add(0, 45);
    DetectionLoop loop(ctx);
    run(loop, 45);
    // The history holds 40 entries, and every silent window is recorded as silence_entry.
    EXPECT_EQ(loop.history().entries(), std::vector<double>(40, silence_entry));
    EXPECT_EQ(ctx.live.freq, 123) << "silence keeps the last estimate";
    EXPECT_EQ(ctx.live.max_audio_level, 51);

    // 51 equals the threshold and still counts as silence; with 50 the same window is loud.
    ctx.settings.audio_threshold = 51;  // a level equal to the threshold is silence too
    run(loop, 1);
    EXPECT_EQ(loop.history().entries().back(), silence_entry);
    ctx.settings.audio_threshold = 50;
    run(loop, 1);
    EXPECT_NE(loop.history().entries().back(), silence_entry);

    // The pages' chart of the last minute: every window's level, a frequency
    // only for the loud one.
    const auto recent = ctx.live.recent.after(0);
    // Every window is charted: 45 silent plus two more gives 47.
    ASSERT_EQ(recent.size(), 47u);
    EXPECT_EQ(recent.back().level, 51);
    EXPECT_EQ(recent.back().freq, loop.history().entries().back());
    // The window before the last, at threshold 51, was silent and has no frequency.
    EXPECT_TRUE(std::isnan(recent[recent.size() - 2].freq));
    EXPECT_GT(recent.back().time, recent.front().time);
}

// The history starts out holding no tone, so a 40-window pattern can only match once all 40
// entries are the tone, on pass 40.
TEST_F(Loop, InitialZerosHoldOffLongPatterns) {
    tones("[Longtone1]\nDescription = Siren\nLongtone = 1000\nLongtonelength = 8\n");  // 40 windows
    scanner.add(1000, 41);
    DetectionLoop loop(ctx);
    run(loop, 39);
    EXPECT_EQ(count("Siren Tone Set Found"), 0);
    run(loop, 1);
    EXPECT_EQ(count("Siren Tone Set Found"), 1);
}

TEST_F(Loop, LongGapGrowsTheHistory) {
    // 4 + 2 + 4 seconds give 50 windows, more than the 40 entries the history normally holds, so
    // loading grows it.
    tones("[Tone1]\nDescription = Slow\nAtone = 600\nBtone = 900\nAtonelength = 4\ngaplength = 2\nBtonelength = 4\n");
    EXPECT_NE(log().find("tone set Tone1 spans 50 windows; the frequency history grows to hold it"), std::string::npos);
    scanner.add(600, 20);
    scanner.add(0, 10);
    scanner.add(900, 20);
    DetectionLoop loop(ctx);
    run(loop, 50);
    EXPECT_EQ(count("Slow Tone Set Found"), 1);
}

TEST_F(Loop, TimersRefreshTonesAndWriteTheHeartbeat) {
    tones(engine1);
    // The interval is in minutes: 0.05 is 3 s, that is 30 passes of 0.1 s.
    ctx.settings.update_interval = 0.05;  // 3 s
    scanner.add(0, 700);
    DetectionLoop loop(ctx);
    loop.write_heartbeat();
    const auto heartbeat = dir / "logfiles" / "heartbeat.log";
    const std::string first = test::read_file(heartbeat);
    EXPECT_FALSE(first.empty());
    run(loop, 30);  // 3.0 s of passes
    EXPECT_TRUE(spawner->tasks.empty());
    // Pass 31 brings the clock past 3 s and queues the first refresh.
    run(loop, 1);
    ASSERT_EQ(spawner->tasks.size(), 1u);
    EXPECT_EQ(spawner->tasks[0].first, "tone refresh");
    // The refresh is due again before the queued one has run, so it is skipped, not queued twice.
    run(loop, 31);  // due again while the first still runs
    EXPECT_EQ(spawner->tasks.size(), 1u);
    EXPECT_EQ(count("tone refresh still running - skipping this one"), 1);
    // The refresh reads the unchanged tones.cfg.
    spawner->run_all();
    EXPECT_EQ(count("tone config is unchanged"), 1);
    // The last refresh ended, so the next one is queued.
    run(loop, 31);
    EXPECT_EQ(spawner->tasks.size(), 1u) << "a new refresh once the last one ended";

    // With a service key the refresh asks the service instead.
    int synced = 0;
    ctx.zelvor_updatetones = [&] { ++synced; };
    ctx.settings.zelvor_api_key = "KEY";
    // With a service key set, the queued refresh calls zelvor_updatetones and does not read
    // tones.cfg, so the "unchanged" line is not written again.
    spawner->run_all();
    EXPECT_EQ(synced, 1);
    EXPECT_EQ(count("tone config is unchanged"), 1);

    EXPECT_EQ(test::read_file(heartbeat), first) << "not before 60 s";
    // 600 passes are 60 s, so the heartbeat is written again.
    run(loop, 600);
    EXPECT_NE(test::read_file(heartbeat), first);
}

// Instances watch each other over FTP: the first pass checks, then every
// redundant_down_alert_time x 0.33 s, never two checks at once.
TEST_F(Loop, InstanceChecksRunOnTheirTimerOneAtATime) {
    tones(engine1);
    scanner.add(0, 2000);
    int checks = 0;
    ctx.redundant_QLS_check = [&] { ++checks; };
    // Instance checks need FTP access; with local access none is queued.
    DetectionLoop local_loop(ctx);
    ctx.redundancy.redundant = true;
    ctx.redundancy.file_access = "local";
    run(local_loop, 5);
    EXPECT_TRUE(spawner->tasks.empty()) << "no monitoring without FTP";

    ctx.redundancy.file_access = "ftp";
    ctx.redundancy.redundant_down_alert_time = 30;  // a check every 9.9 s
    // A new loop with FTP set checks on its first pass.
    DetectionLoop loop(ctx);
    run(loop, 1);
    ASSERT_EQ(spawner->tasks.size(), 1u);
    EXPECT_EQ(spawner->tasks[0].first, "instance check");
    run(loop, 100);  // 10 s of passes: due again while the first still runs
    EXPECT_EQ(spawner->tasks.size(), 1u);
    EXPECT_EQ(count("instance check still running - skipping this one"), 1);
    // Running the queued check lets the timer queue the next one.
    spawner->run_all();
    EXPECT_EQ(checks, 1);
    run(loop, 100);
    EXPECT_EQ(spawner->tasks.size(), 1u) << "the next one once the last ended";
}

// Windows read feed the service manager's watchdog, once a second; a loop
// that reads nothing feeds it nothing.
TEST_F(Loop, WindowsReadFeedTheWatchdog) {
    tones(engine1);
    std::vector<std::string> states;
    ctx.notify_service = [&](const std::string& state) { states.push_back(state); };
    DetectionLoop loop(ctx);
    // 50 passes are 5 s of windows read: about one watchdog notice per second, four to six in all.
    run(loop, 50);  // 5 s of passes
    EXPECT_GE(states.size(), 4u);
    EXPECT_LE(states.size(), 6u);
    for (const auto& s : states) EXPECT_EQ(s, "WATCHDOG=1");
    ctx.stream.close();  // held: no windows
    states.clear();
    // With the stream closed the passes read nothing and notify nothing.
    for (int i = 0; i < 10; ++i) loop.pass();
    EXPECT_TRUE(states.empty());
}

// Beside matching: a pair no tone set knows is logged and listed; the page a
// set matched is not.
TEST_F(Loop, UnknownPagesAreLoggedAndListed) {
    tones(engine1);
    scanner.add(0, 5);
    // 5 windows of 750 Hz then 15 of 1050 Hz, which no set knows; the log gives them as 1.0 s and
    // 3.0 s.
    scanner.add(750, 5);
    scanner.add(1050, 15);
    scanner.add(0, 10);
    // The same lengths at 600 and 900 Hz match Engine 1, so this pair is not listed as unknown.
    scanner.add(600, 5);  // Engine 1
    scanner.add(900, 15);
    scanner.add(0, 10);
    DetectionLoop loop(ctx);
    run(loop, scanner.windows());
    EXPECT_EQ(count("Engine 1 Tone Set Found"), 1);
    const std::regex unknown(R"(unknown page heard: A 7\d\d\.\d Hz 1\.0 s, B 10\d\d\.\d Hz 3\.0 s)");
    int unknowns = 0;
    std::istringstream lines(log());
    for (std::string l; std::getline(lines, l);) unknowns += std::regex_match(l, unknown);
    EXPECT_EQ(unknowns, 1) << log();
    EXPECT_EQ(log().find("unknown page heard: A 6"), std::string::npos) << "the matched page is known";
    ASSERT_EQ(ctx.live.unknown_pages.size(), 1u);
    EXPECT_NEAR(ctx.live.unknown_pages[0].second.a_hz, 750, 8);
    const std::string csv = test::read_file(dir / "logfiles" / "unknown_pages.csv");
    // The CSV starts with a header, and the unknown pair is one row of kind "pair".
    EXPECT_EQ(csv.rfind("time,kind,a_hz,a_seconds,b_hz,b_seconds\n", 0), 0u) << csv;
    EXPECT_TRUE(std::regex_search(csv, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,pair,7\d\d\.\d,1\.0,10\d\d\.\d,3\.0\n)")))
        << csv;
}

// The same fixture under the loader's name, for the tone file tests.
class Loader : public Loop {};

TEST_F(Loader, EmptyFileIsUnchanged) {
    // A file with only a comment loads no sets and counts as unchanged.
    tones("# nothing yet\n");
    EXPECT_EQ(count("tone config is unchanged"), 1);
    EXPECT_TRUE(ctx.tones.table->sets.empty());
}

TEST_F(Loader, ChangesAreLoadedReorderingIsNot) {
    tones(engine1 + "[Tone2]\nDescription = Medic 2\nAtone = 700\nBtone = 1100\n");
    EXPECT_EQ(count("tone config has changed & will now be updated"), 1);
    EXPECT_EQ(ctx.tones.table->sets.size(), 2u);
    const auto loaded = ctx.tones.table;
    // Sections and keys reordered and the "description:" form still compare equal to the loaded
    // table, so the same table object stays.
    tones("[Tone2]\ndescription: Medic 2\nBtone = 1100\nAtone = 700\n" + engine1);
    EXPECT_EQ(count("tone config is unchanged"), 1);
    EXPECT_EQ(ctx.tones.table, loaded) << "indices stay in the earlier order";
}

TEST_F(Loader, WaitsForRunningAlerts) {
    tones(engine1);
    // An active alert makes a changed tone file wait before it replaces the table.
    ctx.alert_list = {{AlertEntry{"Tone1", "Engine 1", 1.0, nullptr}}};
    const double start = clock.slept();
    // The alert ends once the loader has slept 5 s; the loader polls until then.
    clock.on_sleep = [&](double slept) {
        if (slept - start >= 5) {
            std::lock_guard guard(ctx.lock);
            ctx.alert_list.clear();
        }
    };
    // Only record_seconds differs, which is enough to count as a change.
    tones(engine1 + "record_seconds = 30\n");
    EXPECT_NE(log().find("an alert is active - waiting to update tone config at "), std::string::npos);
    EXPECT_NE(log().find("no alerts active - updating tone config at "), std::string::npos);
    EXPECT_EQ(ctx.tones.table->sets[0].record_seconds, 30);
    // The 0.11 s tolerance allows for the loader's polling steps.
    EXPECT_NEAR(clock.slept() - start, 5, 0.11);
}

// A page detected just before a load, whose alert is still on its way to the
// active-alert list (the service's pre-alert can take seconds): the load must
// not re-arm its set, or a long tone still on the air starts a second alert.
TEST_F(Loader, WaitsForAnAlertThatHasNotRegisteredYet) {
    tones(engine1);
    {
        std::lock_guard guard(ctx.lock);
        // What the loop does on a page: the set is disarmed and its alert marked as starting,
        // before it appears in the alert list.
        ctx.tones.set_armed("Tone1", false);
        ctx.alerts_starting.insert("Tone1");
    }
    const auto before = ctx.tones.table;
    const double start = clock.slept();
    bool checked = false;
    // At 3 s the alert registers and the table must not have been swapped; at 6 s the alert ends.
    clock.on_sleep = [&](double slept) {
        std::lock_guard guard(ctx.lock);
        if (slept - start >= 3 && !ctx.alerts_starting.empty()) {
            // The alert registers: its set is still disarmed in the old table.
            checked = ctx.tones.table == before && !ctx.tones.armed[0];
            ctx.alerts_starting.clear();
            ctx.alert_list = {{AlertEntry{"Tone1", "Engine 1", 1.0, nullptr}}};
        }
        if (slept - start >= 6) ctx.alert_list.clear();
    };
    tones(engine1 + "record_seconds = 30\n");
    EXPECT_TRUE(checked);
    const std::string waiting = "an alert is active - waiting to update tone config at ";
    // The wait is logged once, across both the starting and the active phase.
    EXPECT_EQ(log().find(waiting), log().rfind(waiting)) << "said once";
    EXPECT_EQ(ctx.tones.table->sets[0].record_seconds, 30);
    EXPECT_NEAR(clock.slept() - start, 6, 0.11);
}

TEST_F(Loop, DetectionMarksTheAlertAsStartingUntilItsSetIsBack) {
    tones(engine1);
    scanner.add(0, 5);
    scanner.add(600, 3);
    scanner.add(900, 3);
    DetectionLoop loop(ctx);
    run(loop, 11);
    {
        std::lock_guard guard(ctx.lock);
        EXPECT_EQ(ctx.alerts_starting, (std::set<std::string>{"Tone1"}));
    }
    // The fixture's alert task re-arms the set, which clears it from alerts_starting.
    spawner->run_all();  // this fixture's alert only re-arms
    std::lock_guard guard(ctx.lock);
    EXPECT_TRUE(ctx.alerts_starting.empty());
}

TEST_F(Loop, AnAlertThatCannotStartGivesItsSetBack) {
    tones(engine1);
    // An alert start that throws, as when no thread can be started.
    ctx.start_alert = [](const std::string&) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); };
    scanner.add(0, 5);
    scanner.add(600, 3);
    scanner.add(900, 3);
    DetectionLoop loop(ctx);
    run(loop, 11);
    EXPECT_NE(log().find("ERROR in starting the alert"), std::string::npos) << log();
    {
        std::lock_guard guard(ctx.lock);
        EXPECT_TRUE(ctx.alerts_starting.empty()) << "tone loads need not wait for it";
    }
    // The set stays disarmed after the failure; the loop still queues its re-arm after
    // ignore_after.
    EXPECT_FALSE(armed("Tone1"));
    spawner->run_all();
    EXPECT_TRUE(armed("Tone1")) << "heard again after its ignore_after";
}

// An alert still active after 120 s makes the loader give up and keep the old table.
TEST_F(Loader, GivesUpAfter120SecondsAndTriesAgainLater) {
    tones(engine1);
    const auto before = ctx.tones.table;
    ctx.alert_list = {{AlertEntry{"Tone1", "Engine 1", 1.0, nullptr}}};
    const double start = clock.slept();
    tones(engine1 + "record_seconds = 30\n");
    EXPECT_NEAR(clock.slept() - start, 120, 0.11);
    EXPECT_NE(log().find(" trying to update tones due to active alerts - will try again at next update interval"),
              std::string::npos);
    EXPECT_EQ(ctx.tones.table, before);
    ctx.alert_list.clear();
    readtones(ctx);
    // Three: the first load, the abandoned one and this one, since giving up does not record the
    // file as loaded.
    EXPECT_EQ(count("tone config has changed & will now be updated"), 3) << "still seen as changed";
    EXPECT_EQ(ctx.tones.table->sets[0].record_seconds, 30);
}

TEST_F(Loader, FailedLoadKeepsTheTableInForce) {
    tones(engine1);
    const auto good = ctx.tones.table;
    // A set without Btone makes the whole load fail; the table in force stays.
    tones(engine1 + "[Tone2]\nDescription = broken\nAtone = 700\n");
    EXPECT_NE(log().find("ERROR in readtones > build_tone_table: Failure: tone set [Tone2]: Btone is missing"),
              std::string::npos) << log();
    EXPECT_EQ(ctx.tones.table, good);
    readtones(ctx);
    // The failed file is not recorded as loaded, so the next read sees the change again.
    EXPECT_EQ(count("tone config has changed & will now be updated"), 3) << "retried, not taken as loaded";

    std::filesystem::remove(dir / "tones.cfg");
    // A missing file is an error, and the table in force stays.
    readtones(ctx);
    EXPECT_NE(log().find("ERROR in readtonefile"), std::string::npos);
    EXPECT_EQ(ctx.tones.table, good);
}

TEST_F(Loader, RepeatedSectionsAndDuplicateDescriptionsWarn) {
    // A repeated section, even with surrounding spaces, warns once and makes the file unreadable.
    tones(engine1 + "[Tone1]\nDescription = x\n  [Tone1]  \nfoo = bar\n");
    EXPECT_EQ(count("tones.cfg warning - [Tone1] found more than once in tones.cfg.  Please fix tones.cfg file"), 1);
    EXPECT_NE(log().find("ERROR in readtonefile: IniError: section [Tone1] occurs twice"), std::string::npos) << "a repeated section makes the file unreadable";

    // Two sets sharing a Description warn but are both loaded.
    tones(engine1 + "[Tone2]\nDescription = Engine 1\nAtone = 700\nBtone = 800\n");
    warn_duplicate_descriptions(ctx);
    EXPECT_EQ(count("tones.cfg warning - One or more duplicate Descriptions was found in tones.cfg.  Please fix "
                    "tones.cfg file and ensure each tone set has a different Description"),
              1);
    EXPECT_EQ(ctx.tones.table->sets.size(), 2u) << "loaded all the same";

    auto desktop = std::make_unique<test::FakeDesktop>();
    auto* boxes = desktop.get();
    ctx.desktop = std::move(desktop);
    // With a desktop, the warning is shown in a message box titled "tones.cfg warning".
    warn_duplicate_descriptions(ctx);
    ASSERT_EQ(boxes->boxes.size(), 1u);
    EXPECT_EQ(boxes->boxes[0].first, "tones.cfg warning");
}

TEST_F(Loader, ReArmingARemovedSetDoesNothing) {
    tones(engine1);
    const auto lines = log().size();
    // Re-arming a set no longer in the table writes nothing to the log.
    reset_tones(ctx, 4, "Tone9");
    EXPECT_EQ(log().size(), lines);
}

}  // namespace
}  // namespace quallis
