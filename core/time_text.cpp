/*
 * Formats wall-clock times in four fixed patterns through one helper that truncates to whole
 * seconds and breaks the time down in local time or UTC.
 */
#include "core/time_text.h"

#include <ctime>

namespace quallis {
namespace {

std::string format(Clock::WallTime t, const char* pattern, bool utc) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    char buf[64];
    // strftime returns the length written, or zero when the text would not fit in 64 bytes, giving
    // an empty string.
    return std::string(buf, std::strftime(buf, sizeof buf, pattern, &tm));
}

}  // namespace

std::string time_text(Clock::WallTime t) { return format(t, "%H:%M:%S on %m/%d/%y", false); }
std::string file_time_text(Clock::WallTime t) { return format(t, "%Y_%m_%d_%H_%M_%S", false); }
std::string sortable_time_text(Clock::WallTime t) { return format(t, "%Y-%m-%d %H:%M:%S", false); }
std::string utc_time_text(Clock::WallTime t) { return format(t, "%Y-%m-%dT%H:%M:%SZ", true); }

}  // namespace quallis
