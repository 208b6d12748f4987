#pragma once
#include <chrono>

namespace quallis {

// Every wait and every time read goes through a Clock, so tests can run the
// program's timing without sleeping for it.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    // Wall-clock time: alert times, file names, time texts.
    virtual WallTime now() = 0;
    // Seconds on a clock that never jumps: intervals and waits.
    virtual double monotonic() = 0;
    virtual void sleep(double seconds) = 0;

    // Seconds since the epoch (UTC) with fraction.
    double epoch_seconds();
};

class SystemClock final : public Clock {
public:
    WallTime now() override;
    double monotonic() override;
    void sleep(double seconds) override;
};

}  // namespace quallis
