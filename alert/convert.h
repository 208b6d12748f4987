#pragma once
#include <string>

#include "alert/naming.h"
#include "core/context.h"

namespace quallis {

// Converts an alert's WAV into MP3 and AMR with ffmpeg (never replacing an
// existing file); when ffmpeg leaves no AMR (Debian's has no AMR-NB encoder)
// the AMR is encoded here. Nothing when ffmpeg was not found at start-up.
void convert_audio(Context& ctx, const AudioPaths& paths, const std::string& description);

}  // namespace quallis
