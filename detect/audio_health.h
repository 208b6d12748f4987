#pragma once
#include <deque>
#include <string>
#include <vector>

namespace quallis {

// Watches the radio's audio, window by window, for what must not go unnoticed
// until a page is missed: no signal at all for hours (a dead radio, a pulled
// cable), a signal that never drops for minutes (a stuck carrier, an open
// squelch), and clipping in a large share of the last minute's windows (input
// set too loud). Each condition is reported once when it starts and once when
// it clears.
class AudioHealth {
public:
    struct Limits {
        double silence_hours = 24;
        double stuck_minutes = 10;
        double clip_percent = 20;
    };
    struct Event {
        bool started;         // false: back to normal
        std::string subject;  // after "<instance> Quallis audio: "
        std::string details;  // the figures, for the mail and the log
    };
    // A window's peak at or above this counts as clipped.
    static constexpr long long clipped_level = 32767;

    explicit AudioHealth(double now) : last_loud_(now), started_(now) {}
    // One window read at `now` (monotonic seconds); the conditions that
    // started or cleared with it.
    std::vector<Event> window(double now, long long level, long long threshold, const Limits& limits);

private:
    double last_loud_;
    double started_;
    double loud_since_ = -1;  // start of the current run of loud windows; -1: none
    std::deque<std::pair<double, bool>> minute_;  // (time, clipped) of the last minute's windows
    std::size_t clipped_in_minute_ = 0;          // how many of them are clipped
    bool silent_ = false, stuck_ = false, clipping_ = false;
};

}  // namespace quallis
