/*
 * Implements the test doubles: a clock whose sleeps advance virtual time at once, and a scripted
 * sound system whose streams play samples from a callback. Each stream shares its parent
 * ScriptedAudio's counters and mutex, so read numbers, frame positions and write counts run across
 * every stream opened. Failure switches make library calls, opens or chosen reads fail, and
 * stop_after_reads ends a detection loop by throwing StopLoop.
 */
#include "support/fakes.h"

#include <algorithm>

namespace quallis::test {

FakeClock::FakeClock(WallTime start) : start_(start) {}

// The result is the start time plus all virtual seconds elapsed, turned from fractional seconds
// into the system clock's tick.
Clock::WallTime FakeClock::now() {
    std::lock_guard lock(mutex_);
    return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(elapsed_));
}

// Starts at 1000 and moves only with elapsed_, so it changes exactly when now() does.
double FakeClock::monotonic() {
    std::lock_guard lock(mutex_);
    return 1000.0 + elapsed_;
}

void FakeClock::sleep(double seconds) {
    double total;
    {
        std::lock_guard lock(mutex_);
        // Zero or negative sleeps leave time unchanged, but on_sleep is still called with the
        // unchanged total.
        if (seconds > 0) {
            elapsed_ += seconds;
            slept_ += seconds;
        }
        total = slept_;
    }
    // Called after the lock is released, so the callback may use the clock again without
    // deadlocking.
    if (on_sleep) on_sleep(total);
}

double FakeClock::slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

void ScriptedAudio::acquire() {
    std::lock_guard lock(mutex);
    if (fail_library) throw AudioError("scripted library failure");
    ++users;
}

void ScriptedAudio::release() {
    std::lock_guard lock(mutex);
    --users;
}

std::vector<DeviceInfo> ScriptedAudio::devices() {
    std::lock_guard lock(mutex);
    if (fail_library) throw AudioError("scripted library failure");
    return device_list;
}

namespace {

class ScriptedStream final : public AudioStream {
public:
    ScriptedStream(ScriptedAudio& audio, int channels) : audio_(audio), channels_(channels) {}
    int channels() const override { return channels_; }
    ReadStatus read(int16_t* out, std::size_t frames) override {
        // Runs before the lock is taken, so the callback can lock the audio's mutex itself; it
        // sees the number this read will get.
        if (audio_.on_read) audio_.on_read(audio_.reads);
        std::lock_guard lock(audio_.mutex);
        // Checked before the counter moves, so every read from then on throws too.
        if (audio_.reads == audio_.stop_after_reads) throw StopLoop{};
        const int n = audio_.reads++;
        auto has = [n](const std::vector<int>& v) { return std::find(v.begin(), v.end(), n) != v.end(); };
        // A failed read still uses up its read number but fills no samples and leaves frames_read
        // unchanged.
        if (has(audio_.fail_reads_at)) return ReadStatus::failed;
        // Samples are interleaved by frame: with 2 channels, frame 3 channel 1 goes to out[7].
        // frames_read counts across all streams, so a second stream continues the source's
        // timeline.
        for (std::size_t f = 0; f < frames; ++f, ++audio_.frames_read)
            for (int c = 0; c < channels_; ++c) out[f * size_t(channels_) + size_t(c)] = audio_.source(audio_.frames_read, c);
        // An overflowed read still delivers its samples; only the status differs.
        return has(audio_.overflow_reads_at) ? ReadStatus::overflowed : ReadStatus::ok;
    }
    bool write(const int16_t*, std::size_t) override {
        std::lock_guard lock(audio_.mutex);
        ++audio_.writes;
        return true;
    }
    void stop() override {}
    void start() override {}

private:
    ScriptedAudio& audio_;
    int channels_;
};

}  // namespace

std::unique_ptr<AudioStream> ScriptedAudio::open(const StreamParams& params) {
    std::lock_guard lock(mutex);
    ++open_attempts;
    if (fail_library) throw AudioError("scripted library failure");
    // open_attempts counts failures too; with fail_next_opens = 2 the first two opens throw and
    // the third succeeds.
    if (fail_next_opens > 0) {
        --fail_next_opens;
        throw AudioError("scripted open failure");
    }
    opened.push_back(params);
    return std::make_unique<ScriptedStream>(*this, params.channels);
}

}  // namespace quallis::test
