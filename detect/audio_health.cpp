/*
 * Turns each audio window's peak level into start and clear events for three conditions: silence,
 * a stuck signal and clipping. Silence compares the time since the last window above the threshold
 * with silence_hours, stuck times the current run of loud windows against stuck_minutes, and
 * clipping keeps a one-minute deque of windows with a running clipped count. The flags silent_,
 * stuck_ and clipping_ make each condition report once on entry and once on exit. A limit of zero
 * or less keeps its condition from starting.
 */
#include "detect/audio_health.h"

#include <cmath>

#include "core/number_text.h"

namespace quallis {
namespace {

// 24 rather than 24.0; fractions as they are.
std::string figure(double v) {
    // The 1e15 bound keeps the cast to long long in range; other values go to format_number.
    return v == std::floor(v) && std::fabs(v) < 1e15 ? std::to_string(static_cast<long long>(v)) : format_number(v);
}

}  // namespace

std::vector<AudioHealth::Event> AudioHealth::window(double now, long long level, long long threshold,
                                                    const Limits& limits) {
    std::vector<Event> events;
    const bool loud = level > threshold;

    // No signal: no window above the squelch for silence_hours.
    if (loud) {
        if (silent_)
            events.push_back({false, "back to normal, signal heard again",
                              "A window above the squelch (" + std::to_string(threshold) + ") after " +
                                  figure(std::round((now - last_loud_) / 36) / 100) + " hours without one."});
        silent_ = false;
        last_loud_ = now;
    } else if (!silent_ && limits.silence_hours > 0 && now - last_loud_ >= limits.silence_hours * 3600) {
        silent_ = true;
        events.push_back({true, "no signal for " + figure(limits.silence_hours) + " hours",
                          "No window above the squelch (" + std::to_string(threshold) + ") for " +
                              figure(limits.silence_hours) + " hours: check the radio, its cable and the sound card."});
    }

    // Stuck: every window above the squelch for stuck_minutes.
    if (loud) {
        // loud_since_ marks the first window of the current loud run; -1 means the previous window
        // was quiet.
        if (loud_since_ < 0) loud_since_ = now;
        if (!stuck_ && limits.stuck_minutes > 0 && now - loud_since_ >= limits.stuck_minutes * 60) {
            stuck_ = true;
            events.push_back({true, "signal stuck for " + figure(limits.stuck_minutes) + " minutes",
                              "Every window above the squelch (" + std::to_string(threshold) + ") for " +
                                  figure(limits.stuck_minutes) +
                                  " minutes, last level " + std::to_string(level) +
                                  ": a stuck carrier or an open squelch. Pages are not heard while it lasts."});
        }
    } else {
        if (stuck_)
            events.push_back({false, "back to normal, signal no longer stuck",
                              "The signal dropped below the squelch after " +
                                  figure(std::round((now - loud_since_) / 6) / 10) + " minutes."});
        stuck_ = false;
        // A single quiet window ends the run, so the stuck timer restarts at the next loud window.
        loud_since_ = -1;
    }

    // Clipping: the share of clipped windows over the last minute.
    minute_.emplace_back(now, level >= clipped_level);
    clipped_in_minute_ += minute_.back().second;
    // Entries 60 s old or older leave from the front, keeping clipped_in_minute_ equal to the
    // clipped entries still held; the window just added is never dropped, so the size below is at
    // least one.
    while (!minute_.empty() && minute_.front().first <= now - 60) {
        clipped_in_minute_ -= minute_.front().second;
        minute_.pop_front();
    }
    // No clipping verdict until a minute after construction, so the share always covers a full
    // minute; 3 clipped of 15 windows gives 20 %.
    if (now - started_ >= 60 && limits.clip_percent > 0) {
        const double percent = 100.0 * double(clipped_in_minute_) / double(minute_.size());
        const std::string share = figure(std::round(percent));
        // The condition starts at or above the limit and clears only below it.
        if (!clipping_ && percent >= limits.clip_percent) {
            clipping_ = true;
            events.push_back({true, "clipping in " + share + " % of windows",
                              share + " % of the last minute's windows reached full scale (limit " +
                                  figure(limits.clip_percent) + " %): turn the input level down."});
        } else if (clipping_ && percent < limits.clip_percent) {
            clipping_ = false;
            events.push_back({false, "back to normal, no more clipping",
                              "Clipped windows in the last minute: " + share + " %."});
        }
    }
    return events;
}

}  // namespace quallis
