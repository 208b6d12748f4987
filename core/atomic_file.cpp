#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/log.h"

namespace quallis {

bool write_file_atomically(const std::filesystem::path& file, std::string_view content) {
    // The atomic counter keeps names apart between threads of one process, and the pid keeps them
    // apart between processes.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    struct stat old {};
    // Copies the permission bits of an existing file onto the temporary file; a new file keeps
    // 0644 as reduced by the umask.
    if (::stat(file.c_str(), &old) == 0) (void)::fchmod(fd, old.st_mode & 07777);  // keep the file's mode
    size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // Short writes continue from done; an error or a zero-byte write gives up.
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // fsync comes before the rename, so the name never points at data that is not yet on disk.
    ok = ok && ::fsync(fd) == 0;
    // close runs even after a failure, so the descriptor is never leaked.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = std::rename(tmp.c_str(), file.c_str()) == 0;
    // The rename is the only step that touches `file`, so on any failure removing the temporary
    // file is all the cleanup needed.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

std::string read_whole_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return bytes.str();
}

void remove_stale_temporary_files(const std::filesystem::path& folder, Logger& log) {
    static const std::regex temporary(R"(.+\.tmp-(\d+)-\d+)");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(name, m, temporary) || !entry.is_regular_file(ec)) continue;
        // Keeping at most nine digits means stol cannot overflow.
        const long pid = std::stol(m[1].str().substr(0, 9));
        bool running = pid == ::getpid();
        // Signal 0 only tests whether the process exists. EPERM means it exists under another
        // user, so it counts as running. A pid of 0 is never probed.
        if (!running && pid > 0) running = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
        if (running) continue;
        std::error_code removed;
        if (std::filesystem::remove(entry.path(), removed))
            log.write("removed " + name + ", left by a save that was interrupted");
    }
}

}  // namespace quallis
