#pragma once
#include <string>

#include "core/context.h"

namespace quallis {

// The alert for one recognised page, run on a thread of its own: disables the
// tone set, registers its group, records the voice message that follows
// (taking in later pages within 20 s), writes the WAV, converts it and hands
// the group to dispatch. However it ends (but for being taken in by another
// alert), its group leaves the active-alert list and its tone sets re-arm.
void alert(Context& ctx, const std::string& toneset);

// Chunks of 1024 frames for a number of seconds: int(11025 / 1024 x seconds).
int chunks_for(double seconds);

}  // namespace quallis
