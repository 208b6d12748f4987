#pragma once
#include <string>
#include <vector>

namespace quallis {

// Runs outside programs (ffmpeg, the operator's hooks) without a shell.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs argv[0] found on the search path with the other arguments, output to
    // the console, and waits for it. The exit status, or -1 when it could not
    // be started or did not end normally.
    // `folder`: where it runs; empty for the current folder.
    virtual int run_and_wait(const std::vector<std::string>& argv, const std::string& folder = "") = 0;
    // Starts `/bin/sh -c command` in `folder` and does not wait for it (it is
    // reaped in the background, never left a zombie). False when it could not
    // be started.
    virtual bool start_shell(const std::string& command, const std::string& folder) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
public:
    int run_and_wait(const std::vector<std::string>& argv, const std::string& folder = "") override;
    bool start_shell(const std::string& command, const std::string& folder) override;
};

}  // namespace quallis
