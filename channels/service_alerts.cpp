/*
 * Sends alerts to a paging service through run_query: a prealert, whose answer carries the new
 * alert's id, then an audio alert carrying the recording as Base64, optionally tied to that id and
 * retried with growing waits. alert_refused judges every answer. Failures and refusals are logged
 * and returned as nullopt or audio_alert_failed.
 */
#include "channels/service_alerts.h"

#include <array>

#include "channels/service_client.h"
#include "core/atomic_file.h"
#include "core/secrets.h"
#include "core/wait.h"

namespace quallis {
namespace {

using json = nlohmann::json;

// Seconds to wait after each failed audio-alert attempt but the last.
constexpr std::array<double, 9> audio_alert_waits{10, 20, 30, 60, 60, 60, 60, 60, 120};

// A missing answer is logged as "0".
std::string answer_text(const std::optional<json>& answer) { return answer ? answer->dump() : "0"; }

// Points into `answer` and is valid only while `answer` lives; it accepts a string or a number at
// data.addAlert._id.
const json* added_alert_id(const json& answer) {
    if (!answer.is_object() || !answer.contains("data")) return nullptr;
    const json& data = answer["data"];
    if (!data.is_object() || !data.contains("addAlert") || !data["addAlert"].is_object()) return nullptr;
    const json& alert = data["addAlert"];
    if (!alert.contains("_id")) return nullptr;
    const json& id = alert["_id"];
    return id.is_string() || id.is_number() ? &id : nullptr;
}

}  // namespace

// Refused when there is no answer, it is not an object, it holds "errors" or "error", or it has no
// id; {"data":{"addAlert":{"_id":7}}} is accepted.
bool alert_refused(const std::optional<json>& answer) {
    if (!answer || !answer->is_object()) return true;
    if (answer->contains("errors") || answer->contains("error")) return true;
    return added_alert_id(*answer) == nullptr;
}

std::optional<std::string> Zelvor_prealert(Context& ctx, const std::string& pagerGroup, double alert_time,
                                           const std::string& api_key) {
    try {
        const std::string document = prealert_document(service_time_text(alert_time), pagerGroup);
        ctx.log.write(document);
        const auto answer = run_query(ctx, document, api_key, prealert_time_limit);
        ctx.log.write(answer_text(answer));
        if (alert_refused(answer)) {
            ctx.log.write("Zelvor prealert error while sending");
            ctx.log.write(answer_text(answer));
            return std::nullopt;
        }
        ctx.log.write("succesfully sent Zelvor prealert");
        // Not null here, because alert_refused returns false only when the id was found; a numeric
        // id becomes text through dump, so 7 gives "7".
        const json& id = *added_alert_id(*answer);
        return id.is_string() ? id.get<std::string>() : id.dump();
    } catch (const std::exception& e) {
        report_error(ctx.log, "Zelvor_prealert", e);
        return std::nullopt;
    }
}

int Zelvor_audioalert(Context& ctx, const std::string& pagerGroup, double alert_time, const std::string& audio_file,
                      const std::string& api_key, const std::optional<std::string>& prealert_id) {
    std::string audio;
    try {
        // A file that cannot be read ends the call before any attempt.
        audio = base64_encode(read_whole_file(ctx.workdir / audio_file));
    } catch (const std::exception& e) {
        report_error(ctx.log, "Zelvor_audioalert", e);
        return audio_alert_failed;
    }
    const std::string time_text = service_time_text(alert_time);
    const std::string document = audio_alert_document(prealert_id, time_text, pagerGroup, audio);
    // What the log shows of the document: the audio only by its length.
    const std::string shown = audio_alert_document(prealert_id, time_text, pagerGroup,
                                                   "<" + std::to_string(audio.size()) + " characters of Base64 audio>");
    for (size_t attempt = 1;; ++attempt) {
        try {
            ctx.log.write(prealert_id ? "using prealert_id to send audio" : "no prealert_id to use, sending audio without it");
            const auto answer = run_query(ctx, document, api_key, audio_alert_time_limit, shown);
            if (!alert_refused(answer)) {
                ctx.log.write("succesfully sent Zelvor audio alert");
                return audio_alert_sent;
            }
            ctx.log.write("Zelvor audio alert error while sending");
            ctx.log.write(shown);
            ctx.log.write(answer_text(answer));
        } catch (const std::exception& e) {
            report_error(ctx.log, "Zelvor_audioalert", e);
        }
        // Attempt n failing waits audio_alert_waits[n - 1], so 30 s after attempt 3; after attempt
        // 10 there is no wait left, and the loop ends.
        if (attempt > audio_alert_waits.size()) break;
        const double wait = audio_alert_waits[attempt - 1];
        ctx.log.write("Zelvor audio alert failed, retry attempt " + std::to_string(attempt) + " in " +
                      std::to_string(int(wait)) + " seconds");
        wait_sec(ctx.seams.clock, wait);
    }
    ctx.log.write("Zelvor audio alert failed to send");
    return audio_alert_failed;
}

}  // namespace quallis
