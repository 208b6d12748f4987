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
    virtual int run_and_wait(const std::vector<std::string>& argv) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
public:
    int run_and_wait(const std::vector<std::string>& argv) override;
};

}  // namespace quallis
