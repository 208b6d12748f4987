/*
 * Turns a parsed tone file into an immutable ToneTable. Each section, in file order, becomes one
 * ToneSet through a SectionReader, which throws Failure for a bad required value and falls back to
 * a default for an optional one. Tone lengths are turned into counts of 0.2 s windows to build
 * each set's pattern of expected frequencies. Each set's last two pattern inverses and its
 * tolerance go into parallel vectors at the set's index. Bounded values that were replaced by
 * their defaults are recorded in replaced_values instead of failing the load.
 */
#include "detect/tone_table.h"

#include <cmath>
#include <limits>

#include <algorithm>

#include "core/log.h"
#include "core/number_text.h"

namespace quallis {

// The returned pointer points into sets, so it stays valid only while the caller keeps the table's
// shared_ptr; an unknown name gives nullptr.
const ToneSet* ToneTable::find(std::string_view name) const {
    const auto it = IndexDict.find(name);
    return it == IndexDict.end() ? nullptr : &sets[size_t(it->second)];
}

long long window_count(double seconds) {
    // For example, 0.6 s gives 3 windows and 6 s gives 30, while a quotient of exactly 2.5 rounds
    // to 2, not 3.
    const auto n = round_half_even(seconds / 0.2);
    // When rounding yields no value, a positive length counts as the largest long long and
    // anything else, NaN included, as 0.
    if (!n) return seconds > 0 ? std::numeric_limits<long long>::max() : 0;
    // A negative length gives 0 windows, so a negative gaplength simply adds no gap.
    return std::max(*n, 0LL);
}

std::string sanitize_description(std::string_view text) {
    static constexpr std::string_view to_underscore = ".!,;:$%^&*|()?/\\<>";
    std::string out(text);
    for (char& c : out) {
        // For example, "Fire, Dept." becomes "Fire_ Dept_"; every other character, spaces
        // included, is kept.
        if (to_underscore.find(c) != std::string_view::npos) c = '_';
        else if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

namespace {

// Reads one section's keys and holds references to the file and section name, so it must not
// outlive either. required_text, required_number and length throw, while text, number, whole and
// bounded fall back to their defaults, bounded with a note.
class SectionReader {
public:
    SectionReader(const IniFile& file, const std::string& name) : file_(file), name_(name) {}

    std::string required_text(std::string_view key) const {
        const IniValue v = file_.get(name_, key);
        // An absent key and a present but unreadable one get different messages.
        if (!v.present()) fail(key, v.state == IniValue::State::absent ? "is missing" : "cannot be read");
        return v.text;
    }
    double required_number(std::string_view key) const {
        const auto n = parse_number(required_text(key));
        if (!n) fail(key, "is not a number");
        return *n;
    }
    // A length: absent gives the default; present, it must be a number no
    // larger than `limit`.
    double length(std::string_view key, double fallback,
                  double limit = std::numeric_limits<double>::infinity()) const {
        const IniValue v = file_.get(name_, key);
        if (v.state == IniValue::State::absent) return fallback;
        // Unlike an absent length, an unreadable or non-numeric one fails the whole load instead
        // of taking the default.
        if (!v.present()) fail(key, "cannot be read");
        const auto n = parse_number(v.text);
        if (!n) fail(key, "is not a number");
        // The limit is only an upper bound; callers clamp the result further.
        if (*n > limit) fail(key, "is beyond " + format_number(limit) + " s");
        return *n;
    }
    std::string text(std::string_view key, const std::string& fallback) const {
        const IniValue v = file_.get(name_, key);
        return v.present() ? v.text : fallback;
    }
    double number(std::string_view key, double fallback) const {
        const IniValue v = file_.get(name_, key);
        // Unreadable and non-numeric values alike give the fallback without any note.
        const auto n = v.present() ? parse_number(v.text) : std::nullopt;
        return n ? *n : fallback;
    }
    // An optional duration its use bounds: beyond `limit` it reads as
    // unreadable (the default), and the replacement is noted for the log.
    double bounded(std::string_view key, double fallback, double limit, std::vector<std::string>& notes) const {
        const double n = number(key, fallback);
        // A NaN fails this comparison too, so it is replaced and noted as well; record_seconds
        // 5000 against the 3600 s limit becomes 15 plus one note.
        if (n <= limit) return n;
        notes.push_back("tone set [" + name_ + "]: " + std::string(key) + " " + format_number(n) + " is beyond " +
                        format_number(limit) + " s; " + format_number(fallback) + " is used");
        return fallback;
    }
    long long whole(std::string_view key, long long fallback) const {
        const IniValue v = file_.get(name_, key);
        const auto n = v.present() ? parse_whole(v.text) : std::nullopt;
        return n ? *n : fallback;
    }
    bool readable(std::string_view key) const { return file_.get(name_, key).present(); }

private:
    // The message names the section and key; because the table lives only in build_tone_table, the
    // throw discards everything built so far.
    [[noreturn]] void fail(std::string_view key, const std::string& what) const {
        throw Failure("build_tone_table", "tone set [" + name_ + "]: " + std::string(key) + " " + what);
    }
    const IniFile& file_;
    const std::string& name_;
};

void append(std::vector<double>& pattern, double value, long long count) {
    // count comes from window_count, so a count of 0 adds nothing.
    pattern.insert(pattern.end(), size_t(count), value);
}

}  // namespace

std::shared_ptr<const ToneTable> build_tone_table(const IniFile& file) {
    // The table is filled locally and returned only when complete, so a Failure thrown midway
    // hands back no partial table.
    auto table = std::make_shared<ToneTable>();
    for (const auto& name : file.sections()) {
        const SectionReader r(file, name);
        ToneSet s;
        s.name = name;
        std::string lowered = IniFile::lower(name);
        // Any section whose name contains "long" in any letter case, such as "Station LongTone",
        // is read as one long tone; every other section needs an A and a B tone.
        s.long_tone = lowered.find("long") != std::string::npos;
        s.description = sanitize_description(r.required_text("Description"));
        if (s.long_tone) {
            s.Longtone = r.required_number("Longtone");
            // The clamp runs after reading: a Longtonelength of 10 becomes 8, and 0.1 becomes 0.2.
            s.Longtonelength = std::clamp(r.length("Longtonelength", 6), 0.2, 8.0);
            s.gaplength = 0;
        } else {
            s.Atone = r.required_number("Atone");
            s.Atonelength = std::clamp(r.length("Atonelength", 0.6), 0.2, 4.0);
            // gaplength is not clamped: a value beyond 60 s throws, and a negative value yields no
            // gap windows.
            s.gaplength = r.length("gaplength", 0, max_gaplength);
            s.Btone = r.required_number("Btone");
            s.Btonelength = std::clamp(r.length("Btonelength", 0.6), 0.2, 4.0);
        }
        // The exclusion pair: without a readable start there is no window at all.
        if (r.readable("exclude_from")) {
            s.exclude_from = r.text("exclude_from", "00:00");
            s.exclude_to = r.text("exclude_to", "00:00");
        }
        // An empty value, or an exclude_to given without a readable exclude_from, ends up as
        // "00:00".
        if (s.exclude_from.empty()) s.exclude_from = "00:00";
        if (s.exclude_to.empty()) s.exclude_to = "00:00";
        s.ignore_after = r.number("ignore_after", -1);
        s.alert_command = r.text("alert_command", "");
        s.post_email_command = r.text("post_email_command", "");
        s.playback_during_record = r.whole("playback_during_record", 0);
        s.record_delay = r.bounded("record_delay", 0, max_record_seconds, table->replaced_values);
        s.email_body = r.text("email_body", "");
        s.email_subject = r.text("email_subject", "");
        // An empty subject is treated like an absent one.
        if (s.email_subject.empty()) s.email_subject = "[d] Page Received at [t]";
        s.record_seconds = r.bounded("record_seconds", 15, max_record_seconds, table->replaced_values);
        s.tone_tolerance = r.number("tone_tolerance", 0.02);
        s.release_time = r.number("release_time", 0);
        s.zelvor_tone_id = r.text("zelvor_tone_id", "");
        s.mp3_Emails = r.text("mp3_Emails", "");
        s.amr_Emails = r.text("amr_Emails", "");
        s.text_Emails = r.text("text_Emails", "");
        s.text_email_send = r.text("text_email_send", "before record");
        s.exclude_emails = r.text("exclude_emails", "");

        if (s.long_tone) {
            // Example: a Longtonelength of 6 gives 30 copies of Longtone.
            append(s.pattern, s.Longtone, window_count(s.Longtonelength));
            // ignore_after is raised to at least 10 s for long tones and to 4 s for pairs below,
            // so the default of -1 never remains.
            s.ignore_after = std::max(s.ignore_after, 10.0);
        } else {
            // With the defaults of 0.6 s each and no gap, the pattern is A,A,A,B,B,B; a 1 s gap
            // puts five gap_entry values between the A and B runs.
            append(s.pattern, s.Atone, window_count(s.Atonelength));
            append(s.pattern, gap_entry, window_count(s.gaplength));
            append(s.pattern, s.Btone, window_count(s.Btonelength));
            s.ignore_after = std::max(s.ignore_after, 4.0);
        }
        table->longest_pattern = std::max(table->longest_pattern, s.pattern.size());
        // Takes the inverse of the entry from_end places before the last one; a pattern that is
        // too short, or an entry of 0 whose inverse is infinite, gives NaN. For A,A,A,B,B,B both
        // values are 1/B.
        auto inverse_of_entry = [&](size_t from_end) {
            const double inverse = s.pattern.size() > from_end ? 1 / s.pattern[s.pattern.size() - 1 - from_end] : NAN;
            return std::isfinite(inverse) ? inverse : NAN;
        };
        // These three vectors, sets and IndexDict all get their entry at the same index, which is
        // the section's position in the file.
        table->last_inverses.push_back(inverse_of_entry(0));
        table->previous_inverses.push_back(inverse_of_entry(1));
        table->tolerances.push_back(s.tone_tolerance);
        table->IndexDict[name] = int(table->sets.size());
        table->sets.push_back(std::move(s));
    }
    return table;
}

}  // namespace quallis
