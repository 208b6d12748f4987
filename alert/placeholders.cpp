/*
 * Fills placeholder values into text and filters an address list through a time-of-day exclusion
 * window. exclusion_filter reads the window's two times as minutes after midnight and computes the
 * reading's local time of day in fractional minutes. While the window is open, it drops every
 * excluded address from the list.
 */
#include "alert/placeholders.h"

#include <algorithm>
#include <ctime>
#include <sstream>
#include <vector>

#include "alert/naming.h"
#include "core/number_text.h"
#include "core/text.h"
#include "core/time_text.h"

namespace quallis {
namespace {

void replace_all(std::string& text, const std::string& token, const std::string& value) {
    // The search resumes after the inserted value, so a value that contains its own token is
    // inserted once per original occurrence and not replaced again.
    for (size_t p = text.find(token); p != std::string::npos; p = text.find(token, p + value.size()))
        text.replace(p, token.size(), value);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline yields no empty last part for a trailing separator, so one is added: "a," gives "a"
    // and "". An empty string gives no parts.
    if (!s.empty() && s.back() == sep) parts.emplace_back();
    return parts;
}

// Minutes after midnight of "H:M"; throws Failure when it cannot be read.
int minutes_of(const std::string& text) {
    const auto parts = split(text, ':');
    if (parts.size() < 2) throw Failure("exclusion window", "'" + text + "' is not hours:minutes");
    const auto h = parse_whole(parts[0]), m = parse_whole(parts[1]);
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59)
        throw Failure("exclusion window", "'" + text + "' is not a time of day");
    // For example, 7:05 gives 7*60+5 = 425.
    return int(*h * 60 + *m);
}

}  // namespace

std::string replace_placeholders(std::string text, const PlaceholderValues& values) {
    for_each_placeholder(values, [&](const std::string& token, const std::string& value) { replace_all(text, token, value); });
    return text;
}

std::string alert_time_text(double alert_time) { return time_text(wall_time(alert_time)); }

std::string exclusion_filter(const std::string& list, const ExclusionWindow& window, Clock::WallTime reading,
                             Logger& log) {
    std::string padded = list;
    // An empty list stays empty. Any other list gets a trailing comma before any early return, so
    // only a filtered result lacks one.
    if (!padded.empty() && padded.back() != ',') padded += ',';
    int low, high;
    try {
        low = minutes_of(window.from);
        high = minutes_of(window.to);
    } catch (const std::exception& e) {
        report_error(log, "exclusion_filter", e);
        // An unreadable window leaves the list as it is, only padded.
        return padded;
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(reading);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Fractional minutes of the day: a reading of 08:30:30.5 gives 510 + 30.5/60 ≈ 510.508.
    const double now = tm.tm_hour * 60 + tm.tm_min + tm.tm_sec / 60.0 +
                       double(std::chrono::duration_cast<std::chrono::microseconds>(
                                  reading - std::chrono::floor<std::chrono::seconds>(reading))
                                  .count()) /
                           60e6;
    // Both bounds are exclusive. With from below to, the window is the span between them. With
    // from above to, it wraps past midnight, so 22:00 to 06:00 is open at 23:00 and at 05:00.
    // Equal times never open it.
    const bool open = (low < high && now > low && now < high) || (low > high && (now > low || now < high));
    if (!open) return padded;

    std::vector<std::string> excluded;
    for (const auto& e : split(window.exclude_emails, ','))
        if (const std::string a(trim(e, " ")); a.find('@') != std::string::npos) excluded.push_back(a);
    std::string out;
    for (const auto& e : split(padded, ',')) {
        const std::string a(trim(e, " "));
        // Empty entries, such as the one the padding comma adds, are dropped, so the result
        // carries no trailing comma.
        if (a.empty() || std::find(excluded.begin(), excluded.end(), a) != excluded.end()) continue;
        if (!out.empty()) out += ',';
        out += a;
    }
    return out;
}

}  // namespace quallis
