#pragma once
#include <mutex>

#include "detect/audio_system.h"

namespace quallis {

// PortAudio behind the audio interface. Its initialisation is not thread-safe,
// so initialisation, opening and closing of streams run under one mutex.
class PortAudioSystem final : public AudioSystem {
public:
    ~PortAudioSystem() override;
    void acquire() override;
    void release() override;
    std::vector<DeviceInfo> devices() override;
    std::unique_ptr<AudioStream> open(const StreamParams& params) override;
    void shutdown() override;

    int users() const;

private:
    void ensure_initialised();  // needs mutex_
    mutable std::mutex mutex_;
    bool initialised_ = false;
    int users_ = 0;
    friend class PortAudioStream;
};

}  // namespace quallis
