#include "detect/audio_health.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quallis {
namespace {

constexpr long long squelch = 400;

// Feeds windows every `step` seconds from `from` to `to`, each with the level
// `level(t)`; the subjects of the events, "+" started, "-" cleared.
std::vector<std::string> feed(AudioHealth& h, double from, double to, double step,
                              const std::function<long long(double)>& level, const AudioHealth::Limits& limits) {
    std::vector<std::string> out;
    for (double t = from; t < to; t += step)
        for (const auto& e : h.window(t, level(t), squelch, limits)) out.push_back((e.started ? "+" : "-") + e.subject);
    return out;
}

TEST(AudioHealth, SilenceStuckAndClippingOnceEachAndBack) {
    const AudioHealth::Limits limits{1, 10, 20};
    {
        AudioHealth h(0);
        EXPECT_EQ(feed(h, 0, 7200, 10, [](double) { return 50; }, limits),
                  (std::vector<std::string>{"+no signal for 1 hours"}))
            << "once, however long it lasts";
        EXPECT_EQ(feed(h, 7200, 7210, 1, [](double) { return 5000; }, limits),
                  (std::vector<std::string>{"-back to normal, signal heard again"}));
    }
    {
        AudioHealth h(0);
        // Speech: loud windows with pauses never count as stuck.
        EXPECT_TRUE(feed(h, 0, 3600, 0.2, [](double t) { return std::fmod(t, 20) < 15 ? 9000 : 30; }, limits).empty());
        EXPECT_EQ(feed(h, 3600, 5000, 0.2, [](double) { return 9000; }, limits),
                  (std::vector<std::string>{"+signal stuck for 10 minutes"}));
        EXPECT_EQ(feed(h, 5000, 5001, 0.2, [](double) { return 10; }, limits),
                  (std::vector<std::string>{"-back to normal, signal no longer stuck"}));
    }
    {
        AudioHealth h(0);
        // One window in ten clipped: under the limit; three in ten: over it,
        // reported as the share crosses it.
        EXPECT_TRUE(feed(h, 0, 300, 1, [](double t) { return int(t) % 10 == 0 ? 32767 : 300; }, limits).empty());
        EXPECT_EQ(feed(h, 300, 600, 1, [](double t) { return int(t) % 10 < 3 ? 32767 : 300; }, limits),
                  (std::vector<std::string>{"+clipping in 20 % of windows"}));
        EXPECT_EQ(feed(h, 600, 700, 1, [](double) { return 300; }, limits),
                  (std::vector<std::string>{"-back to normal, no more clipping"}));
    }
}

TEST(AudioHealth, TheFiguresAreInTheDetails) {
    AudioHealth h(0);
    std::vector<AudioHealth::Event> events;
    for (double t = 0; t < 700; t += 1)
        for (auto& e : h.window(t, 12000, squelch, {24, 10, 20})) events.push_back(e);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].details,
              "Every window above the squelch (400) for 10 minutes, last level 12000: a stuck carrier or an open "
              "squelch. Pages are not heard while it lasts.");
}

}  // namespace
}  // namespace quallis
