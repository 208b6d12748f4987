/*
 * Watches the stream of per-window frequency estimates for pages that no tone set covers. window
 * groups consecutive estimates within 1 % of each other into one tone. When that tone ends,
 * tone_ended either pairs it with a pending tone that ended at most 5 windows before it began, or
 * makes it the new pending tone; a pending tone left alone is judged by lone_tone. Any candidate a
 * set would match is dropped, and matched marks the current tone as known. Found pages are
 * formatted for the log or appended to a CSV file.
 */
#include "detect/unknown_pages.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "core/time_text.h"

namespace quallis {
namespace {

// In 0.2 s windows: a tone of a pair lasts at least 0.8 s, a lone long tone
// at least 4 s, and B starts at most 1 s after A ends.
constexpr long long min_tone_windows = 4;
constexpr long long long_tone_windows = 20;
constexpr long long max_gap_windows = 5;
// Consecutive windows of one tone differ by at most 1 %.
constexpr double stable = 0.01;

bool near(double heard, double expected, double tolerance) {
    // expected > 0 rules out the other_kind value of -999. Example: 1010 Hz heard against an
    // expected 1000 Hz is off by 0.01, which is within the default tolerance of 0.02.
    return expected > 0 && std::fabs(1 - heard / expected) < tolerance;
}

// Some tone set, armed or not, would take these tones for its page.
bool some_set_matches(const UnknownPage& page, const ToneTable& table) {
    for (const auto& set : table.sets) {
        if (page.long_tone ? set.long_tone && near(page.a_hz, set.Longtone, set.tone_tolerance)
                           : !set.long_tone && near(page.a_hz, set.Atone, set.tone_tolerance) &&
                                 near(page.b_hz, set.Btone, set.tone_tolerance))
            return true;
    }
    return false;
}

}  // namespace

std::string unknown_page_text(const UnknownPage& p) {
    char text[160];
    if (p.long_tone)
        std::snprintf(text, sizeof text, "unknown page heard: long tone %.1f Hz %.1f s", p.a_hz, p.a_seconds);
    else
        std::snprintf(text, sizeof text, "unknown page heard: A %.1f Hz %.1f s, B %.1f Hz %.1f s", p.a_hz, p.a_seconds,
                      p.b_hz, p.b_seconds);
    return text;
}

void append_unknown_page(const std::filesystem::path& file, std::chrono::system_clock::time_point when,
                         const UnknownPage& p) {
    const std::string time = sortable_time_text(when);
    std::error_code ec;
    // The check comes before opening, because opening in append mode creates the file.
    const bool fresh = !std::filesystem::exists(file, ec);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    char line[160];
    if (p.long_tone)
        std::snprintf(line, sizeof line, "%s,long,%.1f,%.1f,,\n", time.c_str(), p.a_hz, p.a_seconds);
    else
        std::snprintf(line, sizeof line, "%s,pair,%.1f,%.1f,%.1f,%.1f\n", time.c_str(), p.a_hz, p.a_seconds, p.b_hz,
                      p.b_seconds);
    if (fresh) out << "time,kind,a_hz,a_seconds,b_hz,b_seconds\n";
    out << line;
    out.flush();
    if (!out) throw std::runtime_error("cannot append to " + file.string());
}

std::optional<UnknownPage> UnknownPageFinder::lone_tone(const Tone& tone, const ToneTable& table) const {
    if (tone.known || tone.windows() < long_tone_windows) return std::nullopt;
    const UnknownPage page{true, tone.hz(), tone.seconds()};
    if (some_set_matches(page, table)) return std::nullopt;
    return page;
}

std::optional<UnknownPage> UnknownPageFinder::tone_ended(const Tone& tone, const ToneTable& table) {
    if (tone.known || tone.windows() < min_tone_windows) return std::nullopt;
    // The gap is counted in whole quiet windows: A ending at window 10 and B starting at 16 leaves
    // 5, which makes a pair, while a start at 17 leaves 6, which does not.
    if (pending_ && tone.first - pending_->last - 1 <= max_gap_windows) {
        const Tone a = *pending_;
        pending_.reset();
        const UnknownPage page{false, a.hz(), a.seconds(), tone.hz(), tone.seconds()};
        if (some_set_matches(page, table)) return std::nullopt;
        return page;
    }
    // A tone waiting before this one stands alone.
    std::optional<UnknownPage> alone = pending_ ? lone_tone(*pending_, table) : std::nullopt;
    // The ended tone may be the A of a pair or a long tone on its own, so it waits.
    pending_ = tone;
    return alone;
}

std::optional<UnknownPage> UnknownPageFinder::window(std::optional<double> hz, const ToneTable& table) {
    const long long n = number_++;
    std::optional<UnknownPage> found;
    // A tone waiting for a second one that did not start within 1 s stands alone.
    if (pending_ && n - pending_->last - 1 > max_gap_windows &&
        (!tone_ || tone_->first - pending_->last - 1 > max_gap_windows)) {
        // While a current tone that began within 1 s of the pending one is still sounding, the
        // pending tone keeps waiting, because tone_ended will pair the two when that tone ends.
        found = lone_tone(*pending_, table);
        pending_.reset();
    }
    // Each window is compared with the previous one, not the average, so a slow drift stays one
    // tone: after 1000 Hz, 1009 continues it and 1011 starts a new one.
    if (hz && *hz > 0 && tone_ && std::fabs(*hz - tone_->last_hz) <= stable * tone_->last_hz) {
        tone_->hz_sum += *hz;
        tone_->last_hz = *hz;
        tone_->last = n;
        return found;
    }
    if (tone_) {
        const Tone ended = *tone_;
        tone_.reset();
        if (auto page = tone_ended(ended, table)) found = page;
    }
    // An absent or non-positive estimate starts no tone, so quiet windows only end tones.
    if (hz && *hz > 0) tone_ = Tone{*hz, *hz, n, n, false};
    return found;
}

void UnknownPageFinder::matched() {
    // The tone is marked rather than dropped, so it keeps absorbing its remaining windows and its
    // tail is not taken for a new tone.
    if (tone_) tone_->known = true;
    pending_.reset();
}

}  // namespace quallis
