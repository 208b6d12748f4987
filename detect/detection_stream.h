#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "detect/audio_system.h"

namespace quallis {

// Channels a stream is opened with for an `audio_channel` setting.
int channels_for(const std::string& audio_channel);

// Picks one channel out of interleaved samples read with `stream_channels`
// channels: "right" takes the odd samples of a two-channel read, anything else
// the even ones; one-channel data is taken whole.
std::vector<int16_t> select_channel(const std::vector<int16_t>& interleaved, int stream_channels,
                                    const std::string& channel);

// The stream the detection loop reads analysis windows from.
class DetectionStream {
public:
    DetectionStream(AudioSystem& audio, Clock& clock, Logger& log);
    ~DetectionStream();

    // Opens the stream on `device`, two channels for "left"/"right", else one.
    // Throws AudioError.
    void open(int device, const std::string& audio_channel);
    void close();
    // Closes the stream for good, from any thread, on the way out: a window
    // being read ends at its next block, a lost device is no longer waited
    // for, and later reads return no samples. The audio library can then be
    // shut down under the detection loop. False when a read did not end
    // within 2 s: the stream is left as it is, and the audio library too.
    bool retire();
    bool is_open() const;
    int channels() const { return channels_; }

    // Reads floor(11025 / 2048 x seconds) blocks of 2048 frames and returns the
    // samples of `channel`. The channel is picked by the channel count the
    // stream was opened with, so a window always holds 2048 samples per block.
    // An overflow is counted and the data used; a failed read (device lost)
    // is logged and the stream reopened, pausing 1 s, 2 s, ... up to 30 s
    // between tries, until audio flows again.
    std::vector<int16_t> record(double seconds, const std::string& channel);

    long overflows() const { return overflows_; }
    long reopens() const { return reopens_; }

private:
    void open_unlocked(int device, const std::string& audio_channel);
    void close_unlocked();
    bool read_block(std::vector<int16_t>& block);
    bool reopen_after_failure();

    AudioSystem& audio_;
    Clock& clock_;
    Logger& log_;
    // Held by a whole read and by open and close, so the stream is never
    // closed under a running read.
    mutable std::mutex use_;
    std::atomic<bool> retiring_ = false;
    std::unique_ptr<AudioStream> stream_;
    int device_ = -1;
    int channels_ = 1;
    long overflows_ = 0;
    long reopens_ = 0;
};

}  // namespace quallis
