// Cost of one analysis window: the bare FFT, the estimate, estimate plus
// matching against 1, 50 and 200 tone sets, and at 50 sets the same with the
// unknown-page finder beside them, over speech and over unknown pages.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <random>

#include "detect/estimator.h"
#include "detect/matching.h"
#include "detect/tone_table.h"
#include "detect/unknown_pages.h"

namespace {

using namespace quallis;

std::vector<int16_t> voice_like_window(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> hz(300, 2500), amp(500, 4000);
    std::vector<double> f(5), a(5);
    for (int i = 0; i < 5; ++i) f[size_t(i)] = hz(rng), a[size_t(i)] = amp(rng);
    std::vector<int16_t> w(chunk);
    for (int n = 0; n < chunk; ++n) {
        double s = 0;
        for (int i = 0; i < 5; ++i) s += a[size_t(i)] * std::sin(2 * std::numbers::pi * f[size_t(i)] * n / RATE);
        w[size_t(n)] = int16_t(std::clamp(s, -32768.0, 32767.0));
    }
    return w;
}

// `count` two-tone sets with distinct tones, like a county's paging plan.
ToneTable tone_sets(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const double a = 300 + 11.3 * i, b = 1500 + 7.9 * i;
        text += "[Tone" + std::to_string(i + 1) + "]\nDescription = Set " + std::to_string(i + 1) +
                "\nAtone = " + std::to_string(a) + "\nBtone = " + std::to_string(b) + "\nAtonelength = 1\nBtonelength = 3\n";
    }
    return *build_tone_table(IniFile::parse(text));
}

void BM_FftwR2c(benchmark::State& state) {
    double* in = fftw_alloc_real(chunk);
    fftw_complex* out = fftw_alloc_complex(chunk / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(chunk, in, out, FFTW_ESTIMATE);
    const auto w = voice_like_window(1);
    for (int n = 0; n < chunk; ++n) in[n] = w[size_t(n)];
    for (auto _ : state) {
        fftw_execute(plan);
        benchmark::DoNotOptimize(out[100][0]);
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
}
BENCHMARK(BM_FftwR2c);

void BM_Estimate(benchmark::State& state) {
    FrequencyEstimator e;
    const auto w = voice_like_window(2);
    for (auto _ : state) benchmark::DoNotOptimize(e.estimate(w, 0));
}
BENCHMARK(BM_Estimate);

// One window of a steady tone: every window of it gives the same estimate,
// a stable tone to the unknown-page finder.
std::vector<int16_t> tone_window(double hz) {
    std::vector<int16_t> w(chunk);
    for (int n = 0; n < chunk; ++n) w[size_t(n)] = int16_t(8000 * std::sin(2 * std::numbers::pi * hz * n / RATE));
    return w;
}

// Speech: every window differs, no tone is stable.
std::vector<std::vector<int16_t>> voice_windows() {
    std::vector<std::vector<int16_t>> windows;
    for (unsigned i = 0; i < 16; ++i) windows.push_back(voice_like_window(i + 10));
    return windows;
}

// Pages no tone set matches, 1 s A and 3 s B tones, with speech between: the
// finder completes a page every 36 windows and asks the tone table about it.
std::vector<std::vector<int16_t>> unknown_page_windows() {
    std::vector<std::vector<int16_t>> windows;
    for (int i = 0; i < 5; ++i) windows.push_back(tone_window(745));
    for (int i = 0; i < 15; ++i) windows.push_back(tone_window(1055));
    for (auto& w : voice_windows()) windows.push_back(std::move(w));
    return windows;
}

// Estimate plus matching per window, with the unknown-page finder beside them
// when `find`: the detection loop's work on a loud window.
void estimate_and_match(benchmark::State& state, const std::vector<std::vector<int16_t>>& windows, bool find) {
    FrequencyEstimator e;
    FrequencyHistory history;
    UnknownPageFinder finder;
    const ToneTable table = tone_sets(int(state.range(0)));
    const std::vector<char> armed(table.sets.size(), 1);
    size_t i = 0, matches = 0, unknown = 0;
    for (auto _ : state) {
        const double estimate = e.estimate(windows[i++ % windows.size()], 0);
        if (find && finder.window(estimate, table)) ++unknown;
        history.push(estimate);
        match_tone_sets(history, table, armed, [&](const ToneSet&) {
            ++matches;
            if (find) finder.matched();
        });
    }
    state.counters["pages"] = double(matches);
    if (find) state.counters["unknown"] = double(unknown);
}

// The finder alone over the estimates of unknown pages and speech: its cost
// per window, small beside an estimate's.
void BM_FindUnknownPages(benchmark::State& state) {
    FrequencyEstimator e;
    std::vector<double> estimates;
    for (const auto& w : unknown_page_windows()) estimates.push_back(e.estimate(w, 0));
    const ToneTable table = tone_sets(int(state.range(0)));
    UnknownPageFinder finder;
    size_t i = 0, unknown = 0;
    for (auto _ : state)
        if (finder.window(estimates[i++ % estimates.size()], table)) ++unknown;
    state.counters["unknown"] = double(unknown);
}
BENCHMARK(BM_FindUnknownPages)->Arg(50);

void BM_EstimateAndMatch(benchmark::State& state) { estimate_and_match(state, voice_windows(), false); }
BENCHMARK(BM_EstimateAndMatch)->Arg(1)->Arg(50)->Arg(200);

void BM_EstimateMatchAndFind(benchmark::State& state) { estimate_and_match(state, voice_windows(), true); }
BENCHMARK(BM_EstimateMatchAndFind)->Arg(50);

void BM_EstimateAndMatchUnknownPages(benchmark::State& state) {
    estimate_and_match(state, unknown_page_windows(), false);
}
BENCHMARK(BM_EstimateAndMatchUnknownPages)->Arg(50);

void BM_EstimateMatchAndFindUnknownPages(benchmark::State& state) {
    estimate_and_match(state, unknown_page_windows(), true);
}
BENCHMARK(BM_EstimateMatchAndFindUnknownPages)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
