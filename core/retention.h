#pragma once
#include <filesystem>

#include "core/clock.h"
#include "core/log.h"

namespace quallis {

constexpr double retention_seconds = 1296000;  // 15 days

// Deletes the regular files in `folder` last modified more than 15 days ago.
// Folders stay; an entry that cannot be examined or deleted is logged and skipped.
void purge_old_files(const std::filesystem::path& folder, Clock& clock, Logger& log);

}  // namespace quallis
