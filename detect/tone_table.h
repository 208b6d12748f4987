#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ini.h"

namespace quallis {

// A tone entry of 0.001 in a pattern stands for the gap between A and B tone.
inline constexpr double gap_entry = 0.001;
// The value a field of the other kind holds (a two-tone set's Longtone, ...).
inline constexpr double other_kind = -999;

// One tone set, as loaded from its section of the tone file.
struct ToneSet {
    std::string name;  // the section name
    bool long_tone = false;
    std::string description;
    double Atone = other_kind, Atonelength = other_kind, gaplength = 0, Btone = other_kind,
           Btonelength = other_kind, Longtone = other_kind, Longtonelength = other_kind;
    std::string exclude_from = "00:00", exclude_to = "00:00";
    double ignore_after = -1;
    std::string alert_command, post_email_command;
    long long playback_during_record = 0;
    double record_delay = 0;
    std::string email_body;
    std::string email_subject = "[d] Page Received at [t]";
    double record_seconds = 15;
    double tone_tolerance = 0.02;
    double release_time = 0;
    std::string zelvor_tone_id, mp3_Emails, amr_Emails, text_Emails;
    std::string text_email_send = "before record";
    std::string exclude_emails;
    // Expected frequency per analysis window; ToneDictMaster's entry.
    std::vector<double> pattern;
};

// The tone table: every tone set at its index (the section's position in the
// file). Built whole by a load and never changed afterwards; readers keep the
// snapshot they started with.
struct ToneTable {
    std::vector<ToneSet> sets;
    std::map<std::string, int, std::less<>> IndexDict;  // name -> index
    size_t longest_pattern = 0;
    // Every set's 1 / its last and last but one pattern entries (NaN where
    // there is none or it has no finite inverse) and its tolerance, side by
    // side, so the two newest windows are screened against all sets at once.
    std::vector<double> last_inverses, previous_inverses, tolerances;
    // Values the load replaced because they lay beyond what their use can
    // hold, one line each naming the set and the key, for the log.
    std::vector<std::string> replaced_values;

    const ToneSet* find(std::string_view name) const;
};

// Windows for a length in seconds: L / 0.2 rounded half to even; never negative.
long long window_count(double seconds);

// The longest gap between A and B tone a set may ask for: far above any real
// page, and a bound on the memory its pattern takes.
inline constexpr double max_gaplength = 60;
// The longest record delay and recording a set may ask for (seconds).
inline constexpr double max_record_seconds = 3600;

// "." "!" "," ... become "_"; tab, CR and LF become blanks.
std::string sanitize_description(std::string_view text);

// Builds the tone table from a parsed tone file. Throws Failure naming the
// section and key when a required value is missing or not a number.
std::shared_ptr<const ToneTable> build_tone_table(const IniFile& file);

}  // namespace quallis
