#include "core/clock.h"

#include <thread>

namespace quallis {

double Clock::epoch_seconds() {
    using namespace std::chrono;
    // Whole seconds and fraction apart, so 0.25 s past a second stays exactly that.
    const long long ns = duration_cast<nanoseconds>(now().time_since_epoch()).count();
    return double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
}

Clock::WallTime SystemClock::now() { return std::chrono::system_clock::now(); }

double SystemClock::monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace quallis
