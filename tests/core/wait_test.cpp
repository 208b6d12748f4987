/*
 * Checks wait_sec against a fake clock: zero or negative waits neither sleep nor yield, and 0.2 s
 * is slept in steps of about a hundredth, calling the yield function at each step.
 */
#include "core/wait.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace quallis {
namespace {

TEST(WaitSec, WaitsInHundredthsAndYieldsEachStep) {
    test::FakeClock clock;
    int yields = 0;
    for (const double none : {0.0, -1.0}) {
        wait_sec(clock, none, [&] { ++yields; });
        EXPECT_EQ(clock.slept(), 0.0);
    }
    EXPECT_EQ(yields, 0);

    const double start = clock.monotonic();
    wait_sec(clock, 0.2, [&] { ++yields; });
    EXPECT_GE(clock.monotonic() - start, 0.2);
    EXPECT_LT(clock.monotonic() - start, 0.2 + 0.011);
    EXPECT_GE(yields, 20);
}

}  // namespace
}  // namespace quallis
