#pragma once
#include <optional>
#include <string>
#include <vector>

namespace quallis {

// One recognised page.
struct AlertEntry {
    std::string toneset;      // the tone set's section name
    std::string description;  // its cleaned description
    double alert_time = 0;    // seconds since the epoch, when its alert started
    std::optional<std::string> prealert_id;  // the service's pre-alert id, if any

    bool operator==(const AlertEntry&) const = default;
};

// The pages one alert records and sends: its own first, then merged ones.
using AlertGroup = std::vector<AlertEntry>;

}  // namespace quallis
