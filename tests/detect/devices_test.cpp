/*
 * Checks discover_devices against a scripted audio backend. A parameterised table feeds in device
 * lists and configured indices, then checks four things: the outcome, the indices stored in the
 * settings, the device numbers streams open on, and the exact console lines. Every run must leave
 * the library's user count at zero. Two plain tests cover the other paths: a library failure,
 * which must come back as the failed outcome with one ERROR line, and the name lists and maps
 * built from a list that repeats a name.
 */
#include "detect/devices.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fakes.h"

namespace quallis {
namespace {

// One discovery scenario; its name becomes the test's name through the instantiation's name
// generator.
struct DiscoveryCase {
    const char* name;
    std::vector<DeviceInfo> devices;
    // Indices already held in the settings, passed in as the configured input and output.
    long long configured_in, configured_out;
    DiscoveryOutcome outcome;
    long long index_in, index_out;  // stored in the settings
    int device_in, device_out;      // streams open on these
    // Expected console lines in order, each compared whole after the output is split on newlines.
    std::vector<std::string> log;
};

class Discovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(Discovery, ChoosesDevices) {
    const auto& c = GetParam();
    test::ScriptedAudio audio;
    audio.device_list = c.devices;
    std::ostringstream console;
    Logger log(console);
    const DeviceChoice got = discover_devices(audio, c.configured_in, c.configured_out, log);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(audio.users, 0) << "the library is released again";
    std::vector<std::string> lines;
    std::istringstream in(console.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines, c.log);
    // For the failing outcomes only the outcome and the log are checked, so the index fields of
    // those rows are never looked at.
    if (c.outcome != DiscoveryOutcome::ok) return;
    EXPECT_EQ(got.input_device_index, c.index_in);
    EXPECT_EQ(got.output_device_index, c.index_out);
    EXPECT_EQ(got.input_device, c.device_in);
    EXPECT_EQ(got.output_device, c.device_out);
}

// Exact lines discovery logs as it picks a device; the tests compare them whole.
const std::string in_pulse = "pulse selected as audio input device";
const std::string out_pulse = "pulse selected as audio output device";
const std::string in_default = "default selected as audio input device";
const std::string out_default = "default selected as audio output device";
const std::string from_config = "using audio device from config.cfg";
using O = DiscoveryOutcome;

// pulse wins over default when both exist. In default_input_replaces_pulse_output, pulse has no
// input channels, so it is logged as output alone, and default is then logged for both. In
// configured_indices_corrected, input 1 has no input channels and output 9 does not exist, so they
// become 0 (mic) and 1 (spk). none_at_all reports no_input_device, so a missing input is reported
// before a missing output.
INSTANTIATE_TEST_SUITE_P(
    Devices, Discovery,
    ::testing::Values(
        DiscoveryCase{"pulse_preferred", {{"hw", 2, 2}, {"pulse", 32, 32}, {"default", 32, 32}}, 0, 0, O::ok, 1, 1, 1, 1,
                      {in_pulse, out_pulse}},
        DiscoveryCase{"default_second", {{"hw", 2, 2}, {"default", 32, 32}}, 0, 0, O::ok, 1, 1, 1, 1,
                      {in_default, out_default}},
        DiscoveryCase{"default_input_replaces_pulse_output",
                      {{"pulse", 0, 2}, {"default", 2, 2}}, 0, 0, O::ok, 1, 1, 1, 1,
                      {out_pulse, in_default, out_default}},
        DiscoveryCase{"pulse_input_only_output_from_config",
                      {{"speaker", 0, 2}, {"pulse", 2, 0}}, 1, 0, O::ok, 1, 0, 1, 0, {in_pulse}},
        DiscoveryCase{"configured_indices_kept", {{"mic", 2, 0}, {"spk", 0, 2}, {"both", 2, 2}}, 2, 1, O::ok, 2, 1, 2, 1,
                      {from_config}},
        DiscoveryCase{"configured_indices_corrected", {{"mic", 2, 0}, {"spk", 0, 2}, {"both", 2, 2}}, 1, 9, O::ok, 0, 1,
                      0, 1, {from_config}},
        DiscoveryCase{"duplicate_names_keep_highest", {{"card", 2, 2}, {"other", 2, 2}, {"card", 2, 2}}, 0, 2, O::ok, 1,
                      2, 1, 2, {from_config}},
        DiscoveryCase{"no_input", {{"spk", 0, 2}}, 0, 0, O::no_input_device, 0, 0, 0, 0, {}},
        DiscoveryCase{"no_output", {{"mic", 2, 0}}, 0, 0, O::no_output_device, 0, 0, 0, 0, {}},
        DiscoveryCase{"none_at_all", {}, 0, 0, O::no_input_device, 0, 0, 0, 0, {}}),
    [](const auto& info) { return info.param.name; });

// A library failure is caught and turned into the failed outcome plus one line naming the function
// and the error.
TEST(Discovery, LibraryFailureIsReported) {
    test::ScriptedAudio audio;
    audio.fail_library = true;
    std::ostringstream console;
    Logger log(console);
    EXPECT_EQ(discover_devices(audio, 0, 0, log).outcome, DiscoveryOutcome::failed);
    EXPECT_EQ(console.str(), "ERROR in discover_devices: AudioError: scripted library failure\n");
}

// Names are listed in device order, repeats included. A device appears only in the lists for the
// directions it has channels for, so the second card is not an output. The input map keeps the
// last index of a repeated name (card → 2). The output map goes from index to name, so hdmi sits
// at 3.
TEST(Discovery, ListsAndMaps) {
    test::ScriptedAudio audio;
    audio.device_list = {{"card", 2, 2}, {"pulse", 2, 2}, {"card", 2, 0}, {"hdmi", 0, 8}};
    std::ostringstream console;
    Logger log(console);
    const auto got = discover_devices(audio, 0, 0, log).lists;
    EXPECT_EQ(got.input_devices, (std::vector<std::string>{"card", "pulse", "card"}));
    EXPECT_EQ(got.output_devices, (std::vector<std::string>{"card", "pulse", "hdmi"}));
    EXPECT_EQ(got.input_device_indices, (std::map<std::string, int>{{"card", 2}, {"pulse", 1}}));
    EXPECT_EQ(got.inv_output_device_indices, (std::map<int, std::string>{{0, "card"}, {1, "pulse"}, {3, "hdmi"}}));
}

}  // namespace
}  // namespace quallis
