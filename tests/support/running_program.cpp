/*
 * Runs the built program as a child process in its own working folder and lets a test watch it
 * through files: standard output goes to console.txt, standard error to stderr.txt, and the log is
 * read back from logfiles. pid_ links the calls: the constructor sets it, and wait_exit (once it
 * reaps the child) or kill sets it to -1, after which both return at once, so the destructor never
 * signals a process already reaped.
 */
#include "support/running_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_folder.h"

namespace quallis::test {

RunningProgram::RunningProgram(const std::string& binary, const std::filesystem::path& workdir) : workdir_(workdir) {
    pid_ = ::fork();
    if (pid_ == 0) {
        // This runs only in the child: a failed chdir ends it with 126 and a failed execl with
        // 127, which wait_exit then returns as the exit status.
        if (::chdir(workdir.c_str()) != 0) ::_exit(126);
        // Both files are truncated at each start, so console() and errors() show only this run.
        const int out = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error apart: the sound libraries' probe noise, and what a crash leaves.
        const int errors = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(errors, 2);
        ::setenv("XDG_CONFIG_HOME", (workdir / "xdg").c_str(), 1);
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

RunningProgram::~RunningProgram() { kill(); }

// The newest run's log: a folder may hold an earlier run's too, and the
// names hold the start time, so the greatest name is the newest.
std::string RunningProgram::log() const {
    // With the error_code overload, a missing logfiles folder yields no entries instead of
    // throwing, so log() returns "" until the program writes its first log.
    std::error_code ec;
    std::filesystem::path newest;
    for (const auto& e : std::filesystem::directory_iterator(workdir_ / "logfiles", ec))
        if (e.path().filename().string().rfind("log_", 0) == 0 && e.path().filename() > newest.filename())
            newest = e.path();
    return newest.empty() ? std::string() : read_file(newest);
}

std::string RunningProgram::console() const { return read_file(workdir_ / "console.txt"); }

std::string RunningProgram::errors() const { return read_file(workdir_ / "stderr.txt"); }

bool RunningProgram::wait_for_log(const std::string& text, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last check after the deadline catches text written during the final sleep; with seconds 0
    // this is the only check.
    return log().find(text) != std::string::npos;
}

int RunningProgram::wait_exit(double seconds) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // Death by a signal also gives -1; on a time-out pid_ stays set, so kill() or the
            // destructor still ends the process.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

long RunningProgram::peak_memory_kb() const {
    const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    const auto at = status.find("VmHWM:");
    // at + 6 skips "VmHWM:", and stol passes the spaces and stops at " kB". After a reap pid_ is
    // -1, so no such /proc file reads, nothing matches, and the result is -1.
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

void RunningProgram::kill() {
    // SIGKILL cannot be caught, so the blocking waitpid that follows returns promptly and reaps
    // the child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace quallis::test
