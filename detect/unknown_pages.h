#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "detect/tone_table.h"

namespace quallis {

// A page no tone set matched: a stable tone of at least 0.8 s followed within
// 1 s by another, or one stable tone of at least 4 s.
struct UnknownPage {
    bool long_tone = false;
    double a_hz = 0, a_seconds = 0;  // the long tone's, for a long tone
    double b_hz = 0, b_seconds = 0;
};

// "unknown page heard: A 853.2 Hz 1.0 s, B 1022.0 Hz 3.0 s" / "... long tone 1300.0 Hz 5.0 s"
std::string unknown_page_text(const UnknownPage& page);

// Appends a page to the operator's list (CSV: local time, kind, A Hz, A s, B Hz, B s),
// with the header line when the file is new. Throws when it cannot.
void append_unknown_page(const std::filesystem::path& file, std::chrono::system_clock::time_point when,
                         const UnknownPage& page);

// Finds unknown pages in the stream of window estimates, beside the matching:
// a few comparisons per window. Stable means consecutive windows within 1 % of
// each other. Tones of a page a tone set matched are not unknown, nor is a pair
// or long tone some tone set would match were it armed (a repeat).
class UnknownPageFinder {
public:
    static constexpr double window_seconds = 0.2;
    // The next window: its frequency, or nothing when it was quiet. A page
    // completed by it, when there is one.
    std::optional<UnknownPage> window(std::optional<double> hz, const ToneTable& table);
    // A tone set matched: what is being heard belongs to a known page.
    void matched();

private:
    struct Tone {
        double hz_sum = 0, last_hz = 0;
        long long first = 0, last = 0;  // window numbers
        bool known = false;
        long long windows() const { return last - first + 1; }
        double hz() const { return hz_sum / double(windows()); }
        double seconds() const { return double(windows()) * window_seconds; }
    };
    std::optional<UnknownPage> tone_ended(const Tone& tone, const ToneTable& table);
    std::optional<UnknownPage> lone_tone(const Tone& tone, const ToneTable& table) const;

    long long number_ = 0;        // windows seen
    std::optional<Tone> tone_;    // the tone being heard
    std::optional<Tone> pending_; // a stable tone of 0.8 s or more waiting for a second one
};

}  // namespace quallis
