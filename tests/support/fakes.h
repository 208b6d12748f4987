#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/desktop.h"
#include "core/process.h"
#include "core/tasks.h"
#include "detect/audio_system.h"

namespace quallis::test {

// Virtual time: sleeping advances it at once, so waits of seconds take none.
class FakeClock final : public Clock {
public:
    // Starts at the real time (whole seconds), so file ages made with utimes agree.
    explicit FakeClock(WallTime start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    WallTime now() override;
    double monotonic() override;
    void sleep(double seconds) override;
    void advance(double seconds) { sleep(seconds); }
    // Called after every sleep with the seconds slept so far (outside the clock's lock).
    std::function<void(double)> on_sleep;
    double slept() const;  // total seconds slept

private:
    mutable std::mutex mutex_;
    WallTime start_;
    double elapsed_ = 0;
    double slept_ = 0;
};

// What the scripted sound card plays: sample for (frame number, channel).
using SampleSource = std::function<int16_t(long long frame, int channel)>;

// A sound system with a scripted device list and streams.
class ScriptedAudio final : public AudioSystem {
public:
    std::vector<DeviceInfo> device_list;
    bool fail_library = false;       // acquire/devices throw
    int fail_next_opens = 0;         // how many opens throw before one succeeds
    std::vector<int> fail_reads_at;  // read numbers (from 0, over all streams) that fail
    std::vector<int> overflow_reads_at;
    SampleSource source = [](long long, int) { return int16_t(0); };
    int stop_after_reads = -1;  // throws StopLoop at this read, ending a detection loop
    // Called before each read with its number (outside the audio's lock).
    std::function<void(int read_number)> on_read;

    void acquire() override;
    void release() override;
    std::vector<DeviceInfo> devices() override;
    std::unique_ptr<AudioStream> open(const StreamParams& params) override;
    void shutdown() override { shut_down = true; }

    std::vector<StreamParams> opened;  // every successful open
    int open_attempts = 0;
    int users = 0;
    int reads = 0;
    int writes = 0;
    long long frames_read = 0;
    bool shut_down = false;
    std::mutex mutex;
};

class FakeProcessRunner final : public ProcessRunner {
public:
    int status = 0;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::pair<std::string, std::string>> shells;  // command, folder
    bool shell_starts = true;
    // Runs ffmpeg's part: called for each run_and_wait, may create files.
    // Its status: negative for a program that could not be started.
    std::function<int(const std::vector<std::string>&)> on_run;
    ProcessResult run_and_wait(const std::vector<std::string>& argv, const std::string& = "", bool = false) override {
        runs.push_back(argv);
        const int got = on_run ? on_run(argv) : status;
        return got < 0 ? ProcessResult{} : ProcessResult{true, got, 0};
    }
    std::function<void(const std::string&)> on_shell;
    std::vector<std::vector<std::string>> detached;
    bool start_detached(const std::vector<std::string>& argv) override {
        detached.push_back(argv);
        return shell_starts;
    }
    bool start_shell(const std::string& command, const std::string& folder) override {
        shells.emplace_back(command, folder);
        if (on_shell) on_shell(command);
        return shell_starts;
    }
};

class FakeDesktop final : public Desktop {
public:
    std::vector<std::pair<std::string, std::string>> errors, boxes;
    int pumps = 0;
    bool available() const override { return true; }
    void display_error(const std::string& title, const std::string& text) override { errors.emplace_back(title, text); }
    void message_box(const std::string& title, const std::string& text) override { boxes.emplace_back(title, text); }
    void pump() override { ++pumps; }
    // The tray's routine runs on the caller's thread, so a test sees it end.
    std::filesystem::path tray_icon;
    std::function<void()> tray_open;
    bool tray_stopped = false;
    void run_tray(const std::filesystem::path& icon, std::function<void()> open, std::function<void()> routine) override {
        tray_icon = icon;
        tray_open = std::move(open);
        routine();
    }
    void stop_tray() override { tray_stopped = true; }
};

// Records tasks instead of starting threads; a test runs them when it likes.
class RecordingSpawner final : public TaskSpawner {
public:
    // Read directly only while no other thread spawns.
    std::vector<std::pair<std::string, std::function<void()>>> tasks;
    void spawn(const std::string& name, std::function<void()> task) override {
        std::lock_guard guard(mutex_);
        tasks.emplace_back(name, std::move(task));
    }
    // Runs and forgets every task recorded so far (tasks they spawn stay queued).
    void run_all() {
        std::vector<std::pair<std::string, std::function<void()>>> now;
        {
            std::lock_guard guard(mutex_);
            now = std::move(tasks);
            tasks.clear();
        }
        for (auto& t : now) t.second();
    }
    // Waits (real time) until a task of that name was spawned, by any thread.
    bool wait_for_task(const std::string& name, double seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                for (const auto& t : tasks)
                    if (t.first == name) return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::mutex mutex_;
};

// Thrown by a scripted read to leave a detection loop that never returns.
struct StopLoop {};

// Thrown by the test's end_process, so a test sees the exit status.
struct ProcessEnded {
    int status;
};

}  // namespace quallis::test
