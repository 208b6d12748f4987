/*
 * Turns a WAV recording into an AMR-NB file. libsndfile reads it as floats, the channels are
 * averaged to mono, and libsamplerate converts it to 8000 Hz. The opencore encoder then packs
 * 160-sample frames at MR102 after the "#!AMR\n" header, and the bytes are written through a
 * temporary file.
 */
#include "alert/amr_encoder.h"

#include <fcntl.h>
#include <opencore-amrnb/interf_enc.h>
#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"

namespace quallis {

void encode_amr(const std::filesystem::path& wav, const std::filesystem::path& amr) {
    SF_INFO info{};
    SNDFILE* in = sf_open(wav.c_str(), SFM_READ, &info);
    if (!in) throw Failure("encode_amr", wav.string() + ": " + sf_strerror(nullptr));
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(in, frames.data(), info.frames);
    sf_close(in);
    std::vector<float> mono(static_cast<size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c) sum += frames[size_t(i) * size_t(info.channels) + size_t(c)];
        mono[size_t(i)] = sum / float(info.channels);
    }
    // The buffer is sized from the rate ratio plus 16 frames of slack: 11025 frames at 11025 Hz
    // give 8000 + 16 = 8016.
    std::vector<float> narrow(size_t(double(mono.size()) * 8000 / info.samplerate) + 16);
    SRC_DATA d{};
    d.data_in = mono.data();
    d.input_frames = long(mono.size());
    d.data_out = narrow.data();
    d.output_frames = long(narrow.size());
    d.src_ratio = 8000.0 / info.samplerate;
    if (const int e = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, 1))
        throw Failure("encode_amr", std::string("resampling failed: ") + src_strerror(e));
    // Trimmed to the frames the resampler actually produced.
    narrow.resize(size_t(d.output_frames_gen));

    std::unique_ptr<void, void (*)(void*)> encoder(Encoder_Interface_init(0), Encoder_Interface_exit);
    if (!encoder) throw Failure("encode_amr", "the AMR encoder cannot start");
    std::string bytes = "#!AMR\n";
    short speech[160];
    unsigned char out[64];
    // The last frame is padded with zeros: 8001 samples make 51 frames, the last holding one
    // sample and 159 zeros.
    for (size_t pos = 0; pos < narrow.size(); pos += 160) {
        for (size_t i = 0; i < 160; ++i) {
            const float s = pos + i < narrow.size() ? narrow[pos + i] : 0.0f;
            // Float samples in [-1, 1] scale to 16 bits; 1.0 gives 32768, which is clamped to
            // 32767.
            speech[i] = short(std::lround(std::clamp(s * 32768.0f, -32768.0f, 32767.0f)));
        }
        const int n = Encoder_Interface_Encode(encoder.get(), MR102, speech, out, 0);
        if (n > 0) bytes.append(reinterpret_cast<char*>(out), size_t(n));
    }
    // Written aside, then linked into place: an existing file is never replaced.
    const std::string tmp = amr.string() + ".part";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw Failure("encode_amr", "cannot write " + tmp);
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    // link fails when the AMR already exists, so an existing file is kept. The .part file is
    // unlinked whether or not linking worked.
    const bool linked = ok && ::link(tmp.c_str(), amr.c_str()) == 0;
    ::unlink(tmp.c_str());
    if (!linked) throw Failure("encode_amr", "cannot write " + amr.string());
}

}  // namespace quallis
