/*
 * Wraps one input stream for the detection loop. Open and close pair each stream with an acquire
 * and a release of the audio system. Record gathers whole blocks into one window while holding the
 * use_ mutex. A failed block read drops the stream and reopens it on the same device, pausing
 * longer after each failed try. Retire raises a flag that every read and reopen loop checks, then
 * takes the mutex to close. The channel count fixed at open decides both the block size and how
 * select_channel picks samples.
 */
#include "detect/detection_stream.h"

#include <algorithm>
#include <cmath>

namespace quallis {

// Only "left" and "right" need a two-channel stream; "mono", or any other text such as "Left",
// opens one channel.
int channels_for(const std::string& audio_channel) {
    return audio_channel == "left" || audio_channel == "right" ? 2 : 1;
}

std::vector<int16_t> select_channel(const std::vector<int16_t>& interleaved, int stream_channels,
                                    const std::string& channel) {
    // Data from a stream that is not two-channel is returned as it is, so a one-channel stream
    // ignores a "right" request.
    if (stream_channels != 2) return interleaved;
    std::vector<int16_t> out;
    out.reserve(interleaved.size() / 2);
    // Starts at index 1 for "right" and 0 otherwise; the 4096 interleaved samples of one
    // 2048-frame block yield 2048.
    for (size_t i = channel == "right" ? 1 : 0; i < interleaved.size(); i += 2) out.push_back(interleaved[i]);
    return out;
}

DetectionStream::DetectionStream(AudioSystem& audio, Clock& clock, Logger& log)
    : audio_(audio), clock_(clock), log_(log) {}

DetectionStream::~DetectionStream() { close(); }

void DetectionStream::open(int device, const std::string& audio_channel) {
    std::lock_guard guard(use_);
    // Once retire has run, the stream stays closed, so an open asked for by the pages cannot
    // revive a stream while the audio library is being shut down under it.
    if (retiring_) throw AudioError("the detection stream is closed for good");
    open_unlocked(device, audio_channel);
}

void DetectionStream::close() {
    std::lock_guard guard(use_);
    close_unlocked();
}

bool DetectionStream::retire() {
    retiring_ = true;
    // A read ends within a block (about 0.19 s); one stuck in the audio
    // library is not waited for beyond 2 s, and the stream is then left alone.
    for (double waited = 0;; waited += 0.05) {
        // Uses try_lock rather than lock, so a read stuck in the audio library cannot hold retire
        // for ever. Because retiring_ is already set, a read that is between blocks gives up and
        // frees the mutex within one or two tries.
        if (use_.try_lock()) break;
        if (waited >= 2) return false;
        clock_.sleep(0.05);
    }
    // Takes over the mutex that try_lock already holds, so it is unlocked on return.
    std::lock_guard guard(use_, std::adopt_lock);
    close_unlocked();
    return true;
}

bool DetectionStream::is_open() const {
    std::lock_guard guard(use_);
    return stream_ != nullptr;
}

void DetectionStream::open_unlocked(int device, const std::string& audio_channel) {
    // Any current stream is closed first, so a second open does not stack a second acquire on the
    // audio system.
    close_unlocked();
    audio_.acquire();
    StreamParams params;
    params.channels = channels_for(audio_channel);
    params.frames_per_buffer = chunk;
    params.input_device = device;
    try {
        stream_ = audio_.open(params);
    } catch (...) {
        // Undoes the acquire so the user count stays balanced; stream_ stays null because
        // close_unlocked ran above.
        audio_.release();
        throw;
    }
    // Changed only after a successful open, so reopen_after_failure retries with the last working
    // device and channel count.
    device_ = device;
    channels_ = params.channels;
}

void DetectionStream::close_unlocked() {
    if (!stream_) return;
    stream_.reset();
    audio_.release();
}

// False when the stream is being retired: the window is abandoned.
bool DetectionStream::read_block(std::vector<int16_t>& block) {
    // Sized for channels_ interleaved samples per frame, for example 2048 x 2 = 4096 on a stereo
    // stream.
    block.resize(size_t(chunk) * size_t(channels_));
    for (;;) {
        if (retiring_) return false;
        // A null stream, left by a failed reopen or a close, counts as a failed read and leads to
        // another reopen.
        const ReadStatus status = stream_ ? stream_->read(block.data(), chunk) : ReadStatus::failed;
        if (status == ReadStatus::ok) return true;
        if (status == ReadStatus::overflowed) {
            ++overflows_;
            return true;
        }
        if (!reopen_after_failure()) return false;
        block.resize(size_t(chunk) * size_t(channels_));
    }
}

bool DetectionStream::reopen_after_failure() {
    log_.write("audio input lost on device " + std::to_string(device_) + ", reopening the detection stream");
    const int device = device_;
    // Turns the channel count back into a setting that channels_for maps to the same count: 2
    // gives "left", 1 gives "mono".
    const std::string channel = channels_ == 2 ? "left" : "mono";
    // Closed before pausing, so the audio system is released while no stream exists.
    close_unlocked();
    double pause = 1;
    for (;;) {
        // In steps of at most a second, so retiring never waits out a long pause.
        for (double waited = 0; waited < pause; waited += 1) {
            if (retiring_) return false;
            clock_.sleep(std::min(1.0, pause - waited));
        }
        if (retiring_) return false;
        try {
            open_unlocked(device, channel);
            ++reopens_;
            log_.write("detection stream reopened on device " + std::to_string(device));
            return true;
        } catch (const std::exception& e) {
            // The pause doubles after each failed try and is capped at 30 s: 1, 2, 4, 8, 16, 30,
            // 30, and so on.
            pause = std::min(pause * 2, 30.0);
            log_.write("detection stream cannot be reopened (" + std::string(e.what()) + "), next try in " +
                       std::to_string(int(pause)) + " s");
        }
    }
}

std::vector<int16_t> DetectionStream::record(double seconds, const std::string& channel) {
    // Held across all blocks, so an open or close from another thread waits for the whole window.
    std::lock_guard guard(use_);
    // With 11025 samples per second and 2048-frame blocks, 1 s gives floor(5.38) = 5 blocks; less
    // than about 0.19 s gives 0 blocks and an empty window.
    const int blocks = int(std::floor(double(RATE) / chunk * seconds));
    std::vector<int16_t> joined, block;
    joined.reserve(size_t(blocks) * chunk * size_t(channels_));
    for (int b = 0; b < blocks; ++b) {
        if (!read_block(block)) return {};  // a reopened stream keeps its channel count
        joined.insert(joined.end(), block.begin(), block.end());
    }
    return select_channel(joined, channels_, channel);
}

}  // namespace quallis
