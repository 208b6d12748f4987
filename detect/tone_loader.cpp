/*
 * Loads tone sets from the remote source or from tones.cfg and swaps them into the context.
 * readtonefile turns the text into an IniFile plus a flat form used for comparison. readtones
 * compares that form with toneconfig_prev. On a change, it builds a ToneTable and installs it only
 * when no alert is running or starting, waiting up to 120 s for them to end. updatetones takes the
 * service path when an API key and a handler are both set. After a detection, reset_tones waits
 * and then re-arms the set by name.
 */
#include "detect/tone_loader.h"

#include <map>
#include <set>
#include <sstream>

#include "core/atomic_file.h"
#include "core/number_text.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/wait.h"
#include "tonesource/remote_tone_source.h"

namespace quallis {
namespace {

// Seconds readtones waits for active alerts to end before giving up until the next update.
constexpr double alert_wait_limit = 120;

std::string epoch_text(Context& ctx) { return format_number(ctx.seams.clock.epoch_seconds()); }

}  // namespace

void warn_operator(Context& ctx, const std::string& title, const std::string& text) {
    // Without a desktop, the title and text become one log line joined by " - ".
    if (ctx.desktop->available())
        ctx.desktop->message_box(title, text);
    else
        ctx.log.write(title + " - " + text);
}

// Every key of every section is kept as text, so two files compare equal only when all their
// values read alike.
ParsedToneFile parse_for_comparison(const IniFile& ini) {
    ParsedToneFile parsed;
    for (const auto& section : ini.sections()) {
        auto& keys = parsed[section];
        for (const auto& key : ini.keys(section)) {
            const IniValue v = ini.get(section, key);
            if (v.present()) {
                keys[key] = v.text;
            } else {
                // An unreadable value is stored as a control byte, an "unreadable:" tag and its
                // raw text, looked up in the default section if needed, so an edit to it still
                // counts as a change.
                auto raw = ini.raw(section, key);
                if (!raw) raw = ini.raw(IniFile::default_section, key);
                keys[key] = "\x01unreadable:" + raw.value_or("");
            }
        }
    }
    return parsed;
}

namespace {

void warn_repeated_sections(Context& ctx, const std::string& text, bool downloaded) {
    // Section header lines that occur more than once, warned about once each.
    std::vector<std::string> headers;  // in order of first occurrence
    std::map<std::string, int> occurrences;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '[') {
            std::string header(trim(line));
            if (occurrences[header]++ == 0) headers.push_back(std::move(header));
        }
    for (const auto& h : headers) {
        if (occurrences[h] < 2) continue;
        const std::string text = h + " found more than once in tones.cfg.  Please fix tones.cfg file";
        if (ctx.desktop->available())
            ctx.desktop->message_box("tones.cfg warning", text);
        else
            ctx.log.write(std::string("tones.cfg warning -") + (downloaded ? "  " : " ") + text);
    }
}

}  // namespace

std::optional<IniFile> parse_tone_text(Context& ctx, const std::string& text, bool downloaded) {
    // Warns before parsing, so repeated sections are reported even when parsing then fails.
    warn_repeated_sections(ctx, text, downloaded);
    try {
        return IniFile::parse(text);
    } catch (const std::exception& e) {
        report_error(ctx.log, "readtonefile", e);
        return std::nullopt;
    }
}

std::optional<ToneFile> readtonefile(Context& ctx) {
    // One load at a time, and none while tones.cfg is written.
    std::lock_guard file_lock(ctx.tone_file_mutex);
    // The remote source decides first: loaded returns its file, failed gives up, and any other
    // outcome falls through to the local tones.cfg.
    const RemoteToneFile remote = read_remote_tone_file(ctx);
    if (remote.outcome == RemoteToneFile::Outcome::loaded) return remote.file;
    if (remote.outcome == RemoteToneFile::Outcome::failed) return std::nullopt;

    std::string text;
    try {
        text = read_whole_file(ctx.path("tones.cfg"));
    } catch (const std::exception&) {
        report_error(ctx.log, "readtonefile", Failure("read tones.cfg", "tones.cfg is missing or cannot be opened"));
        return std::nullopt;
    }
    auto ini = parse_tone_text(ctx, text, false);
    if (!ini) return std::nullopt;
    ToneFile file;
    file.ini = std::move(*ini);
    file.parsed = parse_for_comparison(file.ini);
    ctx.log.write("Successfully retrieved local tone info at " + time_text(ctx.seams.clock.now()));
    return file;
}

void readtones(Context& ctx) {
    auto file = readtonefile(ctx);
    if (!file) {
        ctx.log.write("ERROR in readtones: the tone sets were not loaded; the tone sets in force stay");
        return;
    }
    {
        std::lock_guard guard(ctx.lock);
        // When nothing changed, the stored form is replaced by an equal copy and the arming state
        // is left untouched.
        if (file->parsed == ctx.toneconfig_prev) {
            ctx.toneconfig_prev = std::move(file->parsed);
            ctx.log.write("tone config is unchanged");
            return;
        }
    }
    ctx.log.write("tone config has changed & will now be updated");
    auto& clock = ctx.seams.clock;
    // The 120 s limit runs from this moment across every wait in the loop below.
    const double changed_at = clock.monotonic();
    // Alerts running or about to register; the caller holds the lock.
    auto alerts_active_locked = [&ctx] { return !ctx.alert_list.empty() || !ctx.alerts_starting.empty(); };
    auto alerts_active = [&] {
        std::lock_guard guard(ctx.lock);
        return alerts_active_locked();
    };
    std::shared_ptr<const ToneTable> table;
    bool said_waiting = false;
    // The last look at the alerts and the swap are one step under the lock:
    // a page detected in between would otherwise have its set re-armed.
    for (;;) {
        if (alerts_active()) {
            // said_waiting limits the waiting message to once per call; the wait polls every 0.1
            // s.
            if (!said_waiting) ctx.log.write("an alert is active - waiting to update tone config at " + epoch_text(ctx));
            said_waiting = true;
            while (alerts_active() && clock.monotonic() - changed_at < alert_wait_limit) clock.sleep(0.1);
            if (clock.monotonic() - changed_at >= alert_wait_limit) {
                ctx.log.write("timed out at " + epoch_text(ctx) +
                              " trying to update tones due to active alerts - will try again at next update interval");
                // toneconfig_prev is not updated here, so the next call sees the change again and
                // tries once more.
                return;
            }
        }
        // Built once, outside the lock, and kept across further rounds of the loop.
        if (!table) {
            ctx.log.write("no alerts active - updating tone config at " + epoch_text(ctx));
            try {
                table = build_tone_table(file->ini);
            } catch (const std::exception& e) {
                report_error(ctx.log, "readtones", e);
                return;
            }
            for (const auto& line : table->replaced_values) ctx.log.write(line);
            // 40 is the default history length; a longer pattern is only logged here.
            for (const auto& set : table->sets)
                if (set.pattern.size() > 40)
                    ctx.log.write("tone set " + set.name + " spans " + std::to_string(set.pattern.size()) +
                                  " windows; the frequency history grows to hold it");
        }
        std::lock_guard guard(ctx.lock);
        // Alerts registered after the last wait send the loop round again, keeping the built
        // table.
        if (alerts_active_locked()) continue;
        // Every set of the new table starts armed, one flag per set, so sets disarmed in the old
        // table are not carried over.
        ctx.tones.armed.assign(table->sets.size(), 1);
        ctx.tones.table = std::move(table);
        // Recorded only after the swap, so a failed build or a timeout leaves the change to be
        // found on a later call.
        ctx.toneconfig_prev = std::move(file->parsed);
        return;
    }
}

void updatetones(Context& ctx) {
    bool from_service = false;
    {
        std::lock_guard guard(ctx.lock);
        from_service = !ctx.settings.zelvor_api_key.empty();
    }
    // The service handler is used only when a key is set and a handler is installed; otherwise
    // tones.cfg is read.
    if (from_service && ctx.zelvor_updatetones)
        ctx.zelvor_updatetones();
    else
        readtones(ctx);
}

void warn_duplicate_descriptions(Context& ctx) {
    std::shared_ptr<const ToneTable> table;
    {
        std::lock_guard guard(ctx.lock);
        table = ctx.tones.table;
    }
    std::set<std::string> seen;
    // Descriptions are compared exactly, and one warning is given however many duplicates there
    // are.
    for (const auto& set : table->sets)
        if (!seen.insert(set.description).second) {
            warn_operator(ctx, "tones.cfg warning",
                          "One or more duplicate Descriptions was found in tones.cfg.  Please fix tones.cfg file and "
                          "ensure each tone set has a different Description");
            return;
        }
}

void reset_tones(Context& ctx, double delay, const std::string& toneset) {
    wait_sec(ctx.seams.clock, delay);
    arm_tone_set(ctx, toneset, delay);
}

void arm_tone_set(Context& ctx, const std::string& toneset, double waited) {
    std::string description;
    {
        std::lock_guard guard(ctx.lock);
        // Removed even when the set is no longer in the table, so readtones does not keep waiting
        // on it.
        ctx.alerts_starting.erase(toneset);
        const ToneSet* set = ctx.tones.set_armed(toneset, true);
        // An unknown name is dropped without any log line.
        if (!set) return;
        description = set->description;
    }
    // Reports the requested delay, not a measured time.
    ctx.log.write("Adding " + description + " back to detection list after " + format_number(waited) + " second delay");
}

}  // namespace quallis
