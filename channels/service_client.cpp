/*
 * Builds the GraphQL documents for the notification service and posts them. Every value placed
 * into a document goes through graphql_string, and alert times go through service_time_text.
 * run_query copies the endpoint and the shared secret while holding ctx.lock, then does all
 * libcurl work without the lock. It turns an unset configuration, a transport failure or an answer
 * that is not JSON into Failure, and any status other than 200 into an empty result plus a log
 * line.
 */
#include "channels/service_client.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "core/curl_options.h"
#include "core/time_text.h"

namespace quallis {
namespace {

using json = nlohmann::json;

// Lets unique_ptr release both the easy handle and the header list, each through its own libcurl
// call.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Example: the text a"b followed by a newline becomes "a\"b\n", with a literal backslash before
// the quote and before the n. Bytes of 0x80 and above, as in UTF-8, pass through unchanged.
std::string graphql_string(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    // Needs seven bytes: the backslash, the u, four hex digits and the terminator.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string service_time_text(double alert_time) {
    // floor drops the fraction, so 1700000000.9 gives 1700000000 and never rounds up to the next
    // second.
    const auto whole_seconds = std::chrono::seconds(static_cast<long long>(std::floor(alert_time)));
    return utc_time_text(Clock::WallTime(whole_seconds));
}

std::string pager_group_list_document() {
    return "query { getMutualPagerGroupsList { _id subscriberId name type tone_tolerance gaplength ignore_after "
           "record_delay record_seconds release_time playback_during_record post_email_command alert_command atone "
           "btone atonelength btonelength longtone longtonelength createDate } "
           "getQLSSetting(keySetting: \"pollingSeconds\") { keySetting keyValue } }";
}

std::string prealert_document(const std::string& time_text, const std::string& pager_group) {
    return "mutation { addAlert(qlsReceivedDate: " + graphql_string(time_text) + ", pagerGroup: [" +
           graphql_string(pager_group) + "]) { _id textAlert pagerGroup subscriberId } }";
}

std::string audio_alert_document(const std::optional<std::string>& prealert_id, const std::string& time_text,
                                 const std::string& pager_group, const std::string& audio) {
    std::string arguments;
    if (prealert_id) arguments = "_id: " + graphql_string(*prealert_id) + ", ";
    arguments += "qlsReceivedDate: " + graphql_string(time_text) + ", pagerGroup: [" + graphql_string(pager_group) +
                 "], audio: " + graphql_string(audio);
    return "mutation { addAlert(" + arguments + ") { _id textAlert pagerGroup audioUrl subscriberId } }";
}

std::optional<json> run_query(Context& ctx, const std::string& query, const std::string& api_key, long time_limit,
                              std::string_view shown) {
    std::string endpoint, secret;
    {
        // The copies are taken under the lock so that the lock is not held while the request waits
        // on the network.
        std::lock_guard guard(ctx.lock);
        endpoint = ctx.zelvor_server;
        secret = ctx.settings.zelvor_secret_key;
    }
    // Both checks run before a handle is created, so a missing configuration sends no request.
    if (endpoint.empty())
        throw Failure("run_query", "no address of the notification service is set (zelvor_production_server)");
    if (secret.empty())
        throw Failure("run_query", "the notification service's shared secret is not set (zelvor_secret_key in config.cfg)");

    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw Failure("run_query", "cannot start a request");
    curl_slist* raw_headers = nullptr;
    for (const std::string& header : {std::string("Content-Type: application/json"), "SecretKey: " + secret,
                                     "Authorization: QLSApiKey " + api_key}) {
        // If curl_slist_append fails it returns null and leaves the existing list alone. The list
        // built so far is therefore freed here by hand, because the unique_ptr only takes
        // ownership after the loop.
        curl_slist* next = curl_slist_append(raw_headers, header.c_str());
        if (!next) {
            curl_slist_free_all(raw_headers);
            throw Failure("run_query", "out of memory");
        }
        raw_headers = next;
    }
    const std::unique_ptr<curl_slist, CurlDeleter> headers(raw_headers);
    // The GraphQL document travels as the "query" member of a JSON body, so dump escapes it a
    // second time, this time as JSON.
    const std::string body = json{{"query", query}}.dump();
    std::string answer;
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
    // Only HTTPS, here and after any redirect: the secret and the key go in headers.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    verify_peers(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy POSTFIELDS, so body must stay alive until curl_easy_perform returns.
    // The explicit size spares libcurl a strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, time_limit);
    // Keeps libcurl from using signals for its timeouts, which matters when several threads make
    // requests.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK)
        throw Failure("run_query", std::string("the notification service could not be reached: ") +
                                       (*error ? error : curl_easy_strerror(result)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        ctx.log.write("Query failed to run by returning code of " + std::to_string(status) + ". " +
                       std::string(shown.empty() ? std::string_view(query) : shown));
        return std::nullopt;
    }
    // Parsing with exceptions turned off yields a discarded value for bad input instead of
    // throwing, and that value becomes a Failure.
    json parsed = json::parse(answer, nullptr, false);
    if (parsed.is_discarded()) throw Failure("run_query", "the notification service's answer is not JSON");
    return parsed;
}

}  // namespace quallis
