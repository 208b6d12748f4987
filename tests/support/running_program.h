#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quallis::test {

// The built program running in a working folder, its console in a file.
class RunningProgram {
public:
    RunningProgram(const std::string& binary, const std::filesystem::path& workdir);
    ~RunningProgram();  // kills it when still running

    // Waits until the run's log file holds `text`; false after `seconds`.
    bool wait_for_log(const std::string& text, double seconds);
    std::string log() const;
    std::string console() const;
    std::string errors() const;  // its standard error
    // Waits up to `seconds` for the program to end; its exit status, or -1.
    int wait_exit(double seconds);
    void kill();
    pid_t pid() const { return pid_; }
    // Peak resident memory so far, in kB (VmHWM), or -1.
    long peak_memory_kb() const;

private:
    std::filesystem::path workdir_;
    pid_t pid_ = -1;
};

}  // namespace quallis::test
