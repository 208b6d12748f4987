#pragma once
#include <string>
#include <vector>

namespace quallis {

// How a program run to its end finished.
struct ProcessResult {
    bool started = false;
    int exit_status = -1;  // when it exited normally
    int signal = 0;        // when a signal ended it

    bool exited_with(int status) const { return started && signal == 0 && exit_status == status; }
    // "could not be started", "ended by signal 9", "exited with status 1"
    std::string describe() const;
};

// Runs outside programs (ffmpeg, the operator's hooks). Every child gets
// /dev/null as standard input, so none of them reads from or waits on the
// terminal the monitor was started from.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs argv[0] found on the search path with the other arguments, without a
    // shell, output to the console (or nowhere when `quiet`), and waits for it.
    // `folder`: where it runs; empty for the current folder.
    virtual ProcessResult run_and_wait(const std::vector<std::string>& argv, const std::string& folder = "",
                                       bool quiet = false) = 0;
    // Starts `/bin/sh -c command` in `folder`, in a session of its own (nothing
    // it does to the terminal or its process group reaches the monitor), and
    // does not wait for it (it is reaped in the background, never left a
    // zombie). False when it could not be started.
    virtual bool start_shell(const std::string& command, const std::string& folder) = 0;
    // Starts argv[0] found on the search path, in a session of its own, its
    // output discarded, and does not wait for it (a browser window). False
    // when it could not be started.
    virtual bool start_detached(const std::vector<std::string>& argv) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
public:
    ProcessResult run_and_wait(const std::vector<std::string>& argv, const std::string& folder = "",
                               bool quiet = false) override;
    bool start_shell(const std::string& command, const std::string& folder) override;
    bool start_detached(const std::vector<std::string>& argv) override;
};

}  // namespace quallis
