#include "detect/detection_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "support/fakes.h"

namespace quallis {
namespace {

// Left channel carries +frame, right channel -frame, so every sample says where it came from.
int16_t tagged(long long frame, int channel) { return int16_t((channel == 0 ? 1 : -1) * (frame % 30000)); }

class Detection : public ::testing::Test {
protected:
    Detection() { audio.source = tagged; }
    test::FakeClock clock;
    test::ScriptedAudio audio;
    std::ostringstream console;
    Logger log{console};
    DetectionStream stream{audio, clock, log};
};

TEST_F(Detection, ChannelSettingDecidesChannelsAndSamples) {
    struct Case {
        const char* setting;
        int channels;
        int first, second;  // the first two samples of a window
    };
    const Case cases[] = {{"left", 2, 0, 1}, {"right", 2, 0, -1}, {"mono", 1, 0, 1}, {"Left", 1, 0, 1}, {"both", 1, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        audio.frames_read = 0;
        stream.open(3, c.setting);
        EXPECT_EQ(audio.opened.back().channels, c.channels);
        EXPECT_EQ(audio.opened.back().input_device, 3);
        EXPECT_FALSE(audio.opened.back().output_device);
        const auto window = stream.record(0.2, c.setting);
        ASSERT_EQ(window.size(), 2048u);
        EXPECT_EQ(window[0], c.first);
        EXPECT_EQ(window[1], c.second);
        EXPECT_EQ(window[2047], (c.setting == std::string("right") ? -1 : 1) * 2047);
        stream.close();
    }
    EXPECT_EQ(audio.users, 0);
}

TEST_F(Detection, ChannelsFollowTheOpenedStreamNotALaterSetting) {
    stream.open(0, "mono");
    EXPECT_EQ(stream.record(0.2, "right").size(), 2048u);
    stream.open(0, "right");
    const auto window = stream.record(0.2, "mono");  // setting changed to mono after opening
    ASSERT_EQ(window.size(), 2048u);
    EXPECT_GE(window[1], 0) << "left samples, never interleaved ones";
}

TEST_F(Detection, RecordReadsWholeBlocksForTheSeconds) {
    stream.open(0, "mono");
    EXPECT_EQ(stream.record(0.2, "mono").size(), 2048u);
    EXPECT_EQ(audio.reads, 1);
    EXPECT_EQ(stream.record(1.0, "mono").size(), 5u * 2048);  // floor(5.38) blocks
    EXPECT_EQ(stream.record(0.1, "mono").size(), 0u);
}

TEST_F(Detection, OverflowIsCountedAndTheDataUsed) {
    audio.overflow_reads_at = {1};
    stream.open(0, "mono");
    stream.record(0.2, "mono");
    const auto window = stream.record(0.2, "mono");
    EXPECT_EQ(window.size(), 2048u);
    EXPECT_EQ(window[0], 2048);
    EXPECT_EQ(stream.overflows(), 1);
    EXPECT_EQ(console.str(), "");
}

TEST_F(Detection, LostDeviceIsReopenedWithGrowingPauses) {
    stream.open(2, "left");
    audio.fail_reads_at = {1};
    audio.fail_next_opens = 6;
    stream.record(0.2, "left");
    const double before = clock.slept();
    const auto window = stream.record(0.2, "left");
    EXPECT_EQ(window.size(), 2048u);
    // Pauses 1, 2, 4, 8, 16, 30, 30 s: six failed tries, the seventh opens.
    EXPECT_DOUBLE_EQ(clock.slept() - before, 1 + 2 + 4 + 8 + 16 + 30 + 30);
    EXPECT_EQ(stream.reopens(), 1);
    EXPECT_EQ(audio.opened.back().channels, 2);
    EXPECT_EQ(audio.opened.back().input_device, 2);
    EXPECT_EQ(audio.users, 1);
    EXPECT_NE(console.str().find("audio input lost on device 2"), std::string::npos);
    EXPECT_NE(console.str().find("detection stream reopened on device 2"), std::string::npos);
}

// Retiring the stream from another thread (the way out, while the detection
// loop reads) waits for the block being read and never closes the stream
// under it; the window is abandoned and nothing is read or opened after.
TEST_F(Detection, RetireWaitsForTheRunningReadAndEndsTheWindow) {
    stream.open(0, "mono");
    std::promise<void> reading, retire_waiting, reader_done;
    std::shared_future<void> waiting = retire_waiting.get_future().share();
    std::shared_future<void> done = reader_done.get_future().share();
    // The second block is read while retire waits for the stream.
    audio.on_read = [&, waiting](int n) {
        if (n != 1) return;
        reading.set_value();
        waiting.wait();
    };
    std::vector<int16_t> window{1};
    std::thread reader([&] {
        window = stream.record(1.0, "mono");  // five blocks
        reader_done.set_value();
    });
    reading.get_future().wait();
    // Retire's first pause lasts until the reader has let go of the stream.
    clock.on_sleep = [&, done](double) {
        retire_waiting.set_value();
        done.wait();
    };
    EXPECT_TRUE(stream.retire());
    reader.join();
    EXPECT_TRUE(window.empty());
    EXPECT_LE(audio.reads, 3) << "the window ends at its next block";
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ(audio.users, 0);
    EXPECT_THROW(stream.open(0, "mono"), AudioError);
    EXPECT_TRUE(stream.record(0.2, "mono").empty());
}

// A read stuck in the audio library is not waited for beyond 2 s: the stream
// is then left open (closing it under the read would crash the process).
TEST_F(Detection, RetireGivesUpOnAStuckReadAndLeavesTheStream) {
    stream.open(0, "mono");
    std::promise<void> reading, retired;
    std::shared_future<void> unstuck = retired.get_future().share();
    audio.on_read = [&](int n) {
        if (n != 0) return;
        reading.set_value();
        unstuck.wait();
    };
    std::thread reader([&] { stream.record(0.2, "mono"); });
    reading.get_future().wait();
    const double before = clock.slept();
    EXPECT_FALSE(stream.retire());
    EXPECT_NEAR(clock.slept() - before, 2.0, 0.06);
    EXPECT_EQ(audio.users, 1) << "left open";
    retired.set_value();
    reader.join();
}

// A lost device is no longer waited for once the stream is retired.
TEST_F(Detection, RetireEndsTheWaitForALostDevice) {
    stream.open(2, "mono");
    audio.fail_reads_at = {0};
    audio.fail_next_opens = 1 << 30;  // the device never comes back
    std::promise<void> pausing, reader_done;
    std::shared_future<void> done = reader_done.get_future().share();
    const auto retiring_thread = std::this_thread::get_id();
    std::atomic<bool> told = false;
    // The reader's pauses go by at once; retire's first lasts until the reader has let go.
    clock.on_sleep = [&, done](double) {
        if (std::this_thread::get_id() == retiring_thread) done.wait();
        else if (!told.exchange(true)) pausing.set_value();
    };
    std::vector<int16_t> window{1};
    std::thread reader([&] {
        window = stream.record(0.2, "mono");
        reader_done.set_value();
    });
    pausing.get_future().wait();
    EXPECT_TRUE(stream.retire());
    reader.join();
    EXPECT_TRUE(window.empty());
    EXPECT_EQ(stream.reopens(), 0);
}

}  // namespace
}  // namespace quallis
