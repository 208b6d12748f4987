#pragma once
#include <string>

#include "core/clock.h"

namespace quallis {

// An alert's audio files: "./audio/<description, blanks as _>_<%Y_%m_%d_%H_%M_%S>.wav",
// and the same with .mp3 and .amr. Paths are relative to the working folder.
struct AudioPaths {
    std::string wav, mp3, amr;
};

AudioPaths audio_paths(const std::string& description, double alert_time);
// The path without "./audio/".
std::string bare_name(const std::string& path);
Clock::WallTime wall_time(double epoch_seconds);

}  // namespace quallis
