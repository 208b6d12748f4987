#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "core/context.h"
#include "detect/audio_health.h"
#include "detect/estimator.h"
#include "detect/matching.h"
#include "detect/unknown_pages.h"

namespace quallis {

// Closes and opens the detection stream again on the chosen device and channel
// when the pages asked for it (`stream_reopen_pending`). The detection loop
// calls it between two reads, so no read runs on a stream being replaced.
void apply_pending_stream_change(Context& ctx);

// The detection loop: one analysis window per pass, the frequency history,
// matching of every armed tone set, and the tone-refresh, heartbeat and
// instance-monitoring timers.
class DetectionLoop {
public:
    // Takes the timers' start times (now) and a history of 40 zeros.
    explicit DetectionLoop(Context& ctx);

    // Writes the heartbeat, then runs passes for ever.
    [[noreturn]] void start();
    void write_heartbeat();
    void pass();

    const FrequencyHistory& history() const { return history_; }

private:
    struct PassSettings {
        long long threshold;
        double tone_offset, update_interval;
        std::string channel;
        bool monitor_instances;  // redundancy on, over FTP
        double down_alert_time;
        std::string health_admin_email, instance_id;
        AudioHealth::Limits health;
    };
    PassSettings settings();
    // Runs `work` on a thread of its own, named `name`, unless the last one
    // started with `running` is still at work.
    void spawn_alone(const std::shared_ptr<std::atomic<bool>>& running, const std::string& name,
                     std::function<void()> work);
    void refresh_tones();
    void check_instances();
    void report_health(const AudioHealth::Event& event, const PassSettings& s);
    void report_unknown(const UnknownPage& page);

    void detected(const ToneSet& set);
    void yield_for(double seconds);

    Context& ctx_;
    FrequencyEstimator estimator_;
    FrequencyHistory history_;
    double last_tone_update_;
    double last_log_heartbeat_;
    double last_alert_ = -1e9;  // monotonic time of the last detection
    double last_watchdog_ = -1e9;
    AudioHealth health_;
    UnknownPageFinder unknown_;
    std::shared_ptr<std::atomic<bool>> refresh_running_ = std::make_shared<std::atomic<bool>>(false);
    std::optional<double> last_redundant_update_;  // none: the first pass checks
    std::shared_ptr<std::atomic<bool>> check_running_ = std::make_shared<std::atomic<bool>>(false);
    bool heartbeat_failing_ = false;
};

}  // namespace quallis
