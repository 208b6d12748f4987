#pragma once
#include <filesystem>

#include "core/clock.h"

namespace quallis {

// Replaces the heartbeat file with the current time in seconds since the epoch
// (no line break). Written aside and renamed, so a reader never sees half a
// value. Returns false when it could not be written.
bool write_heartbeat(const std::filesystem::path& file, Clock& clock);

}  // namespace quallis
