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
#include <thread>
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

// A recording as analysis windows, back to back from its first sample, of
// 16-bit samples at 11025 Hz, one channel. A recording in that form is read
// straight from the file, by any number of readers at once; any other is read
// whole, mixed down and resampled first.
class Recording {
public:
    explicit Recording(std::string path) : path_(std::move(path)) {
        SNDFILE* f = sf_open(path_.c_str(), SFM_READ, &info_);
        if (!f) throw BadInput{path_ + ": " + sf_strerror(nullptr)};
        if (info_.samplerate != RATE || info_.channels != 1) convert(f);
        sf_close(f);
    }
    size_t windows() const { return converted_ ? samples_.size() / chunk : size_t(info_.frames) / chunk; }

    // Reads windows [first, first + count) one batch at a time.
    class Reader {
    public:
        Reader(const Recording& r, size_t first) : r_(r), pos_(first) {
            if (r_.converted_) return;
            SF_INFO info{};
            file_ = sf_open(r_.path_.c_str(), SFM_READ, &info);
            if (!file_ || sf_seek(file_, sf_count_t(first * chunk), SEEK_SET) < 0)
                throw BadInput{r_.path_ + ": cannot be read"};
        }
        ~Reader() {
            if (file_) sf_close(file_);
        }
        size_t read(int16_t* out, size_t count) {
            if (r_.converted_) {
                std::copy_n(r_.samples_.begin() + long(pos_ * chunk), count * chunk, out);
            } else if (size_t(sf_readf_short(file_, out, sf_count_t(count * chunk))) != count * chunk) {
                throw BadInput{r_.path_ + ": cannot be read"};
            }
            pos_ += count;
            return count;
        }

    private:
        const Recording& r_;
        size_t pos_;
        SNDFILE* file_ = nullptr;
    };

private:
    void convert(SNDFILE* f) {
        const int channels = info_.channels;
        std::vector<float> all(size_t(info_.frames) * size_t(channels));
        const sf_count_t got = sf_readf_float(f, all.data(), info_.frames);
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

    std::string path_;
    SF_INFO info_{};
    bool converted_ = false;
    std::vector<int16_t> samples_;
};

// Level and estimate of every window. Windows do not depend on one another, so
// each core takes a stretch of the recording.
struct Analysis {
    std::vector<int> levels;
    std::vector<double> estimates;
};

Analysis analyse(const Recording& recording, long long threshold, double tone_offset) {
    const size_t total = recording.windows();
    Analysis a{std::vector<int>(total), std::vector<double>(total)};
    const size_t workers = std::max<size_t>(1, std::min<size_t>({std::thread::hardware_concurrency(), 4, total / 64 + 1}));
    std::vector<std::exception_ptr> failures(workers);
    auto stretch = [&](size_t t) {
        try {
            const size_t first = t * total / workers, last = (t + 1) * total / workers;
            FrequencyEstimator estimator;
            Recording::Reader reader(recording, first);
            constexpr size_t batch = 256;
            std::vector<int16_t> samples(batch * chunk);
            for (size_t w = first; w < last;) {
                const size_t n = reader.read(samples.data(), std::min(batch, last - w));
                for (size_t i = 0; i < n; ++i, ++w) {
                    const std::span<const int16_t> window(samples.data() + i * chunk, chunk);
                    a.levels[w] = int(window_level(window));
                    if (a.levels[w] > threshold) a.estimates[w] = estimator.estimate(window, tone_offset);
                }
            }
        } catch (...) {
            failures[t] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (size_t t = 1; t < workers; ++t) helpers.emplace_back(stretch, t);
        stretch(0);
    }
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
    return a;
}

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
        const Recording recording(o.recording);
        const Analysis a = analyse(recording, threshold, tone_offset);

        // The history and matching, in window order.
        FrequencyHistory history;
        history.ensure_length(table->longest_pattern);
        std::vector<char> armed(table->sets.size(), 1);
        std::vector<double> rearm_at(table->sets.size(), 0);  // seconds of the recording
        size_t disarmed = 0;
        for (size_t w = 0; w < a.levels.size(); ++w) {
            const double end = double((w + 1) * chunk) / RATE;
            for (size_t s = 0; disarmed > 0 && s < armed.size(); ++s)
                if (!armed[s] && end >= rearm_at[s]) {
                    armed[s] = 1;
                    --disarmed;
                }
            if (a.levels[w] <= threshold) {
                history.push(silence_entry);
                if (o.trace) std::fprintf(stderr, "%zu - %d\n", w, a.levels[w]);
                continue;
            }
            if (o.trace) std::fprintf(stderr, "%zu %s %d\n", w, format_number(a.estimates[w]).c_str(), a.levels[w]);
            history.push(a.estimates[w]);
            match_tone_sets(history, *table, armed, [&](const ToneSet& set) {
                const size_t k = size_t(table->IndexDict.at(set.name));
                armed[k] = 0;  // re-armed after ignore_after seconds of the recording
                rearm_at[k] = end + set.ignore_after;
                ++disarmed;
                std::printf("%.3f %s\n", end, set.description.c_str());
            });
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
