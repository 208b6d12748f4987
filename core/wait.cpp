/*
 * Polls the monotonic clock in 0.01 s sleeps, running the optional yield each step, until waittime
 * has elapsed.
 */
#include "core/wait.h"

namespace quallis {

void wait_sec(Clock& clock, double waittime, const std::function<void()>& yield) {
    const double start = clock.monotonic();
    while (clock.monotonic() - start < waittime) {
        if (yield) yield();
        clock.sleep(0.01);
    }
}

}  // namespace quallis
