#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace quallis {

// Reports a page to the service at once, one attempt: the id the service gave
// the alert, or nothing. Never throws.
std::optional<std::string> Zelvor_prealert(Context& ctx, const std::string& pagerGroup, double alert_time,
                                           const std::string& api_key);

inline constexpr int audio_alert_sent = 255;
inline constexpr int audio_alert_failed = 10;

// Sends the page's MP3 to the service, completing its pre-alert when its id is
// known. Up to ten attempts, waiting 10, 20, 30, 60, 60, 60, 60, 60 and 120 s
// between them on the clock. audio_alert_sent, or audio_alert_failed (also
// when the file cannot be read). Never throws.
int Zelvor_audioalert(Context& ctx, const std::string& pagerGroup, double alert_time, const std::string& audio_file,
                      const std::string& api_key, const std::optional<std::string>& prealert_id);

// Whether an answer to an addAlert shows that the service did not take the
// alert: no answer, an "errors" or "error" member, or no data.addAlert._id.
// Letters "error" inside a value (an alert text) do not count.
bool alert_refused(const std::optional<nlohmann::json>& answer);

}  // namespace quallis
