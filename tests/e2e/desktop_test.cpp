// The desktop: GTK under a real X server (Xvfb), and its absence.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "support/fakes.h"
#include "support/temp_folder.h"
#include "ui/gtk_desktop.h"

namespace quallis {
namespace {

const std::string support = QUALLIS_E2E_SUPPORT;

using test::capture;

// Clears both DISPLAY and WAYLAND_DISPLAY so that neither kind of display server can be reached;
// open_gtk_desktop must then give nullptr.
TEST(Desktop, NoDisplayMeansNoDesktop) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    test::FakeClock clock;
    EXPECT_EQ(open_gtk_desktop(clock), nullptr);
}

TEST(Desktop, ErrorWindowShowsTheMessageForTwoSeconds) {
    test::TempFolder dir;
    // The start script prints the display name. Trailing newlines are trimmed before the name goes
    // into DISPLAY, and an empty name fails the test.
    std::string display = capture(support + "/xvfb-start.sh " + dir.path().string() + " 120");
    while (!display.empty() && display.back() == '\n') display.pop_back();
    ASSERT_FALSE(display.empty());
    ::setenv("DISPLAY", display.c_str(), 1);

    test::FakeClock clock;
    auto desktop = open_gtk_desktop(clock);
    ASSERT_NE(desktop, nullptr);
    EXPECT_TRUE(desktop->available());
    const std::string before = capture("xwininfo -root -tree");
    EXPECT_EQ(before.find("Audio Device Error"), std::string::npos) << "the window starts hidden";

    desktop->display_error("Audio Device Error", "first line\nsecond line\nQuallis will now exit.");
    // display_error's wait goes through the fake clock, and the total it records must lie from 2.0
    // up to but not including 2.1 s.
    EXPECT_GE(clock.slept(), 2.0);
    EXPECT_LT(clock.slept(), 2.1);
    const std::string shown = capture("xwininfo -name 'Audio Device Error' 2>&1");
    EXPECT_NE(shown.find("Map State: IsViewable"), std::string::npos) << shown;

    // A warning from another thread (a tone refresh) appears when the desktop's
    // thread next handles events, and holds nobody up meanwhile.
    std::thread([&] { desktop->message_box("tones.cfg warning", "[Tone3] found more than once in tones.cfg."); }).join();
    // Right after the other thread's call returns, the box is not yet shown. The loop then pumps
    // events up to 50 times, 20 ms apart (about 1 s), until the box is viewable.
    EXPECT_EQ(capture("xwininfo -name 'tones.cfg warning' 2>&1").find("IsViewable"), std::string::npos);
    for (int i = 0; i < 50 && capture("xwininfo -name 'tones.cfg warning' 2>&1").find("IsViewable") == std::string::npos; ++i) {
        desktop->pump();
        ::usleep(20000);
    }
    EXPECT_NE(capture("xwininfo -name 'tones.cfg warning' 2>&1").find("Map State: IsViewable"), std::string::npos);

    // Stops the X server that was started from the same temporary folder.
    std::system((support + "/xvfb-stop.sh " + dir.path().string()).c_str());
}

}  // namespace
}  // namespace quallis
