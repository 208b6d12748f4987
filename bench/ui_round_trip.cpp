// Round trip of pass_freq from a page to a running Quallis, with other pages
// polling meanwhile, as an operator's open windows do.
//   ui_round_trip PORT [CALLS=2000] [OTHER_PAGES=9]
// Prints the median, 99th percentile and worst round trip in milliseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/page_client.h"

int main(int argc, char** argv) {
    using namespace std::chrono;
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui_round_trip PORT [CALLS] [OTHER_PAGES]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int others = argc > 3 ? std::atoi(argv[3]) : 9;
    mg_init_library(0);
    const std::string origin = "http://localhost:" + std::to_string(port);

    // The other pages poll the frequency and level every 0.2 s.
    std::atomic<bool> done{false};
    std::vector<std::thread> pollers;
    for (int p = 0; p < others; ++p)
        pollers.emplace_back([&, p] {
            quallis::test::PageClient page(port, origin);
            for (int id = 1; page.connected() && !done; ++id) {
                page.call(id * 2, "pass_freq");
                page.call(id * 2 + 1, "pass_max_audio_level");
                std::this_thread::sleep_for(milliseconds(200 + p));
            }
        });

    quallis::test::PageClient page(port, origin);
    if (!page.connected()) {
        std::fprintf(stderr, "cannot connect: %s\n", page.error().c_str());
        return 1;
    }
    std::vector<double> ms;
    for (int id = 1; id <= calls; ++id) {
        const auto start = steady_clock::now();
        const auto answer = page.call(id, "pass_freq");
        ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
        if (!answer.contains("result")) {
            std::fprintf(stderr, "no answer to call %d\n", id);
            return 1;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    done = true;
    for (auto& t : pollers) t.join();
    std::sort(ms.begin(), ms.end());
    std::printf("pass_freq round trip over %d calls with %d other pages polling: median %.3f ms, p99 %.3f ms, worst %.3f ms\n",
                calls, others, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
    return 0;
}
