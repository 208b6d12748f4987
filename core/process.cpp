/*
 * Runs child programs with posix_spawn, always with standard input from /dev/null. run_and_wait
 * searches the path, optionally silences output and waits, reporting exit status or signal.
 * start_detached and start_shell start the child in a new session and hand it to a detached thread
 * that waits for it, so it is reaped. SpawnSetup owns each spawn's file actions and attributes and
 * destroys them when the call returns.
 */
#include "core/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quallis {
namespace {

// File actions and attributes of one spawn, released however it ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup(const std::string& folder, short flags) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // An empty folder leaves the child in the caller's working directory; the _np call is a
        // non-standard extension.
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, flags);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string ProcessResult::describe() const {
    if (!started) return "could not be started";
    if (signal != 0) return "ended by signal " + std::to_string(signal);
    return "exited with status " + std::to_string(exit_status);
}

ProcessResult PosixProcessRunner::run_and_wait(const std::vector<std::string>& argv, const std::string& folder,
                                               bool quiet) {
    ProcessResult result;
    if (argv.empty()) return result;
    std::vector<char*> args;
    // The pointers refer into argv's strings, which outlive the spawn; the list ends with a null
    // pointer as exec requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnSetup setup(folder, 0);
    if (quiet)
        for (int fd : {1, 2}) posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // On spawn failure started stays false and describe reports "could not be started".
    if (posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ) != 0) return result;
    result.started = true;
    int status = 0;
    // An interrupted wait is retried; any other waitpid error returns with exit_status and signal
    // left at -1 and 0.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return result;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {

// Waits for a child in the background, so it never stays a zombie.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

bool PosixProcessRunner::start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    SpawnSetup setup("", POSIX_SPAWN_SETSID);
    // Output is always discarded here; start_shell leaves the child's output on the inherited
    // descriptors.
    for (int fd : {1, 2}) posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &setup.actions, &setup.attributes, args.data(), environ) != 0) return false;
    reap_in_background(pid);
    return true;
}

bool PosixProcessRunner::start_shell(const std::string& command, const std::string& folder) {
    SpawnSetup setup(folder, POSIX_SPAWN_SETSID);
    const char* args[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    // The absolute /bin/sh path needs no search; the whole command is one argument to -c.
    if (posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attributes, const_cast<char* const*>(args), environ) != 0)
        return false;
    reap_in_background(pid);
    return true;
}

}  // namespace quallis
