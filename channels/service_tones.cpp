/*
 * Turns the service's pager-group list into tones.cfg and then reloads the tone sets.
 * zelvor_updatetones fetches the list with run_query and adopts pollingSeconds, converted to
 * minutes, as update_interval. It converts every group with tone_file_from_pager_groups, driven by
 * the key tables, and writes the result atomically while holding tone_file_mutex. Any exception is
 * logged with the answer when there is one. readtones runs in every case, so the tone sets always
 * come from whatever tones.cfg holds afterwards.
 */
#include "channels/service_tones.h"

#include <cmath>

#include "channels/service_client.h"
#include "core/atomic_file.h"
#include "core/number_text.h"
#include "core/program.h"
#include "detect/tone_loader.h"

namespace quallis {
namespace {

using json = nlohmann::json;

// Each row pairs a tone-file key with the pager-group member it is read from. Only description and
// the zelvor_ keys have names that differ from their members.
constexpr const char* two_tone_keys[][2] = {
    {"atone", "atone"}, {"atonelength", "atonelength"}, {"btone", "btone"}, {"btonelength", "btonelength"},
    {"gaplength", "gaplength"}};
constexpr const char* long_tone_keys[][2] = {{"longtone", "longtone"}, {"longtonelength", "longtonelength"}};
constexpr const char* common_keys[][2] = {
    {"description", "name"},           {"zelvor_tone_id", "_id"},
    {"zelvor_subscriber_id", "subscriberId"}, {"tone_tolerance", "tone_tolerance"},
    {"release_time", "release_time"},  {"record_seconds", "record_seconds"},
    {"playback_during_record", "playback_during_record"}, {"ignore_after", "ignore_after"},
    {"record_delay", "record_delay"},  {"post_email_command", "post_email_command"},
    {"alert_command", "alert_command"}};

// A member as the tone file holds it: texts as they are, numbers in decimal,
// true and false as 1 and 0, null as nothing.
std::string value_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_null()) return "";
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    if (value.is_number_float()) return format_number(value.get<double>());
    // Arrays and objects end up here, which aborts the whole conversion.
    throw Failure("zelvor_updatetones", "a value that is neither text nor number: " + value.dump());
}

// pollingSeconds: a number or a numeric text.
double polling_seconds(const json& answer) {
    // at() throws when any step of the path is missing, and zelvor_updatetones catches that as a
    // std::exception.
    const json& value = answer.at("data").at("getQLSSetting").at("keyValue");
    std::optional<double> seconds;
    if (value.is_number()) seconds = value.get<double>();
    if (value.is_string()) seconds = parse_number(value.get<std::string>());
    // For example, "30" and 30 both give 30 s. Zero, negative, infinite and non-numeric values are
    // rejected.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0)
        throw Failure("zelvor_updatetones", "pollingSeconds is not a number of seconds: " + value.dump());
    return *seconds;
}

}  // namespace

IniFile tone_file_from_pager_groups(const json& groups) {
    if (!groups.is_array()) throw Failure("zelvor_updatetones", "the pager-group list is not a list");
    IniFile file;
    // The counters run separately: a list of an ab, a long and an ab group gives Tone1, Longtone1
    // and Tone2.
    int two_tone = 1, long_tone = 1;
    for (const json& group : groups) {
        if (!group.is_object()) throw Failure("zelvor_updatetones", "a pager group is not an object: " + group.dump());
        // Only an exact "ab tone" counts as two-tone; any other type, or no type member at all,
        // gives a long-tone section.
        const bool ab = group.contains("type") && group["type"] == "ab tone";
        const std::string section = ab ? "Tone" + std::to_string(two_tone++) : "Longtone" + std::to_string(long_tone++);
        file.add_section(section);
        // A missing member, or a text that IniFile cannot write, throws and abandons the whole
        // file, not just this section.
        auto write = [&](const char* key, const char* member) {
            if (!group.contains(member))
                throw Failure("zelvor_updatetones", section + ": the pager group has no " + member);
            const std::string text = value_text(group[member]);
            if (!IniFile::writable(text))
                throw Failure("zelvor_updatetones", section + ": " + member + " holds a '%' that cannot be written");
            file.set(section, key, text);
        };
        if (ab)
            for (const auto& [key, member] : two_tone_keys) write(key, member);
        else
            for (const auto& [key, member] : long_tone_keys) write(key, member);
        for (const auto& [key, member] : common_keys) write(key, member);
    }
    return file;
}

void zelvor_updatetones(Context& ctx) {
    std::string api_key;
    {
        std::lock_guard guard(ctx.lock);
        api_key = ctx.settings.zelvor_api_key;
    }
    std::optional<json> answer;
    // Set only once run_query has returned, so the catch logs an answer (or "0" when there was
    // none) only when the failure came later.
    bool answered = false;
    try {
        answer = run_query(ctx, pager_group_list_document(), api_key, tone_sync_time_limit);
        answered = true;
        if (!answer) throw Failure("zelvor_updatetones", "the service did not answer with the pager groups");

        // For example, 30 polling seconds give 0.5 minutes.
        const double minutes = polling_seconds(*answer) / 60;
        bool changed = false;
        {
            std::lock_guard guard(ctx.lock);
            // An exact comparison: an unchanged interval does not rewrite config.cfg.
            changed = ctx.settings.update_interval != minutes;
            if (changed) ctx.settings.update_interval = minutes;
        }
        if (changed && !write_config(ctx)) throw Failure("zelvor_updatetones", "config.cfg could not be written");

        // The whole file or none of it: a group that fails leaves tones.cfg as it was.
        const json& groups = answer->at("data").at("getMutualPagerGroupsList");
        const IniFile file = tone_file_from_pager_groups(groups);
        // An empty pager-group list leaves tones.cfg untouched.
        if (!file.sections().empty()) {
            // Held while writing so that a reader of tones.cfg, which takes the same mutex, never
            // runs during the replacement.
            std::lock_guard file_lock(ctx.tone_file_mutex);
            if (!write_file_atomically(ctx.path("tones.cfg"), file.to_text()))
                throw Failure("zelvor_updatetones", "tones.cfg cannot be written");
        }
        ctx.log.write("succesfully updated tone info from Zelvor");
    } catch (const std::exception& e) {
        ctx.log.write("error while updating tone info from Zelvor");
        if (answered) ctx.log.write(answer ? answer->dump() : "0");
        report_error(ctx.log, "zelvor_updatetones", e);
    }
    // Outside the try block, so a failed update still reloads the tone sets from the existing
    // tones.cfg.
    readtones(ctx);
}

}  // namespace quallis
