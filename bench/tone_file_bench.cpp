// Cost of loading a large tone file: parsing, building the tone table, and the
// parse the next load compares against. Every key is looked up by index, so
// the time grows with the size of the file, not with its square.
#include <benchmark/benchmark.h>

#include "detect/tone_loader.h"
#include "detect/tone_table.h"

namespace {

using namespace quallis;

// `sets` two-tone sets of 25 keys each, as the service writes them.
std::string tone_file(int sets) {
    std::string text;
    for (int i = 1; i <= sets; ++i) {
        const std::string n = std::to_string(i);
        text += "[Tone" + n + "]\ndescription = Station " + n + "\natone = " + std::to_string(300 + i % 900) +
                "\nbtone = " + std::to_string(1300 + i % 700) +
                "\natonelength = 1\nbtonelength = 3\ngaplength = 0\nexclude_from = 00:00\nexclude_to = 00:00\n"
                "ignore_after = 30\nalert_command = \npost_email_command = \nplayback_during_record = 0\n"
                "record_delay = 0\nemail_body = Page [d] at [t]\nemail_subject = [d] Page Received at [t]\n"
                "record_seconds = 30\ntone_tolerance = 0.02\nrelease_time = 2\nzelvor_tone_id = \n"
                "mp3_emails = chief" + n + "@example.org\namr_emails = \ntext_emails = \n"
                "text_email_send = before record\nexclude_emails = \nzelvor_subscriber_id = \n";
    }
    return text;
}

void BM_LoadToneFile(benchmark::State& state) {
    const std::string text = tone_file(int(state.range(0)));
    for (auto _ : state) {
        const IniFile ini = IniFile::parse(text);
        benchmark::DoNotOptimize(build_tone_table(ini));
        benchmark::DoNotOptimize(parse_for_comparison(ini));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["keys"] = double(state.range(0)) * 25;
}
BENCHMARK(BM_LoadToneFile)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
