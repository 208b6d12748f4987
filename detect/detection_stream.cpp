#include "detect/detection_stream.h"

#include <algorithm>
#include <cmath>

namespace quallis {

int channels_for(const std::string& audio_channel) {
    return audio_channel == "left" || audio_channel == "right" ? 2 : 1;
}

std::vector<int16_t> select_channel(const std::vector<int16_t>& interleaved, int stream_channels,
                                    const std::string& channel) {
    if (stream_channels != 2) return interleaved;
    std::vector<int16_t> out;
    out.reserve(interleaved.size() / 2);
    for (size_t i = channel == "right" ? 1 : 0; i < interleaved.size(); i += 2) out.push_back(interleaved[i]);
    return out;
}

DetectionStream::DetectionStream(AudioSystem& audio, Clock& clock, Logger& log)
    : audio_(audio), clock_(clock), log_(log) {}

DetectionStream::~DetectionStream() { close(); }

void DetectionStream::open(int device, const std::string& audio_channel) {
    close();
    audio_.acquire();
    StreamParams params;
    params.channels = channels_for(audio_channel);
    params.frames_per_buffer = chunk;
    params.input_device = device;
    try {
        stream_ = audio_.open(params);
    } catch (...) {
        audio_.release();
        throw;
    }
    device_ = device;
    channels_ = params.channels;
}

void DetectionStream::close() {
    if (!stream_) return;
    stream_.reset();
    audio_.release();
}

void DetectionStream::read_block(std::vector<int16_t>& block) {
    block.resize(size_t(chunk) * size_t(channels_));
    for (;;) {
        const ReadStatus status = stream_ ? stream_->read(block.data(), chunk) : ReadStatus::failed;
        if (status == ReadStatus::ok) return;
        if (status == ReadStatus::overflowed) {
            ++overflows_;
            return;
        }
        reopen_after_failure();
        block.resize(size_t(chunk) * size_t(channels_));
    }
}

void DetectionStream::reopen_after_failure() {
    log_.write("audio input lost on device " + std::to_string(device_) + ", reopening the detection stream");
    const int device = device_;
    const std::string channel = channels_ == 2 ? "left" : "mono";
    close();
    double pause = 1;
    for (;;) {
        clock_.sleep(pause);
        try {
            open(device, channel);
            ++reopens_;
            log_.write("detection stream reopened on device " + std::to_string(device));
            return;
        } catch (const std::exception& e) {
            pause = std::min(pause * 2, 30.0);
            log_.write("detection stream cannot be reopened (" + std::string(e.what()) + "), next try in " +
                       std::to_string(int(pause)) + " s");
        }
    }
}

std::vector<int16_t> DetectionStream::record(double seconds, const std::string& channel) {
    const int blocks = int(std::floor(double(RATE) / chunk * seconds));
    std::vector<int16_t> joined, block;
    joined.reserve(size_t(blocks) * chunk * size_t(channels_));
    for (int b = 0; b < blocks; ++b) {
        read_block(block);  // a reopened stream keeps its channel count
        joined.insert(joined.end(), block.begin(), block.end());
    }
    return select_channel(joined, channels_, channel);
}

}  // namespace quallis
