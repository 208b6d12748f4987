#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quallis {

inline constexpr double silence_entry = -99999;
inline constexpr std::size_t history_length = 40;

// The frequency history: one entry per analysis window, oldest first; the
// initial zeros are pushed out by the first passes.
class FrequencyHistory {
public:
    explicit FrequencyHistory(std::size_t length = history_length) : entries_(length, 0.0) {}
    void push(double entry) {
        entries_.erase(entries_.begin());
        entries_.push_back(entry);
    }
    // Grows at the old end (with zeros) so patterns up to `length` can match.
    void ensure_length(std::size_t length) {
        if (length > entries_.size()) entries_.insert(entries_.begin(), length - entries_.size(), 0.0);
    }
    std::size_t size() const { return entries_.size(); }
    const std::vector<double>& entries() const { return entries_; }

private:
    std::vector<double> entries_;
};

// Whether the last pattern.size() history entries agree with the pattern:
// r = |1 - H / P| below the tolerance, or above 100000 (a gap entry against
// silence or any tone). The newest entry is compared first: most windows fail there.
inline bool pattern_matches(const std::vector<double>& history, const std::vector<double>& pattern,
                            double tolerance) {
    const std::size_t m = pattern.size();
    if (m == 0 || m > history.size()) return false;
    const double* h = history.data() + (history.size() - m);
    for (std::size_t i = m; i-- > 0;) {
        const double r = std::fabs(1 - h[i] / pattern[i]);
        if (!(r < tolerance || r > 100000)) return false;
    }
    return true;
}

// may_agree[i] = 0 where the newest or the previous history entry clearly
// fails the test pattern_matches makes against set i's last or last but one
// pattern entry (given as inverses) under tolerances[i]; 1 where both may
// pass. All sets at once, in vector registers, with no division.
void newest_may_agree(double newest, double previous, const double* last_inverses, const double* previous_inverses,
                      const double* tolerances, std::size_t count, char* may_agree);

// Calls `on_match(set)` for every armed tone set whose pattern the history
// matches, in file order. Most windows clearly fail every set on the two
// newest entries, so those are screened against all sets first.
template <class ToneTableT, class OnMatch>
void match_tone_sets(const FrequencyHistory& history, const ToneTableT& table, const std::vector<char>& armed,
                     OnMatch&& on_match) {
    const auto& sets = table.sets;
    const auto& entries = history.entries();
    const bool indexed = entries.size() >= 2 && table.last_inverses.size() == sets.size() &&
                         table.previous_inverses.size() == sets.size() && table.tolerances.size() == sets.size();
    std::array<char, 256> may_agree;
    for (std::size_t first = 0; first < sets.size(); first += may_agree.size()) {
        const std::size_t count = std::min(may_agree.size(), sets.size() - first);
        if (indexed)
            newest_may_agree(entries.back(), entries[entries.size() - 2], table.last_inverses.data() + first,
                             table.previous_inverses.data() + first, table.tolerances.data() + first, count,
                             may_agree.data());
        else
            may_agree.fill(1);
        for (std::size_t i = first; i < first + count; ++i) {
            // A disabled tone set is skipped whatever its tolerance.
            if (may_agree[i - first] && i < armed.size() && armed[i] &&
                pattern_matches(entries, sets[i].pattern, sets[i].tone_tolerance))
                on_match(sets[i]);
        }
    }
}

}  // namespace quallis
