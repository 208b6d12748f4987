// quallis-scan: runs the detector over a recording, as fast as it can read it.
//   quallis-scan RECORDING [--tones FILE] [--trace] [--threshold N] [--tone-offset X]
// Prints "<seconds> <description>" per detection (the end of the matching
// window); --trace prints each window's estimate and level on standard error.
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ini.h"
#include "core/number_text.h"
#include "detect/estimator.h"
#include "detect/matching.h"
#include "detect/tone_table.h"

using namespace quallis;

namespace {

struct BadInput {
    std::string reason;
};

struct Options {
    std::string recording;
    std::string tones = "tones.cfg";
    bool trace = false;
    std::optional<long long> threshold;
    std::optional<double> tone_offset;
};

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw BadInput{a + " needs a value"};
            return argv[++i];
        };
        if (a == "--tones") o.tones = value();
        else if (a == "--trace") o.trace = true;
        else if (a == "--threshold") {
            const auto v = parse_number(value());
            if (!v) throw BadInput{"--threshold takes a number"};
            o.threshold = round_half_even(*v);
        } else if (a == "--tone-offset") {
            const auto v = parse_number(value());
            if (!v) throw BadInput{"--tone-offset takes a number"};
            o.tone_offset = *v;
        } else if (!a.empty() && a[0] == '-') throw BadInput{"unknown option " + a};
        else if (o.recording.empty()) o.recording = a;
        else throw BadInput{"more than one recording given"};
    }
    if (o.recording.empty())
        throw BadInput{"usage: quallis-scan RECORDING [--tones FILE] [--trace] [--threshold N] [--tone-offset X]"};
    return o;
}

// Analysis windows of a recording, back to back from its first sample, as
// 16-bit samples at 11025 Hz, one channel. A recording in that form is read a
// window at a time; any other is read whole, mixed down and resampled first.
class WindowSource {
public:
    explicit WindowSource(const std::string& path) {
        file_ = sf_open(path.c_str(), SFM_READ, &info_);
        if (!file_) throw BadInput{path + ": " + sf_strerror(nullptr)};
        if (info_.samplerate != RATE || info_.channels != 1) convert();
    }
    ~WindowSource() {
        if (file_) sf_close(file_);
    }
    // Reads up to `windows` whole windows into `out`; how many it read (a last
    // partial window is not analysed).
    size_t read(int16_t* out, size_t windows) {
        if (converted_) {
            const size_t n = std::min(windows, (samples_.size() - pos_) / chunk);
            std::copy_n(samples_.begin() + long(pos_), n * chunk, out);
            pos_ += n * chunk;
            return n;
        }
        return size_t(sf_readf_short(file_, out, sf_count_t(windows * chunk))) / chunk;
    }

private:
    void convert() {
        const int channels = info_.channels;
        std::vector<float> all(size_t(info_.frames) * size_t(channels));
        const sf_count_t got = sf_readf_float(file_, all.data(), info_.frames);
        std::vector<float> down(static_cast<size_t>(got));
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) sum += all[size_t(i) * size_t(channels) + size_t(c)];
            down[size_t(i)] = sum / float(channels);
        }
        if (info_.samplerate != RATE) {
            const double ratio = double(RATE) / info_.samplerate;
            std::vector<float> out(size_t(double(down.size()) * ratio) + 16);
            SRC_DATA d{};
            d.data_in = down.data();
            d.input_frames = long(down.size());
            d.data_out = out.data();
            d.output_frames = long(out.size());
            d.src_ratio = ratio;
            if (const int e = src_simple(&d, SRC_SINC_FASTEST, 1))
                throw BadInput{std::string("resampling failed: ") + src_strerror(e)};
            out.resize(size_t(d.output_frames_gen));
            down = std::move(out);
        }
        samples_.resize(down.size());
        for (size_t i = 0; i < down.size(); ++i)
            samples_[i] = int16_t(std::lround(std::clamp(down[i] * 32768.0f, -32768.0f, 32767.0f)));
        converted_ = true;
    }

    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
    bool converted_ = false;
    std::vector<int16_t> samples_;
    size_t pos_ = 0;
};

// audio_threshold and tone_offset from config.cfg in this folder, when there.
void settings_from_config(long long& threshold, double& tone_offset) {
    if (!std::filesystem::exists("config.cfg")) return;
    const IniFile ini = IniFile::load("config.cfg");
    if (const auto v = ini.get("Section1", "audio_threshold"); v.present())
        if (const auto n = parse_number(v.text)) threshold = std::max(1LL, round_half_even(*n));
    if (const auto v = ini.get("Section1", "tone_offset"); v.present())
        if (const auto n = parse_number(v.text)) tone_offset = *n;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_args(argc, argv);
        long long threshold = 500;
        double tone_offset = 0;
        try {
            settings_from_config(threshold, tone_offset);
        } catch (const std::exception& e) {
            throw BadInput{std::string("config.cfg: ") + e.what()};
        }
        if (o.threshold) threshold = *o.threshold;
        if (o.tone_offset) tone_offset = *o.tone_offset;

        if (!std::filesystem::exists(o.tones)) throw BadInput{o.tones + ": no such file"};
        std::shared_ptr<const ToneTable> table;
        try {
            table = build_tone_table(IniFile::load(o.tones));
        } catch (const std::exception& e) {
            throw BadInput{o.tones + ": " + e.what()};
        }
        WindowSource source(o.recording);

        FrequencyEstimator estimator;
        constexpr size_t batch = 256;  // windows read at a time
        std::vector<int16_t> samples(batch * chunk);
        FrequencyHistory history;
        history.ensure_length(table->longest_pattern);
        std::vector<char> armed(table->sets.size(), 1);
        std::vector<double> rearm_at(table->sets.size(), 0);  // file seconds
        size_t first = 0;  // window number of the batch's first window
        for (size_t n; (n = source.read(samples.data(), batch)) > 0; first += n) {
            for (size_t i = 0; i < n; ++i) {
                const size_t w = first + i;
                const double end = double((w + 1) * chunk) / RATE;
                for (size_t s = 0; s < armed.size(); ++s)
                    if (!armed[s] && end >= rearm_at[s]) armed[s] = 1;
                const std::span<const int16_t> window(samples.data() + i * chunk, chunk);
                const long long level = window_level(window);
                if (level <= threshold) {
                    history.push(silence_entry);
                    if (o.trace) std::fprintf(stderr, "%zu - %lld\n", w, level);
                    continue;
                }
                const double estimate = estimator.estimate(window, tone_offset);
                if (o.trace) std::fprintf(stderr, "%zu %s %lld\n", w, format_number(estimate).c_str(), level);
                history.push(estimate);
                match_tone_sets(history, *table, armed, [&](const ToneSet& set) {
                    const size_t k = size_t(table->IndexDict.at(set.name));
                    armed[k] = 0;  // re-armed after ignore_after seconds of the recording
                    rearm_at[k] = end + set.ignore_after;
                    std::printf("%.3f %s\n", end, set.description.c_str());
                });
            }
        }
        return 0;
    } catch (const BadInput& bad) {
        std::fprintf(stderr, "quallis-scan: %s\n", bad.reason.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quallis-scan: %s\n", e.what());
        return 2;
    }
}
