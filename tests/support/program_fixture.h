#pragma once
#include <gtest/gtest.h>

#include <sstream>

#include "core/context.h"
#include "support/fakes.h"
#include "support/temp_folder.h"

namespace quallis::test {

// A program context on scripted seams in a temporary working folder: virtual
// time, a scripted sound card, recorded processes, the log in `console`.
class ProgramFixture : public ::testing::Test {
protected:
    TempFolder dir;
    FakeClock clock;
    ScriptedAudio audio;
    FakeProcessRunner processes;
    std::ostringstream console;
    Seams seams{clock, audio, processes, console, nullptr, [](int s) { throw ProcessEnded{s}; }};
    Context ctx{dir.path(), seams, dir / "secret.key"};
};

}  // namespace quallis::test
