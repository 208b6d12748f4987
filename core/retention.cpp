/*
 * Deletes the regular files in one folder whose modification time is older than the retention
 * window. It logs and skips any entry it cannot stat or remove; a failure to list the folder ends
 * the pass early.
 */
#include "core/retention.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quallis {

void purge_old_files(const std::filesystem::path& folder, Clock& clock, Logger& log) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    if (ec) {
        log.write("cannot list " + folder.string() + " for the purge: " + ec.message());
        return;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            log.write("cannot list " + folder.string() + " for the purge: " + ec.message());
            return;
        }
        const auto& path = it->path();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            log.write("cannot examine " + path.string() + " for the purge: " + std::strerror(errno));
            continue;
        }
        // stat follows symbolic links, so a link to an old regular file passes this test, and
        // std::filesystem::remove then deletes the link, not its target.
        if (!S_ISREG(st.st_mode)) continue;
        const double modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
        // The cutoff is taken again for each file. Example: with epoch_seconds at 2,000,000 the
        // cutoff is 704,000, so a file modified at 703,999.5 is deleted and one at 704,000 stays.
        if (modified < clock.epoch_seconds() - retention_seconds) {
            std::error_code rm;
            if (!std::filesystem::remove(path, rm))
                log.write("cannot delete " + path.string() + " in the purge: " + rm.message());
        }
    }
}

}  // namespace quallis
