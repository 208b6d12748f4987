#pragma once
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/log.h"

namespace quallis {

// Values for the placeholders of subjects, bodies and hook commands; a value
// left empty leaves its placeholder alone.
struct PlaceholderValues {
    std::optional<std::string> d, mp3, amr, wav, t;
};

// Replaces [d], [mp3], [amr], [wav], [t] in that order, every occurrence, each
// in what the previous replacements left.
std::string replace_placeholders(std::string text, const PlaceholderValues& values);

// Calls `replace(token, value)` for each placeholder with a value, in the
// order of replacement.
template <class Replace>
void for_each_placeholder(const PlaceholderValues& v, Replace&& replace) {
    const std::pair<const char*, const std::optional<std::string>*> order[] = {
        {"[d]", &v.d}, {"[mp3]", &v.mp3}, {"[amr]", &v.amr}, {"[wav]", &v.wav}, {"[t]", &v.t}};
    for (const auto& [token, value] : order)
        if (*value) replace(std::string(token), **value);
}

// The time text of placeholders and log lines for an alert time.
std::string alert_time_text(double alert_time);

struct ExclusionWindow {
    std::string from, to;      // "HH:MM"
    std::string exclude_emails;
};

// The address list to send to at `reading` (local time of day): with a
// trailing comma added; while the window is open, without the excluded
// addresses. A window time that cannot be read is logged and excludes nothing.
std::string exclusion_filter(const std::string& list, const ExclusionWindow& window, Clock::WallTime reading,
                             Logger& log);

}  // namespace quallis
