// Cost of one analysis window: the bare FFT, the estimate, and estimate plus
// matching against 1, 50 and 200 tone sets.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <random>

#include "detect/estimator.h"
#include "detect/matching.h"
#include "detect/tone_table.h"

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

void BM_EstimateAndMatch(benchmark::State& state) {
    FrequencyEstimator e;
    FrequencyHistory history;
    const ToneTable table = tone_sets(int(state.range(0)));
    const std::vector<char> armed(table.sets.size(), 1);
    std::vector<std::vector<int16_t>> windows;
    for (unsigned i = 0; i < 16; ++i) windows.push_back(voice_like_window(i + 10));
    size_t i = 0, matches = 0;
    for (auto _ : state) {
        history.push(e.estimate(windows[i++ % windows.size()], 0));
        match_tone_sets(history, table, armed, [&](const ToneSet&) { ++matches; });
    }
    benchmark::DoNotOptimize(matches);
}
BENCHMARK(BM_EstimateAndMatch)->Arg(1)->Arg(50)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
