#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quallis {

constexpr int RATE = 11025;  // frames per second of every stream
constexpr int chunk = 2048;  // frames per read of the detection stream

struct AudioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DeviceInfo {
    std::string name;
    int max_input_channels = 0;
    int max_output_channels = 0;
};

struct StreamParams {
    int channels = 1;
    int frames_per_buffer = chunk;
    std::optional<int> input_device;   // host API 0 index
    std::optional<int> output_device;  // host API 0 index
};

enum class ReadStatus { ok, overflowed, failed };

// One open stream of 16-bit samples at RATE; closed when destroyed.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual int channels() const = 0;
    // Blocking read of `frames` interleaved frames into `out`. `overflowed`
    // still delivers the frames (some input was dropped before them).
    virtual ReadStatus read(int16_t* out, std::size_t frames) = 0;
    virtual bool write(const int16_t* in, std::size_t frames) = 0;
    virtual void stop() = 0;
    virtual void start() = 0;
};

// The sound system. `acquire`/`release` count users of the library; it is
// initialised once per process on the first use and released by `shutdown`.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    virtual void acquire() = 0;  // throws AudioError
    virtual void release() = 0;
    // Devices of the first host API, by index. Throws AudioError.
    virtual std::vector<DeviceInfo> devices() = 0;
    // Opens and starts a stream. Throws AudioError.
    virtual std::unique_ptr<AudioStream> open(const StreamParams& params) = 0;
    virtual void shutdown() = 0;
};

}  // namespace quallis
