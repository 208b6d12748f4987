// Stands in for the monitor in the terminal test: starts a child the way the
// monitor starts ffmpeg ("wait") or a hook ("hook"), then writes how it went.
//   child_runner OUT wait|hook COMMAND...
#include <chrono>
#include <fstream>
#include <thread>

#include "core/process.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    quallis::PosixProcessRunner runner;
    std::string result;
    if (std::string(argv[2]) == "wait") {
        result = runner.run_and_wait(std::vector<std::string>(argv + 3, argv + argc)).describe();
    } else {
        result = runner.start_shell(argv[3], ".") ? "started" : "not started";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // while the hook runs
    }
    std::ofstream(argv[1]) << result << "\n";
    return 0;
}
