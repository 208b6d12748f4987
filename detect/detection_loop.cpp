/*
 * Runs the detection loop. Each pass applies a pending stream reopen, starts periodic background
 * work, reads a 0.2 s window, updates live state and the audio-health watch, and feeds frequency
 * estimates into a history that is matched against the armed tone sets. Shared state in ctx_ is
 * read under ctx_.lock and copied out, so work outside the lock uses one consistent snapshot.
 * Background jobs go through ctx_.spawner, and tone refreshes and instance checks never overlap
 * themselves. A match disarms its set and hands it to start_alert; when that start fails,
 * reset_tones is scheduled with the set's ignore_after.
 */
#include "detect/detection_loop.h"

#include <utility>

#include "core/heartbeat.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "core/wait.h"
#include "detect/tone_loader.h"

namespace quallis {

// Every timer starts at construction, so the first tone refresh comes only after update_interval
// minutes.
DetectionLoop::DetectionLoop(Context& ctx)
    : ctx_(ctx),
      last_tone_update_(ctx.seams.clock.monotonic()),
      last_log_heartbeat_(ctx.seams.clock.monotonic()),
      health_(ctx.seams.clock.monotonic()) {}

void DetectionLoop::start() {
    write_heartbeat();
    // Never returns; the heartbeat is written once before the first pass and then about once a
    // minute from pass.
    for (;;) pass();
}

void DetectionLoop::write_heartbeat() {
    const bool ok = quallis::write_heartbeat(ctx_.path("logfiles") / "heartbeat.log", ctx_.seams.clock);
    // Only the first failure in a run of failures is logged; a successful write clears
    // heartbeat_failing_.
    if (!ok && !heartbeat_failing_) ctx_.log.write("ERROR in heartbeat: logfiles/heartbeat.log cannot be written");
    heartbeat_failing_ = !ok;
}

DetectionLoop::PassSettings DetectionLoop::settings() {
    // Copies the fields one pass needs under the lock, so a settings change arriving mid-pass
    // cannot mix old and new values.
    std::lock_guard guard(ctx_.lock);
    const auto& s = ctx_.settings;
    const auto& r = ctx_.redundancy;
    return {s.audio_threshold, s.tone_offset, s.update_interval, s.audio_channel, r.redundant && r.ftp(),
            r.redundant_down_alert_time, s.health_admin_email, s.instance_id,
            {s.health_silence_hours, s.health_stuck_minutes, s.health_clip_percent}};
}

void DetectionLoop::yield_for(double seconds) {
    // ctx_.desktop is pumped at each 0.01 s step, so it keeps running while the loop waits.
    wait_sec(ctx_.seams.clock, seconds, [this] { ctx_.desktop->pump(); });
}

void DetectionLoop::spawn_alone(const std::shared_ptr<std::atomic<bool>>& running, const std::string& name,
                                std::function<void()> work) {
    // A task that hangs (a slow server, alerts that do not end) must not pile
    // up threads behind it: while one runs, the next is skipped.
    if (running->exchange(true)) {
        ctx_.log.write(name + " still running - skipping this one");
        return;
    }
    ctx_.spawner->spawn(name, [running, work = std::move(work)] {
        // Done clears the flag in its destructor, whether work returns or throws.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{*running};
        work();
    });
}

void DetectionLoop::refresh_tones() {
    spawn_alone(refresh_running_, "tone refresh", [&ctx = ctx_] { updatetones(ctx); });
}

void DetectionLoop::check_instances() {
    spawn_alone(check_running_, "instance check", [&ctx = ctx_] {
        if (ctx.redundant_QLS_check) ctx.redundant_QLS_check();
    });
}

void DetectionLoop::report_health(const AudioHealth::Event& event, const PassSettings& s) {
    // An empty instance_id drops the prefix, leaving just "Quallis audio: " and the event's
    // subject.
    const std::string subject = (s.instance_id.empty() ? "" : s.instance_id + " ") + "Quallis audio: " + event.subject;
    ctx_.log.write(subject + " - " + event.details);
    if (ctx_.write_status_line) ctx_.write_status_line(subject + " at " + time_text(ctx_.seams.clock.now()) + "\n");
    if (!ctx_.send_mail) return;
    // The mail on a thread of its own: the loop never waits for a server.
    ctx_.spawner->spawn("audio health mail", [&ctx = ctx_, to = s.health_admin_email, subject, body = event.details] {
        ctx.send_mail(to, subject, body, "");
    });
}

void DetectionLoop::report_unknown(const UnknownPage& page) {
    const std::string text = unknown_page_text(page);
    ctx_.log.write(text);
    const std::string when = time_text(ctx_.seams.clock.now());
    {
        std::lock_guard guard(ctx_.lock);
        auto& latest = ctx_.live.unknown_pages;
        latest.push_back({when, page});
        // Keeps the 20 most recent unknown pages, dropping the oldest first.
        if (latest.size() > 20) latest.erase(latest.begin());
    }
    // One line per page, for the operator to mine; a header when the file is new.
    try {
        append_unknown_page(ctx_.path("logfiles") / "unknown_pages.csv", ctx_.seams.clock.now(), page);
    } catch (const std::exception& e) {
        report_error(ctx_.log, "unknown pages", e);
    }
}

void apply_pending_stream_change(Context& ctx) {
    int device;
    std::string channel;
    {
        std::lock_guard guard(ctx.lock);
        // exchange reads and clears the request in one step under the lock, so each request is
        // taken once; device and channel are copied before unlocking.
        if (!std::exchange(ctx.stream_reopen_pending, false)) return;
        device = ctx.input_device;
        channel = ctx.settings.audio_channel;
    }
    // The old stream is closed first; if open throws, it stays closed and pass yields a second on
    // each retry.
    ctx.stream.close();
    try {
        ctx.stream.open(device, channel);
        ctx.log.write("detection stream reopened on device " + std::to_string(device) + " (" + channel + ")");
    } catch (const std::exception& e) {
        report_error(ctx.log, "reopening the detection stream", e);
        std::lock_guard guard(ctx.lock);
        ctx.stream_reopen_pending = true;  // tried again at the next pass
    }
}

void DetectionLoop::pass() {
    auto& clock = ctx_.seams.clock;
    apply_pending_stream_change(ctx_);
    if (!ctx_.stream.is_open()) {
        yield_for(1);
        return;
    }
    const PassSettings s = settings();

    // update_interval is in minutes: 60 gives a refresh every 3600 s of monotonic time.
    if (clock.monotonic() - last_tone_update_ > s.update_interval * 60) {
        refresh_tones();
        last_tone_update_ = clock.monotonic();
    }
    if (clock.monotonic() - last_log_heartbeat_ > 60) {
        last_log_heartbeat_ = clock.monotonic();
        write_heartbeat();
    }
    if (s.monitor_instances &&
        (!last_redundant_update_ || clock.monotonic() - *last_redundant_update_ > s.down_alert_time * 0.33)) {
        last_redundant_update_ = clock.monotonic();
        check_instances();
    }
    yield_for(0.1);

    const std::vector<int16_t> window = ctx_.stream.record(0.2, s.channel);
    const long long level = window_level(window);
    const double read_at = clock.epoch_seconds();
    // The service manager's watchdog is fed by windows read: a loop that stops
    // reading (a stalled sound card, a hung pass) gets the process restarted.
    if (ctx_.notify_service && clock.monotonic() - last_watchdog_ >= 1) {
        last_watchdog_ = clock.monotonic();
        ctx_.notify_service("WATCHDOG=1");
    }
    std::shared_ptr<const ToneTable> table;
    {
        std::lock_guard guard(ctx_.lock);
        ctx_.live.max_audio_level = level;
        ctx_.live.recent.add(read_at, level);
        // Only the shared table pointer is copied here, which keeps the table alive for this pass
        // even if a refresh replaces it.
        table = ctx_.tones.table;
    }
    // The health watch runs only when someone is to be told, and only for full windows.
    if (!s.health_admin_email.empty() && window.size() >= size_t(chunk))
        for (const auto& event : health_.window(clock.monotonic(), level, s.threshold, s.health))
            report_health(event, s);

    if (level <= s.threshold || window.size() < size_t(chunk)) {
        // Quiet or short windows still add an entry to the history and still reach unknown_, with
        // no estimate.
        history_.push(silence_entry);
        if (auto page = unknown_.window(std::nullopt, *table)) report_unknown(*page);
        return;
    }
    const double estimate = estimator_.estimate(window, s.tone_offset);
    {
        std::lock_guard guard(ctx_.lock);
        ctx_.live.freq = estimate;
        ctx_.live.recent.set_freq(estimate);
    }
    ctx_.log.write(format_number(estimate) + " " + std::to_string(level) + " " +
                   format_number(clock.epoch_seconds()));
    history_.push(estimate);

    ToneState state;
    {
        std::lock_guard guard(ctx_.lock);
        // ToneState is copied whole, so matching sees armed flags and a table that belong
        // together.
        state = ctx_.tones;
    }
    if (auto page = unknown_.window(estimate, *state.table)) report_unknown(*page);
    history_.ensure_length(state.table->longest_pattern);
    match_tone_sets(history_, *state.table, state.armed, [this](const ToneSet& set) {
        unknown_.matched();
        detected(set);
    });
}

void DetectionLoop::detected(const ToneSet& set) {
    auto& clock = ctx_.seams.clock;
    // Alerts start at least 0.2 s apart, so a later page has a later alert time.
    if (clock.monotonic() - last_alert_ < 0.2) yield_for(0.2);
    last_alert_ = clock.monotonic();
    {
        std::lock_guard guard(ctx_.lock);
        ctx_.live.last_alert_time = clock.epoch_seconds();
    }
    ctx_.log.write(set.description + " Tone Set Found");
    // Disabled before the alert thread exists, so the next pass cannot match
    // the set again however long the thread takes to start.
    {
        std::lock_guard guard(ctx_.lock);
        ctx_.tones.set_armed(set.name, false);
        // alerts_starting holds the set from its disarming until the alert starts; it is erased
        // below if the start throws.
        if (ctx_.start_alert) ctx_.alerts_starting.insert(set.name);
    }
    // Without start_alert the set stays disarmed, and only the log and last_alert_time record the
    // page.
    if (!ctx_.start_alert) return;
    try {
        ctx_.start_alert(set.name);
    } catch (const std::exception& e) {
        // No alert will come for it: hear the page again after its ignore_after.
        report_error(ctx_.log, "starting the alert", e);
        {
            std::lock_guard guard(ctx_.lock);
            ctx_.alerts_starting.erase(set.name);
        }
        // If even spawning reset_tones throws, the failure is logged under the same heading and
        // the set stays disarmed.
        try {
            ctx_.spawner->spawn("reset_tones",
                                [&ctx = ctx_, delay = set.ignore_after, name = set.name] { reset_tones(ctx, delay, name); });
        } catch (const std::exception& again) {
            report_error(ctx_.log, "starting the alert", again);
        }
    }
}

}  // namespace quallis
