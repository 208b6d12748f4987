/*
 * Tests logging and housekeeping: log file names built from local start time, a Logger, error
 * reports, removal of old files from a folder, and the heartbeat file. A Logger always writes to a
 * console stream and, once start_file has been called, to a file as well. Each Logger here writes
 * to an ostringstream, so console output can be compared exactly. The file side is read back
 * through read_file and send_log_data. The file-name test changes TZ and calls tzset after every
 * change, because the name uses local time.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "core/heartbeat.h"
#include "core/number_text.h"
#include "core/retention.h"
#include "support/fakes.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using namespace std::chrono;

// The fraction is six zero-padded digits of microseconds, so 5012 becomes 005012, and it is left
// out entirely when it is zero.
TEST(LogFileName, LocalStartTimeWithMicroseconds) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const auto base = system_clock::time_point(seconds(1'765'801'234));  // 2025-12-15 12:20:34 UTC
    EXPECT_EQ(log_file_name(base + microseconds(5012)), "log_2025-12-15_12_20_34_005012.txt");
    EXPECT_EQ(log_file_name(base + microseconds(999999)), "log_2025-12-15_12_20_34_999999.txt");
    EXPECT_EQ(log_file_name(base), "log_2025-12-15_12_20_34.txt");
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // EST5 is five hours behind UTC with no daylight rule, so only the hour changes, from 12 to
    // 07.
    EXPECT_EQ(log_file_name(base), "log_2025-12-15_07_20_34.txt");
    ::unsetenv("TZ");
    ::tzset();
}

// Lines written before start_file reach only the console. start_file writes a "Version: " line to
// both the console and the file, and later lines go to both. send_log_data returns the file's
// contents.
TEST(Logger, ConsoleAlwaysFileFromItsStart) {
    test::TempFolder dir;
    std::ostringstream console;
    Logger log(console);
    log.write("STARTING IMPORTS");
    log.start_file(dir / "log.txt", "quallis");
    log.write("FFMPEG FOUND");
    EXPECT_EQ(console.str(), "STARTING IMPORTS\nVersion: quallis\nFFMPEG FOUND\n");
    EXPECT_EQ(test::read_file(dir / "log.txt"), "Version: quallis\nFFMPEG FOUND\n");
    EXPECT_EQ(send_log_data(log), "Version: quallis\nFFMPEG FOUND\n");

    // A deleted log file is created anew by the next line.
    std::filesystem::remove(dir / "log.txt");
    // The next write creates the file again without a new version line, so it holds only this
    // line.
    log.write("after");
    EXPECT_EQ(send_log_data(log), "after\n");
}

TEST(Logger, UnwritableFileKeepsTheConsoleGoing) {
    test::TempFolder dir;
    std::ostringstream console;
    Logger log(console);
    // The folder does not exist, so the file cannot be opened; the console still gets every line
    // plus a "cannot be written" notice.
    log.start_file(dir / "missing-folder" / "log.txt", "v");
    log.write("line one");
    log.write("line two");
    const std::string text = console.str();
    EXPECT_NE(text.find("line one\n"), std::string::npos);
    EXPECT_NE(text.find("line two\n"), std::string::npos);
    EXPECT_NE(text.find("cannot be written"), std::string::npos);
}

TEST(Logger, ConcurrentLinesStayWhole) {
    test::TempFolder dir;
    std::ostringstream console;
    Logger log(console);
    log.start_file(dir / "log.txt", "v");
    // 8 threads × 300 lines give 2400 lines of over 200 characters each, long enough for unguarded
    // writes to interleave.
    constexpr int threads = 8, lines = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&log, t] {
            for (int i = 0; i < lines; ++i)
                log.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(200, char('a' + t)));
        });
    for (auto& th : pool) th.join();
    std::istringstream file(test::read_file(dir / "log.txt"));
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "Version: v");
    // One letter a–h followed by 199 more of the same letter: each line must be a single thread's
    // 200-letter run, so no part of it came from another thread.
    const std::regex whole(R"(thread (\d) line \d+ ([a-h])\2{199})");
    int count = 0;
    while (std::getline(file, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
        ++count;
    }
    // The count shows no line was lost or split in two.
    EXPECT_EQ(count, threads * lines);
}

// The form is "ERROR in <where>", then " > <place>" when the error is a Failure that names one,
// then ": <type>: <message>". Standard exceptions show their type name without the std:: prefix,
// and an exception_ptr reports like the exception it holds.
TEST(ErrorReport, OneLineWithKindMessageAndWhere) {
    std::ostringstream console;
    Logger log(console);
    report_error(log, "write_config", Failure("parse_ini", "key 'a' occurs twice"));
    report_error(log, "startup", std::runtime_error("boom"));
    report_error(log, "mail", std::make_exception_ptr(std::out_of_range("index 7")));
    EXPECT_EQ(console.str(),
              "ERROR in write_config > parse_ini: Failure: key 'a' occurs twice\n"
              "ERROR in startup: runtime_error: boom\n"
              "ERROR in mail: out_of_range: index 7\n");
}

void age(const std::filesystem::path& file, double days) {
    const double when = double(duration_cast<seconds>(system_clock::now().time_since_epoch()).count()) - days * 86400;
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = time_t(when);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

// The cutoff is 15 days whatever the extension: 16 and 40 days go, 14 and 14.99 days stay, and a
// folder stays even at 100 days. Success writes nothing to the log. A missing folder is logged as
// "cannot list" and does not throw.
TEST(Retention, DeletesFilesOlderThanFifteenDaysOnly) {
    test::TempFolder dir;
    std::ostringstream console;
    Logger log(console);
    SystemClock clock;
    const auto audio = dir / "audio";
    std::filesystem::create_directories(audio / "old-folder");
    for (const char* name : {"old.wav", "recent.mp3", "heartbeat.log", "edge.amr"}) test::write_file(audio / name, "x");
    age(audio / "old.wav", 16);
    age(audio / "heartbeat.log", 40);
    age(audio / "recent.mp3", 14);
    age(audio / "edge.amr", 14.99);
    age(audio / "old-folder", 100);
    purge_old_files(audio, clock, log);
    EXPECT_FALSE(std::filesystem::exists(audio / "old.wav"));
    EXPECT_FALSE(std::filesystem::exists(audio / "heartbeat.log"));
    EXPECT_TRUE(std::filesystem::exists(audio / "recent.mp3"));
    EXPECT_TRUE(std::filesystem::exists(audio / "edge.amr"));
    EXPECT_TRUE(std::filesystem::is_directory(audio / "old-folder"));
    EXPECT_EQ(console.str(), "");

    purge_old_files(dir / "no-such-folder", clock, log);
    EXPECT_NE(console.str().find("cannot list"), std::string::npos);
}

// The fake clock starts a quarter second past a whole second. The file holds only the time as
// shortest number text, so ".25" appears and advancing by 60.5 s gives ".75".
TEST(Heartbeat, HoldsTheTimeOnly) {
    test::TempFolder dir;
    test::FakeClock clock(system_clock::time_point(milliseconds(1'765'801'234'250)));
    ASSERT_TRUE(write_heartbeat(dir / "heartbeat.log", clock));
    EXPECT_EQ(test::read_file(dir / "heartbeat.log"), "1765801234.25");
    clock.advance(60.5);
    ASSERT_TRUE(write_heartbeat(dir / "heartbeat.log", clock));
    EXPECT_EQ(test::read_file(dir / "heartbeat.log"), "1765801294.75");
    // A missing folder gives false instead of an exception.
    EXPECT_FALSE(write_heartbeat(dir / "no-folder" / "heartbeat.log", clock));
}

}  // namespace
}  // namespace quallis
