#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace quallis {

// The responder-notification service: one GraphQL document per HTTPS POST to
// the endpoint chosen at start-up, with the shared secret and the API key in
// headers. The certificate is checked against the system's trust store, or
// the file named by QUALLIS_CA_FILE.

// Bounds on a whole request, connecting included (connecting alone: 10 s);
// the pre-alert's, prealert_time_limit, is beside the alert entry.
inline constexpr long audio_alert_time_limit = 120;
inline constexpr long tone_sync_time_limit = 120;

// The parsed answer of a request answered with status 200; nothing, after the
// line "Query failed to run by returning code of <status>. <query>", for any
// other status (the query as `shown`, when given: the audio alert's without
// its audio). Throws Failure when the service is not configured (no
// endpoint, no shared secret), cannot be reached, takes longer than
// `time_limit` seconds or answers with something that is not JSON.
std::optional<nlohmann::json> run_query(Context& ctx, const std::string& query, const std::string& api_key,
                                        long time_limit, std::string_view shown = {});

// A value as a GraphQL string literal: in quotes, with quotes, backslashes and
// control characters escaped.
std::string graphql_string(std::string_view value);
// An alert time (seconds since the epoch) as UTC "2026-12-15T10:20:30Z",
// the fraction of the second dropped.
std::string service_time_text(double alert_time);

// The three documents.
std::string pager_group_list_document();
std::string prealert_document(const std::string& time_text, const std::string& pager_group);
// `audio` is the Base64 text of the MP3; `_id` comes first when a pre-alert id is known.
std::string audio_alert_document(const std::optional<std::string>& prealert_id, const std::string& time_text,
                                 const std::string& pager_group, const std::string& audio);

}  // namespace quallis
