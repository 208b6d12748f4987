#pragma once
#include <string>

#include "core/clock.h"

namespace quallis {

// "%H:%M:%S on %m/%d/%y", local time: log lines, subjects, bodies, status lines.
std::string time_text(Clock::WallTime t);
// "%Y_%m_%d_%H_%M_%S", local time: audio file names.
std::string file_time_text(Clock::WallTime t);
// "%Y-%m-%d %H:%M:%S", local time: lists that sort by time.
std::string sortable_time_text(Clock::WallTime t);
// "%Y-%m-%dT%H:%M:%SZ", UTC: the service.
std::string utc_time_text(Clock::WallTime t);

}  // namespace quallis
