#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace quallis {

// The longest a pre-alert may take, connecting included (seconds).
inline constexpr long prealert_time_limit = 30;

// The service's answer to a page's pre-alert. The pre-alert runs on a thread
// of its own while the page records; the page's audio alert waits for it.
class PrealertOutcome {
public:
    // The pre-alert's id, or nothing when it failed. Once.
    void deliver(std::optional<std::string> id) {
        std::lock_guard guard(mutex_);
        id_ = std::move(id);
        done_ = true;
    }
    // The id once the answer is in, looking every 0.05 s on `clock` for at
    // most `seconds`; nothing when the pre-alert failed or is not through.
    std::optional<std::string> await(Clock& clock, double seconds) const {
        const double until = clock.monotonic() + seconds;
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (done_) return id_;
            }
            if (clock.monotonic() >= until) return std::nullopt;
            clock.sleep(0.05);
        }
    }

private:
    mutable std::mutex mutex_;
    bool done_ = false;
    std::optional<std::string> id_;
};

// One recognised page.
struct AlertEntry {
    std::string toneset;      // the tone set's section name
    std::string description;  // its cleaned description
    double alert_time = 0;    // seconds since the epoch, when its alert started
    // Its pre-alert to the service, when one was sent.
    std::shared_ptr<PrealertOutcome> prealert;

    bool operator==(const AlertEntry&) const = default;
};

// The pages one alert records and sends: its own first, then merged ones.
using AlertGroup = std::vector<AlertEntry>;

}  // namespace quallis
