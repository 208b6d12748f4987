#pragma once
#include <functional>

#include "core/clock.h"

namespace quallis {

// Waits until at least `waittime` seconds have passed, in 0.01 s steps.
// `yield` runs at every step (the UI server's turn on the thread that runs it).
void wait_sec(Clock& clock, double waittime, const std::function<void()>& yield = {});

}  // namespace quallis
