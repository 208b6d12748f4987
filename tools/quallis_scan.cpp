// quallis-scan: runs the detector over a recording, as fast as it can read it.
//   quallis-scan RECORDING [--tones FILE] [--unknown] [--trace] [--threshold N] [--tone-offset X]
// Prints "<seconds> <description>" per detection (the end of the matching
// window); --unknown adds "<seconds> unknown page heard: ..." per page no tone
// set matched (the end of the window that completed it); --trace prints each
// window's estimate and level on standard error.
#include <samplerate.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ini.h"
#include "core/number_text.h"
#include "detect/estimator.h"
#include "detect/matching.h"
#include "detect/tone_table.h"
#include "detect/unknown_pages.h"

using namespace quallis;

namespace {

struct BadInput {
    std::string reason;
};

struct Options {
    std::string recording;
    std::string tones = "tones.cfg";
    bool trace = false;
    bool unknown = false;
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
        else if (a == "--unknown") o.unknown = true;
        else if (a == "--threshold") {
            const auto v = parse_number(value());
            const auto rounded = v ? round_half_even(*v) : std::nullopt;
            if (!rounded) throw BadInput{"--threshold takes a number"};
            o.threshold = *rounded;
        } else if (a == "--tone-offset") {
            const auto v = parse_number(value());
            if (!v) throw BadInput{"--tone-offset takes a number"};
            o.tone_offset = *v;
        } else if (!a.empty() && a[0] == '-') throw BadInput{"unknown option " + a};
        else if (o.recording.empty()) o.recording = a;
        else throw BadInput{"more than one recording given"};
    }
    if (o.recording.empty())
        throw BadInput{"usage: quallis-scan RECORDING [--tones FILE] [--unknown] [--trace] [--threshold N] [--tone-offset X]"};
    return o;
}

// Where the samples of a RIFF/WAVE file start: the byte after the "data"
// chunk's header, found by walking the chunks.
std::optional<size_t> wave_data_offset(const unsigned char* p, size_t size) {
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0) return std::nullopt;
    auto le32 = [](const unsigned char* q) { return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24; };
    for (size_t pos = 12; pos + 8 <= size;) {
        if (std::memcmp(p + pos, "data", 4) == 0) return pos + 8;
        const size_t length = le32(p + pos + 4);
        pos += 8 + length + (length & 1);  // chunks are padded to even lengths
    }
    return std::nullopt;
}

// A recording as analysis windows, back to back from its first sample, of
// 16-bit samples at 11025 Hz, one channel. A WAV file in that form is mapped
// and read in place; another at that rate is read from the file by each
// reader; any other is read whole, mixed down and resampled first.
class Recording {
public:
    explicit Recording(std::string path) : path_(std::move(path)) {
        SNDFILE* f = sf_open(path_.c_str(), SFM_READ, &info_);
        if (!f) throw BadInput{path_ + ": " + sf_strerror(nullptr)};
        if (info_.samplerate != RATE || info_.channels != 1 || !integer_samples(info_.format)) convert(f);
        else map_wave();
        sf_close(f);
    }
    ~Recording() {
        if (mapping_) {
            const auto end = uintptr_t(mapping_) + mapped_;
            if (end > released_to_) ::munmap(reinterpret_cast<void*>(released_to_), end - released_to_);
        }
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    size_t windows() const { return size_t(frames_) / chunk; }

    // Every window before `window` is analysed: the pages holding only them
    // are unmapped now, a few megabytes at a time while the other cores work,
    // rather than all at once at the end.
    void release_before(size_t window) {
        if (!mapping_) return;
        const auto page = uintptr_t(::sysconf(_SC_PAGESIZE));
        const auto to = uintptr_t(samples_ + window * chunk) / page * page;
        if (to <= released_to_) return;
        ::munmap(reinterpret_cast<void*>(released_to_), to - released_to_);
        released_to_ = to;
    }

    // Windows [first, first + count), from memory or from the file.
    class Reader {
    public:
        explicit Reader(const Recording& r) : r_(r) {
            if (r_.samples_) return;
            SF_INFO info{};
            file_ = sf_open(r_.path_.c_str(), SFM_READ, &info);
            if (!file_) throw BadInput{r_.path_ + ": cannot be read"};
        }
        ~Reader() {
            if (file_) sf_close(file_);
        }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        const int16_t* read(size_t first, size_t count) {
            if (r_.samples_) return r_.samples_ + first * chunk;
            buffer_.resize(count * chunk);
            if (sf_seek(file_, sf_count_t(first * chunk), SEEK_SET) < 0 ||
                size_t(sf_readf_short(file_, buffer_.data(), sf_count_t(count * chunk))) != count * chunk)
                throw BadInput{r_.path_ + ": cannot be read"};
            return buffer_.data();
        }

    private:
        const Recording& r_;
        SNDFILE* file_ = nullptr;
        std::vector<int16_t> buffer_;
    };

private:
    // Whether libsndfile reads the samples as 16-bit by scaling integers.
    // Float and compressed samples (float or double WAV, MP3, Ogg) would be
    // read unscaled, as silence: they are converted like other rates.
    static bool integer_samples(int format) {
        switch (format & SF_FORMAT_SUBMASK) {
            case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_16: case SF_FORMAT_PCM_24:
            case SF_FORMAT_PCM_32: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
                return true;
            default:
                return false;
        }
    }

    // 16-bit little-endian PCM in a WAV file is the detector's own form: no
    // copy is needed. Anything unexpected leaves the reading to libsndfile.
    void map_wave() {
        frames_ = info_.frames;
        const int type = info_.format & SF_FORMAT_TYPEMASK, sub = info_.format & SF_FORMAT_SUBMASK,
                  endian = info_.format & SF_FORMAT_ENDMASK;
        if ((type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX) || sub != SF_FORMAT_PCM_16 ||
            endian == SF_ENDIAN_BIG || std::endian::native != std::endian::little)
            return;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (m != MAP_FAILED) {
                mapping_ = m;
                mapped_ = size_t(st.st_size);
                released_to_ = uintptr_t(m);
            }
        }
        ::close(fd);
        if (!mapping_) return;
        const auto* bytes = static_cast<const unsigned char*>(mapping_);
        const auto offset = wave_data_offset(bytes, mapped_);
        if (offset && *offset % 2 == 0 && *offset + size_t(frames_) * 2 <= mapped_) {
            ::madvise(mapping_, mapped_, MADV_WILLNEED);
            samples_ = reinterpret_cast<const int16_t*>(bytes + *offset);
        } else {
            ::munmap(mapping_, mapped_);
            mapping_ = nullptr;
        }
    }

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
        converted_.resize(down.size());
        for (size_t i = 0; i < down.size(); ++i)
            converted_[i] = int16_t(std::lround(std::clamp(down[i] * 32768.0f, -32768.0f, 32767.0f)));
        samples_ = converted_.data();
        frames_ = sf_count_t(converted_.size());
    }

    std::string path_;
    SF_INFO info_{};
    sf_count_t frames_ = 0;
    const int16_t* samples_ = nullptr;  // the whole recording, when in memory
    std::vector<int16_t> converted_;
    void* mapping_ = nullptr;
    size_t mapped_ = 0;
    uintptr_t released_to_ = 0;  // the mapping's pages before this are unmapped
};

// Level and estimate of every window. Windows do not depend on one another:
// every core takes the next block of them in turn, and the main thread, one of
// them, hands each finished stretch to `use` in window order, so the matching
// runs beside the analysis.
struct Analysis {
    std::vector<int> levels;
    std::vector<double> estimates;
};

template <typename Use>
void analyse(Recording& recording, long long threshold, double tone_offset, Use&& use) {
    constexpr size_t block = 64;
    const size_t total = recording.windows(), blocks = (total + block - 1) / block;
    Analysis a{std::vector<int>(total), std::vector<double>(total)};
    std::vector<std::atomic<bool>> done(blocks);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;

    auto levels_of = [&](Recording::Reader& reader, size_t b) {
        const size_t first = b * block, count = std::min(block, total - first);
        const int16_t* samples = reader.read(first, count);
        for (size_t i = 0; i < count; ++i) a.levels[first + i] = int(window_level({samples + i * chunk, size_t(chunk)}));
    };
    auto estimates_of = [&](FrequencyEstimator& estimator, Recording::Reader& reader, size_t b) {
        const size_t first = b * block, count = std::min(block, total - first);
        const int16_t* samples = reader.read(first, count);
        for (size_t i = 0; i < count; ++i)
            if (a.levels[first + i] > threshold)
                a.estimates[first + i] = estimator.estimate({samples + i * chunk, size_t(chunk)}, tone_offset);
        done[b] = true;
        done[b].notify_all();
    };
    auto fail = [&] {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        failed = true;
        for (auto& d : done) {
            d = true;
            d.notify_all();
        }
    };
    // Every core takes the next block: its levels, then the estimates of its
    // loud windows. Until the FFT plan is made, blocks wait with their levels.
    auto work = [&](auto&& after_each) {
        try {
            Recording::Reader reader(recording);
            std::optional<FrequencyEstimator> estimator;
            std::vector<size_t> waiting;
            for (size_t b; !failed && (b = next++) < blocks;) {
                levels_of(reader, b);
                waiting.push_back(b);
                if (!estimator && !FrequencyEstimator::prepared()) continue;
                if (!estimator) estimator.emplace();
                for (const size_t w : waiting) estimates_of(*estimator, reader, w);
                waiting.clear();
                after_each();
            }
            if (!waiting.empty()) {
                if (!estimator) estimator.emplace();
                for (const size_t w : waiting) estimates_of(*estimator, reader, w);
            }
        } catch (...) {
            fail();
        }
    };
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < std::min<size_t>({cores, 4, blocks}); ++t) helpers.emplace_back([&] { work([] {}); });

    // The main thread is one of them, and passes on every finished block.
    size_t used = 0;
    auto pass_on_finished = [&](bool wait) {
        while (used < blocks && (wait || done[used])) {
            done[used].wait(false);
            if (failed) return;
            const size_t first = used * block;
            use(a, first, std::min(total, first + block));
            ++used;
            if (used % 32 == 0) recording.release_before(used * block);
        }
    };
    work([&] { pass_on_finished(false); });
    try {
        pass_on_finished(true);
    } catch (...) {
        fail();
    }
    helpers.clear();
    if (failure) std::rethrow_exception(failure);
}

// audio_threshold and tone_offset from config.cfg in this folder, when there.
void settings_from_config(long long& threshold, double& tone_offset) {
    if (!std::filesystem::exists("config.cfg")) return;
    const IniFile ini = IniFile::load("config.cfg");
    if (const auto v = ini.get("Section1", "audio_threshold"); v.present())
        if (const auto n = parse_number(v.text))
            if (const auto rounded = round_half_even(*n)) threshold = std::max(1LL, *rounded);
    if (const auto v = ini.get("Section1", "tone_offset"); v.present())
        if (const auto n = parse_number(v.text)) tone_offset = *n;
}

}  // namespace

int main(int argc, char** argv) {
    // The FFT plan takes a millisecond or two to make: made meanwhile.
    std::jthread planning([] {
        try {
            FrequencyEstimator::prepare();
        } catch (...) {  // the first estimator reports it
        }
    });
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
        Recording recording(o.recording);

        // The history and matching, in window order.
        FrequencyHistory history;
        history.ensure_length(table->longest_pattern);
        std::vector<char> armed(table->sets.size(), 1);
        std::vector<double> rearm_at(table->sets.size(), 0);  // seconds of the recording
        size_t disarmed = 0;
        UnknownPageFinder unknown;
        auto find_unknown = [&](std::optional<double> hz, double end) {
            if (!o.unknown) return;
            if (const auto page = unknown.window(hz, *table))
                std::printf("%.3f %s\n", end, unknown_page_text(*page).c_str());
        };
        analyse(recording, threshold, tone_offset, [&](const Analysis& a, size_t first, size_t last) {
            for (size_t w = first; w < last; ++w) {
                const double end = double((w + 1) * chunk) / RATE;
                for (size_t s = 0; disarmed > 0 && s < armed.size(); ++s)
                    if (!armed[s] && end >= rearm_at[s]) {
                        armed[s] = 1;
                        --disarmed;
                    }
                if (a.levels[w] <= threshold) {
                    history.push(silence_entry);
                    find_unknown(std::nullopt, end);
                    if (o.trace) std::fprintf(stderr, "%zu - %d\n", w, a.levels[w]);
                    continue;
                }
                if (o.trace) std::fprintf(stderr, "%zu %s %d\n", w, format_number(a.estimates[w]).c_str(), a.levels[w]);
                history.push(a.estimates[w]);
                find_unknown(a.estimates[w], end);
                match_tone_sets(history, *table, armed, [&](const ToneSet& set) {
                    unknown.matched();
                    const size_t k = size_t(table->IndexDict.at(set.name));
                    armed[k] = 0;  // re-armed after ignore_after seconds of the recording
                    rearm_at[k] = end + set.ignore_after;
                    ++disarmed;
                    std::printf("%.3f %s\n", end, set.description.c_str());
                });
            }
        });
        // A tone still sounding when the recording ends, or waiting for a
        // second one, is ended by a second or two of quiet.
        const double recording_end = double(recording.windows() * chunk) / RATE;
        for (int w = 0; w < 10; ++w) find_unknown(std::nullopt, recording_end);
        return 0;
    } catch (const BadInput& bad) {
        std::fprintf(stderr, "quallis-scan: %s\n", bad.reason.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quallis-scan: %s\n", e.what());
        return 2;
    }
}
