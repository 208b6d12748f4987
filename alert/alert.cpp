#include "alert/alert.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "alert/convert.h"
#include "alert/dispatch.h"
#include "redundancy/tracking_file.h"
#include "alert/groups.h"
#include "alert/hooks.h"
#include "alert/naming.h"
#include "alert/placeholders.h"
#include "core/time_text.h"
#include "core/wait.h"
#include "detect/detection_stream.h"

namespace quallis {
namespace {

constexpr int alert_chunk = 1024;
constexpr int silence_window_cap = 300;
constexpr int audio_wait_windows = 50;

int largest_signed(const int16_t* begin, const int16_t* end) {
    return begin == end ? 0 : *std::max_element(begin, end);
}

class AlertRun {
public:
    AlertRun(Context& ctx, std::string toneset) : ctx_(ctx), clock_(ctx.seams.clock), toneset_(std::move(toneset)) {}

    ~AlertRun() { close_stream(); }

    void run();
    // However the run ended: unless it was taken in by another alert or has
    // handed its group to dispatch, remove the group and re-arm its tone sets.
    void clean_up();

private:
    std::string now_text() { return time_text(clock_.now()); }
    void open_stream();
    void close_stream();
    std::vector<int16_t> read_chunks(int count);
    std::vector<int16_t> alertrecord(double seconds, const std::string& channel);
    void play(const std::vector<int16_t>& chunk);
    bool record();  // false when taken in by another alert
    void write_wav();
    long long threshold() {
        std::lock_guard guard(ctx_.lock);
        return ctx_.settings.audio_threshold;
    }

    Context& ctx_;
    Clock& clock_;
    std::string toneset_;
    std::shared_ptr<const ToneTable> table_;
    const ToneSet* set_ = nullptr;
    int index_ = -1;
    double alert_time_ = 0;
    double stack_start_ = 0;
    AlertGroup group_;
    bool registered_ = false;
    bool handed_over_ = false;
    bool taken_in_ = false;
    AudioPaths paths_;
    std::string channel_;
    std::unique_ptr<AudioStream> stream_;
    int channels_ = 1;
    std::vector<int16_t> kept_;
};

void AlertRun::open_stream() {
    int input, output;
    {
        std::lock_guard guard(ctx_.lock);
        input = ctx_.input_device;
        output = ctx_.output_device;
        channel_ = ctx_.settings.audio_channel;
    }
    StreamParams params;
    params.channels = channels_for(channel_);
    params.frames_per_buffer = alert_chunk;
    params.input_device = input;
    params.output_device = output;
    // A stream that will not open is tried once more after 1 s.
    for (int attempt = 0; attempt < 2 && !stream_; ++attempt) {
        try {
            if (attempt) clock_.sleep(1);
            ctx_.seams.audio.acquire();
            try {
                stream_ = ctx_.seams.audio.open(params);
            } catch (...) {
                ctx_.seams.audio.release();
                throw;
            }
        } catch (const std::exception& e) {
            report_error(ctx_.log, "alert opening the alert stream", e);
        }
    }
    channels_ = params.channels;
    if (!stream_) ctx_.log.write("no audio for " + set_->description + ": the alert goes on without a recording");
}

void AlertRun::close_stream() {
    if (!stream_) return;
    stream_.reset();
    ctx_.seams.audio.release();
}

std::vector<int16_t> AlertRun::read_chunks(int count) {
    std::vector<int16_t> data(size_t(count) * alert_chunk * size_t(channels_));
    for (int c = 0; c < count; ++c) {
        int16_t* at = data.data() + size_t(c) * alert_chunk * size_t(channels_);
        if (stream_->read(at, alert_chunk) == ReadStatus::failed) throw Failure("read", "the alert stream failed");
    }
    return data;
}

std::vector<int16_t> AlertRun::alertrecord(double seconds, const std::string& channel) {
    return select_channel(read_chunks(chunks_for(seconds)), channels_, channel);
}

void AlertRun::play(const std::vector<int16_t>& chunk) {
    if (set_->playback_during_record != 1) return;
    {
        std::lock_guard guard(ctx_.lock);
        if (ctx_.playback_token != -1 && ctx_.playback_token != index_) return;
        ctx_.playback_token = index_;
    }
    stream_->write(chunk.data(), alert_chunk);
}

bool AlertRun::record() {
    const std::string& d = set_->description;
    // Record delay, counted from the alert time, with the stream stopped.
    ctx_.log.write("delay timer " + d + " " + now_text());
    stream_->stop();
    wait_sec(clock_, set_->record_delay - (clock_.epoch_seconds() - alert_time_));
    stream_->start();
    ctx_.log.write("delay done " + d + " " + now_text());

    // Waiting for audio: at most 50 windows, nothing kept.
    ctx_.log.write("waiting for audio " + d + " " + now_text());
    ctx_.log.write("threshold value: " + std::to_string(threshold()));
    for (int w = 0; w < audio_wait_windows; ++w) {
        const auto window = alertrecord(0.2, channel_);
        if (largest_signed(window.data(), window.data() + window.size()) > threshold()) {
            ctx_.log.write("threshold exceeded");
            break;
        }
    }

    ctx_.log.write("recording audio " + d + " " + now_text());
    kept_.clear();
    const int n = chunks_for(set_->record_seconds);
    ctx_.log.write("iterations: " + std::to_string(n));
    for (int counter = 0, budget = n; counter < budget; ++counter) {
        const auto chunk = read_chunks(1);
        kept_.insert(kept_.end(), chunk.begin(), chunk.end());
        {
            std::lock_guard guard(ctx_.lock);
            if (merge_scan(ctx_.alert_list, group_, stack_start_, clock_.epoch_seconds())) {
                ctx_.log.write("found a new tone to add to an existing alert thread");
                kept_.clear();  // the recording starts afresh for the new page
                budget = counter + n;
            }
            if (taken_by_another(ctx_.alert_list, group_)) {
                ctx_.log.write("killing alert thread - duplicated");
                taken_in_ = true;
            }
        }
        if (taken_in_) {
            close_stream();
            return false;
        }
        play(chunk);
    }
    {
        std::lock_guard guard(ctx_.lock);
        ctx_.playback_token = -1;
    }

    // Silence phase: until release_time of quiet windows in a row, at most 300 windows.
    ctx_.log.write("Waiting for Silence " + d + " " + now_text());
    const double release = std::max(0.0, set_->release_time);
    for (int quiet = 0, windows = 0; quiet < release * 5 && windows < silence_window_cap; ++windows) {
        const auto first = read_chunks(1), second = read_chunks(1);
        for (const auto* chunk : {&first, &second}) {
            play(*chunk);
            kept_.insert(kept_.end(), chunk->begin(), chunk->end());
        }
        const int largest = largest_signed(second.data(), second.data() + second.size());
        quiet = std::abs(largest) < threshold() ? quiet + 1 : 0;
    }
    ctx_.log.write("Done recording " + d + " " + now_text());
    {
        std::lock_guard guard(ctx_.lock);
        ctx_.playback_token = -1;
    }
    return true;
}

void AlertRun::write_wav() {
    const auto samples = select_channel(kept_, channels_, channel_);
    close_stream();
    ctx_.log.write(paths_.wav);
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const auto file = ctx_.workdir / paths_.wav;
    // A part of a recording (a full disk) must not be converted and mailed as if whole.
    auto fail = [&](const std::string& why) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        throw Failure("write_wav", paths_.wav + why);
    };
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
    if (!f) fail(std::string(": ") + sf_strerror(nullptr));
    const sf_count_t written = sf_writef_short(f, samples.data(), sf_count_t(samples.size()));
    const bool closed = sf_close(f) == 0;
    if (written != sf_count_t(samples.size()) || !closed) fail(" could not be written whole");
    ctx_.log.write("done writing WAV " + set_->description + " " + now_text());
}

void AlertRun::run() {
    // The alert time, the tone set as loaded now, subject, paths and first body.
    alert_time_ = clock_.epoch_seconds();
    stack_start_ = alert_time_;
    std::string api_key;
    {
        std::lock_guard guard(ctx_.lock);
        table_ = ctx_.tones.table;
        api_key = ctx_.settings.zelvor_api_key;
    }
    set_ = table_->find(toneset_);
    if (!set_) throw Failure("alert", "no tone set " + toneset_ + " in the tone table");
    index_ = table_->IndexDict.at(toneset_);
    const std::string& d = set_->description;
    const std::string t = alert_time_text(alert_time_);
    paths_ = audio_paths(d, alert_time_);
    const std::string subject = replace_placeholders(set_->email_subject, {d, std::nullopt, std::nullopt, std::nullopt, t});
    const std::string first_body =
        replace_placeholders(set_->email_body, {d, bare_name(paths_.mp3), bare_name(paths_.amr), bare_name(paths_.wav), t});

    // Disabled until dispatch re-arms it (the detection loop did so already).
    {
        std::lock_guard guard(ctx_.lock);
        ctx_.tones.set_armed(toneset_, false);
    }

    // The pre-alert to the service, on a thread of its own: the recording
    // starts at once, however long the service takes to answer.
    std::shared_ptr<PrealertOutcome> prealert;
    if (!api_key.empty() && !set_->zelvor_tone_id.empty() && ctx_.zelvor_prealert) {
        prealert = std::make_shared<PrealertOutcome>();
        try {
            ctx_.spawner->spawn("service pre-alert", [&ctx = ctx_, prealert, id = set_->zelvor_tone_id,
                                                      time = alert_time_, api_key] {
                std::optional<std::string> answer;
                try {
                    answer = ctx.zelvor_prealert(id, time, api_key);
                } catch (const std::exception& e) {
                    report_error(ctx.log, "alert pre-alert", e);
                }
                prealert->deliver(answer);
            });
        } catch (const std::exception& e) {
            report_error(ctx_.log, "alert pre-alert", e);
            prealert->deliver(std::nullopt);
        }
    }

    // The group, in the active-alert list.
    group_ = {AlertEntry{toneset_, d, alert_time_, prealert}};
    {
        std::lock_guard guard(ctx_.lock);
        register_group(ctx_.alert_list, group_);
        ctx_.alerts_starting.erase(toneset_);
        registered_ = true;
    }
    ctx_.log.write("starting new alert");

    // The alert's own stream.
    open_stream();

    // The alert command, then the status line.
    try {
        if (run_hook(ctx_, "alert_command", set_->alert_command, {d, paths_.mp3, paths_.amr, paths_.wav, t}) &&
            ctx_.write_status_line)
            ctx_.write_status_line(d + " page received at " + now_text() + "\n");
    } catch (const std::exception& e) {
        report_error(ctx_.log, "alert command", e);
    }

    // The clock reading for exclusion windows, and the text mail before recording.
    const Clock::WallTime reading = clock_.now();
    const std::string text_list =
        exclusion_filter(set_->text_Emails, {set_->exclude_from, set_->exclude_to, set_->exclude_emails}, reading, ctx_.log);
    long long redundant_delay = 0;
    {
        std::lock_guard guard(ctx_.lock);
        redundant_delay = ctx_.redundancy.redundant_delay;
    }
    // A backup sends its text mail after recording, only for pages no other instance sent.
    if (!text_list.empty() && redundant_delay == 0 &&
        (set_->text_email_send == "before record" || set_->text_email_send == "both") && ctx_.send_mail) {
        try {
            ctx_.spawner->spawn("text mail", [&ctx = ctx_, text_list, subject, first_body] {
                ctx.send_mail(text_list, subject, first_body, "");
            });
        } catch (const std::exception& e) {
            report_error(ctx_.log, "alert text mail", e);
        }
    }

    // Record and write the WAV; a failure there still leads to dispatch.
    if (stream_) {
        bool recorded = false;
        try {
            if (!record()) return;  // taken in by another alert, which sends this page
            recorded = true;
        } catch (const std::exception& e) {
            report_error(ctx_.log, "alert recording", e);
            std::lock_guard guard(ctx_.lock);
            if (ctx_.playback_token == index_) ctx_.playback_token = -1;
        }
        // What was recorded before a failure is still worth sending.
        if (recorded || !kept_.empty()) {
            try {
                write_wav();
            } catch (const std::exception& e) {
                report_error(ctx_.log, "alert writing the recording", e);
            }
        }
    }
    close_stream();

    // Conversion, then dispatch of the group.
    try {
        convert_audio(ctx_, paths_, d);
    } catch (const std::exception& e) {
        report_error(ctx_.log, "alert conversion", e);
    }
    // A backup first looks which pages another instance has sent already.
    std::vector<char> sent_elsewhere;
    if (redundant_delay != 0) {
        try {
            sent_elsewhere = backup_check(ctx_, *table_, group_);
        } catch (const std::exception& e) {
            report_error(ctx_.log, "alert backup check", e);
        }
    }
    handed_over_ = true;
    dispatch(ctx_, DispatchJob{table_, group_, paths_, reading, sent_elsewhere});
}

void AlertRun::clean_up() {
    if (!registered_) {
        std::lock_guard guard(ctx_.lock);
        ctx_.alerts_starting.erase(toneset_);
    }
    if (taken_in_ || handed_over_ || !registered_) {
        if (!registered_ && set_) rearm_group(ctx_, *table_, {AlertEntry{toneset_, set_->description, alert_time_, {}}});
        return;
    }
    rearm_group(ctx_, *table_, group_);
    std::lock_guard guard(ctx_.lock);
    remove_group(ctx_.alert_list, group_);
}

}  // namespace

int chunks_for(double seconds) {
    // Tone sets bound their durations; a negative one records nothing.
    const double chunks = std::clamp(double(RATE) / alert_chunk * seconds, 0.0, double(std::numeric_limits<int>::max()));
    return int(chunks);
}

void alert(Context& ctx, const std::string& toneset) {
    AlertRun run(ctx, toneset);
    try {
        run.run();
    } catch (...) {
        report_error(ctx.log, "alert", std::current_exception());
    }
    run.clean_up();
}

}  // namespace quallis
