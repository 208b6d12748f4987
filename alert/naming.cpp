/*
 * Builds an alert's audio file paths from its description and alert time, and turns epoch seconds
 * into wall-clock time.
 */
#include "alert/naming.h"

#include <cmath>

#include "core/time_text.h"

namespace quallis {

Clock::WallTime wall_time(double epoch_seconds) {
    using namespace std::chrono;
    // Fractional seconds are kept down to the system clock's resolution, so 1.5 stays half a
    // second past epoch second 1.
    return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(epoch_seconds)));
}

AudioPaths audio_paths(const std::string& description, double alert_time) {
    std::string name = description;
    for (char& c : name)
        if (c == ' ') c = '_';
    const std::string base = "./audio/" + name + "_" + file_time_text(wall_time(alert_time));
    return {base + ".wav", base + ".mp3", base + ".amr"};
}

std::string bare_name(const std::string& path) {
    const std::string prefix = "./audio/";
    // Only a leading "./audio/" is stripped; any other path comes back unchanged.
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

}  // namespace quallis
