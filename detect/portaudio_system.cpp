/*
 * Implements the audio interface on PortAudio, limited to host API 0. Host-API-local device
 * indices are mapped to PortAudio's global indices for both listing and opening. One mutex guards
 * initialisation, device queries, opening streams, and closing them, since the stream class locks
 * the system's mutex in its destructor. users_ counts acquire calls against release calls.
 * Pa_Initialize runs on the first call that needs the library, after the sound libraries' console
 * handlers have been silenced, and shutdown terminates the library and clears the count.
 */
#include "detect/portaudio_system.h"

#include <dlfcn.h>
#include <portaudio.h>

#include <cstdarg>

namespace quallis {
namespace {

// Gives the PortAudio message for an error code, for use in AudioError texts.
std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

// PortAudio probes every ALSA card and a JACK server at start; the sound
// libraries print each miss (cards that are not there, no JACK server) on
// the console. Their messages are dropped: a failure of the chosen device
// still comes back from PortAudio as an error the program reports itself.
void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void drop_jack_message(const char*) {}

// Both handlers are looked up through dlsym rather than called directly; a symbol that is not
// found yields null and is left alone.
void quiet_sound_libraries() {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetAlsaHandler = int (*)(AlsaHandler);
    using SetJackFunction = void (*)(void (*)(const char*));
    // Found in the libraries PortAudio itself loaded, when it did.
    if (auto set = reinterpret_cast<SetAlsaHandler>(::dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")))
        set(drop_alsa_message);
    // The JACK error output and info output both go to the same no-op.
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<SetJackFunction>(::dlsym(RTLD_DEFAULT, name))) set(drop_jack_message);
}

}  // namespace

class PortAudioStream final : public AudioStream {
public:
    PortAudioStream(std::mutex& lifecycle, PaStream* stream, int channels)
        : lifecycle_(lifecycle), stream_(stream), channels_(channels) {}
    ~PortAudioStream() override {
        // Closing takes the same mutex as opening, so it cannot overlap another stream's open or
        // Pa_Initialize and Pa_Terminate. Aborting drops pending samples instead of waiting for
        // them to play.
        std::lock_guard lock(lifecycle_);
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
    }
    int channels() const override { return channels_; }
    // Only an input overflow still counts as usable data; any other error becomes failed, which
    // the detection stream treats as a lost device.
    ReadStatus read(int16_t* out, std::size_t frames) override {
        const PaError e = Pa_ReadStream(stream_, out, static_cast<unsigned long>(frames));
        if (e == paNoError) return ReadStatus::ok;
        if (e == paInputOverflowed) return ReadStatus::overflowed;
        return ReadStatus::failed;
    }
    bool write(const int16_t* in, std::size_t frames) override {
        const PaError e = Pa_WriteStream(stream_, in, static_cast<unsigned long>(frames));
        // An output underflow still writes the samples, so it is treated as success.
        return e == paNoError || e == paOutputUnderflowed;
    }
    void stop() override { Pa_StopStream(stream_); }
    void start() override { Pa_StartStream(stream_); }

private:
    std::mutex& lifecycle_;
    PaStream* stream_;
    int channels_;
};

PortAudioSystem::~PortAudioSystem() = default;

// The caller holds mutex_; initialised_ makes later calls return at once.
void PortAudioSystem::ensure_initialised() {
    if (initialised_) return;
    quiet_sound_libraries();
    const PaError e = Pa_Initialize();
    if (e != paNoError) throw AudioError("the audio library cannot be opened: " + pa_text(e));
    initialised_ = true;
}

void PortAudioSystem::acquire() {
    std::lock_guard lock(mutex_);
    ensure_initialised();
    // Only counts users; reaching zero neither closes streams nor terminates the library.
    ++users_;
}

void PortAudioSystem::release() {
    std::lock_guard lock(mutex_);
    // Releases beyond the count are ignored, for example after shutdown has set it to zero, so it
    // does not go negative.
    if (users_ > 0) --users_;
}

int PortAudioSystem::users() const {
    std::lock_guard lock(mutex_);
    return users_;
}

std::vector<DeviceInfo> PortAudioSystem::devices() {
    std::lock_guard lock(mutex_);
    ensure_initialised();
    const PaHostApiInfo* api = Pa_GetHostApiInfo(0);
    if (!api) throw AudioError("the audio library has no host API");
    std::vector<DeviceInfo> list;
    // Only host API 0 is examined, and i is its local index, which is the index callers store and
    // open.
    for (int i = 0; i < api->deviceCount; ++i) {
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(0, i);
        const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
        // A device that cannot be examined aborts the whole list rather than being skipped,
        // because callers take each list position as the device index.
        if (!info) throw AudioError("device " + std::to_string(i) + " cannot be examined");
        list.push_back({info->name ? info->name : "", info->maxInputChannels, info->maxOutputChannels});
    }
    return list;
}

std::unique_ptr<AudioStream> PortAudioSystem::open(const StreamParams& params) {
    std::lock_guard lock(mutex_);
    ensure_initialised();
    // Converts a local index to PortAudio's global one; an index past the API's devices comes back
    // negative and raises AudioError.
    auto device = [](int host_index) {
        const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(0, host_index);
        if (d < 0) throw AudioError("no device with index " + std::to_string(host_index));
        return d;
    };
    PaStreamParameters in{}, out{};
    if (params.input_device) {
        in.device = device(*params.input_device);
        in.channelCount = params.channels;
        in.sampleFormat = paInt16;
        in.suggestedLatency = Pa_GetDeviceInfo(in.device)->defaultHighInputLatency;
    }
    if (params.output_device) {
        out.device = device(*params.output_device);
        out.channelCount = params.channels;
        out.sampleFormat = paInt16;
        out.suggestedLatency = Pa_GetDeviceInfo(out.device)->defaultHighOutputLatency;
    }
    PaStream* stream = nullptr;
    // Blocking mode with no callback, so data moves through Pa_ReadStream and Pa_WriteStream. With
    // both devices set, the stream is full-duplex with the same channel count on each side.
    PaError e = Pa_OpenStream(&stream, params.input_device ? &in : nullptr, params.output_device ? &out : nullptr,
                              RATE, static_cast<unsigned long>(params.frames_per_buffer), paClipOff, nullptr, nullptr);
    if (e != paNoError) throw AudioError("the audio stream cannot be opened: " + pa_text(e));
    e = Pa_StartStream(stream);
    if (e != paNoError) {
        // A stream that opened but would not start is closed before the throw, so none is left
        // behind.
        Pa_CloseStream(stream);
        throw AudioError("the audio stream cannot be started: " + pa_text(e));
    }
    return std::make_unique<PortAudioStream>(mutex_, stream, params.channels);
}

void PortAudioSystem::shutdown() {
    std::lock_guard lock(mutex_);
    if (initialised_) Pa_Terminate();
    initialised_ = false;
    // Cleared along with initialisation, so acquires after a shutdown count from zero again.
    users_ = 0;
}

}  // namespace quallis
